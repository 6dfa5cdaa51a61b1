// veltra: daily-bar backtests of Lua strategies, and the tools that write data bundles.
//
//   veltra run CONFIG.toml [--quiet] [--json] [--param NAME=VALUE ...]
//   veltra sweep CONFIG.toml --param NAME=V1,V2,... [--param ...] [-j N] [--json]
//                [--rank METRIC] [--list] [--task K]
//   veltra bundle synth --out DIR [--seed N] [--from DATE] [--to DATE] [--stocks K] [--futures K]
//   veltra bundle import --csv FILE --out DIR [--index ID] [--future ID]
//   veltra --version
//
// Exit codes: 0 done, 1 the run (or the bundle tool) failed, 2 bad usage or configuration,
// 130/143 stopped by SIGINT/SIGTERM.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bundle.hpp"
#include "bundle_tools.hpp"
#include "engine.hpp"
#include "run_config.hpp"
#include "sweep.hpp"
#include "veltra/time.hpp"
#include "veltra/version.hpp"

namespace {

using veltra::runner::UsageError;

// Throws UsageError naming the option, so call it only inside the second try block of main, where
// that error becomes exit code 2. A bad date must not reach the bundle writer.
veltra::Date date_option(const std::string& text, const char* option) {
  veltra::Date d;
  if (!veltra::runner::parse_iso_date(text, d))
    throw UsageError(std::string(option) + ": '" + text + "' is not a date YYYY-MM-DD");
  return d;
}

// Counts the single-character insertions, deletions and replacements that turn a into b, keeping
// one row of the usual table instead of the whole of it. A swap of neighbours costs 2: for "rnu"
// against "run" the row goes 0 1 2 3, then 1 0 1 2, then 2 1 1 1, then 3 2 1 2, and the last cell
// is the result.
std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the cell up and to the left, which the write to row[0] or to row[j] would otherwise
    // destroy before the next column needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The first word that is no option must name a command of `app` (CLI11 would only say that
// a subcommand is required): names it, lists the commands, suggests the nearest one.
bool check_command(const CLI::App& app, int argc, char** argv, int from, const std::string& path) {
  // Every path through the body returns, so only argv[from] is looked at. With no word there the
  // loop is skipped and CLI11 reports the missing subcommand itself.
  for (int i = from; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] == '-') return true;  // options first (--help, --version)
    std::vector<std::string> names;
    // The empty filter makes CLI11 return all registered subcommands. The overload without an
    // argument returns only those already parsed, and nothing is parsed yet at this point.
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    if (std::find(names.begin(), names.end(), word) != names.end()) return true;
    std::string list, nearest;
    // A suggestion needs a distance of at most 2, since the test below is strict. On a tie the
    // command registered first stays.
    std::size_t best = 3;
    for (const auto& n : names) {
      list += (list.empty() ? "" : ", ") + n;
      if (const std::size_t d = edit_distance(word, n); d < best) {
        best = d;
        nearest = n;
      }
    }
    // The temporary string behind the suggestion lives until the end of this full expression, so
    // its c_str() is valid for the call. Splitting the statement would leave a dangling pointer.
    std::fprintf(stderr, "%s: '%s' is not a command%s; the commands are: %s (%s --help)\n",
                 path.c_str(), word.c_str(),
                 nearest.empty() ? "" : (" (did you mean " + nearest + "?)").c_str(), list.c_str(),
                 path.c_str());
    return false;
  }
  return true;
}

// The /proc link names the running binary even when it was found through PATH, where argv[0] may
// be a bare word. Only if the link cannot be read is argv[0] made absolute against the current
// folder.
std::filesystem::path own_executable(const char* argv0) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self;
  return std::filesystem::absolute(argv0, ec);
}

// What a bundle tool wrote, read back as a run would read it.
void say_written(const std::filesystem::path& dir) {
  // Loading doubles as a check of the written files: if it throws, main's handler prints the
  // reason and the command ends with 1 although files were written.
  const auto bundle = veltra::runner::Bundle::load(std::filesystem::absolute(dir));
  const auto& dates = bundle.trading_dates();
  std::printf("wrote the data bundle %s: %zu instruments, %zu trading dates (%s to %s)\n",
              dir.string().c_str(), bundle.instruments().size(), dates.size(),
              dates.empty() ? "-" : veltra::to_text(dates.front()).c_str(),
              dates.empty() ? "-" : veltra::to_text(dates.back()).c_str());
  std::fflush(stdout);
}

}  // namespace

// CLI11's set-up throws only on a mistake in these lines; what a run throws is caught below.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  // Each option below is bound by reference to a local variable that app.parse fills in, so those
  // variables must outlive the parse, and their initial values are the defaults.
  CLI::App app{"veltra: daily-bar backtests of Lua strategies on a data bundle", "veltra"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("veltra ") + veltra::version,
                       "Print the version and exit");

  auto* run = app.add_subcommand("run", "Run one backtest from a TOML run config");
  std::string config;
  veltra::runner::RunOptions run_options;
  run->add_option("CONFIG", config, "The run config (TOML)")->required();
  run->add_flag("--quiet,-q", run_options.quiet,
                "No progress, no text summary; log lines from warnings up");
  run->add_flag("--json", run_options.json,
                "Print the outcome as one JSON object (the summary, or the error)");
  std::vector<std::string> run_params;
  // A vector option in CLI11 normally takes as many words as follow it. One value per --param
  // keeps `run --param n=5 CONFIG` from swallowing the config path, and TakeAll gathers the
  // repeated options in order.
  run->add_option("--param", run_params,
                  "NAME=VALUE: a strategy parameter over the run config's [params]")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  auto* sweep = app.add_subcommand(
      "sweep", "Run one config over every combination of parameter values, and rank the runs");
  veltra::runner::SweepOptions sweep_options;
  std::string sweep_config;
  std::vector<std::string> sweep_params;
  std::size_t task = 0;
  sweep->add_option("CONFIG", sweep_config, "The run config (TOML)")->required();
  sweep->add_option("--param", sweep_params, "NAME=V1,V2,...: the values of one parameter")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->required();
  sweep->add_option("-j,--jobs", sweep_options.jobs, "Runs at once (default: the number of cores)")
      ->check(CLI::PositiveNumber);
  sweep->add_flag("--json", sweep_options.json, "Print one JSON document instead of the table");
  sweep
      ->add_option("--rank", sweep_options.rank,
                   "The metric that ranks the runs: sharpe, total_returns, annualized_returns, "
                   "max_drawdown (least first), final_value, trades")
      ->capture_default_str();
  sweep->add_flag("--list", sweep_options.list, "Print the grid's points, one a line, and exit");
  // The option object is kept because point 0 is a valid task: the value of `task` alone cannot
  // tell "--task 0" from no --task.
  auto* task_option =
      sweep->add_option("--task", task, "Run point K of the grid alone (0-based, as --list)");

  auto* bundle = app.add_subcommand("bundle", "Write data bundles");
  bundle->require_subcommand(1);
  auto* synth = bundle->add_subcommand("synth", "Write a deterministic synthetic bundle");
  veltra::runner::SynthOptions synth_options;
  // Dates stay text until the synth branch, where date_option checks them. The defaults go through
  // the same check.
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

  // Runs before the parse so that a mistyped command gets the list and the suggestion: `veltra rnu
  // x.toml` is at distance 2 from "run" and is answered with "did you mean run?".
  if (!check_command(app, argc, argv, 1, "veltra")) return 2;
  if (argc > 1 && std::string(argv[1]) == "bundle" &&
      !check_command(*bundle, argc, argv, 2, "veltra bundle"))
    return 2;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help and --version by throwing. app.exit prints the fitting text and
    // returns 0 for those, while its various error codes are all folded into 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  try {
    // An App converts to true when its command was given on the command line. The bundle tools are
    // tested through their own subcommands, not through `bundle`.
    if (*run) {
      // The NAME=VALUE texts are split here and not while CLI11 parses, so that a malformed one is
      // reported by the UsageError handler below.
      for (const auto& p : run_params)
        run_options.params.push_back(veltra::runner::parse_param_option(p));
      return veltra::runner::run_backtest(config, run_options);
    }
    if (*sweep) {
      sweep_options.config = sweep_config;
      for (const auto& p : sweep_params)
        sweep_options.params.push_back(veltra::runner::parse_sweep_param(p));
      // Left unset without --task, so that a whole sweep can be told from a single point.
      if (*task_option) sweep_options.task = task;
      sweep_options.veltra = own_executable(argv[0]);
      return veltra::runner::run_sweep(sweep_options);
    }
    if (*synth) {
      synth_options.out = out;
      synth_options.from = date_option(from, "--from");
      synth_options.to = date_option(to, "--to");
      // Equal dates pass and ask for a single calendar day.
      if (synth_options.to < synth_options.from)
        throw UsageError("--to " + to + " is before --from " + from);
      veltra::runner::write_synthetic_bundle(synth_options);
      say_written(synth_options.out);
      return 0;
    }
    if (*import) {
      import_options.csv = csv;
      import_options.out = import_out;
      veltra::runner::import_bundle(import_options);
      say_written(import_options.out);
      return 0;
    }
  } catch (const UsageError& e) {
    // Bad usage is told apart from a failed run here: this handler gives 2, the general one below
    // gives 1.
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return 1;
  }
  // Reached only when no branch above ran; the require_subcommand calls make the parse fail before
  // that when a command is missing.
  return 2;
}
