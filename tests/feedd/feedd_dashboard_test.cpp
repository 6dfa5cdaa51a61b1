// The dashboard's queries on a real veltra-feedd: one run's series by increments, the
// positions of one day, paged and filtered trades and log lines, CSV, and the refusals.

#include <gtest/gtest.h>

#include <array>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/feedd/feedd_process.hpp"

namespace feedd_test {
namespace {

using nlohmann::json;

// Day 0 is 2024-01-02, so day 2 is the 2024-01-04 that the positions test expects as the last day.
// The day is added without carrying into the next month, so d may run from 0 to 29 at most.
std::string day_dt(int d) { return fmt::format("2024-01-{:02} 15:00:00", d + 2); }

// The records of day d of a run, by kind: 2 positions, 2 trades (a BUY of X0 and a SELL of
// X1 "with, comma"), 2 log lines (INFO and WARNING) and 1 profiler report on day 0.
std::vector<std::pair<std::string, std::string>> day_fields(const json& alg, const json& bt,
                                                            int d) {
  // Each table is a JSON array of rows and each row an array of values in column order, so
  // inserting or moving a value shifts every column after it. The tests derive their expected
  // numbers from d: sharpe is 1.0 + d, so day 2 gives 3.0.
  const auto dt = day_dt(d);
  json risk = {{alg, bt, dt, 0.01, 0.9, 1.0 + d, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09}};
  json portfolio = json::array();
  // One row for the portfolio and one for its benchmark, told apart only by the flag. The unit net
  // value 1 + d / 100 and the return d / 100 give 1.02 and 0.02 on day 2.
  for (bool b : {false, true}) {
    portfolio.push_back({alg, bt, dt, b, 1000, 1e5, 9e4, 1.0 + d / 100.0, 1e5, 1.0, d / 100.0, 0.1,
                         1e5, 0.01, 1e5});
  }
  json plots = {{alg, bt, dt, "fast", 10.0 + d}, {alg, bt, dt, "slow", 20.0 + d}};
  json positions = json::array(), trades = json::array();
  for (int s = 0; s < 2; ++s) {
    // The quantity encodes both day and instrument: X0 on day 2 holds 100 * 3 + 0 = 300. The nulls
    // below fill the other 15 columns, making 24 values in a row.
    json p = {alg, bt, dt, fmt::format("X{}", s), "CS", 100 * (d + 1) + s, 10.0, 9.0, 1000.0};
    for (int k = 0; k < 15; ++k) p.push_back(nullptr);
    positions.push_back(p);
    trades.push_back({alg, bt, dt, s ? "X1 with, comma" : "X0", d * 2 + s, s ? "SELL" : "BUY",
                      "OPEN", std::to_string(d * 2 + s), 1.0, 10, 10.0, 0.5, 0.5});
  }
  json logs = {{alg, bt, dt, dt + " INFO day " + std::to_string(d), 0},
               {alg, bt, dt, dt + " WARNING low 100%_cash on " + std::to_string(d), 0}};
  // The last value is the tag, 1 here and 0 on ordinary lines. A run of three days therefore has 3
  // * 2 + 1 = 7 log lines, of which tag=1 selects one.
  if (d == 0) logs.push_back({alg, bt, dt, "function calls total", 1});
  return {{"risk_feeds", risk.dump()},    {"portfolio_feeds", portfolio.dump()},
          {"plot_feeds", plots.dump()},   {"position_feeds", positions.dump()},
          {"trade_feeds", trades.dump()}, {"log_feeds", logs.dump()}};
}

// Each test gets its own directory, database and server process, so rows posted by one test don't
// show up in another. SetUp starts the server on a port picked by the system and fills in the
// runs; the helpers then reach it through server->port(). The server is declared after the
// directory, so it is destroyed first, while the directory holding its database still exists.
class DashboardQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<FeeddProcess>(
        dir.path(), std::vector<std::string>{"--listen", "127.0.0.1:0", "--db",
                                             (dir.path() / "feeds.sqlite").string()});
    // A fatal failure in SetUp keeps the test body from running, so the tests may use the server
    // without checking it again.
    ASSERT_TRUE(server->running()) << server->stderr_text();
    // Two runs posted day by day in turns, so that their rows interleave; a third run
    // shares backtest id "s" between two algorithms; one backtest id is an integer.
    for (int d = 0; d < 3; ++d) post_day(7, "a", d);
    for (int d = 0; d < 3; ++d) post_day(7, "b", d);
    post_day(7, "s", 0);
    post_day(8, "s", 0);
    post_day(7, 42, 0);
  }
  void post_day(const json& alg, const json& bt, int d) {
    const auto r = post(server->port(), form(day_fields(alg, bt, d)));
    ASSERT_EQ(r.status, 200) << r.body << r.error;
  }
  // Checks the status without stopping the test, because a fatal assertion can't be used in a
  // function that returns a value. A body that isn't JSON gives a discarded value instead of an
  // exception, and status 0 gives null.
  json get_json(const std::string& path, int status = 200) {
    const auto r = get(server->port(), path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return r.status ? json::parse(r.body, nullptr, false) : json();
  }

  ScratchDir dir;
  std::unique_ptr<FeeddProcess> server;
};

TEST_F(DashboardQueries, RefusesBadParametersUnknownRunsAndSharedIds) {
  struct Case {
    const char* path;
    int status;
    const char* error;  // part of the message
  };
  // Each message is matched as a substring, so a case pins only the part that names the fault. The
  // day 2016-02-30 has the right shape but isn't in the calendar, and IN%20FO must be decoded
  // before it is quoted back.
  const std::vector<Case> cases = {
      {"/runs/a/trades?limit=0", 400, "limit='0' must be an integer from 1 to 1000"},
      {"/runs/a/trades?limit=1001", 400, "from 1 to 1000"},
      {"/runs/a/trades?offset=-1", 400, "offset='-1'"},
      {"/runs/a/trades?limit=5&limit=6", 400, "limit is given more than once"},
      {"/runs/a/trades?colour=red", 400, "unknown query parameter 'colour'"},
      {"/runs/a/logs?after=1&before=5", 400, "after and before exclude each other"},
      {"/runs/a/logs?level=IN%20FO", 400, "level='IN FO' must be a level word"},
      {"/runs/a/logs?tag=x", 400, "tag='x'"},
      {"/runs/a/positions?day=2024-1-02", 400, "day='2024-1-02' must be a date YYYY-MM-DD"},
      {"/runs/a/positions?day=2016-02-30", 400, "day='2016-02-30' must be a date"},
      {"/runs/a/positions?day=2023-13-01", 400, "day='2023-13-01' must be a date"},
      {"/runs/a/series?after=1,2", 400, "after='1,2' must be three row ids"},
      {"/runs/a/series?after=1,x,3", 400, "must be three row ids"},
      {"/runs/a/series?format=xml", 400, "format='xml' must be json or csv"},
      {"/runs/zz/series", 404, "no run with backtest_id 'zz'"},
      {"/runs/a/series?algorithm_id=8", 404, "no run with backtest_id 'a' and algorithm_id '8'"},
      {"/runs/a/charts", 404, "unknown view 'charts'"},
      {"/runs/s/series", 409, "backtest_id 's' belongs to the runs of algorithm_id 7, 8"},
      {"/compare", 400, "query parameter runs is missing"},
      {"/compare?runs=a,,b", 400, "1 to 20 backtest ids"},
      {"/compare?runs=a,b&algorithm_ids=7", 400, "one entry (possibly empty) per run"},
      {"/compare?runs=a,zz", 404, "no run with backtest_id 'zz'"},
  };
  for (const auto& c : cases) {
    const auto j = get_json(std::string("/api/v1/dashboard") + c.path, c.status);
    // Indexing a body that has no error key would be meaningless, so the test ends here at the
    // first such answer.
    ASSERT_TRUE(j.contains("error")) << c.path;
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos)
        << c.path << ": " << j["error"];
  }
  // The same path without algorithm_id is refused with 409 above; naming the algorithm settles
  // which run is meant.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/s/series?algorithm_id=8")["algorithm_id"], 8);
  // Pages: a run that does not exist says so with 404; so does a missing file.
  EXPECT_EQ(get(server->port(), "/runs/zz").status, 404);
  EXPECT_NE(get(server->port(), "/runs/zz").body.find("No such run"), std::string::npos);
  EXPECT_EQ(get(server->port(), "/runs/a").status, 200);
  EXPECT_EQ(get(server->port(), "/assets/none.js").status, 404);
  EXPECT_EQ(get(server->port(), "/assets/uPlot.iife.min.js").status, 200);
}

TEST_F(DashboardQueries, SeriesComeInIncrementsOfTheRunOnly) {
  auto s = get_json("/api/v1/dashboard/runs/a/series");
  EXPECT_EQ(s["backtest_id"], "a");
  EXPECT_EQ(s["risk"]["calendar_dt"], json({day_dt(0), day_dt(1), day_dt(2)}));
  EXPECT_EQ(s["risk"]["sharpe"], json({1.0, 2.0, 3.0}));
  EXPECT_EQ(s["portfolio"]["unit_net_value"], json({1.0, 1.01, 1.02}));
  EXPECT_EQ(s["benchmark"]["calendar_dt"].size(), 3u);
  // The flag isn't sent as a column, since it has already split the rows into the portfolio and
  // benchmark series.
  EXPECT_FALSE(s["portfolio"].contains("is_benchmark"));
  EXPECT_EQ(s["plots"]["series_name"], json({"fast", "slow", "fast", "slow", "fast", "slow"}));
  EXPECT_TRUE(s["live"]);
  // The cursor is kept from before day 3 is posted and used twice: first it must return nothing
  // and repeat itself, then exactly the rows added since.
  const auto next = s["next"].get<std::string>();
  // Nothing new, then only the new day.
  s = get_json("/api/v1/dashboard/runs/a/series?after=" + next);
  EXPECT_TRUE(s["risk"]["id"].empty());
  EXPECT_EQ(s["next"], next);
  post_day(7, "a", 3);
  s = get_json("/api/v1/dashboard/runs/a/series?after=" + next);
  EXPECT_EQ(s["risk"]["calendar_dt"], json({day_dt(3)}));
  EXPECT_EQ(s["portfolio"]["calendar_dt"], json({day_dt(3)}));
  EXPECT_EQ(s["plots"]["value"], json({13.0, 23.0}));
  // A backtest id that reads as an integer finds the run posted with the integer.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/42/series")["backtest_id"], 42);

  const auto csv = get(server->port(), "/api/v1/dashboard/runs/b/series?format=csv").body;
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")).find("calendar_dt,cash,total_value"), 0u) << csv;
  // Each plot name becomes a column, so the two plot rows of a day share one line. The count below
  // is thus the header plus three days, not plus six plot rows.
  EXPECT_NE(csv.find(",plot:fast,plot:slow\r\n"), std::string::npos) << csv;
  EXPECT_NE(csv.find("\r\n" + day_dt(2) + ","), std::string::npos);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);
}

TEST_F(DashboardQueries, PositionsOfOneDayTradesAndLogLinesFiltered) {
  auto p = get_json("/api/v1/dashboard/runs/a/positions");
  EXPECT_EQ(p["day"], "2024-01-04");  // the last day by default
  ASSERT_EQ(p["records"].size(), 2u);
  EXPECT_EQ(p["records"][0]["quantity"], 300);
  p = get_json("/api/v1/dashboard/runs/b/positions?day=2024-01-03");
  ASSERT_EQ(p["records"].size(), 2u);
  for (const auto& r : p["records"]) {
    EXPECT_EQ(r["backtest_id"], "b");
    EXPECT_EQ(r["calendar_dt"], day_dt(1));
  }
  // A valid date without positions is an empty list with status 200, unlike a malformed date,
  // which is a 400.
  EXPECT_TRUE(get_json("/api/v1/dashboard/runs/a/positions?day=2023-12-29")["records"].empty());

  auto t = get_json("/api/v1/dashboard/runs/a/trades?side=SELL");
  EXPECT_EQ(t["total"], 3);
  for (const auto& r : t["records"]) EXPECT_EQ(r["side"], "SELL");
  t = get_json("/api/v1/dashboard/runs/a/trades?order_book_id=X0&offset=1&limit=1");
  // The total counts every match of the filter, not the page: X0 is bought on three days, offset 1
  // skips day 0, and limit 1 leaves day 1 alone.
  EXPECT_EQ(t["total"], 3);
  ASSERT_EQ(t["records"].size(), 1u);
  EXPECT_EQ(t["records"][0]["calendar_dt"], day_dt(1));
  const auto last_id = t["records"][0]["id"].get<long long>();
  t = get_json(fmt::format("/api/v1/dashboard/runs/a/trades?after={}", last_id));
  EXPECT_EQ(t["records"].size(), 3u);  // the SELL of day 1 and both trades of day 2
  const auto csv = get(server->port(), "/api/v1/dashboard/runs/a/trades?format=csv&side=SELL").body;
  EXPECT_NE(csv.find(",\"X1 with, comma\","), std::string::npos) << csv;
  // The header and one SELL for each of the three days.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4);

  auto l = get_json("/api/v1/dashboard/runs/a/logs?limit=2");
  EXPECT_EQ(l["total"], 7);
  ASSERT_EQ(l["records"].size(), 2u);  // the newest two, oldest first
  EXPECT_LT(l["records"][0]["id"], l["records"][1]["id"]);
  EXPECT_EQ(l["records"][1]["text"], day_dt(2) + " WARNING low 100%_cash on 2");
  // This is the first record of the page, the older of the last two lines. Of the seven lines,
  // five therefore come before it and one after it.
  const auto newest = l["records"][0]["id"].get<long long>();
  l = get_json(fmt::format("/api/v1/dashboard/runs/a/logs?before={}", newest));
  EXPECT_EQ(l["records"].size(), 5u);
  l = get_json(fmt::format("/api/v1/dashboard/runs/a/logs?after={}", newest));
  EXPECT_EQ(l["records"].size(), 1u);
  // The level matches whatever its case: the stored lines say WARNING, one on each day.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/a/logs?level=warning")["total"], 3);
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/a/logs?tag=1")["total"], 1);
  // The search takes % and _ as themselves.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/a/logs?q=100%25_c")["total"], 3);
  // The stored text has 100% but nowhere 10%, so a literal search finds nothing, while % taken as
  // a wildcard would match all three warnings.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/a/logs?q=10%25")["total"], 0);
}

TEST_F(DashboardQueries, RunsListAndCompareCarryTheLatestSummary) {
  const auto runs = get_json("/api/v1/dashboard/runs")["runs"];
  // The runs a, b and 42, and s counted twice, because a run is the pair of algorithm and backtest
  // id.
  ASSERT_EQ(runs.size(), 5u);
  const auto a =
      std::find_if(runs.begin(), runs.end(), [](const json& r) { return r["backtest_id"] == "a"; });
  ASSERT_NE(a, runs.end());
  EXPECT_EQ((*a)["days"], 3);
  EXPECT_EQ((*a)["summary"]["sharpe"], 3.0);
  EXPECT_EQ((*a)["summary"]["total_returns"], 0.02);
  EXPECT_EQ((*a)["last_dt"], day_dt(2));
  EXPECT_TRUE((*a)["live"]);
  // The entries of algorithm_ids pair with those of runs by position. The empty one leaves a to be
  // found by its backtest id alone, and 8 picks one of the two runs that share s.
  const auto c = get_json("/api/v1/dashboard/compare?runs=a,s&algorithm_ids=,8")["runs"];
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1]["algorithm_id"], 8);
  EXPECT_EQ(c[0]["equity"]["unit_net_value"], json({1.0, 1.01, 1.02}));
}

// Pages of several tabs polling while a run posts: every answer is whole and the series
// grows day by day, never losing one.
TEST_F(DashboardQueries, QueriesFromSeveralClientsWhilePostsArrive) {
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  // Per reader: answers so far, and whether it stopped at a fault. Each post waits for an
  // answer of every reader since the one before, so the queries surely overlap the posts.
  std::array<std::atomic<int>, 4> answered{};
  std::array<std::atomic<bool>, 4> stopped{};
  std::vector<std::string> failures;
  std::mutex failures_mutex;
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes t while the threads run; everything
    // else is shared by reference and must outlive the join.
    readers.emplace_back([&, t] {
      std::size_t days = 0;
      while (!done) {
        const char* views[] = {"series", "positions", "trades?side=BUY", "logs?level=info"};
        const auto r = get(server->port(), std::string("/api/v1/dashboard/runs/a/") + views[t]);
        const auto j = json::parse(r.body, nullptr, false);
        std::string fault;
        if (r.status != 200 || j.is_discarded())
          fault = fmt::format("{}: {} {}", views[t], r.status, r.body);
        if (t == 0 && fault.empty()) {
          const auto n = j["risk"]["id"].size();
          // A post carries one risk row and one portfolio row for its day, so unequal counts would
          // mean that an answer saw half a post. A count below the previous one would mean a lost
          // day.
          if (n < days || j["portfolio"]["id"].size() != n)
            fault = fmt::format("series of {} days after {}", n, days);
          days = n;
        }
        if (!fault.empty()) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(fault);
          // Without this flag the posting loop would wait forever for another answer from a reader
          // that has already returned.
          stopped[t] = true;
          return;
        }
        ++answers;
        ++answered[t];
      }
    });
  }
  for (int d = 3; d < 23; ++d) {
    for (std::size_t t = 0; t < answered.size(); ++t) {
      // Takes the reader's count once, then sleeps until it changes or the reader has stopped.
      // With no faults, the 20 posts need at least 20 answers from each of the 4 readers, 80 in
      // all, well above the bound checked at the end.
      for (const int before = answered[t]; answered[t] == before && !stopped[t];) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // A failed assertion in post_day returns only from that helper, so the loop still goes on to
    // the join below.
    post_day(7, "a", d);
  }
  done = true;
  // Joining comes before failures is read, which is why no lock is taken there, and before the
  // threads are destroyed, since destroying a joinable thread ends the process.
  for (auto& r : readers) r.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_GT(answers.load(), 8);
  // Three days from SetUp and the 20 posted here, days 3 to 22.
  EXPECT_EQ(get_json("/api/v1/dashboard/runs/a/series")["risk"]["id"].size(), 23u);
}

}  // namespace
}  // namespace feedd_test
