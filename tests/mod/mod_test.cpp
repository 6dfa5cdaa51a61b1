// VeltraProMod: what start_up wires into the host in each state, the notices it sends,
// and what tear_down does, with real host objects, a real run context and a poster that
// posts to a local HTTP server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "tests/support/http_server.hpp"
#include "tests/support/json.hpp"
#include "tests/support/mod_access.hpp"
#include "tests/support/run_context_access.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltra/errors.hpp"
#include "veltra/time.hpp"
#include "veltra_pro/mod.hpp"

namespace fs = std::filesystem;
using namespace veltra;
using veltra_pro::VeltraProMod;
using state = veltra_pro::VeltraProModTestAccess;

namespace {

struct LogRecordSeen {
  std::string datetime, text;
  std::int64_t log_tag;
};

class ModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELTRA_PRO_CONF", (_dir / "veltra-pro.toml").c_str(), 1);
    ::unsetenv("VELTRA_PRO_DALVEX_PASSWORD");
    env.config.ensure_table("base");
    env.config.ensure_table("mod.tolvane_data");
    env.config.ensure_table("mod.veltra_pro");
    env.config.set("base.strategy_file", (_dir / "no-strategy.lua").string());
    env.config.set("base.data_bundle_path", std::string("set by the run config"));
  }
  void write_conf(const std::string& bundle_path) {
    std::ofstream(_dir / "veltra-pro.toml") << fmt::format(
        "dalvex_username = \"user\"\ndalvex_password = \"pw\"\n"
        "dalvex_host = \"10.0.0.9\"\ndalvex_port = 16010\n"
        "bundle_path = \"{}\"\nsqlite_path = \"{}\"\npid_path = \"{}\"\n",
        bundle_path, (_dir / "db" / "results.sqlite").string(), (_dir / "pids").string());
  }
  void create_results_db() {
    fs::create_directories(_dir / "db");
    SQLite::Database db((_dir / "db" / "results.sqlite").string(),
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::ifstream schema(VELTRA_SOURCE_DIR "/schema/results.sql");
    db.exec(std::string(std::istreambuf_iterator<char>(schema), {}));
  }
  // Starts mod on a run whose two identifiers are configured: active, nothing recorded.
  void start_with_ids(VeltraProMod& mod) {
    write_conf(_dir.string());
    section().set("algorithm_id", std::int64_t{1});
    section().set("backtest_id", std::int64_t{2});
    mod.start_up(env, section());
  }
  ConfigTable& section() { return *env.config.find_table("mod.veltra_pro"); }

  // Points the run's poster at the local server. A post that is not delivered is tried
  // for a short while only.
  static veltra_pro::BatchPosterOptions quick_retries() {
    veltra_pro::BatchPosterOptions o;
    o.retry_budget = std::chrono::milliseconds(200);
    o.first_retry_delay = std::chrono::milliseconds(20);
    return o;
  }
  void capture(VeltraProMod& mod, veltra_pro::BatchPosterOptions options = quick_retries()) {
    veltra_pro::RunContextTestAccess::feeds_writer(*state::run_context(mod)) =
        std::make_unique<veltra_pro::BatchPoster>(server.url(), std::move(options));
  }
  std::vector<LogRecordSeen> logs_posted() const {
    std::vector<LogRecordSeen> out;
    for (const auto& r : server.requests())
      if (auto field = r.field("log_feeds")) {
        const auto doc = veltra_test::parse_json(*field);
        for (const auto& rec : doc.GetArray())
          out.push_back({rec[2].GetString(), rec[3].GetString(), rec[4].GetInt64()});
      }
    return out;
  }

  Environment env;
  veltra_test::HttpTestServer server;
  const veltra_test::TempDir _tmp{"veltra-mod-test"};
  const fs::path _dir = _tmp.path();
};

const std::regex notice_stamp("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.00");

}  // namespace

TEST_F(ModTest, InertWithoutPackageConfiguration) {
  const std::size_t user_handlers = env.user_log.handlers.size();
  const std::size_t system_handlers = user_system_log().handlers.size();
  VeltraProMod mod;
  mod.start_up(env, section());
  EXPECT_EQ(state::env(mod), nullptr);
  EXPECT_EQ(state::run_context(mod), nullptr);
  EXPECT_EQ(state::feeder(mod), nullptr);
  EXPECT_FALSE(mod.active());
  EXPECT_TRUE(env.config.find_table("mod.tolvane_data")->empty());
  EXPECT_EQ(env.config.get_string("base.data_bundle_path"), "set by the run config");
  EXPECT_EQ(env.user_log.handlers.size(), user_handlers);
  EXPECT_EQ(user_system_log().handlers.size(), system_handlers);
  EXPECT_FALSE(fs::exists(_dir / "db"));
  // Nothing to flush: tear_down does nothing, whatever it is given.
  EXPECT_NO_THROW(mod.tear_down(1, std::make_exception_ptr(Error("run failed"))));
}

TEST_F(ModTest, MissingDataServiceSectionFailsBeforeAnythingIsBuilt) {
  write_conf(_dir.string());
  env.config.find_table("mod")->erase("tolvane_data");
  VeltraProMod mod;
  EXPECT_THROW(mod.start_up(env, section()), ConfigError);
  EXPECT_EQ(state::env(mod), nullptr);
  EXPECT_EQ(state::run_context(mod), nullptr);
  EXPECT_FALSE(fs::exists(_dir / "db"));
}

TEST_F(ModTest, InactiveRunWritesTheHostEntriesAndOnlyFlushes) {
  write_conf(_dir.string());
  section().set("algorithm_id", std::int64_t{7});  // one identifier only
  const std::size_t user_handlers = env.user_log.handlers.size();
  VeltraProMod mod;
  mod.start_up(env, section());

  const struct {
    const char* path;
    ConfigValue value;
  } entries[] = {
      {"mod.tolvane_data.dalvex_client_username", std::string("user")},
      {"mod.tolvane_data.dalvex_client_password", std::string("pw")},
      {"mod.tolvane_data.dalvex_client_addr", std::string("10.0.0.9")},
      {"mod.tolvane_data.dalvex_client_port", std::int64_t{16010}},
      {"base.data_bundle_path", _dir.string()},
  };
  for (const auto& e : entries) EXPECT_EQ(env.config.at(e.path), e.value) << e.path;
  EXPECT_EQ(state::env(mod), &env);
  ASSERT_NE(state::run_context(mod), nullptr);
  EXPECT_FALSE(state::run_context(mod)->active());
  EXPECT_EQ(state::feeder(mod), nullptr);
  EXPECT_FALSE(mod.active());
  EXPECT_EQ(env.user_log.handlers.size(), user_handlers);
  EXPECT_EQ(env.event_bus.listener_count(EVENT::ON_LINE_PROFILER_RESULT), 0u);

  capture(mod);
  mod.tear_down(0, std::make_exception_ptr(Error("run failed")));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");  // the empty poster still posts
}

TEST_F(ModTest, ActiveRunWiresListenersSinksAndNotices) {
  create_results_db();
  write_conf((_dir / "missing-bundle").string());
  section().set("algorithm_id", std::string("alg"));
  section().set("backtest_id", std::int64_t{42});
  const std::size_t user_handlers = env.user_log.handlers.size();
  const std::size_t system_handlers = user_system_log().handlers.size();

  VeltraProMod mod;
  mod.start_up(env, section());
  ASSERT_TRUE(mod.active());
  ASSERT_NE(state::feeder(mod), nullptr);
  for (EVENT kind : {EVENT::TRADE, EVENT::PRE_SETTLEMENT, EVENT::POST_SYSTEM_INIT,
                     EVENT::ON_LINE_PROFILER_RESULT})
    EXPECT_EQ(env.event_bus.listener_count(kind), 1u) << to_string(kind);
  ASSERT_EQ(env.user_log.handlers.size(), user_handlers + 1);
  ASSERT_EQ(user_system_log().handlers.size(), system_handlers + 1);
  EXPECT_NE(env.user_log.handlers.at(user_handlers),
            user_system_log().handlers.at(system_handlers));  // two distinct sinks
  EXPECT_TRUE(env.user_log.handlers.at(user_handlers)->bubble);

  // The missing-bundle notice was queued at start-up in the run's own poster.
  EXPECT_EQ(state::run_context(mod)->feeds_writer().queued("log_feeds"), 1u);

  capture(mod);
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report text"});
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "second report"});
  mod.tear_down(99, std::make_exception_ptr(Error("the run broke")));

  // tear_down flushes first (the two reports), then queues the exception's record and
  // posts once more.
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].field("log_feeds")->find("the run broke"), std::string::npos);
  EXPECT_TRUE(server.requests()[1].field("log_feeds").has_value());
  const auto logs = logs_posted();
  ASSERT_EQ(logs.size(), 3u);
  const char* reports[] = {" PERF report text", " PERF second report"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(logs[i].log_tag, 1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(logs[i].text, m, notice_stamp)) << logs[i].text;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(logs[i].text.substr(22), reports[i]);
    // The time value itself, not its stamp: the same second as the stamp.
    EXPECT_EQ(logs[i].datetime.substr(0, 19), logs[i].text.substr(0, 19));
  }
  EXPECT_EQ(logs[2].text, "the run broke");  // posted by tear_down's second flush
  EXPECT_EQ(logs[2].log_tag, 0);
}

TEST_F(ModTest, ActiveRunWithExistingBundleSendsNoNoticeAndCleanTearDownOnlyFlushes) {
  VeltraProMod mod;
  start_with_ids(mod);
  ASSERT_TRUE(mod.active());
  capture(mod);
  mod.tear_down(0, nullptr);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(logs_posted().empty());
}

// A feed server that is gone at tear-down: the failed post is what tear_down reports,
// also when a later step fails too, and the steps after it still ran.
struct TearDownFailure {
  const char* name;
  // A recorded run (results tables, no configured ids): the exception reaches its row.
  // Otherwise a run with configured ids and no tables: storing the exception fails too.
  bool recorded;
};

class ModTearDownFailure : public ModTest, public ::testing::WithParamInterface<TearDownFailure> {};

TEST_P(ModTearDownFailure, RunsEveryStepAndReportsTheFirstFailure) {
  VeltraProMod mod;
  if (GetParam().recorded) {
    create_results_db();
    std::ofstream(_dir / "strategy.lua") << "function handle_bar(context, bars) end\n";
    env.config.set("base.strategy_file", (_dir / "strategy.lua").string());
    env.config.set("base.start_date", parse_date("2020-01-02"));
    env.config.set("base.end_date", parse_date("2020-02-28"));
    write_conf(_dir.string());
    mod.start_up(env, section());
  } else {
    start_with_ids(mod);
  }
  ASSERT_TRUE(mod.active());
  server.stop();
  capture(mod);  // a poster to an address where nothing listens now

  try {
    mod.tear_down(0, std::make_exception_ptr(Error("strategy failed")));
    FAIL() << "the failed post must be reported";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(server.url()), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("backtests"), std::string::npos) << e.what();
  }
  // The exception's log record is still queued for a later post.
  EXPECT_EQ(state::run_context(mod)->feeds_writer().queued("log_feeds"), 1u);
  if (GetParam().recorded) {
    SQLite::Database db((_dir / "db" / "results.sqlite").string());
    EXPECT_EQ(db.execAndGet("SELECT exception FROM backtests WHERE id = 1").getString(),
              "strategy failed");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ModTearDownFailure,
    ::testing::Values(TearDownFailure{"recorded_run_only_the_post_fails", true},
                      TearDownFailure{"no_tables_storing_the_exception_fails_too", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModTest, AMissingKeyIsNamedAndThePasswordOneNamesItsVariable) {
  const struct {
    const char* key;
    bool names_variable;
  } cases[] = {{"dalvex_password", true}, {"dalvex_host", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    write_conf(_dir.string());
    std::ifstream in(_dir / "veltra-pro.toml");
    std::string text, line;
    while (std::getline(in, line))
      if (line.rfind(c.key, 0) != 0) text += line + "\n";
    in.close();
    std::ofstream(_dir / "veltra-pro.toml") << text;
    VeltraProMod mod;
    try {
      mod.start_up(env, section());
      ADD_FAILURE() << "started without " << c.key;
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(std::string("no key '") + c.key + "'"), std::string::npos) << what;
      EXPECT_EQ(what.find("VELTRA_PRO_DALVEX_PASSWORD") != std::string::npos, c.names_variable)
          << what;
    }
  }
}

// The feed server refused records during the run: every tear-down step still runs, and
// tear_down then fails with the count, so the run cannot end as a success.
TEST_F(ModTest, TearDownFailsWithTheCountOfRefusedRecords) {
  VeltraProMod mod;
  start_with_ids(mod);
  ASSERT_TRUE(mod.active());
  capture(mod);
  server.set_reply(veltra_test::Reply::with_status(400, "field 3 is not a number"));
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report text"});
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "second report"});
  try {
    mod.tear_down(0, nullptr);
    FAIL() << "a run with refused records must fail at tear-down";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("refused 2 feed records"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.request_count(), 1u);  // refused, not tried again
  EXPECT_EQ(state::run_context(mod)->feeds_writer().queued("log_feeds"), 1u)
      << "the system log's entry on the refused post is captured as a log record";

  // A recorded run: the refusal is also the exception of its results row.
  create_results_db();
  std::ofstream(_dir / "strategy.lua") << "function handle_bar(context, bars) end\n";
  env.config.set("base.strategy_file", (_dir / "strategy.lua").string());
  env.config.set("base.start_date", parse_date("2020-01-02"));
  env.config.set("base.end_date", parse_date("2020-02-28"));
  section().erase("algorithm_id");
  section().erase("backtest_id");
  VeltraProMod recorded;
  recorded.start_up(env, section());
  ASSERT_TRUE(recorded.active());
  capture(recorded);
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report text"});
  EXPECT_THROW(recorded.tear_down(0, nullptr), Error);
  {
    SQLite::Database db((_dir / "db" / "results.sqlite").string());
    const std::string stored =
        db.execAndGet("SELECT exception FROM backtests WHERE id = 1").getString();
    EXPECT_NE(stored.find("refused 1 feed record of this run"), std::string::npos) << stored;
  }

  // Nothing refused: a clean tear-down.
  server.set_reply(veltra_test::Reply{});
  VeltraProMod clean;
  start_with_ids(clean);
  capture(clean);
  env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report text"});
  EXPECT_NO_THROW(clean.tear_down(0, nullptr));
}

// A feed server that accepts and never answers: the run's post waits the whole-post limit
// once; tear-down's posts after it use the short limit, so the run fails within about one
// limit instead of one per post. The bound is the behaviour under test: twice the limit
// leaves room for a slow machine and is far below the four limits the posts would take.
TEST_F(ModTest, AStalledFeedServerFailsTheRunWithinAboutOneTimeLimit) {
  VeltraProMod mod;
  start_with_ids(mod);
  ASSERT_TRUE(mod.active());
  veltra_pro::BatchPosterOptions o = quick_retries();
  o.post_timeout = std::chrono::milliseconds(2000);
  o.post_timeout_after_failure = std::chrono::milliseconds(200);
  capture(mod, o);
  server.set_reply(veltra_test::Reply::stalled(std::chrono::seconds(30)));

  const auto start = std::chrono::steady_clock::now();
  std::exception_ptr run_failure;
  try {
    env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report"});
    state::run_context(mod)->feeds_writer().flush();  // the run's post: stalls
  } catch (...) {
    run_failure = std::current_exception();
  }
  ASSERT_TRUE(run_failure);
  EXPECT_THROW(mod.tear_down(1, run_failure), Error);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "time to fail with a stalled feed server (limit 2 s): " << seconds << " s\n";
  EXPECT_LT(seconds, 4.0);
  // The run's post and tear-down's two, and one more when its log record's write came
  // more than 3 s after the last post.
  EXPECT_GE(server.request_count(), 3u);
  EXPECT_LE(server.request_count(), 4u);
}

// The host's two logs keep the plug-in's sinks after the plug-in object is gone. A record
// logged into either of them then finds no run and is dropped: no post, no crash, nothing
// read from the freed run (the sinks hold it weakly; run under ASan to see a stray read).
TEST_F(ModTest, LoggingIntoBothHostLogsAfterThePluginIsDestroyedIsSafe) {
  const std::size_t user_handlers = env.user_log.handlers.size();
  const std::size_t system_handlers = user_system_log().handlers.size();
  auto mod = std::make_unique<VeltraProMod>();
  start_with_ids(*mod);
  ASSERT_TRUE(mod->active());
  capture(*mod);
  env.user_log.info("user line while the run lasts");
  user_system_log().info("system line while the run lasts");
  mod->tear_down(0, nullptr);
  const auto logs = logs_posted();
  ASSERT_EQ(logs.size(), 2u);  // both sinks were live
  EXPECT_NE(logs[0].text.find("user line while the run lasts"), std::string::npos);
  EXPECT_NE(logs[1].text.find("system line while the run lasts"), std::string::npos);
  const std::size_t posts = server.request_count();

  mod.reset();
  ASSERT_EQ(env.user_log.handlers.size(), user_handlers + 1);
  ASSERT_EQ(user_system_log().handlers.size(), system_handlers + 1);
  env.user_log.info("user line after the plug-in");
  env.user_log.error("user error after the plug-in");
  user_system_log().info("system line after the plug-in");
  user_system_log().error("system error after the plug-in");
  EXPECT_EQ(server.request_count(), posts);
}

namespace {

// Tear-down's posts fail on a run that had no exception of its own: the failure is the
// exception of the run's results row, so the row does not look clean with records missing.
// A run that failed because its posts were not delivered keeps its own exception, and
// tear-down does not report the same failure a second time.
TEST_F(ModTest, ADeliveryFailureAtTearDownIsTheExceptionOfTheRunsRow) {
  const std::string own = "posting feeds to the server failed earlier in the run";
  const struct {
    const char* name;
    bool server_down;            // else it answers 503 to the end
    bool run_failed_to_deliver;  // the run ended with a delivery failure of its own
    const char* stored;          // part of the row's exception afterwards
  } cases[] = {
      {"clean run, server gone", true, false, "127.0.0.1"},
      {"clean run, 503 to the end", false, false, "HTTP status 503"},
      {"run that failed to deliver", true, true, own.c_str()},
  };
  create_results_db();
  std::ofstream(_dir / "strategy.lua") << "function handle_bar(context, bars) end\n";
  env.config.set("base.strategy_file", (_dir / "strategy.lua").string());
  env.config.set("base.start_date", parse_date("2020-01-02"));
  env.config.set("base.end_date", parse_date("2020-02-28"));
  write_conf(_dir.string());
  std::int64_t row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltra_test::HttpTestServer gone;
    gone.stop();
    server.set_reply(veltra_test::Reply::with_status(503, "unavailable"));
    VeltraProMod mod;
    mod.start_up(env, section());
    ASSERT_TRUE(mod.active());
    ++row;
    veltra_pro::RunContextTestAccess::feeds_writer(*state::run_context(mod)) =
        std::make_unique<veltra_pro::BatchPoster>(c.server_down ? gone.url() : server.url(),
                                                  quick_retries());
    env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, "report text"});
    if (c.run_failed_to_deliver) {
      EXPECT_NO_THROW(mod.tear_down(1, std::make_exception_ptr(veltra_pro::FeedDeliveryError(own))))
          << "the run's own failure is reported once, by the host";
    } else {
      EXPECT_THROW(mod.tear_down(0, nullptr), veltra_pro::FeedDeliveryError);
    }
    SQLite::Database db((_dir / "db" / "results.sqlite").string());
    SQLite::Statement q(db, "SELECT exception FROM backtests WHERE id = ?");
    q.bind(1, row);
    ASSERT_TRUE(q.executeStep());
    ASSERT_FALSE(q.getColumn(0).isNull()) << "the row looks clean";
    EXPECT_NE(q.getColumn(0).getString().find(c.stored), std::string::npos)
        << q.getColumn(0).getString();
  }
}

}  // namespace
