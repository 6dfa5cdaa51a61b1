// veltra: daily-bar backtests of Lua strategies, and the tools that write data bundles.
//
//   veltra run CONFIG.toml [--quiet] [--json]
//   veltra bundle synth --out DIR [--seed N] [--from DATE] [--to DATE] [--stocks K] [--futures K]
//   veltra bundle import --csv FILE --out DIR [--index ID] [--future ID]
//
// Exit codes: 0 done, 1 the run (or the bundle tool) failed, 2 bad usage or configuration.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bundle.hpp"
#include "bundle_tools.hpp"
#include "engine.hpp"
#include "run_config.hpp"
#include "veltra/time.hpp"

namespace {

using veltra::runner::UsageError;

veltra::Date date_option(const std::string& text, const char* option) {
  veltra::Date d;
  if (!veltra::runner::parse_iso_date(text, d))
    throw UsageError(std::string(option) + ": '" + text + "' is not a date YYYY-MM-DD");
  return d;
}

}  // namespace

// CLI11's set-up throws only on a mistake in these lines; what a run throws is caught below.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"veltra: daily-bar backtests of Lua strategies on a data bundle", "veltra"};
  app.require_subcommand(1);

  auto* run = app.add_subcommand("run", "Run one backtest from a TOML run config");
  std::string config;
  veltra::runner::RunOptions run_options;
  run->add_option("CONFIG", config, "The run config (TOML)")->required();
  run->add_flag("--quiet,-q", run_options.quiet,
                "No progress, no text summary; log lines from warnings up");
  run->add_flag("--json", run_options.json, "Print the summary as one JSON object");
  std::vector<std::string> run_params;
  run->add_option("--param", run_params,
                  "NAME=VALUE: a strategy parameter over the run config's [params]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  auto* bundle = app.add_subcommand("bundle", "Write data bundles");
  bundle->require_subcommand(1);
  auto* synth = bundle->add_subcommand("synth", "Write a deterministic synthetic bundle");
  veltra::runner::SynthOptions synth_options;
  std::string out, from = "2020-01-01", to = "2020-12-31";
  synth->add_option("--out", out, "The bundle folder to write")->required();
  synth->add_option("--seed", synth_options.seed, "Seed of the random walks")
      ->capture_default_str();
  synth->add_option("--from", from, "First calendar date (YYYY-MM-DD)")->capture_default_str();
  synth->add_option("--to", to, "Last calendar date (YYYY-MM-DD)")->capture_default_str();
  synth->add_option("--stocks", synth_options.stocks, "Number of stocks")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  synth->add_option("--futures", synth_options.futures, "Number of futures")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();

  auto* import = bundle->add_subcommand("import",
                                        "Convert a CSV of daily prices "
                                        "(stock,date,open,high,low,close,volume)");
  veltra::runner::ImportOptions import_options;
  std::string csv, import_out;
  import->add_option("--csv", csv, "The CSV file")->required();
  import->add_option("--out", import_out, "The bundle folder to write")->required();
  import->add_option("--index", import_options.index_id,
                     "Add an equal-weight index of the stocks with this id");
  import->add_option("--future", import_options.future_id,
                     "Add a future on that index with this id");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  try {
    if (*run) {
      for (const auto& p : run_params)
        run_options.params.push_back(veltra::runner::parse_param_option(p));
      return veltra::runner::run_backtest(config, run_options);
    }
    if (*synth) {
      synth_options.out = out;
      synth_options.from = date_option(from, "--from");
      synth_options.to = date_option(to, "--to");
      if (synth_options.to < synth_options.from)
        throw UsageError("--to " + to + " is before --from " + from);
      veltra::runner::write_synthetic_bundle(synth_options);
      return 0;
    }
    if (*import) {
      import_options.csv = csv;
      import_options.out = import_out;
      veltra::runner::import_bundle(import_options);
      return 0;
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return 1;
  }
  return 2;
}
