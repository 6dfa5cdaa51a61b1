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

// One entry of [params] (or of `--param NAME=VALUE`): what the strategy reads as
// context.params.NAME.
struct RunParam {
  std::string name;
  Value value;       // an integer, a real, a text or a boolean
  std::string json;  // the value as JSON; numbers as written in the file when JSON allows it
  std::string word;  // the value in the default comment: as the JSON, texts without quotes
};

// A parameter given on the command line, over [params] (`--param fast=5`).
struct ParamOverride {
  std::string name;
  std::string value;  // TOML's integer, real or boolean, a quoted TOML text, else a bare text
};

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
  std::vector<RunParam> params;       // [params] in file order, then new overrides
  std::vector<ModSpec> mods;          // enabled plug-ins, in config order
  std::vector<std::string> warnings;  // unknown keys of the host's own sections
};

// Sections of mod.* that the host owns: settings, never libraries.
bool is_host_section(const std::string& name);

// Reads and checks the file; fills `tree`. UsageError naming the file, line and key.
// `overrides` replace or add parameters of [params].
RunSettings read_run_config(const std::filesystem::path& file, ConfigTable& tree,
                            const std::vector<ParamOverride>& overrides = {});

// Same, from TOML text; `file` names it in messages and anchors relative paths.
RunSettings parse_run_config(std::string_view text, const std::filesystem::path& file,
                             ConfigTable& tree, const std::vector<ParamOverride>& overrides = {});

// "fast=5" -> {fast, 5}; UsageError naming the option when there is no name or no '='.
ParamOverride parse_param_option(const std::string& text);

// The value of a parameter given as text (`5`, `0.25`, `true`, `"a b"`, `ma`), as the run
// config would hold it; UsageError naming `where` for what cannot be a parameter.
RunParam param_from_text(const std::string& name, const std::string& value,
                         const std::string& where);

// {"fast": 5, "name": "x", "on": true}: the parameters as one JSON object, in order.
std::string params_json(const std::vector<RunParam>& params);

// "<strategy file stem> fast=5 name=x": the comment a recording mod gets when the run
// config gives none.
std::string params_comment(const std::filesystem::path& strategy_file,
                           const std::vector<RunParam>& params);

}  // namespace veltra::runner
