// Real runs of `veltra` with the plug-in against what may answer on the plug-in's fixed
// feed server address 127.0.0.1:10300: a real veltra-feedd that takes only small bodies,
// a capture server that refuses every post or answers with another program's HTML page,
// and nothing at all. What the run ends with, and what the user reads on the terminal.
#include <signal.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/e2e/process.hpp"
#include "tests/support/http_server.hpp"

namespace fs = std::filesystem;
using veltra_e2e::Process;
using veltra_e2e::read_file;

namespace {

// Trades every day and logs a line each day.
constexpr const char* strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  logger.info("day " .. day)
  order_target_percent("S0001", day % 2 == 1 and 0.5 or 0.0)
end
)";

struct Outcome {
  int exit_code = -1;
  std::string err;
  std::optional<std::string> exception;  // of the run's results row
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PluginRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _suite = fs::temp_directory_path() / fmt::format("veltra-plugin-run-{}", ::getpid());
    fs::remove_all(_suite);
    fs::create_directories(_suite);
    Process synth({VELTRA_BIN, "bundle", "synth", "--out", (_suite / "bundle").string(), "--stocks",
                   "2", "--from", "2020-01-02", "--to", "2020-02-28"},
                  {}, (_suite / "synth.out").string(), (_suite / "synth.err").string());
    ASSERT_EQ(synth.wait(), 0) << read_file((_suite / "synth.err").string());
  }
  static void TearDownTestSuite() { fs::remove_all(_suite); }

  fs::path dir(const std::string& name) {
    fs::path d = _suite / fmt::format("{}-{}", name, ++_runs);
    fs::create_directories(d);
    return d;
  }

  // One run in d with the plug-in recording into a fresh results database.
  Outcome run(const fs::path& d, const std::string& conf_lines = {}) {
    const fs::path results = d / "results.sqlite";
    {
      SQLite::Database db(results.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec(read_file(VELTRA_SOURCE_DIR "/schema/results.sql"));
    }
    std::ofstream(d / "strategy.lua") << strategy;
    std::ofstream(d / "run.toml") << fmt::format(R"([base]
start_date = 2020-01-02
end_date = 2020-02-28
strategy_file = "strategy.lua"
data_bundle_path = "{0}"
benchmark = "INDEX"
accounts = {{ STOCK = 100000 }}
[mod.veltra_pro]
enabled = true
lib = "{1}"
)",
                                                 (_suite / "bundle").string(), VELTRA_PRO_MOD_LIB);
    std::ofstream(d / "veltra-pro.toml") << fmt::format(
        "sqlite_path = \"{}\"\npid_path = \"{}\"\nbundle_path = \"{}\"\n"
        "dalvex_username = \"u\"\ndalvex_password = \"p\"\ndalvex_host = \"127.0.0.1\"\n"
        "dalvex_port = 16010\n{}",
        results.string(), (d / "pids").string(), (_suite / "bundle").string(), conf_lines);
    Process veltra({VELTRA_BIN, "run", (d / "run.toml").string(), "--quiet"},
                   {{"VELTRA_PRO_CONF", (d / "veltra-pro.toml").string()}},
                   (d / "veltra.out").string(), (d / "veltra.err").string());
    Outcome o;
    o.exit_code = veltra.wait(std::chrono::seconds(120));
    o.err = read_file((d / "veltra.err").string());
    SQLite::Database db(results.string());
    SQLite::Statement q(db, "SELECT exception FROM backtests ORDER BY id LIMIT 1");
    if (q.executeStep() && !q.getColumn(0).isNull()) o.exception = q.getColumn(0).getString();
    return o;
  }

  static veltra_test::HttpTestServerOptions on_the_plugins_port() {
    veltra_test::HttpTestServerOptions o;
    o.port = 10300;
    return o;
  }

  static inline fs::path _suite;
  static inline int _runs = 0;
};

// A server that refuses posts as too large, down to single records: the entries about the
// refusals reach the feed server too and are refused in turn, but never cause new ones.
// The run ends with exit 1 and the count, in its results row too, after a bounded number
// of posts (the run has about 600 records; split down to single records that is at most
// about twice as many posts).
TEST_F(PluginRun, RefusedPostsEndTheRunWithTheCountAndNoCrash) {
  for (const bool real_server : {true, false}) {
    SCOPED_TRACE(real_server ? "veltra-feedd --max-body 200" : "a server refusing with 413");
    const fs::path d = dir(real_server ? "feedd" : "capture");
    std::optional<Process> feedd;
    std::optional<veltra_test::HttpTestServer> capture;
    if (real_server) {
      const std::string out = (d / "feedd.out").string();
      feedd.emplace(
          std::vector<std::string>{VELTRA_FEEDD_BIN, "--listen", "127.0.0.1:10300", "--db",
                                   (d / "feeds.sqlite").string(), "--max-body", "200"},
          std::map<std::string, std::string>{}, out, (d / "feedd.err").string());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (read_file(out).find("listening") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "veltra-feedd did not start";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } else {
      veltra_test::HttpTestServerOptions options = on_the_plugins_port();
      options.record = false;
      capture.emplace(options);
      capture->set_reply(veltra_test::Reply::with_status(413, "too large"));
    }

    const Outcome o = run(d);
    EXPECT_EQ(o.exit_code, 1) << o.err.substr(0, 4000);
    EXPECT_NE(o.err.find("feed records of this run, which are not stored"), std::string::npos)
        << o.err.substr(0, 4000);
    ASSERT_TRUE(o.exception.has_value());
    EXPECT_NE(o.exception->find("the feed server refused"), std::string::npos) << *o.exception;

    std::size_t posts = 0;
    if (real_server) {
      feedd->signal(SIGTERM);
      EXPECT_EQ(feedd->wait(), 0);
      posts =
          count_of(read_file((d / "feedd.err").string()) + read_file((d / "feedd.out").string()),
                   "post from");
    } else {
      posts = capture->request_count();
    }
    EXPECT_GT(posts, 0u);
    EXPECT_LT(posts, 2000u);
    EXPECT_LT(count_of(o.err, "refused"), 20u) << "one entry per post of the run's records";
    std::cout << (real_server ? "veltra-feedd" : "capture server") << ": " << posts << " posts, "
              << count_of(o.err, "HTTP status 413") << " refusal entries\n";
  }
}

// Nothing listens: one line says what failed and how to start the feed server.
TEST_F(PluginRun, WithTheFeedServerDownOneLineSaysToStartIt) {
  const Outcome o = run(dir("down"), "feed_retry_seconds = 0.5\n");
  EXPECT_EQ(o.exit_code, 1) << o.err;
  const auto lines = lines_of(o.err);
  ASSERT_EQ(lines.size(), 1u) << o.err;
  EXPECT_NE(lines[0].find("127.0.0.1:10300"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Start it with `veltra-feedd`"), std::string::npos) << lines[0];
  ASSERT_TRUE(o.exception.has_value());
  EXPECT_NE(o.exception->find("veltra-feedd"), std::string::npos) << *o.exception;
}

// Another program answers on the port with its HTML page: one short line per refused
// post, and the page itself once.
TEST_F(PluginRun, AnotherProgramOnThePortGetsOneLinePerRefusalAndItsPageOnce) {
  veltra_test::HttpTestServerOptions options = on_the_plugins_port();
  options.record = false;
  veltra_test::HttpTestServer other(options);
  const std::string page =
      "<!DOCTYPE html>\n<html>\n<head><title>Error</title></head>\n<body>\n<pre>Cannot POST "
      "/api/v1/feedgroup</pre>\n</body>\n</html>\n";
  other.set_reply(veltra_test::Reply::with_status(404, page));
  const Outcome o = run(dir("other"));
  EXPECT_EQ(o.exit_code, 1) << o.err;
  EXPECT_EQ(count_of(o.err, "Cannot POST"), 1u) << o.err;
  std::size_t refusals = 0;
  for (const auto& line : lines_of(o.err))
    if (line.find("refused a post with HTTP status 404") != std::string::npos) {
      ++refusals;
      if (refusals > 1) {
        EXPECT_NE(line.find("the same reply as before"), std::string::npos) << line;
      }
      EXPECT_LT(line.size(), 400u) << line;
    }
  EXPECT_GE(refusals, 2u) << o.err;
  EXPECT_EQ(refusals, other.request_count()) << "one line for each refused post";
}

}  // namespace
