// The runner's run-config reader on raw TOML text. Any text must give settings or a
// veltra::Error naming the file (never another exception, a crash or a hang); settings it
// gives must keep the reader's own promises.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/support/check.hpp"
#include "fuzz/support/temp_dir.hpp"
#include "run_config.hpp"
#include "veltra/config.hpp"
#include "veltra/errors.hpp"

namespace {

// The folder of the config file, with the strategy and bundle the examples name, so that
// the reader gets past its file checks.
const veltra_fuzz::TempDir& folder() {
  static const veltra_fuzz::TempDir dir("veltra-fuzz-run-config");
  static const bool made = [] {
    const auto& p = dir.path();
    std::ofstream(p / "strategy.lua") << "function init(context) end\n";
    std::filesystem::create_directories(p / "strategies");
    for (const char* f : {"ma_cross.lua", "futures_long_short.lua"})
      std::ofstream(p / "strategies" / f) << "function init(context) end\n";
    std::filesystem::create_directories(p / "bundle");
    return true;
  }();
  (void)made;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto file = folder().path() / "run.toml";
  veltra::ConfigTable tree;
  try {
    const auto s = veltra::runner::parse_run_config(text, file, tree);
    FUZZ_CHECK(s.config_file.is_absolute(), "config_file is not absolute");
    FUZZ_CHECK(s.strategy_file.is_absolute(), "strategy_file is not absolute");
    FUZZ_CHECK(s.start_date <= s.end_date, "start_date after end_date");
    FUZZ_CHECK(std::isfinite(s.slippage) && std::isfinite(s.margin_multiplier) &&
                   std::isfinite(s.commission_multiplier),
               "a setting that is not finite");
    for (const auto& [type, cash] : s.accounts) FUZZ_CHECK(std::isfinite(cash), "account cash");
    for (const auto& m : s.mods)
      FUZZ_CHECK(!m.lib || m.lib->is_absolute(), "mod " + m.name + ": lib path is not absolute");
  } catch (const veltra::Error& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.find(file.string()) != std::string::npos,
               "message does not name the file: " + veltra_fuzz::shown(what));
  }
  return 0;
}
