#pragma once
// The run config: a TOML file whose tables mirror the host configuration tree. Reading it
// fills the tree (relative paths made absolute against the file's folder, defaults of the
// host's own settings written in) and returns the typed settings the runner works with.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "veltra/config.hpp"
#include "veltra/errors.hpp"
#include "veltra/logging.hpp"
#include "veltra/objects.hpp"
#include "veltra/value.hpp"

namespace veltra::runner {

// A bad run config or command line: the runner exits with 2.
class UsageError : public veltra::ConfigError {
 public:
  using veltra::ConfigError::ConfigError;
};

enum class MatchingType { current_bar, next_bar };

// A [mod.NAME] section that names a plug-in to load.
struct ModSpec {
  std::string name;
  std::optional<std::filesystem::path> lib;  // absolute; none: found by name
};

struct RunSettings {
  std::filesystem::path config_file;
  Date start_date{}, end_date{};
  std::filesystem::path strategy_file;
  std::vector<std::pair<DEFAULT_ACCOUNT_TYPE, double>> accounts;
  std::optional<std::string> benchmark;
  double margin_multiplier = 1.0;
  double max_callback_seconds = 0;  // 0: strategy calls have no time limit
  bool enable_profiler = false;
  logging::Level log_level = logging::Level::INFO;
  MatchingType matching_type = MatchingType::current_bar;
  double slippage = 0.0;
  double commission_multiplier = 1.0;
  bool validate_position = true;
  std::vector<ModSpec> mods;          // enabled plug-ins, in config order
  std::vector<std::string> warnings;  // unknown keys of the host's own sections
};

// Sections of mod.* that the host owns: settings, never libraries.
bool is_host_section(const std::string& name);

// Reads and checks the file; fills `tree`. UsageError naming the file, line and key.
RunSettings read_run_config(const std::filesystem::path& file, ConfigTable& tree);

// Same, from TOML text; `file` names it in messages and anchors relative paths.
RunSettings parse_run_config(std::string_view text, const std::filesystem::path& file,
                             ConfigTable& tree);

}  // namespace veltra::runner
