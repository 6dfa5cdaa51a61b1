// The real `veltra` executable on small synthetic bundles, with a recording mod loaded
// from a shared library: event order and counts, matching, Lua errors, missing bundles,
// bad configs and the bundle tools; signals sent to a running process, os.exit, the time
// limit of strategy calls, text-only loading and the rules every bundle CSV follows.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What one finished command left behind. The code stays -1 when there was no normal exit, which no
// expected exit code equals.
struct Result {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as "", the same as an empty one, so a test that compares two
// files has to check that they are not empty. Binary mode keeps byte-order marks and NUL bytes as
// they are.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole file and creates its folders first. The text goes out by its length, so NUL
// bytes inside it are written too.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A newline at the end adds no empty last line: "a\nb\n" gives two lines and "" gives none. The
// line counts in the tests build on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Makes one shell word of any text. Inside single quotes the shell treats nothing as special
// except the closing quote, so each quote becomes: close, escaped quote, open again. For example
// it's turns into 'it'\''s'.
std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs veltra with the arguments in dir; standard output and error go to files there.
Result veltra(const fs::path& dir, const std::vector<std::string>& args,
              const std::string& env = "") {
  // `env` stands right before the executable as a NAME=value assignment, so it holds for that one
  // command; its value must come already quoted. With && nothing runs when the folder cannot be
  // entered.
  std::string cmd = "cd " + quote(dir.string()) + " && " + env + " " + quote(VELTRA_EXE);
  for (const auto& a : args) cmd += " " + quote(a);
  // The names are relative because the shell has changed to dir by then. Input from /dev/null
  // keeps a command from waiting on the test's terminal.
  cmd += " >out.txt 2>err.txt </dev/null";
  // Blocks until the command ends, with no time limit. Tests whose strategy might loop without end
  // use RunningVeltra instead, which gives up after 20 s.
  const int status = std::system(cmd.c_str());
  Result r;
  // The status is that of the shell, which passes on the exit code of veltra as its own.
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(dir / "out.txt");
  r.err = read_file(dir / "err.txt");
  return r;
}

using veltra_test::TempDir;

// One small bundle for every test: 3 stocks, 1 future, the first quarter of 2020.
class RunnerTest : public ::testing::Test {
 protected:
  // Runs once before the first test, as making a bundle per test would be slow work repeated. The
  // fixed seed gives the same prices each time. The bundle starts on 2020-01-01 while the runs
  // start on 2020-01-06, so three weekday bars (1, 2 and 3 January) lie before the first trading
  // day, which the history test counts.
  static void SetUpTestSuite() {
    bundle_dir_ = std::make_unique<TempDir>();
    const Result r = veltra(bundle_dir_->path(),
                            {"bundle", "synth", "--out", "b", "--seed", "7", "--from", "2020-01-01",
                             "--to", "2020-03-31", "--stocks", "3", "--futures", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  static void TearDownTestSuite() { bundle_dir_.reset(); }
  // Shared by all tests of the fixture, so it must stay unchanged: a test that needs other data
  // copies it to its own folder and edits the copy.
  static fs::path bundle() { return bundle_dir_->path() / "b"; }

  // A bar value of the synthetic bundle: column 1 open .. 4 close.
  static double bar(const std::string& id, const std::string& date, int column) {
    // Looks for the first line that starts with the date and splits it at the commas. The date
    // itself is field 0, which is why open is 1 and close is 4. The price is read from the file
    // rather than from veltra's output, so it can serve as an independent expected value.
    for (const auto& line : lines_of(read_file(bundle() / "bars" / (id + ".csv")))) {
      if (line.rfind(date, 0) != 0) continue;
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string x; std::getline(ss, x, ',');) f.push_back(x);
      return std::stod(f.at(static_cast<std::size_t>(column)));
    }
    // Marks the test as failed without ending it; the 0 only lets the caller go on.
    ADD_FAILURE() << "no bar " << id << " " << date;
    return 0;
  }

  std::string record_path() const { return (dir.path() / "record.txt").string(); }

  // A run config: base settings, then extra TOML; the recorder mod unless without_mod.
  void write_config(const std::string& extra_base, const std::string& extra = "",
                    bool with_mod = true, const std::string& name = "run.toml") {
    std::string text = fmt::format(
        "[base]\nstart_date = 2020-01-06\nend_date = \"2020-01-31\"\n"
        "strategy_file = \"strategy.lua\"\naccounts = {{ STOCK = 100000, FUTURE = 100000 }}\n"
        "data_bundle_path = \"{}\"\n{}\n",
        bundle().string(), extra_base);
    // No `lib` key here: the library is found by the mod's name.
    if (with_mod)
      text += fmt::format("[mod.recorder]\nenabled = true\nrecord_file = \"{}\"\n", record_path());
    // Follows the recorder's keys directly, so bare keys at the start of `extra`, such as fail_at
    // or capture_log, still belong to [mod.recorder]. Text for another table must open with its
    // own header.
    text += extra;
    write_file(dir.path() / name, text);
  }
  void write_strategy(const std::string& lua) { write_file(dir.path() / "strategy.lua", lua); }
  // The config path is relative to the test's folder, because veltra() changes to it before it
  // starts the executable.
  Result run(std::vector<std::string> more = {}, const std::string& config = "run.toml") {
    std::vector<std::string> args{"run", config};
    args.insert(args.end(), more.begin(), more.end());
    return veltra(dir.path(), args);
  }
  // Reads the file anew at each call. The recorder appends, so lines of earlier runs in the same
  // test are still there; loops over cases remove the file first when they count lines.
  std::vector<std::string> records() const { return lines_of(read_file(record_path())); }
  // rfind with position 0 compares at the start of the line and nowhere else. The prefix includes
  // the label, so "recorder SETTLEMENT" does not pick up the "recorder PRE_SETTLEMENT" lines.
  std::vector<std::string> records_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : records())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // `dir` is made afresh for each test and holds its config, strategy, record and output;
  // bundle_dir_ is one object for the whole suite.
  TempDir dir;
  static std::unique_ptr<TempDir> bundle_dir_;
};

std::unique_ptr<TempDir> RunnerTest::bundle_dir_;

constexpr const char* trading_strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 2 then order_shares("S0001", 100) end
  if day == 3 then order_shares("S0001", -40); buy_open("F001", 1) end
  if day == 5 then sell_close("F001", 1) end
end
)";

// Checks one full run from two sides: counts in the JSON summary and in the record, then the
// sequence of the record line by line. The strategy places four orders (buy 100, sell 40, open and
// close one contract), hence four trades.
TEST_F(RunnerTest, EventsComeInOrderAndInTheRightNumbers) {
  write_config("", "[extra]\nenable_profiler = true\n");
  write_strategy(trading_strategy);
  const Result r = run({"--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"trades\":4"));
  EXPECT_THAT(r.out, HasSubstr("\"trading_days\":20"));  // weekdays 2020-01-06 .. 01-31

  const auto rec = records();
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.front(), "recorder start_up");
  // The last line shows both that the run ended well and that no event reached the mod after its
  // tear-down.
  EXPECT_THAT(rec.back(), HasSubstr("tear_down code=0 exception=null"));
  EXPECT_EQ(records_starting("recorder POST_SYSTEM_INIT").size(), 1u);
  EXPECT_EQ(records_starting("recorder PRE_SETTLEMENT").size(), 20u);
  EXPECT_EQ(records_starting("recorder SETTLEMENT").size(), 20u);
  EXPECT_EQ(records_starting("recorder TRADE").size(), 4u);
  ASSERT_EQ(records_starting("recorder ON_LINE_PROFILER_RESULT").size(), 1u);
  // In the flattened report, the callback's name is followed by padding and its number of calls:
  // one for each of the 20 trading days.
  EXPECT_THAT(records_starting("recorder ON_LINE_PROFILER_RESULT")[0],
              ::testing::ContainsRegex("handle_bar +20 "));

  // Each day: BEFORE_TRADING, BAR, (TRADE), AFTER_TRADING, PRE_SETTLEMENT, SETTLEMENT, at
  // the day's close; POST_SYSTEM_INIT before the first of them.
  const std::vector<std::string> day_order = {"BEFORE_TRADING", "BAR", "AFTER_TRADING",
                                              "PRE_SETTLEMENT", "SETTLEMENT"};
  // Index in day_order of the event that must come next. It moves on with each event and wraps to
  // 0 after SETTLEMENT, so the same five names check all 20 days; a skipped, doubled or swapped
  // event shows as a mismatch at its line.
  std::size_t next = 0;
  bool init_seen = false;
  for (const auto& line : rec) {
    // Splits a line such as "recorder BAR 2020-01-06 15:00:00" at its blanks. Lines without a date
    // put some other word into `dt`, which does no harm as it is not compared.
    std::istringstream in(line);
    std::string label, kind, dt;
    in >> label >> kind >> dt;
    if (kind == "POST_SYSTEM_INIT") {
      // Still 0 means that no daily event has come before the initialisation.
      EXPECT_EQ(next, 0u);
      EXPECT_THAT(line, HasSubstr("calendar=20 portfolio=1 benchmark=0 plot_store=0"));
      EXPECT_THAT(line, HasSubstr("dt=2020-01-06 00:00:00"));
      init_seen = true;
      continue;
    }
    if (kind == "TRADE") {
      // A trade does not advance `next`. It has to fall between BAR and AFTER_TRADING, and after
      // BAR the expected next event is AFTER_TRADING. The strategy's orders fill inside
      // handle_bar.
      EXPECT_EQ(day_order[next], "AFTER_TRADING") << "a trade comes after BAR";
      continue;
    }
    const auto it = std::find(day_order.begin(), day_order.end(), kind);
    // start_up, the profiler report and tear_down are not part of a day, so they are passed over.
    if (it == day_order.end()) continue;
    EXPECT_TRUE(init_seen);
    EXPECT_EQ(kind, day_order[next]) << line;
    std::string time;
    in >> time;
    EXPECT_EQ(time, "15:00:00") << line;
    next = (next + 1) % day_order.size();
  }
}

TEST_F(RunnerTest, ModsStartInConfigOrderAndTearDownInReverse) {
  // The text starts with a key for the recorder's own section and then opens a second mod from the
  // same library, writing to the same file. The section names are chosen against the alphabet:
  // "first" sorts before "recorder" but stands after it in the file, so a host that sorted the
  // names would fail here.
  write_config("", fmt::format("label = \"second\"\n[mod.first]\nenabled = true\nlib = \"{}\"\n"
                               "record_file = \"{}\"\nlabel = \"first\"\n",
                               RECORDER_LIB, record_path()));
  // The recorder section comes first in the file: it must start first.
  write_strategy("");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<std::string> lifecycle;
  // Cuts each line at " code=", so the tear-down lines compare without their code and exception. A
  // start_up line has no such part: find gives npos and substr keeps the line whole.
  for (const auto& l : records())
    if (l.find("start_up") != std::string::npos || l.find("tear_down") != std::string::npos)
      lifecycle.push_back(l.substr(0, l.find(" code=")));
  EXPECT_EQ(lifecycle, (std::vector<std::string>{"second start_up", "first start_up",
                                                 "first tear_down", "second tear_down"}));
}

TEST_F(RunnerTest, ModLibraryIsFoundByNameInTheModPathFirst) {
  // The recorder under another name, only in a folder of $VELTRA_MOD_PATH.
  const fs::path mods = dir.path() / "mods";
  fs::create_directories(mods);
  // The name follows the pattern by which a mod is looked up: lib, the name of its section,
  // _mod.so.
  fs::copy_file(RECORDER_LIB, mods / "libelsewhere_mod.so");
  // No `lib` key in either section. [mod.off] has no library at all, so the run can succeed just
  // because a disabled mod is not looked up.
  write_config("", fmt::format("[mod.elsewhere]\nenabled = true\nrecord_file = \"{}\"\n"
                               "label = \"elsewhere\"\n[mod.off]\nenabled = false\n",
                               record_path()));
  write_strategy("");
  // The first folder of the list does not exist, so the search has to go on to the second one.
  const Result found = veltra(dir.path(), {"run", "run.toml"},
                              "VELTRA_MOD_PATH=" + quote("/nonexistent:" + mods.string()));
  ASSERT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(records_starting("elsewhere start_up").size(), 1u);
  // The same config without the variable must fail. This proves that the copy in the mods folder
  // was the one used above, and a library that is not found counts as a configuration error with
  // exit code 2.
  const Result missing = run();
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, HasSubstr("mod.elsewhere: no library libelsewhere_mod.so"));
}

// The buy is placed on the second trading day, 2020-01-07. With current_bar it fills at that day's
// close, with next_bar at the open of 2020-01-08. The table gives the fill date and the price
// column for each.
TEST_F(RunnerTest, BothMatchingTypesFillAtTheDocumentedPrice) {
  struct Case {
    const char* matching;
    double slippage;
    const char* fill_date;
    int column;  // 1 open, 4 close
  } cases[] = {
      {"current_bar", 0.0, "2020-01-07", 4},
      {"current_bar", 0.01, "2020-01-07", 4},
      {"next_bar", 0.0, "2020-01-08", 1},
      {"next_bar", 0.002, "2020-01-08", 1},
  };
  // The sell comes two days after the buy, so under next_bar the shares have arrived before they
  // are sold.
  write_strategy(R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 2 then
    local id = order_shares("S0002", 20)
    assert(id == 1, "the first order has id 1")
  end
  if day == 4 then order_shares("S0002", -20) end
end
)");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} slippage {}", c.matching, c.slippage));
    // Without this the second case would find four trades in the record instead of two.
    fs::remove(record_path());
    write_config("", fmt::format("[mod.sys_simulation]\nmatching_type = \"{}\"\nslippage = {}\n",
                                 c.matching, c.slippage));
    const Result r = run();
    ASSERT_EQ(r.code, 0) << r.err;
    const auto trades = records_starting("recorder TRADE");
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_THAT(trades[0],
                HasSubstr(fmt::format("TRADE {} 15:00:00 S0002 BUY OPEN qty=20 ", c.fill_date)));
    // Slippage works against the buyer, so a buy costs more: a close of 10 with slippage 0.01
    // fills at 10.1. With slippage 0 the factor is 1 and the plain bar price is expected.
    const double expected = bar("S0002", c.fill_date, c.column) * (1 + c.slippage);
    // Steps over the six characters of "price="; stod then stops by itself at the blank after the
    // number.
    const auto price_at = trades[0].find("price=") + 6;
    EXPECT_NEAR(std::stod(trades[0].substr(price_at)), expected, 1e-9);
    EXPECT_THAT(trades[1], HasSubstr("SELL CLOSE qty=20"));
    // current_bar fills in handle_bar (after BAR), next_bar at the open (before BAR).
    const auto rec = records();
    // Finds the trade in the full record to look at the line just before it. The assertion after
    // this keeps `at - 1` inside the vector.
    const auto at = std::find(rec.begin(), rec.end(), trades[0]);
    ASSERT_NE(at, rec.begin());
    // Column 4, the close, also marks the current_bar cases. There the line before the trade is
    // that day's BAR; for next_bar it is BEFORE_TRADING, as the order from the day before fills
    // ahead of the new bar.
    EXPECT_EQ(*(at - 1), fmt::format("recorder {} {} 15:00:00",
                                     c.column == 4 ? "BAR" : "BEFORE_TRADING", c.fill_date));
    // The buy pays commission only, the sell commission and tax.
    EXPECT_THAT(trades[0], HasSubstr("commission=5 tax=0 cost=5"));
  }
}

// Recomputes the final account value by hand from the bundle's prices. One buy of 200 shares on
// the first day and nothing after it keeps the sum short enough to check in a single formula.
TEST_F(RunnerTest, PortfolioIsMarkedToTheCloseAndAddsUp) {
  write_config("");
  write_strategy(R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 1 then order_shares("S0003", 200) end
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  const auto pre = records_starting("recorder PRE_SETTLEMENT");
  ASSERT_EQ(pre.size(), 20u);
  // Last day: 200 shares at the close; cash after one buy at the first close with costs.
  const double buy = bar("S0003", "2020-01-06", 4);
  const double last = bar("S0003", "2020-01-31", 4);
  // Commission is 0.08 % of the traded value but at least 5. At a price of 10 the rate gives 200 *
  // 10 * 0.0008 = 1.6, so 5 is charged; from a price of 31.25 on the rate decides.
  const double cost = std::max(200 * buy * 0.0008, 5.0);
  // 200000 is the cash of both accounts together, 100000 for stocks and 100000 for futures.
  const double expected = 200000 - 200 * buy - cost + 200 * last;
  // 12 is the length of "total_value=".
  const auto at = pre.back().find("total_value=") + 12;
  EXPECT_NEAR(std::stod(pre.back().substr(at)), expected, 1e-6);
  EXPECT_THAT(pre.back(), HasSubstr(fmt::format("positions=S0003:200:{}", last)));
  EXPECT_TRUE(records_starting("recorder ON_LINE_PROFILER_RESULT").empty())
      << "no profiler report without extra.enable_profiler";
}

// Errors from each stage, from loading the file to the daily callbacks, must end alike: exit code
// 1, Lua's own message with file and line on standard error, and the same message handed to the
// mods. The table error object has no text of its own, so there a substitute text is expected.
TEST_F(RunnerTest, LuaErrorsEndTheRunWithLuasMessage) {
  struct Case {
    const char* name;
    const char* lua;
    const char* message;
  } cases[] = {
      {"syntax error", "function init(context)\n  local = 1\nend\n", "strategy.lua:2:"},
      {"run-time error in handle_bar",
       "function handle_bar(context, bars)\n  local x = nil\n  return x.y\nend\n",
       "strategy.lua:3: attempt to index a nil value"},
      {"error() in init", "function init(context)\n  error(\"no luck\")\nend\n",
       "strategy.lua:2: no luck"},
      {"error at load time", "local a = 1\nerror(\"at load\")\n", "strategy.lua:2: at load"},
      {"error object that is a table", "function before_trading(c)\n  error({})\nend\n",
       "(error object is a table value)"},
      {"bad argument to the host", "function handle_bar(c, b)\n  order_shares(42, 1)\nend\n",
       "strategy.lua:2: bad argument #1 to 'order_shares' (text expected, got number)"},
      {"unknown instrument in history", "function init(c)\n  history(\"NOPE\", 3)\nend\n",
       "strategy.lua:2: bad argument #1 to 'history' (unknown instrument 'NOPE')"},
      {"callback that is no function", "handle_bar = 5\n",
       "handle_bar is a number, not a function"},
  };
  // Written once, as the cases differ in the strategy alone.
  write_config("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_strategy(c.lua);
    const Result r = run();
    // 1 stands for a run that started and failed. Configuration errors, found before any mod
    // starts, end with 2.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    const auto rec = records();
    ASSERT_FALSE(rec.empty());
    EXPECT_THAT(rec.back(), HasSubstr("tear_down code=1 exception="));
    EXPECT_THAT(rec.back(), HasSubstr(c.message));
  }
}

// Strategies that push the bridge to its edges: many arguments to the logger, and
// finalizers that call host functions while the Lua state closes at the end of the run.
TEST_F(RunnerTest, LuaBridgeEdges) {
  // An empty `err` is contained in any text, so for the finalizer case just the exit code is
  // checked. 300 arguments are far beyond the 20 free stack slots that Lua guarantees a C
  // function, so the logger must cope with more values than that.
  struct Case {
    const char* name;
    const char* lua;
    const char* err;  // on standard error
  } cases[] = {
      {"300 logger arguments",
       "function init(c)\n  local t = {}\n  for i = 1, 300 do t[i] = i end\n"
       "  logger.warn(table.unpack(t))\nend\n",
       "1 2 3 4 5"},
      {"coroutines resume, yield, wrap and fail as in plain Lua",
       "function init(c)\n"
       "  local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end end)\n"
       "  assert(gen() == 1 and gen() == 2 and gen() == 3)\n"
       "  local co = coroutine.create(function(a, b) return 2 * coroutine.yield(a + b) end)\n"
       "  local ok, v = coroutine.resume(co, 1, 2)\n  assert(ok and v == 3)\n"
       "  ok, v = coroutine.resume(co, 5)\n  assert(ok and v == 10)\n"
       "  ok, v = coroutine.resume(co)\n  assert(not ok and v == 'cannot resume dead coroutine')\n"
       "  local ok2, e = pcall(coroutine.wrap(function() error('inside') end))\n"
       "  assert(not ok2 and e:find('strategy.lua:11: inside'), e)\n"
       "  assert(not pcall(coroutine.resume, 5))\n"
       "  logger.warn('coroutines fine')\nend\n",
       "coroutines fine"},
      {"finalizer calling the host at close",
       "keep = setmetatable({}, {__gc = function() history(\"S0001\", 3)\n"
       "  logger.warn(\"closing\") end})\n",
       ""},
  };
  write_config("");
  // In the coroutine case the first resume passes 1 and 2 and gets the yielded sum 3; the second
  // passes 5, which yield returns, so the body ends with 2 * 5 = 10; the third finds a dead
  // coroutine. The expected strategy.lua:11 is the eleventh line of that text, where
  // error('inside') stands, so adding a line before it changes the number.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_strategy(c.lua);
    const Result r = run();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

TEST_F(RunnerTest, HostExceptionThroughTheStrategyEndsTheRunEvenWhenLuaCatchesIt) {
  // The bare key lands in the recorder's section, so the mod throws from its TRADE listener while
  // order_shares is still running inside the strategy's pcall.
  write_config("", "fail_at = \"TRADE\"\n");
  write_strategy(R"(
function handle_bar(context, bars)
  local ok = pcall(order_shares, "S0001", 10)
  assert(not ok)
end
)");
  const Result r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("recorder fails in TRADE"));
  // The original text must arrive. If Lua code could swallow the exception, the run would go on,
  // or end with a message of its own.
  EXPECT_THAT(records().back(), HasSubstr("tear_down code=1 exception=recorder fails in TRADE"));
  // The day in which the exception came is not finished.
  EXPECT_EQ(records_starting("recorder PRE_SETTLEMENT").size(), 0u);
}

// Each case lets the recorder throw at another stage. The start_up case shows that a mod whose own
// start_up failed still gets its tear_down, with the exception's text as argument.
TEST_F(RunnerTest, ModFailuresEndTheRunAfterTearDown) {
  struct Case {
    const char* fail_at;
    const char* message;
  } cases[] = {{"start_up", "recorder fails in start_up"},
               {"POST_SYSTEM_INIT", "recorder fails in POST_SYSTEM_INIT"},
               {"PRE_SETTLEMENT", "recorder fails in PRE_SETTLEMENT"}};
  write_strategy("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_at);
    fs::remove(record_path());
    write_config("", fmt::format("fail_at = \"{}\"\n", c.fail_at));
    const Result r = run();
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_THAT(records().back(),
                HasSubstr(fmt::format("tear_down code=1 exception={}", c.message)));
  }
  // A failing tear-down after a good run: exit 1, the message shown.
  fs::remove(record_path());
  // The run itself is complete here, so the failure can only come from the tear-down, and the
  // message names the mod that failed.
  write_config("", "fail_at = \"tear_down\"\n");
  const Result r = run();
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("tear_down of mod recorder failed: recorder fails in tear_down"));
}

TEST_F(RunnerTest, MissingBundleEndsTheRunThroughTearDown) {
  write_file(dir.path() / "strategy.lua", "");
  write_config("");
  std::string text = read_file(dir.path() / "run.toml");
  // Swaps the path that write_config has put in. `from` must match that line letter by letter: if
  // it did not, find would give npos and replace would throw. Several tests below use the same
  // step.
  const std::string from = fmt::format("data_bundle_path = \"{}\"", bundle().string());
  text.replace(text.find(from), from.size(), "data_bundle_path = \"no/such/bundle\"");
  write_file(dir.path() / "run.toml", text);
  const Result r = run();
  EXPECT_EQ(r.code, 1);
  const std::string message = "data bundle not found: " + (dir.path() / "no/such/bundle").string();
  EXPECT_THAT(r.err, HasSubstr(message));
  const auto rec = records();
  // Exactly two records: the mod starts before the bundle is opened, then the missing folder ends
  // the run before POST_SYSTEM_INIT.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0], "recorder start_up");
  EXPECT_EQ(rec[1], "recorder tear_down code=1 exception=" + message);
}

TEST_F(RunnerTest, TheBundlePathAModWritesIsTheOneRead) {
  write_strategy("");
  write_config("");
  std::string text = read_file(dir.path() / "run.toml");
  const std::string from = fmt::format("data_bundle_path = \"{}\"\n", bundle().string());
  // With a path that leads nowhere in the config, the run can succeed only through the value the
  // mod writes.
  text.replace(text.find(from), from.size(), "data_bundle_path = \"no/such/bundle\"\n");
  // Relative, as the plug-in writes it: against the working directory, not the config's.
  fs::create_directories(dir.path() / "conf");
  // The data folder lies in the working directory and not beside the config, so the two ways to
  // resolve "data" lead to different places and one of them fails.
  fs::copy(bundle(), dir.path() / "data", fs::copy_options::recursive);
  // strategy_file, unlike the mod's bundle path, is looked up from the config's own folder, so the
  // strategy moves there with it.
  fs::rename(dir.path() / "strategy.lua", dir.path() / "conf" / "strategy.lua");
  // The recorder's section is the last in the text, so an added key belongs to it.
  text += "set_bundle_path = \"data\"\n";
  write_file(dir.path() / "conf" / "run.toml", text);
  const Result r = run({}, "conf/run.toml");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(records_starting("recorder PRE_SETTLEMENT").size(), 20u);
}

// Each case breaks one setting of an otherwise valid config. The message must name the key in
// full, and for errors tied to a place in the file its line as well.
TEST_F(RunnerTest, BadConfigsExitWithTwoAndNameTheKey) {
  struct Case {
    const char* name;
    std::string base;   // added to [base]
    std::string extra;  // tables after [base]
    const char* message;
  } cases[] = {
      {"start date of the wrong type", "start_date = 42\n", "",
       "run.toml:6: base.start_date: expected a date"},
      {"end before start", "end_date = 2019-12-31\n", "",
       "base.end_date: 2019-12-31 is before base.start_date 2020-01-06"},
      {"cash as text", "", "", ""},  // filled below
      {"unknown mod library", "", "[mod.nosuch]\nenabled = true\n",
       "mod.nosuch: no library libnosuch_mod.so"},
      {"mod library path that does not exist", "",
       "[mod.other]\nenabled = true\nlib = \"nowhere/libx.so\"\n",
       "mod.other.lib: no such library"},
      {"matching type unknown", "", "[mod.sys_simulation]\nmatching_type = \"sometimes\"\n",
       "mod.sys_simulation.matching_type: \"sometimes\" is not"},
      {"profiler flag as text", "", "[extra]\nenable_profiler = \"yes\"\n",
       "extra.enable_profiler: expected true or false, got text"},
      {"log level unknown", "", "[extra]\nlog_level = \"loud\"\n", "extra.log_level: \"loud\""},
      {"strategy file missing", "strategy_file = \"gone.lua\"\n", "",
       "base.strategy_file: no such file"},
      {"TOML syntax", "start_date = = 1\n", "", "run.toml:6:"},
      {"frequency other than a day", "frequency = \"1m\"\n", "", "base.frequency"},
      {"validate_position as a number", "", "[mod.sys_risk]\nvalidate_position = 1\n",
       "mod.sys_risk.validate_position: expected true or false"},
  };
  // Fills the row left open in the table, by its index: a new case put in front of it would shift
  // the row and must change this 2 as well. The loop recognises the case by its name and writes
  // the wrong value into `accounts` there.
  cases[2] = {"cash as text", "", "", "base.accounts.STOCK: expected a number, got text"};
  write_strategy("");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = fmt::format(
        "[base]\nstart_date = 2020-01-06\nend_date = 2020-01-31\nstrategy_file = \"strategy.lua\"\n"
        "accounts = {{ STOCK = {} }}\ndata_bundle_path = \"{}\"\n",
        std::string(c.name) == "cash as text" ? "\"lots\"" : "100000", bundle().string());
    // A later key of the same name replaces the earlier line.
    if (!c.base.empty()) {
      // The key is the text before the first blank, so "start_date = 42\n" gives start_date. The
      // name must be followed by a blank in both places to be found.
      const std::string key = c.base.substr(0, c.base.find(' '));
      const auto at = text.find("\n" + key + " ");
      if (at != std::string::npos) text.erase(at + 1, text.find('\n', at + 1) - at);
      text += c.base;
    }
    text += c.extra;
    write_file(dir.path() / "run.toml", text);
    const Result r = run();
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
  // A config that cannot be read ends with the same code as one with wrong contents.
  const Result missing = run({}, "absent.toml");
  EXPECT_EQ(missing.code, 2);
  EXPECT_THAT(missing.err, HasSubstr("cannot read the run config absent.toml"));
}

// Lua keeps integers and floats apart, and the store must do so too: 3 stays an int64 and does not
// become a double.
TEST_F(RunnerTest, PlotKeepsTheLuaValueAsItIs) {
  write_config("");
  write_strategy(R"(
function handle_bar(context, bars)
  plot("an_integer", 3)
  plot("a_float", 2.5)
  plot("a_boolean", true)
  plot("a_text", "up")
  plot("a_nil", nil)
  plot("a_table", { 1, 2 })
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  // Comparing the whole vector asks for exactly one line per plot. Each plot has 20 points, one
  // for each handle_bar call, and nil counts as a point like the other values.
  for (const auto& [name, type] : std::map<std::string, std::string>{{"an_integer", "int64"},
                                                                     {"a_float", "double"},
                                                                     {"a_boolean", "bool"},
                                                                     {"a_text", "text"},
                                                                     {"a_nil", "null"},
                                                                     {"a_table", "container"}})
    EXPECT_EQ(records_starting("recorder plot " + name),
              std::vector<std::string>{fmt::format("recorder plot {} 20 {}", name, type)});
}

TEST_F(RunnerTest, StrategyApiSeesPricesPositionsAndHistory) {
  // Naming a benchmark makes the run build a benchmark portfolio, which the last two expectations
  // look for in the record.
  write_config("benchmark = \"INDEX\"\n");
  // The checks sit in the strategy itself: a failed assert is a Lua error and ends the run with 1,
  // so exit code 0 below means that they held. In init, history is asked for 5 bars and gives 3,
  // as the bundle has just three bars before the start date. The cash of 200000 is both accounts
  // together.
  write_strategy(R"(
local day = 0
function init(context)
  assert(#history("S0001", 5) == 3, "history before the start holds the bars before it")
  assert(context.portfolio.cash == 200000)
end
function handle_bar(context, bars)
  day = day + 1
  local h = history("S0001", 4)
  assert(#h == 4 and h[4] == bars["S0001"].close, "history ends with today's close")
  assert(#history("S0001", 2.0) == 2)
  assert(context.now:match("^2020%-01%-%d%d 15:00:00$"), context.now)
  if day == 1 then
    local id = order_shares("S0001", 10)
    assert(id ~= nil)
    local p = context.portfolio.positions["S0001"]
    assert(p.quantity == 10 and math.type(p.quantity) == "integer", "live position")
    assert(context.portfolio.positions["S0002"].quantity == 0, "empty position")
    assert(context.portfolio.positions["NOPE"] == nil)
    local n = 0
    for id, pos in pairs(context.portfolio.positions) do n = n + 1 end
    assert(n == 1, "pairs sees the held positions")
    assert(order_shares("S0001", -11) == nil, "a sell beyond the position is refused")
    assert(buy_open("S0001", 1) == nil, "buy_open trades futures only")
    assert(order_shares("INDEX", 1) == nil, "an index cannot be traded")
    assert(order_target_percent("S0002", 0.1) ~= nil)
    local v = context.portfolio.positions["S0002"].market_value
    assert(math.abs(v - 0.1 * 100000) < bars["S0002"].close + 50, "target percent of the stock account")
  end
end
function after_trading(context)
  assert(order_shares("S0001", 1) == nil, "no orders outside handle_bar")
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  // A refused order returns nil to the strategy and explains itself on standard error; it does not
  // end the run.
  EXPECT_THAT(r.err, HasSubstr("order_shares(S0001, -11) rejected: cannot sell 11 of S0001: "
                               "the position holds 10"));
  EXPECT_THAT(r.err, HasSubstr("orders can be placed in handle_bar only"));
  // Two orders were accepted, the buy of 10 S0001 and the target percentage of S0002. The refused
  // ones must not leave a trade.
  EXPECT_EQ(records_starting("recorder TRADE").size(), 2u);
  EXPECT_THAT(records_starting("recorder POST_SYSTEM_INIT")[0], HasSubstr("benchmark=1"));
  EXPECT_THAT(records_starting("recorder PRE_SETTLEMENT").back(),
              ::testing::Not(HasSubstr("benchmark=none")));
}

TEST_F(RunnerTest, SuspendedStockKeepsItsLastPriceAndDoesNotFill) {
  // A copy of the bundle without the S0001 bar of 2020-01-08.
  const fs::path b = dir.path() / "b";
  fs::copy(bundle(), b, fs::copy_options::recursive);
  std::string bars = read_file(b / "bars" / "S0001.csv");
  const auto at = bars.find("2020-01-08,");
  // The length takes in the newline, so the whole line goes and no empty line stays behind for the
  // reader to stumble over.
  bars.erase(at, bars.find('\n', at) - at + 1);
  write_file(b / "bars" / "S0001.csv", bars);

  write_config("");
  std::string text = read_file(dir.path() / "run.toml");
  const std::string from = fmt::format("data_bundle_path = \"{}\"", bundle().string());
  text.replace(text.find(from), from.size(), "data_bundle_path = \"b\"");
  write_file(dir.path() / "run.toml", text);
  // The third trading day is 2020-01-08, the one without a bar. There the strategy sees no entry
  // for the stock and its order is refused, while the shares bought on the first day stay in the
  // portfolio.
  write_strategy(R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 1 then order_shares("S0001", 10) end
  if day == 3 then
    assert(bars["S0001"] == nil)
    assert(order_shares("S0001", 10) == nil)
  end
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("S0001 is suspended on 2020-01-08"));
  // The date is part of the prefix, so this picks out the settlement of the suspended day alone.
  const auto pre = records_starting("recorder PRE_SETTLEMENT 2020-01-08");
  ASSERT_EQ(pre.size(), 1u);
  // The position is still valued, at the close of the day before.
  EXPECT_THAT(pre[0], HasSubstr(fmt::format("S0001:10:{}", bar("S0001", "2020-01-07", 4))));
  // The buy of the first day is the one trade; the order on the suspended day must not be kept
  // back and filled later.
  EXPECT_EQ(records_starting("recorder TRADE").size(), 1u);
}

TEST_F(RunnerTest, RiskFreeRateIsTheMeanOverTheRunOrZeroWithoutTheFile) {
  const fs::path b = dir.path() / "b";
  fs::copy(bundle(), b, fs::copy_options::recursive);
  // The rates outside the run differ widely from the one inside, so a mean that took in a
  // neighbour would be plainly off: with the 0.01 of 2020-01-02 it would be 0.02.
  write_file(b / "risk_free_rate.csv",
             "date,rate\n2019-12-02,0.5\n2020-01-02,0.01\n"
             "2020-01-20,0.03\n2020-02-03,0.9\n");
  write_strategy("");
  write_config("");
  std::string text = read_file(dir.path() / "run.toml");
  const std::string from = fmt::format("data_bundle_path = \"{}\"", bundle().string());
  text.replace(text.find(from), from.size(), "data_bundle_path = \"b\"");
  write_file(dir.path() / "run.toml", text);
  ASSERT_EQ(run().code, 0);
  // The run's dates are 2020-01-06 .. 2020-01-31: only the 0.03 of 2020-01-20 is inside.
  EXPECT_THAT(records_starting("recorder POST_SYSTEM_INIT")[0], HasSubstr(" rate=0.03 "));
  fs::remove(b / "risk_free_rate.csv");
  // The next check reads the first POST_SYSTEM_INIT line, which without this would still be that
  // of the run before.
  fs::remove(record_path());
  ASSERT_EQ(run().code, 0);
  EXPECT_THAT(records_starting("recorder POST_SYSTEM_INIT")[0], HasSubstr(" rate=0 "));
}

TEST_F(RunnerTest, BadBundleFilesNameTheFileAndLine) {
  const fs::path b = dir.path() / "b";
  fs::copy(bundle(), b, fs::copy_options::recursive);
  std::string bars = read_file(b / "bars" / "S0002.csv");
  bars.insert(bars.find('\n') + 1, "2019-12-31,1,2,x,1,100\n");
  write_file(b / "bars" / "S0002.csv", bars);
  write_strategy("");
  write_config("");
  std::string text = read_file(dir.path() / "run.toml");
  const std::string from = fmt::format("data_bundle_path = \"{}\"", bundle().string());
  text.replace(text.find(from), from.size(), "data_bundle_path = \"b\"");
  write_file(dir.path() / "run.toml", text);
  const Result r = run();
  // A fault in the data shows up when the bundle is read, after the config has been accepted,
  // hence 1 and not 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr((b / "bars" / "S0002.csv").string() +
                               " line 2: column 'low': 'x' is not a number"));
}

TEST_F(RunnerTest, FuturesGoLongAndShortWithMargin) {
  write_config("");
  // Long and short are opened and closed in turn. After two contracts are sold off and three sold
  // short, buy_quantity is 0, sell_quantity 3 and the net quantity -3, while the margin stays
  // positive for a short position too.
  write_strategy(R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 1 then assert(buy_open("F001", 2)) end
  if day == 2 then
    assert(sell_close("F001", 2))
    assert(sell_open("F001", 3))
    local p = context.portfolio.positions["F001"]
    assert(p.buy_quantity == 0 and p.sell_quantity == 3 and p.quantity == -3)
    assert(p.margin > 0)
  end
  if day == 3 then
    assert(buy_close("F001", 4) == nil, "cannot close more than is open")
    assert(buy_close("F001", 3))
  end
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  const auto trades = records_starting("recorder TRADE");
  // Closing 4 of the 3 open contracts is refused as a whole instead of being cut down to 3, so it
  // adds no fifth trade.
  ASSERT_EQ(trades.size(), 4u);
  EXPECT_THAT(trades[0], HasSubstr("F001 BUY OPEN qty=2"));
  EXPECT_THAT(trades[1], HasSubstr("F001 SELL CLOSE qty=2"));
  EXPECT_THAT(trades[2], HasSubstr("F001 SELL OPEN qty=3"));
  EXPECT_THAT(trades[3], HasSubstr("F001 BUY CLOSE qty=3"));
  EXPECT_THAT(trades[0], HasSubstr("tax=0"));
  EXPECT_THAT(r.err, HasSubstr("cannot close 4 of F001: 3 short open"));
}

// Needs no bundle, so it does not use the fixture. The line between the codes: wrong or missing
// arguments give 2, while a command that is well formed but cannot read its input gives 1.
TEST(RunnerCommandLine, UsageErrorsExitWithTwoAndHelpWithZero) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{}, 2, "subcommand"},
      {{"--help"}, 0, "run"},
      {{"run", "--help"}, 0, "--json"},
      {{"bundle", "synth", "--help"}, 0, "--futures"},
      {{"run"}, 2, "CONFIG"},
      {{"bundle", "synth"}, 2, "--out"},
      {{"bundle", "synth", "--out", "x", "--from", "2020-13-01"}, 2, "--from: '2020-13-01'"},
      {{"bundle", "synth", "--out", "x", "--from", "2020-02-01", "--to", "2020-01-01"},
       2,
       "--to 2020-01-01 is before --from 2020-02-01"},
      {{"bundle", "synth", "--out", "x", "--stocks", "-1"}, 2, "--stocks"},
      {{"bundle", "import", "--csv", "nope.csv", "--out", "x"}, 1, "cannot read nope.csv"},
  };
  for (const auto& c : cases) {
    const Result r = veltra(dir.path(), c.args);
    EXPECT_EQ(r.code, c.code) << fmt::format("{}", fmt::join(c.args, " ")) << r.err;
    // The text is searched in both streams together, so the table need not say which of them a
    // message goes to.
    EXPECT_THAT(r.out + r.err, HasSubstr(c.text)) << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(BundleSynth, SameSeedSameBytesOtherSeedOtherPrices) {
  TempDir dir;
  // Same arguments except for the folder and the seed, so a difference between two results can
  // come from the seed alone.
  auto synth = [&](const char* out, const char* seed) {
    return veltra(dir.path(), {"bundle", "synth", "--out", out, "--seed", seed, "--stocks", "2",
                               "--futures", "1", "--from", "2021-03-01", "--to", "2021-03-31"});
  };
  ASSERT_EQ(synth("a", "5").code, 0);
  ASSERT_EQ(synth("b", "5").code, 0);
  ASSERT_EQ(synth("c", "6").code, 0);
  for (const char* f : {"instruments.csv", "trading_dates.csv", "risk_free_rate.csv",
                        "bars/S0001.csv", "bars/S0002.csv", "bars/INDEX.csv", "bars/F001.csv"}) {
    // Compares the raw bytes, so the number format and line ends must agree too, not just the
    // values.
    EXPECT_EQ(read_file(dir.path() / "a" / f), read_file(dir.path() / "b" / f)) << f;
    // A file that is missing reads as "", and two missing files would count as equal above.
    EXPECT_FALSE(read_file(dir.path() / "a" / f).empty()) << f;
  }
  EXPECT_NE(read_file(dir.path() / "a/bars/S0001.csv"), read_file(dir.path() / "c/bars/S0001.csv"));
  // 23 weekdays in March 2021; a header and a line per day in each bars file.
  EXPECT_EQ(lines_of(read_file(dir.path() / "a/trading_dates.csv")).size(), 23u);
  EXPECT_EQ(lines_of(read_file(dir.path() / "a/bars/F001.csv")).size(), 24u);
  EXPECT_EQ(read_file(dir.path() / "a/instruments.csv"),
            "order_book_id,symbol,type,contract_multiplier,margin_rate\n"
            "S0001,SYN0001,CS,1,1\nS0002,SYN0002,CS,1,1\nINDEX,SYNINDEX,INDX,1,1\n"
            "F001,SYNFUT001,Future,10,0.12\n");
}

TEST(BundleImport, RealPricesKeepTheirTextAndGaps) {
  TempDir dir;
  // The input is out of order on purpose: BBB comes before AAA. AAA has no line for 2017-08-07,
  // and its open is written 100.10, so that a price that was parsed and printed again would lose
  // its last zero.
  write_file(dir.path() / "prices.csv",
             "stock,date,open,high,low,close,volume\n"
             "BBB,2017-08-04,10,11,9,10.5,100\nBBB,2017-08-07,10.5,12,10,11.25,200\n"
             "AAA,2017-08-04,100.10,101,99,100.5,1000\n");
  write_file(dir.path() / "README.md", "Source: test data\n");
  const Result r = veltra(dir.path(), {"bundle", "import", "--csv", "prices.csv", "--out", "bundle",
                                       "--index", "IDX", "--future", "FUT"});
  ASSERT_EQ(r.code, 0) << r.err;
  const fs::path b = dir.path() / "bundle";
  EXPECT_EQ(read_file(b / "trading_dates.csv"), "2017-08-04\n2017-08-07\n");
  // One line after the header: the missing day stays a gap and is not filled with an invented bar.
  EXPECT_EQ(read_file(b / "bars/AAA.csv"),
            "date,open,high,low,close,volume\n2017-08-04,100.10,101,99,100.5,1000\n");
  // A README.md beside the CSV goes into the bundle as SOURCE.md, with its text unchanged.
  EXPECT_EQ(read_file(b / "SOURCE.md"), "Source: test data\n");
  EXPECT_THAT(read_file(b / "instruments.csv"),
              HasSubstr("IDX,IDX,INDX,1,1\nFUT,FUT,Future,10,0.12\n"));
  // The index moves with the stocks that trade: on 08-07 only BBB, by 11.25 / 10.5.
  const auto idx = lines_of(read_file(b / "bars/IDX.csv"));
  // The header and the two trading dates.
  ASSERT_EQ(idx.size(), 3u);
  // The index starts at 1000 and follows BBB on the second day: 1000 * 11.25 / 10.5 = 1071.4286
  // with four decimals. It is the close, followed by a volume of 0, so the line ends in
  // ",1071.4286,0".
  EXPECT_THAT(idx[2], ::testing::EndsWith(fmt::format(",{:.4f},0", 1000 * 11.25 / 10.5)));
}

}  // namespace

namespace {

TEST(ExampleBundle, RealGapsAreSuspensionsAndTheExamplesRun) {
  TempDir dir;
  // The strategy checks the gaps itself: one stock has no bar on a single day and must be refused,
  // another has its last bar on 2017-06-16 and is absent from the next trading day, 2017-06-19,
  // on. A failed assert would end the run with 1.
  write_file(dir.path() / "gaps.lua", R"(
function handle_bar(context, bars)
  if context.now:sub(1, 10) == "2017-08-07" then
    assert(bars["AAPL"] == nil and bars["GOOGL"] ~= nil)
    assert(order_shares("AAPL", 1) == nil)
  end
  if context.now:sub(1, 10) == "2017-06-16" then assert(bars["YHOO"] ~= nil) end
  if context.now:sub(1, 10) == "2017-06-19" then assert(bars["YHOO"] == nil) end
end
)");
  write_file(dir.path() / "gaps.toml",
             fmt::format("[base]\nstart_date = 2017-06-01\nend_date = 2017-08-31\n"
                         "strategy_file = \"gaps.lua\"\naccounts = {{ STOCK = 10000 }}\n"
                         "data_bundle_path = \"{}\"\n",
                         REAL_BUNDLE));
  const Result gaps = veltra(dir.path(), {"run", "gaps.toml"});
  EXPECT_EQ(gaps.code, 0) << gaps.err;
  EXPECT_THAT(gaps.err, HasSubstr("AAPL is suspended on 2017-08-07"));

  // The example configs lie in the folder above the bundle. Both must run to the last trading date
  // of their year and must have traded.
  for (const char* config : {"run.toml", "futures.toml"}) {
    // The examples load the plug-in; without a package configuration it stays inert, and
    // the user's own configuration is never read by a test.
    const Result r =
        veltra(dir.path(), {"run", std::string(REAL_BUNDLE) + "/../" + config, "--json", "--quiet"},
               "VELTRA_PRO_CONF=" + quote((dir.path() / "none.toml").string()));
    EXPECT_EQ(r.code, 0) << config << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"end_date\":\"2017-12-29\"")) << config;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\"trades\":0,"))) << config;
  }
}

}  // namespace

namespace {

// A veltra process with standard output on a pipe, to signal it once a line shows that it
// is where the test wants it. Standard error goes to err.txt in its folder.
class RunningVeltra {
 public:
  // Starts the process by hand instead of through a shell, so that _pid is veltra itself and a
  // signal sent to it does not stop at a shell in between.
  RunningVeltra(const fs::path& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELTRA_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // execv wants pointers to writable characters. They point into the strings of `argv`, which
    // must not change after this loop.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Built before the fork: between fork and exec the child should restrict itself to plain
    // system calls and not allocate memory.
    const std::string cwd = dir.string(), err = (dir / "err.txt").string();
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    _pid = fork();
    if (_pid == 0) {
      // The child starts with the default actions whatever the test runner ignores.
      sigset_t none;
      sigemptyset(&none);
      // The signal mask and ignored signals survive an exec. A blocked SIGINT inherited from the
      // test runner would make the signal tests wait in vain.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      const int in = open("/dev/null", O_RDONLY);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // _exit leaves at once, without running the exit handlers and flushing the buffers that the
      // child has copied from the test process.
      if (chdir(cwd.c_str()) != 0 || in < 0 || e < 0) _exit(126);
      dup2(in, 0);
      dup2(fds[1], 1);
      dup2(e, 2);
      close(fds[0]);
      close(fds[1]);
      execv(cargv[0], cargv.data());
      // Reached only when execv has failed, as it does not return otherwise. 127 is the code a
      // shell uses for a command it cannot run.
      _exit(127);
    }
    // The parent gives up its copy of the write end. While it stayed open, reading would not come
    // to an end after the child has gone.
    close(fds[1]);
    _out = fds[0];
  }
  ~RunningVeltra() {
    // Covers a test that left early at a failed assertion, so no process stays behind. The check
    // for a positive pid matters: with -1, after a failed fork, kill would address all processes
    // it may signal.
    if (!_reaped && _pid > 0) {
      kill(_pid, SIGKILL);
      waitpid(_pid, nullptr, 0);
    }
    if (_out >= 0) close(_out);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  RunningVeltra(const RunningVeltra&) = delete;
  RunningVeltra& operator=(const RunningVeltra&) = delete;

  // Reads standard output until a line holds text; false at its end or after 20 s.
  bool wait_for_line(const std::string& text) {
    // One deadline for the whole call: each poll below waits just for the time that is left, so a
    // steady flow of other lines cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      // Takes complete lines from the buffer one by one and drops them. Half a line stays until
      // its rest has been read, and what follows the line that matched stays for the next call.
      // Waiting for a line that has already gone by therefore fails, so calls must follow the
      // order of the output.
      for (std::size_t nl; (nl = _buffer.find('\n')) != std::string::npos;) {
        const std::string line = _buffer.substr(0, nl);
        _buffer.erase(0, nl + 1);
        if (line.find(text) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{_out, POLLIN, 0};
      // Zero is the timeout, a negative value an error; both count as not found.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      const ssize_t n = read(_out, chunk, sizeof chunk);
      // Zero bytes mean that the process has closed its output, usually by ending.
      if (n <= 0) return false;
      _buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void signal_with(int sig) const { kill(_pid, sig); }
  // The wait status; the process is killed when it has not ended within 20 s.
  int wait() {
    // 2000 rounds with a pause of 10 ms make the 20 s. Standard output is not read meanwhile, so
    // the process must not print more than the pipe can hold.
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      const pid_t r = waitpid(_pid, &status, WNOHANG);
      if (r == _pid) {
        // Once its status is collected the pid may be given to another process, so the destructor
        // must not signal it any more.
        _reaped = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(_pid, SIGKILL);
    waitpid(_pid, &status, 0);
    _reaped = true;
    ADD_FAILURE() << "veltra did not end within 20 s";
    return status;
  }

 private:
  pid_t _pid = -1;
  int _out = -1;
  bool _reaped = false;
  std::string _buffer;
};

// Keeps apart the two ways to end that a shell shows alike: a process that handles SIGINT and
// leaves with 130 gives "exit 130", one that the signal ends gives "killed by signal 2". The
// signal tests depend on the difference.
std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return "?";
}

// A strategy that says it runs, on standard output, then keeps the runner busy there.
constexpr const char* say_running = "io.write('strategy running\\n') io.flush()";

// The strategy announces itself on standard output and the test signals after that line. A signal
// sent on a guess could arrive before the loop has begun and stop the run at some other point. The
// cases cover the places where Lua code can be stuck: callbacks, the file's top level, a pcall
// that catches errors and a coroutine.
TEST_F(RunnerTest, ASignalStopsTheRunAndEveryModTearsDownWithIt) {
  struct Case {
    const char* name;
    int sig;
    std::string lua;
    std::string base;      // added to [base]
    std::string recorder;  // added to the recorder's section
    const char* ready;     // the line of standard output to signal on
    std::size_t settled;   // days settled before the stop
    const char* last;      // the record before the tear-down
  } cases[] = {
      {"SIGINT in an endless loop of init", SIGINT,
       fmt::format("function init(c)\n  {}\n  while true do end\nend\n", say_running), "", "",
       "strategy running", 0, "recorder start_up"},
      {"SIGTERM while handle_bar is busy on the third day", SIGTERM,
       fmt::format("local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
                   "  if day < 3 then return end\n  {}\n  local x = 0\n"
                   "  while true do x = x + math.sqrt(day) end\nend\n",
                   say_running),
       "", "", "strategy running", 2, "recorder BAR 2020-01-08 15:00:00"},
      {"SIGINT in a loop that catches every error with pcall", SIGINT,
       fmt::format("function handle_bar(c, b)\n  {}\n"
                   "  while true do pcall(function() while true do end end) end\nend\n",
                   say_running),
       "", "", "strategy running", 0, "recorder BAR 2020-01-06 15:00:00"},
      {"SIGINT in the file's top level under a time limit", SIGINT,
       fmt::format("{}\nwhile true do end\n", say_running), "max_callback_seconds = 60\n", "",
       "strategy running", 0, "recorder start_up"},
      {"SIGTERM in an endless loop of a coroutine", SIGTERM,
       fmt::format("function init(c)\n  {}\n"
                   "  coroutine.wrap(function() while true do end end)()\nend\n",
                   say_running),
       "", "", "strategy running", 0, "recorder start_up"},
      {"SIGINT between two days", SIGINT, "function handle_bar(c, b) end\n", "",
       "wait_at = \"SETTLEMENT\"\n", "recorder waiting at SETTLEMENT", 1,
       "recorder SETTLEMENT 2020-01-06 15:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_config(c.base, c.recorder);
    write_strategy(c.lua);
    RunningVeltra v(dir.path(), {"run", "run.toml", "--quiet"});
    ASSERT_TRUE(v.wait_for_line(c.ready)) << read_file(dir.path() / "err.txt");
    v.signal_with(c.sig);
    const int status = v.wait();
    // 128 plus the number of the signal, as shells report it: 2 for SIGINT gives 130, 15 for
    // SIGTERM gives 143.
    const int expected = c.sig == SIGINT ? 130 : 143;
    const std::string text = c.sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM";
    EXPECT_EQ(exit_text(status), fmt::format("exit {}", expected));
    EXPECT_THAT(read_file(dir.path() / "err.txt"),
                HasSubstr("the run ended with an exception: " + text));
    const auto rec = records();
    ASSERT_FALSE(rec.empty());
    // The mods get the same code and text as the caller of veltra, and the line is complete, so
    // the first signal leaves the tear-down time to finish.
    EXPECT_EQ(rec.back(), fmt::format("recorder tear_down code={} exception={}", expected, text));
    // Days finished before the stop: a signal during the third day leaves two.
    EXPECT_EQ(records_starting("recorder SETTLEMENT").size(), c.settled);
    // Nothing of the run happens after the stop.
    ASSERT_GE(rec.size(), 2u);
    // The size was checked because size() - 2 is unsigned and would wrap around for a shorter
    // record. The line before the tear-down must be the last one from before the signal, so for a
    // stop in handle_bar no AFTER_TRADING may follow.
    EXPECT_EQ(rec[rec.size() - 2], c.last);
  }
}

TEST_F(RunnerTest, ASecondSignalEndsTheProcessAtOnce) {
  const std::pair<int, int> signals[] = {{SIGINT, SIGINT}, {SIGTERM, SIGINT}};
  // Makes the recorder wait in its tear_down, which gives the test a fixed moment for the second
  // signal.
  write_config("", "wait_at = \"tear_down\"\n");
  write_strategy(fmt::format("function init(c)\n  {}\n  while true do end\nend\n", say_running));
  for (const auto& [first, second] : signals) {
    SCOPED_TRACE(fmt::format("{} then {}", first, second));
    fs::remove(record_path());
    RunningVeltra v(dir.path(), {"run", "run.toml", "--quiet"});
    ASSERT_TRUE(v.wait_for_line("strategy running"));
    v.signal_with(first);
    // The first signal reached the tear-down, which now waits; the second ends it all.
    ASSERT_TRUE(v.wait_for_line("recorder waiting at tear_down"));
    v.signal_with(second);
    // The process has to die by the signal itself this time and not leave with a code of its own,
    // even when the second signal differs from the first.
    EXPECT_EQ(exit_text(v.wait()), fmt::format("killed by signal {}", second));
    // The recorder writes this line before it waits. Being the last one, it shows that the rest of
    // the tear-down did not run.
    EXPECT_EQ(records().back(),
              fmt::format("recorder tear_down begins code={}", first == SIGINT ? 130 : 143));
  }
  // One signal while the mods tear down a completed run: the tear-down ends as it began,
  // and the exit code still says the process was asked to stop.
  fs::remove(record_path());
  write_strategy("");
  RunningVeltra v(dir.path(), {"run", "run.toml", "--quiet"});
  ASSERT_TRUE(v.wait_for_line("recorder waiting at tear_down"));
  v.signal_with(SIGINT);
  // The mods have already been told code 0, as the run was complete when they were called, and the
  // record keeps that. The late signal changes only the exit code of the process.
  EXPECT_EQ(exit_text(v.wait()), "exit 130");
  EXPECT_EQ(records().back(), "recorder tear_down code=0 exception=null");
  EXPECT_EQ(records_starting("recorder SETTLEMENT").size(), 20u);
  EXPECT_THAT(read_file(dir.path() / "err.txt"),
              HasSubstr("SIGINT came while the mods tore down a completed run"));
}

TEST_F(RunnerTest, OsExitEndsTheStrategyNeverTheProcess) {
  // `exception` is compared with the full text in the record, and `settled` counts the finished
  // days. On success the interrupted callback is the last one: os.exit(0) on day 3 still lets that
  // day settle, so 3 days count, while in init it leaves 0.
  struct Case {
    const char* name;
    const char* lua;
    int code;
    const char* exception;  // tear_down's, "null" for none
    std::size_t settled;
  } cases[] = {
      {"os.exit(3) in handle_bar",
       "local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
       "  if day == 3 then os.exit(3) end\nend\n",
       1, "strategy.lua:4: the strategy called os.exit(3)", 2},
      {"os.exit(false) under pcall cannot be caught",
       "function init(c)\n  pcall(os.exit, false)\n  logger.error('went on after os.exit')\nend\n",
       1, "strategy.lua:2: the strategy called os.exit(false)", 0},
      {"os.exit(0) in handle_bar ends the run after that day",
       "local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
       "  if day == 3 then os.exit(0) end\nend\n"
       "function after_trading(c)\n  if day == 3 then logger.error('after_trading after os.exit') "
       "end\nend\n",
       0, "null", 3},
      {"os.exit() in init ends the run before the first day",
       "function init(c)\n  os.exit()\nend\nfunction handle_bar(c, b) error('no day runs') end\n",
       0, "null", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_config("");
    write_strategy(c.lua);
    const Result r = run({"--json"});
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(records().back(),
              fmt::format("recorder tear_down code={} exception={}", c.code, c.exception));
    EXPECT_EQ(records_starting("recorder SETTLEMENT").size(), c.settled);
    // The strategies log this phrase in places they must not reach, after the pcall and in
    // after_trading, so finding it would mean that Lua code ran on.
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("after os.exit")));
    if (c.code == 0) {
      // The summary must count the days actually run and not those of the configured period.
      EXPECT_THAT(r.out, HasSubstr(fmt::format("\"trading_days\":{}", c.settled)));
    }
  }
}

// The message names the callback that was running and the line it was stuck on. Catching errors
// with pcall or moving the loop into a coroutine must not get round the limit.
TEST_F(RunnerTest, MaxCallbackSecondsEndsACallThatRunsLonger) {
  struct Case {
    const char* name;
    const char* lua;
    const char* message;
  } cases[] = {
      {"endless loop in handle_bar",
       "function handle_bar(c, b)\n  local x = 0\n  while true do x = x + 1 end\nend\n",
       "strategy.lua:3: handle_bar ran longer than 0.2 s (base.max_callback_seconds)"},
      {"endless loop in init that catches errors",
       "function init(c)\n  while true do pcall(function() while true do end end) end\nend\n",
       "strategy.lua:2: init ran longer than 0.2 s (base.max_callback_seconds)"},
      {"endless loop in a coroutine",
       "function handle_bar(c, b)\n  local co = coroutine.create(function()\n"
       "    while true do end\n  end)\n  coroutine.resume(co)\nend\n",
       "strategy.lua:3: handle_bar ran longer than 0.2 s (base.max_callback_seconds)"},
      {"endless loop in the file's top level", "local n = 0\nwhile true do n = n + 1 end\n",
       "strategy.lua:2: the strategy file's top level ran longer than 0.2 s"},
  };
  // Short enough to keep the test quick. The number appears again in the expected messages, so
  // both have to change together.
  write_config("max_callback_seconds = 0.2\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_strategy(c.lua);
    // Without the limit the loop never ends: the wait is bounded.
    RunningVeltra v(dir.path(), {"run", "run.toml"});
    EXPECT_EQ(exit_text(v.wait()), "exit 1");
    EXPECT_THAT(read_file(dir.path() / "err.txt"), HasSubstr(c.message));
    EXPECT_THAT(records().back(),
                HasSubstr(std::string("tear_down code=1 exception=") + c.message));
  }
  // Under the limit a strategy runs as without it.
  fs::remove(record_path());
  write_config("max_callback_seconds = 30\n");
  write_strategy(trading_strategy);
  const Result r = run({"--json"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"trades\":4"));

  // Each value fails in its own way: zero, negative, text instead of a number, too large, and not
  // a number. That 1e9 is refused shows that there is an upper bound as well.
  for (const char* bad : {"0", "-1", "\"2\"", "1e9", "nan"}) {
    SCOPED_TRACE(bad);
    write_config(fmt::format("max_callback_seconds = {}\n", bad));
    const Result b = run();
    EXPECT_EQ(b.code, 2);
    EXPECT_THAT(b.err, HasSubstr("base.max_callback_seconds: "));
  }
  // The loop above looks for the key only; here the rest of the wording is checked once.
  write_config("max_callback_seconds = -1\n");
  EXPECT_THAT(run().err, HasSubstr("base.max_callback_seconds: -1 is not a number of seconds > 0"));
}

// Goes through the ways Lua offers to load code. All of them must refuse compiled chunks, also
// when the strategy asks for mode 'b' itself, and all must still accept source text, as the last
// case shows.
TEST_F(RunnerTest, StrategiesLoadTextOnly) {
  // A helper module beside the strategy, and the same code as a binary chunk.
  write_file(dir.path() / "helper.lua", "return { answer = 42 }\n");
  struct Case {
    const char* name;
    const char* lua;
    int code;
    const char* message;  // on standard error; "" for none
  } cases[] = {
      {"load of a dumped function",
       "function init(c)\n  local f, err = load(string.dump(function() return 1 end))\n"
       "  assert(f == nil)\n  error(err)\nend\n",
       1, "attempt to load a binary chunk (mode is 't')"},
      {"load that asks for binary",
       "function init(c)\n  assert(load(string.dump(function() end), 'x', 'b'))\nend\n", 1,
       "attempt to load a binary chunk (mode is 't')"},
      {"load through a reader function",
       "function init(c)\n  local s = string.dump(function() end)\n  local done = false\n"
       "  assert(load(function() if done then return nil end done = true return s end))\nend\n",
       1, "attempt to load a binary chunk (mode is 't')"},
      {"loadfile of a binary file",
       "function init(c)\n  local f = assert(io.open('dumped.luac', 'wb'))\n"
       "  f:write(string.dump(function() end)) f:close()\n  assert(loadfile('dumped.luac'))\nend\n",
       1, "attempt to load a binary chunk (mode is 't')"},
      {"dofile of a binary file",
       "function init(c)\n  local f = assert(io.open('dumped.luac', 'wb'))\n"
       "  f:write(string.dump(function() end)) f:close()\n  dofile('dumped.luac')\nend\n",
       1, "attempt to load a binary chunk (mode is 't')"},
      {"require of a binary module",
       "function init(c)\n  local f = assert(io.open('binmod.lua', 'wb'))\n"
       "  f:write(string.dump(function() return 1 end)) f:close()\n  require('binmod')\nend\n",
       1, "error loading module 'binmod'"},
      {"damaged binary chunks are refused, never run",
       "function init(c)\n  local s = string.dump(function(a) local t = {a, 2} return t[1] + #t "
       "end)\n"
       "  for i = 1, #s do\n    for _, d in ipairs({1, 127, 255}) do\n"
       "      local m = s:sub(1, i - 1) .. string.char((s:byte(i) + d) % 256) .. s:sub(i + 1)\n"
       "      local f = load(m)\n      if f then pcall(f, 1) end\n    end\n  end\n"
       "  logger.warn('all refused')\nend\n",
       0, "all refused"},
      {"text still loads every way",
       "function init(c)\n  assert(load('return 1 + 1')() == 2)\n"
       "  local env = {}\n  assert(load('x = 7', 'chunk', 't', env))()\n  assert(env.x == 7)\n"
       "  local parts, i = {'return ', '40 ', '+ 2'}, 0\n"
       "  assert(load(function() i = i + 1 return parts[i] end)() == 42)\n"
       "  assert(loadfile('helper.lua')().answer == 42)\n  assert(dofile('helper.lua').answer == "
       "42)\n"
       "  assert(require('helper').answer == 42)\n"
       "  local f, err = load('return +')\n  assert(f == nil and err:find('unexpected symbol'))\n"
       "  logger.warn('text loads')\nend\n",
       0, "text loads"},
  };
  // The case with damaged chunks changes one byte at a time, at each position, by adding 1, 127 or
  // 255 modulo 256: a byte of 10 becomes 11, 137 or 9. The changed byte thus differs from the
  // original in each round. Whatever load makes of the result must not bring down the process.
  write_config("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_strategy(c.lua);
    const Result r = run();
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    if (c.code == 1) {
      // Searches the whole record and not its last line, because the message of a failed require
      // spans more than one line and the recorder writes it as it comes.
      EXPECT_THAT(read_file(record_path()), HasSubstr("tear_down code=1 exception="));
      EXPECT_THAT(read_file(record_path()), HasSubstr(c.message));
    }
  }
}

// One table of small edits, each applied to a fresh copy of the bundle. The same kinds of damage
// are tried on different files to show that they are read by the same rules.
TEST_F(RunnerTest, BundleFilesFollowOneSetOfRules) {
  // The UTF-8 byte-order mark, as some editors put it at the start of a file. It must not become
  // part of the first column's name or the first date.
  const std::string bom = "\xEF\xBB\xBF";
  using Edit = std::function<void(const fs::path&)>;
  // Gives back a function to be run later on the copied bundle. It holds its own copy of the text,
  // since the argument is gone by then.
  auto prepend = [](const char* file, const std::string& text) -> Edit {
    return [=](const fs::path& b) { write_file(b / file, text + read_file(b / file)); };
  };
  // Adds text at the end of the file's first line after the header (or its first line).
  auto append_to_line = [](const char* file, std::size_t line, const std::string& text) -> Edit {
    return [=](const fs::path& b) {
      std::string s = read_file(b / file);
      std::size_t at = 0;
      for (std::size_t i = 0; i < line; ++i) at = s.find('\n', at) + 1;
      s.insert(s.find('\n', at), text);
      write_file(b / file, s);
    };
  };
  auto make_dir = [](const char* file) -> Edit {
    return [=](const fs::path& b) {
      // The file has to go first, as a folder cannot be created under a name that is taken.
      fs::remove(b / file);
      fs::create_directories(b / file);
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    const char* message;  // "" when the run must succeed
  } cases[] = {
      {"byte-order mark in a bars file", prepend("bars/S0001.csv", bom), ""},
      {"byte-order mark in instruments.csv", prepend("instruments.csv", bom), ""},
      {"byte-order mark in trading_dates.csv", prepend("trading_dates.csv", bom), ""},
      {"byte-order mark in risk_free_rate.csv", prepend("risk_free_rate.csv", bom), ""},
      {"bars file that is a directory", make_dir("bars/S0002.csv"),
       "bars/S0002.csv: a directory, not a file"},
      {"instruments.csv that is a directory", make_dir("instruments.csv"),
       "instruments.csv: a directory, not a file"},
      {"risk_free_rate.csv that is a directory", make_dir("risk_free_rate.csv"),
       "risk_free_rate.csv: a directory, not a file"},
      {"bars line with a value more than the header", append_to_line("bars/S0002.csv", 1, ",9"),
       "bars/S0002.csv line 2: the line has 7 values, the header has 6"},
      {"bars line with a value less than the header",
       [](const fs::path& b) {
         std::string s = read_file(b / "bars/S0002.csv");
         const auto end = s.find('\n', s.find('\n') + 1);
         s.erase(s.rfind(',', end), end - s.rfind(',', end));
         write_file(b / "bars/S0002.csv", s);
       },
       "bars/S0002.csv line 2: the line has 5 values, the header has 6"},
      {"instruments line with a value more", append_to_line("instruments.csv", 1, ",x"),
       "instruments.csv line 2: the line has 6 values, the header has 5"},
      {"trading date line with a second value", append_to_line("trading_dates.csv", 0, ",x"),
       "trading_dates.csv line 1: the line has 2 values, expected one date a line"},
      {"rate line with a value more", append_to_line("risk_free_rate.csv", 1, ",1"),
       "risk_free_rate.csv line 2: the line has 3 values, the header has 2"},
      {"NUL byte in a bars value", append_to_line("bars/S0003.csv", 1, std::string("\0x", 2)),
       "bars/S0003.csv line 2: column 'volume': '"},
      {"NUL byte in an instrument id",
       [](const fs::path& b) {
         // The length 13 is given because a string built from the plain literal would end at the
         // NUL byte. The shared bundle has a header and five instruments (three stocks, the index
         // and a future), so the added line is number 7.
         write_file(b / "instruments.csv",
                    read_file(b / "instruments.csv") + std::string("S\0X,S,CS,1,1\n", 13));
       },
       "instruments.csv line 7: order_book_id 'S\\x00X' holds a control byte"},
  };
  const fs::path b = dir.path() / "b";
  write_strategy("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the shared bundle, so the edits of earlier cases do not add up.
    fs::remove_all(b);
    fs::copy(bundle(), b, fs::copy_options::recursive);
    c.edit(b);
    write_config("");
    std::string text = read_file(dir.path() / "run.toml");
    const std::string from = fmt::format("data_bundle_path = \"{}\"", bundle().string());
    text.replace(text.find(from), from.size(), "data_bundle_path = \"b\"");
    write_file(dir.path() / "run.toml", text);
    const Result r = run();
    if (*c.message == 0) {
      EXPECT_EQ(r.code, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.code, 1);
    // Each message starts with the file's path inside the bundle, so joining it to the bundle's
    // path gives the full text expected on standard error.
    EXPECT_THAT(r.err, HasSubstr((b / c.message).string()));
    // The record is not removed between the cases, but the last line belongs to the newest run.
    EXPECT_THAT(records().back(), HasSubstr(c.message));
  }
  // A NUL byte shows as \x00 and the message goes on after it.
  fs::remove_all(b);
  fs::copy(bundle(), b, fs::copy_options::recursive);
  // Makes the edit and applies it at once. run.toml still points to this copy of the bundle from
  // the last round of the loop.
  append_to_line("bars/S0003.csv", 1, std::string("\0x", 2))(b);
  const Result r = run();
  EXPECT_THAT(r.err, HasSubstr("\\x00x' is not a number"));
}

// A directory can be found under the right name and still not be read, so it gets a message of its
// own and does not pass for a missing file. As with other faults of the config, the exit code is
// 2.
TEST_F(RunnerTest, StrategyFileThatIsADirectoryIsNamedSo) {
  fs::create_directories(dir.path() / "strategy.lua");
  write_config("");
  const Result r = run();
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("base.strategy_file: a directory, not a file: " +
                               (dir.path() / "strategy.lua").string()));
}

// The strategy's parameters: [params] in file order, --param over it, the two system-log
// lines that say how a run went (at any log level), and the comment a recording mod gets.
TEST_F(RunnerTest, ParamsReachTheStrategyAndTheSystemLog) {
  // pairs gives no fixed order, so the strategy sorts the entries before it logs them. math.type
  // tells integer from float and gives nil for what is no number, where type takes over.
  write_strategy(R"(
function init(c)
  local names = {}
  for k, v in pairs(c.params) do
    names[#names + 1] = k .. '=' .. tostring(v) .. ':' .. (math.type(v) or type(v))
  end
  table.sort(names)
  logger.warn('params ' .. table.concat(names, ' '))
end
)");
  // The values are picked for their spelling: 0.50, 1e3 and -0.0 must stand in the system log as
  // written, while the strategy sees the numbers 0.5, 1000.0 and -0.0. The quotes inside `name`
  // test the escaping.
  const std::string params =
      "[params]\nfast = 5\nratio = 0.50\nname = \"x \\\"q\\\"\"\non = true\nbig = 1e3\n"
      "neg = -0.0\n";
  struct Case {
    const char* name;
    const char* level;
    std::vector<std::string> args;
    const char* json;
    const char* seen;
  } cases[] = {
      {"file order, numbers as written",
       "info",
       {},
       R"({"fast": 5, "ratio": 0.50, "name": "x \"q\"", "on": true, "big": 1e3, "neg": -0.0})",
       "params big=1000.0:float fast=5:integer name=x \"q\":string neg=-0.0:float on=true:boolean "
       "ratio=0.5:float"},
      {"at log level warning the lines still reach the mods",
       "warning",
       {},
       R"({"fast": 5, "ratio": 0.50, "name": "x \"q\"", "on": true, "big": 1e3, "neg": -0.0})",
       nullptr},
      {"--param replaces in place and adds at the end",
       "info",
       {"--param", "fast=7", "--param", "word=a b", "--param", "on=false", "--param", "q=\"7\""},
       R"({"fast": 7, "ratio": 0.50, "name": "x \"q\"", "on": false, "big": 1e3, "neg": -0.0, )"
       R"("word": "a b", "q": "7"})",
       "params big=1000.0:float fast=7:integer name=x \"q\":string neg=-0.0:float on=false:boolean "
       "q=7:string ratio=0.5:float word=a b:string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    // capture_log comes first, as it belongs to the recorder's section; the log level and the
    // parameters open their own tables after it.
    write_config(
        "", fmt::format("capture_log = true\n[extra]\nlog_level = \"{}\"\n{}", c.level, params));
    const Result r = run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    // The prefix takes in both lines that describe the run, the parameters and the completion, and
    // nothing else may begin like that. With the log level at warning they still have to arrive
    // here.
    const auto logs = records_starting("recorder log INFO run ");
    ASSERT_EQ(logs.size(), 2u) << r.err;
    EXPECT_EQ(logs[0], std::string("recorder log INFO run parameters: ") + c.json);
    // 20 of 20: days run against days in the configured period.
    EXPECT_EQ(logs[1], "recorder log INFO run completed normally: 20 of 20 trading days");
    // A null `seen` leaves the strategy's own view unchecked, as that case is about the system
    // log.
    if (c.seen) {
      EXPECT_THAT(r.err, HasSubstr(c.seen));
    }
    // The parameters line comes once the mods have started, the last line before tear-down.
    const auto rec = records();
    const auto at = std::find(rec.begin(), rec.end(), logs[1]);
    // Makes sure that there is a line to look at before the next one is compared.
    ASSERT_NE(at, rec.end());
    EXPECT_EQ(*(at + 1), "recorder tear_down code=0 exception=null");
  }

  // No [params]: an empty table, and no parameters line.
  fs::remove(record_path());
  // Written without [params] at all, so `c.params` has to be there all the same. The strategy
  // fails on nil as well as on a table with entries.
  write_config("", "capture_log = true\n");
  write_strategy(
      "function init(c)\n  assert(type(c.params) == 'table' and next(c.params) == nil)\nend\n");
  const Result none = run();
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_THAT(records_starting("recorder log INFO run parameters"), ::testing::IsEmpty());
  EXPECT_EQ(records_starting("recorder log INFO run completed normally: 20 of 20").size(), 1u);
}

// The completion line is meant for those who read the log to tell a finished run from a broken
// one, so it has to stay away in the failing cases. A strategy that ends early by os.exit(0)
// counts as normal and reports the days it ran, 3 of 20.
TEST_F(RunnerTest, OnlyANormalEndSaysTheRunCompleted) {
  struct Case {
    const char* name;
    const char* lua;
    int code;
    const char* completed;  // the line, or nullptr for none
  } cases[] = {
      {"os.exit(0) after three days",
       "local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
       "  if day == 3 then os.exit(0) end\nend\n",
       0, "run completed normally: 3 of 20 trading days"},
      {"os.exit(2)", "function handle_bar(c, b) os.exit(2) end\n", 1, nullptr},
      {"an error on the fifth day",
       "local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
       "  if day == 5 then error('broken') end\nend\n",
       1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    write_config("", "capture_log = true\n");
    write_strategy(c.lua);
    const Result r = run();
    EXPECT_EQ(r.code, c.code) << r.err;
    const auto lines = records_starting("recorder log INFO run completed");
    if (c.completed) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("recorder log INFO ") + c.completed);
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
  }
  // Interrupted: no completion.
  fs::remove(record_path());
  // The config from the loop is still in place, so the log is captured in this run too.
  write_strategy(fmt::format("function init(c)\n  {}\n  while true do end\nend\n", say_running));
  {
    RunningVeltra v(dir.path(), {"run", "run.toml", "--quiet"});
    ASSERT_TRUE(v.wait_for_line("strategy running"));
    v.signal_with(SIGINT);
    EXPECT_EQ(exit_text(v.wait()), "exit 130");
  }
  EXPECT_THAT(records_starting("recorder log INFO run completed"), ::testing::IsEmpty());
  // A mod that fails at the end of the last day: no completion either.
  fs::remove(record_path());
  write_config("", "capture_log = true\nfail_at = \"PRE_SETTLEMENT\"\n");
  write_strategy("");
  // The strategy is empty and does nothing wrong, so exit code 1 comes from the mod alone.
  EXPECT_EQ(run().code, 1);
  EXPECT_THAT(records_starting("recorder log INFO run completed"), ::testing::IsEmpty());
}

TEST_F(RunnerTest, TheRecordingModGetsACommentNamingTheParameters) {
  write_strategy("");
  // The recorder's library under the section name that gets the comment; the label "pro" tells its
  // lines apart.
  const std::string section = fmt::format(
      "[mod.veltra_pro]\nenabled = true\nlib = \"{}\"\nrecord_file = \"{}\"\nlabel = \"pro\"\n",
      RECORDER_LIB, record_path());
  // The comment is built as "strategy" followed by name=value pairs in file order, with --param
  // entries at the end. Values appear as they were written, so 0.50 keeps its zero and text has no
  // quotes.
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> args;
    const char* comment;  // nullptr: none
  } cases[] = {
      {"parameters and no comment",
       section + "[params]\nfast = 5\nname = \"ma\"\nratio = 0.50\n",
       {},
       "pro comment strategy fast=5 name=ma ratio=0.50"},
      {"with --param",
       section + "[params]\nfast = 5\n",
       {"--param", "slow=20"},
       "pro comment strategy fast=5 slow=20"},
      {"a comment of its own is kept",
       section + "comment = \"mine\"\n[params]\nfast = 5\n",
       {},
       "pro comment mine"},
      {"no parameters, no comment", section, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    // Leaves out the usual recorder section, so the record holds the lines of this one mod.
    write_config("", c.extra, false);
    const Result r = run(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto comments = records_starting("pro comment");
    if (c.comment) {
      ASSERT_EQ(comments.size(), 1u);
      EXPECT_EQ(comments[0], c.comment);
    } else {
      EXPECT_THAT(comments, ::testing::IsEmpty());
    }
  }
}

// A parameter is a single value. For one from the file the message gives the line and the key, for
// one from the command line it repeats the argument. Infinity and nan are numbers in TOML but are
// refused as well.
TEST_F(RunnerTest, ParamsThatAreNotNumbersTextsOrBooleansAreConfigurationErrors) {
  write_strategy("");
  struct Case {
    const char* name;
    std::string extra;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"an array",
       "[params]\nfast = 5\nlist = [1, 2]\n",
       {},
       "run.toml:13: params.list: an array cannot be a parameter"},
      {"a date",
       "[params]\nday = 2020-01-02\n",
       {},
       "run.toml:12: params.day: a date cannot be a parameter"},
      {"an inline table",
       "[params]\nt = { a = 1 }\n",
       {},
       "run.toml:12: params.t: a table cannot be a parameter"},
      {"a sub-table", "[params.inner]\na = 1\n", {}, "params.inner: a table cannot be a parameter"},
      {"not a number", "[params]\nx = nan\n", {}, "run.toml:12: params.x: nan is not a finite"},
      {"params that is no table", "params = 5\n", {}, "params: expected a table, got an integer"},
      {"--param with an array",
       "",
       {"--param", "x=[1]"},
       "--param x=[1]: an array cannot be a parameter"},
      {"--param with infinity", "", {"--param", "x=inf"}, "--param x=inf: inf is not a finite"},
      {"--param without a value", "", {"--param", "x"}, "--param x: expected NAME=VALUE"},
      {"--param without a name", "", {"--param", "=5"}, "--param =5: expected NAME=VALUE"},
      {"--param with a dotted name", "", {"--param", "a.b=5"}, "may not contain '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Top-level keys must come before the first table.
    if (c.extra.rfind("params = ", 0) == 0) {
      write_file(dir.path() / "run.toml",
                 c.extra + fmt::format("[base]\nstart_date = 2020-01-06\nend_date = 2020-01-31\n"
                                       "strategy_file = \"strategy.lua\"\n"
                                       "accounts = {{ STOCK = 1 }}\ndata_bundle_path = \"{}\"\n",
                                       bundle().string()));
    } else {
      write_config("", c.extra);
    }
    // For the --param cases `extra` is empty and the file itself is valid, so the error must come
    // from the argument.
    const Result r = run(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

// Commands of strategy code (os.execute, io.popen) behave as Lua's own, and a stop of the
// run ends them: the signal is not lost while a command runs, the time limit covers the
// command's time, and no process of the command outlives the run.
TEST_F(RunnerTest, CommandsOfTheStrategyAnswerAsLuasOwn) {
  write_config("");
  // `show` packs its arguments because results may hold nil: table.pack keeps their number in t.n,
  // where #t could stop early. The letter in front of each line ties an expected answer to its
  // call. A command ended by a signal reports "signal 9" where a finished one reports "exit" and
  // its code.
  write_strategy(R"(
function init(c)
  local function show(...) local t = table.pack(...) for i = 1, t.n do t[i] = tostring(t[i]) end
    logger.warn(table.concat(t, ' ')) end
  show('a', os.execute('exit 3'))
  show('b', os.execute())
  show('c', os.execute('kill -9 $$'))
  show('d', os.execute('true'))
  local f = io.popen('echo hi; echo there')
  show('e', f:read('l'), f:read('l'), f:close())
  local w = io.popen('cat > written.txt', 'w')
  w:write('to the command')
  show('f', w:close())
  show('g', io.popen('exit 4'):close())
  show('h', pcall(io.popen, 'true', 'rw'))
  io.popen('sleep 0.1')  -- never closed: collected when the state closes
end
)");
  const Result r = run();
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* line :
       {"a nil exit 3", "b true", "c nil signal 9", "d true exit 0", "e hi there true exit 0",
        "f true exit 0", "g nil exit 4", "h false bad argument #2 to 'io.popen' (invalid mode)"})
    EXPECT_THAT(r.err, HasSubstr(std::string("user_log: ") + line)) << line;
  // The file is complete because closing a write handle waits for the command at its other end.
  EXPECT_EQ(read_file(dir.path() / "written.txt"), "to the command");
}

// The commands sleep for 30 s, longer than the 20 s that wait() allows, so the test fails when the
// run simply waits for them to finish. One command ignores both signals and has to be gone all the
// same.
TEST_F(RunnerTest, AStopEndsTheCommandTheStrategyWaitsFor) {
  struct Case {
    const char* name;
    const char* command;  // run by the strategy in handle_bar; says "child running" first
    int sig;              // 0: the time limit ends it
  } cases[] = {
      {"SIGINT during os.execute", "os.execute('echo child running; exec sleep 30')", SIGINT},
      {"SIGTERM during os.execute", "os.execute('echo child running; exec sleep 30')", SIGTERM},
      {"SIGINT to a command that ignores it",
       "os.execute([[trap '' INT TERM; echo child running; sleep 30]])", SIGINT},
      {"SIGINT while reading io.popen",
       "local f = io.popen('echo child running >&2; exec sleep 30') f:read('a')", SIGINT},
      {"the time limit during os.execute", "os.execute('echo child running; exec sleep 30')", 0},
      {"the time limit while reading io.popen",
       "local f = io.popen('echo child running >&2; exec sleep 30') f:read('a')", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_path());
    fs::remove(dir.path() / "child.pid");
    // A signal of 0 selects the cases that the time limit ends; the other ones run without a
    // limit.
    write_config(c.sig ? "" : "max_callback_seconds = 0.5\n");
    // The command's shell notes its pid (exec keeps it) before it says it runs.
    std::string command = c.command;
    const std::string mark = "echo child running";
    // Puts the note of the pid in front of the announcement: "echo child running; exec sleep 30"
    // becomes "echo $$ > child.pid; echo child running; exec sleep 30". Each command must hold the
    // marked text, or find gives npos and replace throws. Writing the pid first means that the
    // file is there when the test sees the announcement.
    command.replace(command.find(mark), mark.size(), "echo $$ > child.pid; " + mark);
    write_strategy(fmt::format("function handle_bar(c, b)\n  {}\nend\n", command));
    RunningVeltra v(dir.path(), {"run", "run.toml", "--quiet"});
    if (c.sig) {
      // Under io.popen the command's standard output goes to the strategy, so those commands
      // announce themselves on standard error. That is a file here, which is read again every 10
      // ms for up to 20 s.
      const bool on_stdout = std::string(c.command).find(">&2") == std::string::npos;
      if (on_stdout) {
        ASSERT_TRUE(v.wait_for_line("child running"));
      } else {
        for (int i = 0; i < 2000 && read_file(dir.path() / "err.txt").find("child running") ==
                                        std::string::npos;
             ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      v.signal_with(c.sig);
    }
    const int status = v.wait();
    // 1 for the time limit, an error like others; 128 plus the signal's number for a stop.
    const int expected = c.sig == 0 ? 1 : 128 + c.sig;
    EXPECT_EQ(exit_text(status), fmt::format("exit {}", expected));
    const std::string err = read_file(dir.path() / "err.txt");
    if (c.sig)
      EXPECT_THAT(err,
                  HasSubstr(c.sig == SIGINT ? "interrupted by SIGINT" : "interrupted by SIGTERM"));
    else
      EXPECT_THAT(err, HasSubstr("handle_bar ran longer than 0.5 s (base.max_callback_seconds)"));
    EXPECT_THAT(records().back(), HasSubstr(fmt::format("tear_down code={} exception=", expected)));
    EXPECT_EQ(records_starting("recorder SETTLEMENT").size(), 0u);
    // The command is gone with the run.
    const std::string pid_text = read_file(dir.path() / "child.pid");
    // stoi would throw on an empty text, so the test ends here when the command has left no pid.
    ASSERT_FALSE(pid_text.empty());
    const pid_t child = std::stoi(pid_text);
    // Signal 0 is not delivered: kill just reports whether the process can be signalled. It must
    // fail, as the process should no longer exist.
    EXPECT_NE(kill(child, 0), 0) << "the command " << child << " outlived the run";
    // Keeps a failed test from leaving a sleeping process behind.
    if (kill(child, 0) == 0) kill(child, SIGKILL);
  }
}

// On a terminal the progress bar takes the last line, and log lines never share it: the
// screen, as a terminal shows it, has each log line alone and the bar with the time left.
TEST_F(RunnerTest, OnATerminalTheProgressBarKeepsALineOfItsOwn) {
  write_config("", "[extra]\nlog_level = \"info\"\n");
  // Logs one line a day, so that log lines and redraws of the bar keep alternating.
  write_strategy("function handle_bar(c, b)\n  logger.info('at ' .. c.now)\nend\n");
  int terminal = -1;
  // The child gets a pseudo-terminal as its standard streams, which makes veltra draw the bar as
  // it would for a user. The parent reads from the other side what would reach the screen.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir.path().c_str()) != 0 || out < 0) _exit(126);
    // Standard output goes to a file, so the terminal side carries what veltra writes to standard
    // error.
    dup2(out, 1);
    execl(VELTRA_EXE, VELTRA_EXE, "run", "run.toml", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char chunk[4096];
  // Reads until the child has closed its side, which Linux reports as an error rather than as an
  // end of file; both end the loop. Waiting for the child comes after that, since a child that
  // fills the terminal's buffer would block with nobody reading.
  for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
    screen.append(chunk, static_cast<std::size_t>(n));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(exit_text(status), "exit 0") << screen;
  // The lines a terminal shows: "\r\x1b[K" and "\r" start the line again; "\r\n" ends it.
  std::vector<std::string> shown;
  std::string line;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    // The order of these tests matters: both longer sequences begin with '\r' and would otherwise
    // be taken for a lone one. The terminal driver turns a plain newline into "\r\n", so that is
    // the usual end of a line.
    if (screen.compare(i, 2, "\r\n") == 0) {
      shown.push_back(line);
      line.clear();
      ++i;
    } else if (screen.compare(i, 4, "\r\x1b[K") == 0) {
      line.clear();
      // Three more bytes here and one from the loop step over the four of the sequence.
      i += 3;
    } else if (screen[i] == '\r') {
      line.clear();
    } else if (screen[i] == '\n') {
      shown.push_back(line);
      line.clear();
    } else {
      line += screen[i];
    }
  }
  // Text left without a newline is still on the screen and counts as a line.
  if (!line.empty()) shown.push_back(line);
  std::size_t logs = 0, bars = 0;
  for (const auto& l : shown) {
    const bool log = l.find("INFO: user_log: at ") != std::string::npos;
    // The bar opens with a bracket and then a filled or an empty cell, so both beginnings are
    // looked for.
    const bool bar = l.find("[#") != std::string::npos || l.find("[.") != std::string::npos;
    EXPECT_FALSE(log && bar) << "a log line shares the bar's line: " << l;
    if (log) {
      // A log line that was written behind a bar, or into its remains, would not begin with the
      // bracket and the year.
      EXPECT_EQ(l.rfind("[20", 0), 0u) << l;  // the line starts with the log's time
      ++logs;
    }
    if (bar) {
      EXPECT_THAT(l, ::testing::ContainsRegex(R"(day [0-9]+ of 20  [0-9.]+ s, [0-9.]+ s left)"));
      ++bars;
    }
  }
  EXPECT_EQ(logs, 20u) << screen;
  // The bar is drawn again and again, but each redraw clears the line before, so a single copy may
  // remain. A second one would mean that a bar had been pushed up by a log line.
  EXPECT_EQ(bars, 1u) << "the bar ends on screen once, below the log lines: " << screen;
  EXPECT_THAT(shown.back(), ::testing::Not(HasSubstr("[#"))) << "the summary's report follows";
}

// What `veltra run --json` prints for each way a run ends, and the other commands' words.
TEST_F(RunnerTest, JsonSaysHowEveryRunEnded) {
  // `error` is compared from its first character, but its end is left open, so a row may give just
  // the start of a message. The last row is special: the run was complete, so its summary is there
  // although the tear-down failed and the exit code is 1.
  struct Case {
    const char* name;
    const char* lua;
    std::string extra;
    int code;
    const char* error;  // nullptr: null
    bool summary;       // the run completed: its summary is there
  } cases[] = {
      {"completed", "", "", 0, nullptr, true},
      {"a Lua error", "function init(c) error('no luck') end\n", "", 1, "strategy.lua:1: no luck",
       false},
      {"os.exit(2)", "function init(c) os.exit(2) end\n", "", 1,
       "strategy.lua:1: the strategy called os.exit(2)", false},
      {"a configuration error", "", "[extra]\nlog_level = \"loud\"\n", 2,
       "run.toml:12: extra.log_level: ", false},
      {"a mod that fails its tear-down", "", "fail_at = \"tear_down\"\n", 1,
       "tear_down failed: recorder fails in tear_down", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("", c.extra);
    write_strategy(c.lua);
    const Result r = run({"--json"});
    EXPECT_EQ(r.code, c.code) << r.err;
    const auto lines = lines_of(r.out);
    // Standard output has to be one line of JSON in all cases, also for a configuration error, so
    // a program that reads it needs no second way to learn of a failure.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_THAT(lines[0], HasSubstr(fmt::format("\"exit_code\":{}", c.code)));
    EXPECT_THAT(lines[0], HasSubstr("\"backtest_id\":null"));
    if (c.error) {
      EXPECT_THAT(lines[0], HasSubstr(std::string("\"error\":\"") + c.error));
    } else {
      EXPECT_THAT(lines[0], HasSubstr("\"error\":null"));
    }
    if (c.summary) {
      EXPECT_THAT(lines[0], HasSubstr("\"trading_days\":20"));
    } else {
      // Without a completed run there is no summary, and its fields are left out instead of being
      // filled with zeros.
      EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("\"trading_days\"")));
    }
  }
}

TEST(RunnerCommandLine, VersionUnknownCommandsAndWhatTheBundleToolsWrote) {
  TempDir dir;
  // `out` is compared in full when it is not empty and otherwise left unchecked; `err` need only
  // be contained, so "" accepts any text. Near misses get a suggestion, while a word far from all
  // commands gets just the list.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"--version", {"--version"}, 0, "veltra " VELTRA_VERSION "\n", ""},
      {"a misspelt command",
       {"runn", "x.toml"},
       2,
       "",
       "veltra: 'runn' is not a command (did you mean run?); the commands are: run, sweep, "
       "bundle (veltra --help)\n"},
      {"a word far from every command",
       {"backtest"},
       2,
       "",
       "veltra: 'backtest' is not a command; the commands are: run, sweep, bundle"},
      {"a misspelt bundle tool",
       {"bundle", "synt", "--out", "b"},
       2,
       "",
       "veltra bundle: 'synt' is not a command (did you mean synth?); the commands are: synth, "
       "import"},
      {"synth says what it wrote",
       {"bundle", "synth", "--out", "b", "--from", "2020-01-01", "--to", "2020-01-31", "--stocks",
        "2", "--futures", "1"},
       0,
       "wrote the data bundle b: 4 instruments, 23 trading dates (2020-01-01 to 2020-01-31)\n",
       ""},
  };
  // In the synth case 4 instruments are two stocks, the index and one future. The 23 dates are all
  // weekdays of January 2020, with 1 January among them, as the synthetic calendar knows no
  // holidays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = veltra(dir.path(), c.args);
    EXPECT_EQ(r.code, c.code);
    if (*c.out) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_THAT(r.err, HasSubstr(c.err));
  }
}

}  // namespace
