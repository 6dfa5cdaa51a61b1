#pragma once
// `veltra sweep`: one run config over a grid of strategy parameters. Every point of the
// grid (the product of the value lists, the last parameter varying fastest) is a `veltra
// run CONFIG --json --quiet --param ...` process of its own, in a process group of its own,
// N at once. A signal to the sweep is passed on once to every running run, which tears down
// as a run does; no new run starts; the sweep exits 128 + signal once every run has ended.
// Thread rule: one thread; the signal handlers only note the signal.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run_config.hpp"

namespace veltra::runner {

// One --param NAME=V1,V2,...: the values as the run reads them.
struct SweepParam {
  std::string name;
  std::vector<std::string> texts;  // as given, for the child's --param
  std::vector<RunParam> values;    // as read (checked like [params])
};

// "fast=5,10,20" -> {fast, [5, 10, 20]}; UsageError for a missing name or value, an empty
// value or one that cannot be a parameter.
SweepParam parse_sweep_param(const std::string& option);

// The number of points, and point k (0-based) as (parameter, value index) pairs.
std::size_t grid_size(const std::vector<SweepParam>& params);
std::vector<std::size_t> grid_point(const std::vector<SweepParam>& params, std::size_t k);
// "fast=5 slow=20"
std::string point_text(const std::vector<SweepParam>& params, std::size_t k);

struct SweepOptions {
  std::filesystem::path config;
  std::vector<SweepParam> params;
  std::size_t jobs = 0;                              // 0: the number of cores
  bool json = false;                                 // one JSON document instead of the table
  std::string rank = "sharpe";                       // a metric of the run's summary
  bool list = false;                                 // print the points, run nothing
  std::optional<std::size_t> task;                   // run only this point
  std::filesystem::path veltra;                      // the executable the runs use
  std::string dashboard = "http://127.0.0.1:10300";  // where recorded runs are shown
};

// The metrics --rank takes, and whether more is better.
const std::vector<std::pair<std::string, bool>>& sweep_metrics();

// Checks the options (UsageError), then lists or runs. The exit code: 0 every run
// completed, 1 any failed (the others still ran to their end), 128 + signal when stopped.
int run_sweep(const SweepOptions& options);

}  // namespace veltra::runner
