// The plug-in's BatchPoster posting to the real veltra-feedd: what the poster writes is
// what the server stores and answers, for every kind and across the poster's own posts.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace feedd_test {
namespace {

using nlohmann::json;
using veltra_pro::BatchPoster;

// Converts a test value to the poster's type by trying each alternative in turn; a value that
// matches none of them becomes Null. A NonFinite holds text instead of a number: "NaN" gives a
// quiet NaN, and for other text the first character picks the sign, so a leading minus gives
// negative infinity.
veltra::Value to_value(const V& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) return *d;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  if (auto b = std::get_if<bool>(&v)) return *b;
  if (auto n = std::get_if<NonFinite>(&v)) {
    if (n->text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    return n->text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  return veltra::Null{};
}

// Converts field by field and keeps the order of records and fields, since the tests later compare
// by position.
std::vector<BatchPoster::Record> to_records(const std::vector<std::vector<V>>& rs) {
  std::vector<BatchPoster::Record> out;
  for (const auto& r : rs) {
    BatchPoster::Record rec;
    for (const auto& v : r) rec.push_back(to_value(v));
    out.push_back(std::move(rec));
  }
  return out;
}

// Gives each test its own directory, database and server. The member order matters: db is built
// from dir, and server, declared last, is destroyed first, so the process is stopped before the
// directory object goes away.
class FeeddPosterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<FeeddProcess>(
        dir.path(), std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", db.string()});
    // A fatal failure here makes gtest skip the test body, so no test talks to a server that did
    // not start.
    ASSERT_TRUE(server->running()) << server->stderr_text();
  }
  ScratchDir dir;
  std::filesystem::path db = dir.path() / "feeds.sqlite";
  std::unique_ptr<FeeddProcess> server;
};

TEST_F(FeeddPosterTest, EveryKindRoundTripsThroughThePoster) {
  BatchPoster poster(server->url());
  std::map<std::string, std::vector<std::vector<V>>> sent;
  for (const auto& kind : kind_names()) {
    // The unconverted records are kept in sent for the comparison below. Their run name, bp, is
    // the one the query path asks for.
    for (int i = 0; i < 3; ++i) sent[kind].push_back(sample_record(kind, i, V{std::string("bp")}));
    poster.write(kind, to_records(sent[kind]));
  }
  poster.flush();
  EXPECT_EQ(server->stderr_text(), "");  // nothing refused

  for (const auto& [kind, records] : sent) {
    SCOPED_TRACE(kind);
    const auto r = get(server->port(), "/api/v1/runs/bp/" + kind);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto recs = json::parse(r.body)["records"];
    ASSERT_EQ(recs.size(), records.size());
    const auto& names = record_fields().at(kind);
    // Field f of a sent record is compared with the answer's member names[f], so record_fields
    // must list names in the order sample_record fills them.
    for (std::size_t i = 0; i < records.size(); ++i) {
      for (std::size_t f = 0; f < names.size(); ++f) {
        expect_answered(recs[i][names[f]], records[i][f], names[f]);
      }
      // The poster's own JSON text of the record, kept because it holds NaN/Infinity.
      if (has_non_finite(records[i])) {
        EXPECT_EQ(recs[i]["raw_json"], json_record(records[i]));
      } else {
        EXPECT_TRUE(recs[i]["raw_json"].is_null());
      }
    }
  }
}

TEST_F(FeeddPosterTest, ARunOfSettlementDaysArrivesWhole) {
  // The writes of a settlement day as the producer makes them; the poster posts on its
  // own (every 100 writes, at the second portfolio write) and once more at the end.
  BatchPoster poster(server->url());
  const V bt{std::string("run-1")};
  constexpr int days = 4;
  std::map<std::string, int> written;
  // Makes n records, hands them to the poster in one write and adds n to written, so the expected
  // counts come from the same calls as the data. The line argument numbers log texts when each log
  // line is a write of its own.
  auto write = [&](const std::string& kind, int n, int day, int line = 0) {
    std::vector<std::vector<V>> rs;
    for (int i = 0; i < n; ++i) {
      auto r = sample_record(kind, (day + i) % 3, bt);
      // Day 0 becomes 2024-02-01 and day 3 becomes 2024-02-04, the first_dt and last_dt expected
      // below. The zero before the day is fixed text, so days must stay at 9 or fewer.
      r[2] = V{"2024-02-0" + std::to_string(day + 1) + " 15:00:00"};
      if (kind == "log_feeds")
        r[3] = V{"日志 day " + std::to_string(day) + " line " + std::to_string(line + i)};
      rs.push_back(std::move(r));
    }
    poster.write(kind, to_records(rs));
    written[kind] += n;
  };
  for (int day = 0; day < days; ++day) {
    // Trades and log lines go one per write. With the five writes after them a day makes 50 + 20 +
    // 5 = 75 writes, 300 over the four days.
    for (int t = 0; t < 50; ++t) write("trade_feeds", 1, day);
    for (int l = 0; l < 20; ++l) write("log_feeds", 1, day, l);
    write("risk_feeds", 1, day);
    write("portfolio_feeds", 2, day);
    write("plot_feeds", 10, day);
    write("position_feeds", 200, day);
    write("account_feeds", 2, day);
  }
  poster.flush();

  const auto r = get(server->port(), "/api/v1/runs");
  ASSERT_EQ(r.status, 200);
  const auto runs = json::parse(r.body)["runs"];
  // The records arrive in several posts but share one run name, so they must be listed as a single
  // run.
  ASSERT_EQ(runs.size(), 1u) << r.body;
  for (const auto& kind : kind_names()) EXPECT_EQ(runs[0]["counts"][kind], written[kind]) << kind;
  EXPECT_EQ(runs[0]["first_dt"], "2024-02-01 15:00:00");
  EXPECT_EQ(runs[0]["last_dt"], "2024-02-04 15:00:00");

  const auto logs = get(server->port(), "/api/v1/runs/run-1/log_feeds?limit=10000");
  const auto recs = json::parse(logs.body)["records"];
  ASSERT_EQ(recs.size(), 80u);
  EXPECT_EQ(recs[0]["text"], "日志 day 0 line 0");
  EXPECT_EQ(recs[79]["text"], "日志 day 3 line 19");
}

}  // namespace
}  // namespace feedd_test
