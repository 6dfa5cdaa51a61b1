// A helper process for the run context tests.
//   record_helper record DB PID_PATH STRATEGY   waits for its stdin to close, then builds a
//                                               run context that records one run and prints
//                                               "<algorithm_id> <backtest_id>"
//   record_helper hold DB MILLISECONDS          takes the database's write lock
//                                               (BEGIN IMMEDIATE), prints "locked", holds
//                                               it that long, then rolls back

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "tests/run_context/fixtures.hpp"
#include "veltra_pro/run_context.hpp"

namespace {

int record(const std::string& db, const std::string& pids, const std::string& strategy) {
  char c;
  while (::read(0, &c, 1) > 0) {
  }  // the start signal: every writer begins at the same moment
  veltra::Environment env;
  rc_test::fill_config(env.config, strategy);
  veltra::ConfigTable section;
  veltra_pro::RunContextOptions options;
  options.conf = veltra_pro::conf::Conf{{"sqlite_path", db}, {"pid_path", pids}};
  veltra_pro::RunContext rc(env, section, options);
  if (!rc.active()) {
    std::cerr << "record_helper: run context not active\n";
    return 1;
  }
  std::cout << std::get<std::int64_t>(rc.algorithm_id()) << " "
            << std::get<std::int64_t>(rc.backtest_id()) << std::endl;
  return 0;
}

int hold(const std::string& db, int milliseconds) {
  SQLite::Database conn(db, SQLite::OPEN_READWRITE);
  conn.exec("BEGIN IMMEDIATE");
  std::cout << "locked" << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  conn.exec("ROLLBACK");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "record" && argc == 5) return record(argv[2], argv[3], argv[4]);
    if (mode == "hold" && argc == 4) return hold(argv[2], std::stoi(argv[3]));
    std::cerr << "usage: record_helper record DB PID_PATH STRATEGY | hold DB MILLISECONDS\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "record_helper: " << e.what() << "\n";
    return 1;
  }
}
