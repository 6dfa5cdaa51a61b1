// End-to-end runs: `veltra run` loads the plug-in, which records into a results database
// and streams to a real `veltra-feedd` on 127.0.0.1:10300.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "process.hpp"

namespace fs = std::filesystem;
using veltra_e2e::Process;
using veltra_e2e::read_file;

namespace {

// Table names in the feed server's database. run() counts the rows of each, and the names go into
// the SQL text unquoted.
constexpr const char* kinds[] = {"risk_feeds", "account_feeds", "position_feeds", "plot_feeds",
                                 "log_feeds",  "trade_feeds",   "portfolio_feeds"};

// Buys on odd days and sells on even ones; logs once on the first bar.
constexpr const char* trading_strategy = R"(
local day = 0
function init(context)
  logger.info("strategy starts")
end
function handle_bar(context, bars)
  day = day + 1
  if day == 1 then logger.warn("first bar") end
  plot("close", bars["S0001"].close)
  if day % 2 == 1 then order_target_percent("S0001", 0.5) else order_target_percent("S0001", 0.0) end
end
)";

// Places an order before raising on day 3, so two days complete first. StrategyThatRaises relies
// on both that day number and the message.
constexpr const char* raising_strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  order_target_percent("S0001", 0.3)
  if day == 3 then error("strategy gave up on day 3") end
end
)";

// Probes by connecting rather than binding: the port counts as taken when something on loopback
// accepts the connection.
bool port_taken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

// The temporary stream is closed at the end of the statement, so the text is flushed before a
// process that reads the file is started.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The defaults describe a fully recorded run with a feed server, and a test names just the fields
// it changes. Designated initialisers must follow the order of declaration, so moving a field can
// break the tests that set several.
struct RunSetup {
  bool package_conf = true;
  std::string id_lines = {};  // added to [mod.veltra_pro]
  const char* strategy = trading_strategy;
  bool bundle_in_conf = true;  // false: the package configuration names a missing bundle
  bool bundle_in_run_config = true;
  bool profiler = false;
  bool feed_server = true;
  std::vector<std::string> feedd_args = {};  // added to veltra-feedd's command line
  std::string conf_lines = {};               // added to the package configuration
};

// One row of log_feeds. run() fills it by position, so the fields must stay in the order of its
// SELECT.
struct LogFeed {
  std::string datetime, text;
  std::int64_t log_tag;
};

// What one run leaves behind, gathered after the processes have ended. exit_code stays -1 if the
// feed server never got ready. Without a feed server, stored and logs stay empty, so stored.at()
// would throw; without a results database, the row counts stay 0.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
  int posts = 0;
  std::map<std::string, int> stored;
  int algorithm_rows = 0, backtest_rows = 0;
  std::optional<std::string> exception;  // of the first backtests row
  std::vector<LogFeed> logs;
  fs::path dir;
};

// Shares one synthetic data bundle across the suite and gives each run a directory of its own
// beside it. The feed address is fixed, so runs must follow one another: run() starts its own
// server and waits for it to exit before returning.
class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time apart; whatever an earlier
    // process with the same id left there is removed first.
    _suite_dir = fs::temp_directory_path() / fmt::format("veltra-e2e-{}", ::getpid());
    fs::remove_all(_suite_dir);
    fs::create_directories(_suite_dir);
    // The dates match start_date and end_date in the run.toml that run() writes, so the bundle
    // covers the whole backtest.
    Process synth({VELTRA_BIN, "bundle", "synth", "--out", (_suite_dir / "bundle").string(),
                   "--stocks", "2", "--from", "2020-01-02", "--to", "2020-02-28"},
                  {}, (_suite_dir / "synth.out").string(), (_suite_dir / "synth.err").string());
    ASSERT_EQ(synth.wait(), 0) << read_file((_suite_dir / "synth.err").string());
  }
  static void TearDownTestSuite() { fs::remove_all(_suite_dir); }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so no run streams its feeds to a
  // foreign listener.
  void SetUp() override {
    ASSERT_FALSE(port_taken(10300))
        << "127.0.0.1:10300 is held by another program; the end-to-end tests need that "
           "address (the plug-in's fixed feed server). Stop that program and run again.";
  }

  // Plays one scenario: write the configuration, start the feed server if asked, run the host to
  // its end, stop the server, then read both databases. The order matters: the server must be
  // listening before the host starts, and must have exited before its output and rows are counted.
  Outcome run(const RunSetup& s) {
    Outcome o;
    // The counter separates runs within one test, such as the four cases of
    // TheFourStatesOfThePlugin, which would otherwise share files and databases.
    o.dir = _suite_dir /
            fmt::format("{}-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                        ++_runs);
    fs::create_directories(o.dir);
    const fs::path bundle = _suite_dir / "bundle";
    const fs::path results = o.dir / "results" / "results.sqlite";

    write_file(o.dir / "strategy.lua", s.strategy);
    // The placeholders are filled in order: bundle path, profiler switch, plug-in library,
    // id_lines. id_lines has to come last, because its keys belong to the [mod.veltra_pro] table
    // that is still open there.
    write_file(o.dir / "run.toml",
               fmt::format(R"([base]
start_date = 2020-01-02
end_date = 2020-02-28
strategy_file = "strategy.lua"
data_bundle_path = "{}"
benchmark = "INDEX"
frequency = "1d"
margin_multiplier = 1.0
[base.accounts]
STOCK = 100000
[extra]
enable_profiler = {}
log_level = "info"
[mod.sys_simulation]
matching_type = "current_bar"
slippage = 0.0
commission_multiplier = 1.0
[mod.sys_risk]
validate_position = true
[mod.tolvane_data]
[mod.veltra_pro]
enabled = true
lib = "{}"
{}
)",
                           s.bundle_in_run_config ? bundle.string() : "no-bundle-here", s.profiler,
                           VELTRA_PRO_MOD_LIB, s.id_lines));
    // The results database gets its schema here, before the host runs. With package_conf false
    // neither the database nor veltra-pro.toml is written, though VELTRA_PRO_CONF still names the
    // path of the latter.
    if (s.package_conf) {
      fs::create_directories(results.parent_path());
      SQLite::Database db(results.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(read_file(VELTRA_SOURCE_DIR "/schema/results.sql"));
      write_file(
          o.dir / "veltra-pro.toml",
          fmt::format("sqlite_path = \"{}\"\npid_path = \"{}\"\nbundle_path = \"{}\"\n"
                      "dalvex_username = \"demo\"\ndalvex_password = \"secret\"\n"
                      "dalvex_host = \"127.0.0.1\"\ndalvex_port = 16010\n{}",
                      results.string(), (o.dir / "pids").string(),
                      s.bundle_in_conf ? bundle.string() : (o.dir / "missing-bundle").string(),
                      s.conf_lines));
    }

    // Declared outside the block so that the server process outlives it and is still there while
    // the host runs.
    std::optional<Process> feedd;
    const std::string feedd_out = (o.dir / "feedd.out").string();
    if (s.feed_server) {
      std::vector<std::string> args{VELTRA_FEEDD_BIN,
                                    "--listen",
                                    "127.0.0.1:10300",
                                    "--db",
                                    (o.dir / "feeds.sqlite").string(),
                                    "--verbose"};
      args.insert(args.end(), s.feedd_args.begin(), s.feedd_args.end());
      feedd.emplace(args, std::map<std::string, std::string>{}, feedd_out,
                    (o.dir / "feedd.err").string());
      // Waits for the server's ready line, since a host started earlier could find the port
      // closed. The steady clock keeps the ten-second limit independent of changes to the system
      // time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (read_file(feedd_out).find("listening") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
          // ADD_FAILURE rather than a fatal assertion, because those need a function that returns
          // void.
          ADD_FAILURE() << "veltra-feedd did not start: "
                        << read_file((o.dir / "feedd.err").string());
          return o;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }

    Process veltra({VELTRA_BIN, "run", (o.dir / "run.toml").string(), "--quiet"},
                   {{"VELTRA_PRO_CONF", (o.dir / "veltra-pro.toml").string()}},
                   (o.dir / "veltra.out").string(), (o.dir / "veltra.err").string());
    o.exit_code = veltra.wait();
    o.out = read_file((o.dir / "veltra.out").string());
    o.err = read_file((o.dir / "veltra.err").string());

    if (feedd) {
      // SIGTERM must lead to an orderly exit with code 0. Waiting for it means the output file is
      // complete before the posts are counted.
      feedd->signal(SIGTERM);
      EXPECT_EQ(feedd->wait(), 0);
      std::istringstream lines(read_file(feedd_out));
      for (std::string line; std::getline(lines, line);)
        if (line.rfind("post from", 0) == 0) ++o.posts;
      SQLite::Database feeds((o.dir / "feeds.sqlite").string());
      for (const char* kind : kinds)
        o.stored[kind] = feeds.execAndGet(fmt::format("SELECT count(*) FROM {}", kind)).getInt();
      SQLite::Statement q(feeds, "SELECT datetime, text, log_tag FROM log_feeds ORDER BY id");
      while (q.executeStep())
        o.logs.push_back(
            {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getInt64()});
    }
    // SQLiteCpp opens read-only by default and throws on a missing file, so a run without a
    // results database has to be skipped here.
    if (fs::exists(results)) {
      SQLite::Database db(results.string());
      o.algorithm_rows = db.execAndGet("SELECT count(*) FROM algorithms").getInt();
      o.backtest_rows = db.execAndGet("SELECT count(*) FROM backtests").getInt();
      SQLite::Statement q(db, "SELECT exception FROM backtests ORDER BY id LIMIT 1");
      // A missing row and a NULL both leave the optional empty, so a test that finds a value has
      // also shown that the backtest row exists.
      if (q.executeStep() && !q.getColumn(0).isNull()) o.exception = q.getColumn(0).getString();
    }
    return o;
  }

  // Distinct (algorithm_id, backtest_id) pairs of a kind, as text.
  static std::set<std::string> ids_of(const Outcome& o, const char* kind) {
    SQLite::Database feeds((o.dir / "feeds.sqlite").string());
    // quote() keeps the storage type visible: the text alg-7 comes back as 'alg-7' and the integer
    // 42 without quotes, so comparing the pairs checks the types too.
    SQLite::Statement q(feeds, fmt::format("SELECT DISTINCT quote(algorithm_id) || ' ' || "
                                           "quote(backtest_id) FROM {}",
                                           kind));
    std::set<std::string> out;
    while (q.executeStep()) out.insert(q.getColumn(0).getString());
    return out;
  }

  static fs::path _suite_dir;
  static inline int _runs = 0;
};

fs::path EndToEnd::_suite_dir;

std::string context(const Outcome& o) { return "stdout:\n" + o.out + "\nstderr:\n" + o.err; }

}  // namespace

// Runs the four set-ups one after another. Rows in the results tables and an identity file go
// together and are expected in the recorded run alone; with both identifiers configured, feeds are
// streamed but nothing is added to the results database.
TEST_F(EndToEnd, TheFourStatesOfThePlugin) {
  struct Case {
    const char* name;
    RunSetup setup;
    int rows;  // in each results table
    bool identity_file;
    int posts;  // -1: at least one
    bool feeds_stored;
    const char* ids;  // quoted ids in every stored kind
  } cases[] = {
      {"inert without package configuration", {.package_conf = false}, 0, false, 0, false, ""},
      // The run config names no usable bundle: the plug-in's copy of bundle_path is used.
      {"inactive with one identifier",
       {.id_lines = "algorithm_id = 7", .bundle_in_run_config = false},
       0,
       false,
       1,
       false,
       ""},
      {"configured identifiers taken over",
       {.id_lines = "algorithm_id = \"alg-7\"\nbacktest_id = 42"},
       0,
       false,
       -1,
       true,
       "'alg-7' 42"},
      {"recorded run", {}, 1, true, -1, true, "1 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = run(c.setup);
    EXPECT_EQ(o.exit_code, 0) << context(o);
    EXPECT_EQ(o.algorithm_rows, c.rows);
    EXPECT_EQ(o.backtest_rows, c.rows);
    // run() creates the results directory only along with the package configuration, so finding it
    // here would mean that the host or plug-in had made it.
    if (!c.setup.package_conf) {
      EXPECT_FALSE(fs::exists(o.dir / "results"));
    }
    EXPECT_EQ(fs::exists(o.dir / "pids"), c.identity_file);
    if (c.identity_file) {
      // A default-constructed directory iterator marks the end, so the vector holds all entries.
      // The size assertion is fatal because files[0] is read next.
      const auto files =
          std::vector<fs::directory_entry>(fs::directory_iterator(o.dir / "pids"), {});
      ASSERT_EQ(files.size(), 1u);
      // regex_match has to cover the whole text: a lower-case version 1 UUID, shown by the 1 that
      // opens the third group, then a space and a 1.
      EXPECT_TRUE(std::regex_match(
          read_file(files[0].path().string()),
          std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12} 1")));
    }
    if (c.posts >= 0) {
      EXPECT_EQ(o.posts, c.posts);
    } else {
      EXPECT_GE(o.posts, 1);
    }
    for (const char* kind : kinds) {
      SCOPED_TRACE(kind);
      // The case with one identifier sends a single post and yet must leave all these tables
      // empty, so the post count alone would not show it.
      if (!c.feeds_stored) {
        EXPECT_EQ(o.stored.at(kind), 0);
        continue;
      }
      EXPECT_GT(o.stored.at(kind), 0);
      // Comparing the whole set shows that no row of this kind carries a different pair of
      // identifiers.
      EXPECT_EQ(ids_of(o, kind), std::set<std::string>{c.ids});
    }
    if (c.feeds_stored) {
      // One risk record and one run portfolio record per trading day, plus the benchmark.
      EXPECT_EQ(o.stored.at("portfolio_feeds"), 2 * o.stored.at("risk_feeds"));
      // STOCK is the one account in run.toml, so account records match risk records one to one.
      EXPECT_EQ(o.stored.at("account_feeds"), o.stored.at("risk_feeds"));
    }
  }
}

// A strategy error must end the run with exit code 1 and leave the same text in two places: the
// backtests row and the feed server's log.
TEST_F(EndToEnd, StrategyThatRaises) {
  const Outcome o = run({.strategy = raising_strategy});
  EXPECT_EQ(o.exit_code, 1) << context(o);
  ASSERT_TRUE(o.exception.has_value());
  EXPECT_NE(o.exception->find("strategy gave up on day 3"), std::string::npos) << *o.exception;
  int found = 0;
  for (const auto& l : o.logs)
    if (l.text == *o.exception && l.log_tag == 0) ++found;
  EXPECT_EQ(found, 1) << "the exception's log record reaches the feed server";
  EXPECT_EQ(o.stored.at("risk_feeds"), 2);  // the day that raised is not settled
}

// The run configuration still names the real bundle here, so the failure comes from the package
// configuration's missing path alone.
TEST_F(EndToEnd, MissingBundleNotice) {
  const Outcome o = run({.bundle_in_conf = false});
  EXPECT_EQ(o.exit_code, 1) << context(o);
  const std::string path = (o.dir / "missing-bundle").string();
  // The Chinese words say that the bundle cannot be found. The path is captured and compared as a
  // plain string, since its own characters could have a meaning inside a regular expression.
  const std::regex notice("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.00 找不到bundle (.*)");
  int notices = 0;
  for (const auto& l : o.logs) {
    std::smatch m;
    if (!std::regex_match(l.text, m, notice)) continue;
    ++notices;
    EXPECT_EQ(m[1].str(), path);
    EXPECT_EQ(l.log_tag, 0);
    // The datetime column has its own form: a fraction of six digits or none, unlike the fixed .00
    // in the text.
    EXPECT_TRUE(std::regex_match(
        l.datetime, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?")))
        << l.datetime;
  }
  EXPECT_EQ(notices, 1);
  ASSERT_TRUE(o.exception.has_value());
  EXPECT_NE(o.exception->find("data bundle not found: " + path), std::string::npos) << *o.exception;
}

// The report has to arrive whole: if it were split into several records with tag 1, the count at
// the end would exceed one.
TEST_F(EndToEnd, ProfilerReportIsOneRecordWithTagOne) {
  const Outcome o = run({.profiler = true});
  EXPECT_EQ(o.exit_code, 0) << context(o);
  int reports = 0;
  for (const auto& l : o.logs)
    if (l.log_tag == 1) {
      ++reports;
      // regex_search with an anchor checks just the start, because the report goes on after PERF
      // and must also contain handle_bar.
      EXPECT_TRUE(std::regex_search(
          l.text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.00 PERF ")))
          << l.text;
      EXPECT_NE(l.text.find("handle_bar"), std::string::npos) << l.text;
    }
  EXPECT_EQ(reports, 1);
}

// Looks for one line from a bar, one from init and one from the host, since each takes its date
// from a different situation or comes from a different log.
TEST_F(EndToEnd, LogCaptureOfBothLogs) {
  const Outcome o = run({});
  EXPECT_EQ(o.exit_code, 0) << context(o);
  bool user_line = false, system_line = false, no_date_line = false;
  for (const auto& l : o.logs) {
    // This line must stay out of the feed, so it is checked against every record and not just the
    // three looked for.
    EXPECT_EQ(l.text.find("created pid"), std::string::npos) << l.text;
    if (l.text == "2020-01-02 15:00:00 WARNING first bar") {
      user_line = true;
      EXPECT_EQ(l.datetime, "2020-01-02 15:00:00");
    }
    // init runs before the first bar, so the text carries a zero date. The column holds the word
    // None, not an SQL NULL, which getString would return as an empty string.
    if (l.text == "0000-00-00 INFO strategy starts") {
      no_date_line = true;
      EXPECT_EQ(l.datetime, "None");  // no calendar date before the first day
    }
    // The optional second word accepts both a bare date, as in 0000-00-00, and a date followed by
    // a time.
    if (std::regex_match(l.text, std::regex("\\S+( \\S+)? INFO data bundle .*")))
      system_line = true;
  }
  EXPECT_TRUE(user_line) << "the strategy's log line arrives as '{dt} {level} {msg}'";
  EXPECT_TRUE(system_line) << "the host's system log lines arrive too";
  EXPECT_TRUE(no_date_line) << "a line logged before the first day arrives without a date";
}

// With no server to stream to, the run must fail and name the address, not finish as if its feeds
// had been delivered. The results database is a local file, so the exception can still be stored.
TEST_F(EndToEnd, FeedServerDownFromTheStart) {
  // Retried for half a second only (the package configuration's feed_retry_seconds).
  const Outcome o = run({.feed_server = false, .conf_lines = "feed_retry_seconds = 0.5\n"});
  EXPECT_EQ(o.exit_code, 1) << context(o);
  EXPECT_NE(o.err.find("127.0.0.1:10300"), std::string::npos) << context(o);
  ASSERT_TRUE(o.exception.has_value()) << "the run's row still gets its exception text";
  EXPECT_NE(o.exception->find("127.0.0.1:10300"), std::string::npos) << *o.exception;
}

// A log line larger than the feed server takes: the server answers 413, the post is split
// until only that record is refused, every other record is stored, and the run exits 1
// with the count instead of 0 with a record missing.
TEST_F(EndToEnd, ARecordTheServerRefusesFailsTheRunAndOnlyItIsLost) {
  // On day 5 the big line holds 300000 characters, more than the 200k body limit by itself, so no
  // split can make it fit. The ordinary line logged right after it shows whether its neighbours
  // survive.
  const Outcome o = run({.strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  if day == 5 then logger.info("big " .. string.rep("x", 300000)) end
  logger.info("day " .. day)
  order_target_percent("S0001", day % 2 == 1 and 0.5 or 0.0)
end
)",
                         .feedd_args = {"--max-body", "200k"}});
  EXPECT_EQ(o.exit_code, 1) << context(o);
  // A count of exactly 1 shows that the posts were split down to the single record; giving up on a
  // larger batch would refuse more.
  EXPECT_NE(o.err.find("refused 1 feed record of this run"), std::string::npos) << context(o);
  ASSERT_TRUE(o.exception.has_value()) << "the refusal is the exception of the run's row";
  EXPECT_NE(o.exception->find("refused 1 feed record of this run"), std::string::npos)
      << *o.exception;
  int days = 0;
  bool big = false;
  for (const auto& l : o.logs) {
    if (l.text.find(" INFO day ") != std::string::npos) ++days;
    if (l.text.find(" INFO big ") != std::string::npos) big = true;
  }
  EXPECT_FALSE(big);
  // Compared with the number of risk records instead of a fixed figure, so the check holds for
  // whatever number of trading days the bundle has. Day 5 counts as well, through its ordinary
  // line.
  EXPECT_EQ(days, o.stored.at("risk_feeds")) << "every day's log line is stored";
  EXPECT_GT(o.stored.at("trade_feeds"), 0);
  EXPECT_EQ(o.stored.at("portfolio_feeds"), 2 * o.stored.at("risk_feeds"));
}
