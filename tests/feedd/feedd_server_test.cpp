// veltra-feedd as a real process on an ephemeral port: what a post stores, what the
// queries answer, which posts are refused, and what survives a restart.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

using nlohmann::json;

class FeeddTest : public ::testing::Test {
 protected:
  std::unique_ptr<FeeddProcess> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto p = std::make_unique<FeeddProcess>(dir.path(), args);
    EXPECT_TRUE(p->running()) << p->stderr_text();
    return p;
  }

  // Posts all seven kinds, `n` sample records each, for one backtest.
  std::map<std::string, std::vector<std::vector<V>>> post_all_kinds(int port, int n,
                                                                    const V& backtest_id) {
    std::map<std::string, std::vector<std::vector<V>>> sent;
    std::vector<std::pair<std::string, std::string>> fields;
    for (const auto& kind : kind_names()) {
      for (int i = 0; i < n; ++i) sent[kind].push_back(sample_record(kind, i, backtest_id));
      fields.emplace_back(kind, json_records(sent[kind]));
    }
    const auto r = post(port, form(fields));
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    return sent;
  }

  ScratchDir dir;
  std::filesystem::path db = dir.path() / "feeds.sqlite";
};

// Checks that a stored column holds the posted value with its type.
void expect_stored(const SQLite::Column& col, const V& v, const std::string& where) {
  const int type = col.getType();
  if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<NonFinite>(v)) {
    EXPECT_EQ(type, SQLITE_NULL) << where;
  } else if (auto i = std::get_if<std::int64_t>(&v)) {
    ASSERT_EQ(type, SQLITE_INTEGER) << where;
    EXPECT_EQ(col.getInt64(), *i) << where;
  } else if (auto d = std::get_if<double>(&v)) {
    ASSERT_EQ(type, SQLITE_FLOAT) << where;
    EXPECT_EQ(col.getDouble(), *d) << where;  // bit-exact
  } else if (auto s = std::get_if<std::string>(&v)) {
    ASSERT_EQ(type, SQLITE_TEXT) << where;
    EXPECT_EQ(col.getString(), *s) << where;
  } else {
    ASSERT_EQ(type, SQLITE_INTEGER) << where;
    EXPECT_EQ(col.getInt64(), std::get<bool>(v) ? 1 : 0) << where;
  }
}

TEST_F(FeeddTest, EveryKindIsStoredInItsOwnTableWithItsColumns) {
  auto server = start();
  const auto sent = post_all_kinds(server->port(), 3, V{std::string("bt-1")});
  settle(server->port());

  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  for (const auto& [kind, records] : sent) {
    SCOPED_TRACE(kind);
    std::vector<std::string> want = {"id"};
    for (const auto& f : record_fields().at(kind)) want.push_back(f);
    want.push_back("received_at");
    want.push_back("raw_json");
    std::vector<std::string> have;
    SQLite::Statement info(d, "PRAGMA table_info(" + kind + ")");
    while (info.executeStep()) have.push_back(info.getColumn(1).getString());
    EXPECT_EQ(have, want);

    SQLite::Statement q(d, "SELECT * FROM " + kind + " ORDER BY id");
    std::size_t row = 0;
    while (q.executeStep()) {
      ASSERT_LT(row, records.size());
      const auto& rec = records[row];
      for (std::size_t j = 0; j < rec.size(); ++j) {
        expect_stored(q.getColumn(static_cast<int>(j + 1)), rec[j],
                      kind + " row " + std::to_string(row) + " " + want[j + 1]);
      }
      const int width = static_cast<int>(rec.size());
      EXPECT_EQ(q.getColumn(width + 1).getType(), SQLITE_TEXT);   // received_at
      EXPECT_EQ(q.getColumn(width + 1).getString().size(), 26u);  // YYYY-MM-DD HH:MM:SS.ffffff
      // The posted JSON text of the record is kept exactly when a value was not finite.
      if (has_non_finite(rec)) {
        EXPECT_EQ(q.getColumn(width + 2).getString(), json_record(rec)) << "row " << row;
      } else {
        EXPECT_TRUE(q.getColumn(width + 2).isNull()) << "row " << row;
      }
      ++row;
    }
    EXPECT_EQ(row, records.size());
  }
}

TEST_F(FeeddTest, PostAnswersTheCountOfWhatWasStored) {
  auto server = start();
  const auto body =
      form({{"log_feeds", json_records({sample_record("log_feeds", 0, V{std::string("b")}),
                                        sample_record("log_feeds", 1, V{std::string("b")})})},
            {"risk_feeds", json_records({sample_record("risk_feeds", 0, V{std::string("b")})})},
            {"trade_feeds", "[]"}});
  const auto r = post(server->port(), body);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = json::parse(r.body);
  EXPECT_EQ(j["stored"], 3);
  EXPECT_EQ(j["kinds"], json({{"log_feeds", 2}, {"risk_feeds", 1}, {"trade_feeds", 0}}));
}

TEST_F(FeeddTest, EmptyPostsAreValidAndStoreNothing) {
  auto server = start();
  for (const auto& [body, content_type] : std::vector<std::pair<std::string, std::string>>{
           {"", "application/x-www-form-urlencoded"},
           {"risk_feeds=%5B%5D", "application/x-www-form-urlencoded; charset=utf-8"},
           {"log_feeds=%5B%5D&plot_feeds=%5B%5D&", "Application/X-WWW-Form-Urlencoded"}}) {
    SCOPED_TRACE("body '" + body + "' type '" + content_type + "'");
    const auto r = post(server->port(), body, content_type);
    EXPECT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(json::parse(r.body)["stored"], 0);
  }
  EXPECT_EQ(count_all_rows(db), 0);
}

TEST_F(FeeddTest, RecordsApiAnswersThePostedValuesByFieldName) {
  auto server = start();
  const auto sent = post_all_kinds(server->port(), 3, V{std::string("bt-1")});
  for (const auto& [kind, records] : sent) {
    SCOPED_TRACE(kind);
    const auto r = get(server->port(), "/api/v1/runs/bt-1/" + kind);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = json::parse(r.body);
    EXPECT_EQ(j["kind"], kind);
    EXPECT_EQ(j["backtest_id"], "bt-1");
    ASSERT_EQ(j["records"].size(), records.size());
    std::int64_t last_id = 0;
    const auto& names = record_fields().at(kind);
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& obj = j["records"][i];
      EXPECT_GT(obj["id"].get<std::int64_t>(), last_id);
      last_id = obj["id"].get<std::int64_t>();
      EXPECT_EQ(obj.size(), names.size() + 3);  // id, received_at, raw_json
      for (std::size_t f = 0; f < names.size(); ++f) {
        expect_answered(obj[names[f]], records[i][f], kind + " " + names[f]);
      }
      if (has_non_finite(records[i])) {
        EXPECT_EQ(obj["raw_json"], json_record(records[i]));
      } else {
        EXPECT_TRUE(obj["raw_json"].is_null());
      }
    }
  }
}

TEST_F(FeeddTest, RecordsApiPagesByIdAndRefusesBadQueries) {
  auto server = start();
  std::vector<std::vector<V>> logs;
  for (int i = 0; i < 7; ++i)
    logs.push_back(sample_record("log_feeds", i % 2, V{std::string("p")}));
  ASSERT_EQ(post(server->port(), form({{"log_feeds", json_records(logs)}})).status, 200);

  std::vector<std::int64_t> ids;
  std::int64_t after = 0;
  for (int page = 0; page < 10; ++page) {
    const auto r =
        get(server->port(), "/api/v1/runs/p/log_feeds?limit=3&after=" + std::to_string(after));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto recs = json::parse(r.body)["records"];
    if (recs.empty()) break;
    EXPECT_LE(recs.size(), 3u);
    for (const auto& o : recs) ids.push_back(o["id"].get<std::int64_t>());
    after = ids.back();
  }
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());

  struct Case {
    std::string path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/v1/runs/p/log_feeds?limit=0", 400},
           {"/api/v1/runs/p/log_feeds?limit=10001", 400},
           {"/api/v1/runs/p/log_feeds?limit=abc", 400},
           {"/api/v1/runs/p/log_feeds?after=-1", 400},
           // One value per parameter, as in the dashboard's queries: no "last one wins".
           {"/api/v1/runs/p/log_feeds?limit=3&limit=4", 400},
           {"/api/v1/runs?x=1&x=1", 400},
           {"/api/v1/runs/p/logs", 404},
           // The kind selects a table only after it matched one of the seven names.
           {"/api/v1/runs/p/log_feeds%20WHERE%201=1", 404},
           {"/api/v1/runs/p/sqlite_master", 404},
           {"/api/v1/nothing", 404},
       }) {
    SCOPED_TRACE(c.path);
    const auto r = get(server->port(), c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
  }
  // A backtest id is a bound value: text that looks like SQL matches nothing.
  const auto r = get(server->port(), "/api/v1/runs/p'%20OR%20'1'='1/log_feeds");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(json::parse(r.body)["records"].empty());
  EXPECT_EQ(count_rows(db, "log_feeds"), 7);
}

TEST_F(FeeddTest, RunsApiCountsEachRunPerKind) {
  auto server = start();
  post_all_kinds(server->port(), 3, V{std::string("bt-a")});
  post_all_kinds(server->port(), 2, V{std::int64_t{42}});
  // More of one kind for bt-a, in a second post.
  ASSERT_EQ(post(server->port(),
                 form({{"trade_feeds",
                        json_records({sample_record("trade_feeds", 5, V{std::string("bt-a")})})}}))
                .status,
            200);

  const auto r = get(server->port(), "/api/v1/runs");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto runs = json::parse(r.body)["runs"];
  ASSERT_EQ(runs.size(), 2u) << r.body;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.dump());
    EXPECT_EQ(run["algorithm_id"], 7);
    const bool a = run["backtest_id"] == "bt-a";
    if (!a) {
      EXPECT_EQ(run["backtest_id"], 42);  // an integer id stays an integer
    }
    for (const auto& kind : kind_names()) {
      const int want = a ? (kind == "trade_feeds" ? 4 : 3) : 2;
      EXPECT_EQ(run["counts"][kind], want) << kind;
    }
    EXPECT_EQ(run["records"], a ? 22 : 14);
    EXPECT_EQ(run["first_dt"], "2024-01-02 15:00:00");
    EXPECT_EQ(run["last_dt"], a ? "2024-01-07 15:00:00" : "2024-01-03 15:00:00.250000");
  }
  // The records of an integer backtest id are found by its text in the path.
  const auto recs = get(server->port(), "/api/v1/runs/42/position_feeds");
  ASSERT_EQ(recs.status, 200);
  EXPECT_EQ(json::parse(recs.body)["records"].size(), 2u);
}

TEST_F(FeeddTest, NonAsciiTextComesBackIntact) {
  auto server = start();
  const std::string id = "回测-α";
  std::vector<std::vector<V>> logs;
  for (const auto& text : {tricky_text(), std::string("ünïcödé \xe2\x82\xac"),
                           std::string("\xf0\x9f\x8e\x89 𝄞 end")}) {
    logs.push_back(
        {V{std::int64_t{1}}, V{id}, V{std::string("None")}, V{text}, V{std::int64_t{0}}});
  }
  // Once as the poster writes text (\u escapes), once as raw UTF-8 inside the JSON.
  ASSERT_EQ(post(server->port(), form({{"log_feeds", json_records(logs, true)}})).status, 200);
  ASSERT_EQ(post(server->port(), form({{"log_feeds", json_records(logs, false)}})).status, 200);

  const auto r = get(server->port(), "/api/v1/runs/" + form_escape(id) + "/log_feeds");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto recs = json::parse(r.body)["records"];
  ASSERT_EQ(recs.size(), 2 * logs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i]["text"], std::get<std::string>(logs[i % logs.size()][3]));
    EXPECT_EQ(recs[i]["backtest_id"], id);
  }
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(d.execAndGet("SELECT text FROM log_feeds WHERE id = 1").getString(), tricky_text());
  SQLite::Statement q(d, "SELECT count(*) FROM log_feeds WHERE backtest_id = ?");
  q.bind(1, id);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt64(), 6);
}

TEST_F(FeeddTest, NumbersAreKeptExactly) {
  auto server = start();
  // plot_feeds value (field 4) and log_tag (field 4) carry the number under test.
  struct Case {
    std::string json;  // as posted
    int type;          // SQLite type stored
    std::string text;  // the stored integer
    bool raw;          // the record's JSON text kept
  };
  const std::vector<Case> cases = {
      {"9223372036854775807", SQLITE_INTEGER, "9223372036854775807", false},
      {"-9223372036854775808", SQLITE_INTEGER, "-9223372036854775808", false},
      {"0", SQLITE_INTEGER, "0", false},
      {"-0.0", SQLITE_FLOAT, "-0.0", false},
      {"5e-324", SQLITE_FLOAT, "4.94065645841247e-324", false},
      {"1.7976931348623157e+308", SQLITE_FLOAT, "1.79769313486232e+308", false},
      {"0.30000000000000004", SQLITE_FLOAT, "0.3", false},
      // Beyond 64 bits or below the smallest real: the nearest real, the text kept.
      {"9223372036854775808", SQLITE_FLOAT, "9.22337203685478e+18", true},
      {"-18446744073709551617", SQLITE_FLOAT, "-1.84467440737096e+19", true},
      {"1e-400", SQLITE_FLOAT, "0.0", true},
      {"NaN", SQLITE_NULL, "", true},
      {"Infinity", SQLITE_NULL, "", true},
      {"-Infinity", SQLITE_NULL, "", true},
  };
  std::string records = "[";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    records += (i ? ", " : "") + std::string("[1, \"num\", \"2024-01-02 15:00:00\", \"s\", ") +
               cases[i].json + "]";
  }
  records += "]";
  const auto r = post(server->port(), form({{"plot_feeds", records}}));
  ASSERT_EQ(r.status, 200) << r.body;
  settle(server->port());

  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(d, "SELECT value, raw_json FROM plot_feeds ORDER BY id");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getType(), c.type);
    if (c.type == SQLITE_INTEGER) {
      EXPECT_EQ(std::to_string(q.getColumn(0).getInt64()), c.text);
    } else if (c.type == SQLITE_FLOAT) {
      EXPECT_EQ(q.getColumn(0).getDouble(), std::strtod(c.json.c_str(), nullptr));
      EXPECT_EQ(std::signbit(q.getColumn(0).getDouble()), c.json[0] == '-');
    }
    EXPECT_EQ(!q.getColumn(1).isNull(), c.raw);
    if (c.raw) {
      EXPECT_NE(q.getColumn(1).getString().find(c.json), std::string::npos);
    }
  }
  // Reals too large for a double are refused rather than stored as something else.
  const auto big =
      post(server->port(), form({{"plot_feeds", "[[1, \"num\", \"d\", \"s\", 1e400]]"}}));
  EXPECT_EQ(big.status, 400) << big.body;
}

struct BadPost {
  std::string name;
  std::string body;
  std::string content_type;  // "" for the form type
  std::string field;         // expected in the reply, "" for null
  int record;                // expected in the reply, -1 for null
  std::string what;          // part of the error text
};

std::string valid(const std::string& kind, int i = 0) {
  return json_records({sample_record(kind, i, V{std::string("bad")})});
}

std::vector<V> short_record(const std::string& kind) {
  auto r = sample_record(kind, 0, V{std::string("bad")});
  r.pop_back();
  return r;
}

TEST_F(FeeddTest, BadPostsAre400AndStoreNothing) {
  auto server = start();
  const auto pos = sample_record("position_feeds", 0, V{std::string("bad")});
  auto long_pos = pos;
  long_pos.emplace_back(std::int64_t{1});
  const std::vector<BadPost> cases = {
      {"json body", valid("risk_feeds"), "application/json", "", -1, "not a form"},
      {"text body", form({{"risk_feeds", "[]"}}), "text/plain", "", -1, "not a form"},
      {"multipart body", "risk_feeds=%5B%5D", "multipart/form-data; boundary=x", "", -1,
       "not a form"},
      {"part without =", "risk_feeds", "", "", -1, "not a form"},
      {"bad percent escape", "risk_feeds=%5G%5D", "", "", -1, "not a form"},
      {"cut percent escape", "risk_feeds=%5B%5", "", "", -1, "not a form"},
      {"unknown kind", form({{"trade_feed", "[]"}}), "", "trade_feed", -1, "unknown kind"},
      {"unknown kind after a good one", form({{"log_feeds", valid("log_feeds")}, {"x", "[]"}}), "",
       "x", -1, "unknown kind"},
      {"JSON cut short", form({{"log_feeds", valid("log_feeds").substr(0, 30)}}), "", "log_feeds",
       0, "does not parse"},
      {"empty JSON text", "log_feeds=", "", "log_feeds", -1, "does not parse"},
      {"text after the JSON", form({{"log_feeds", "[] []"}}), "", "log_feeds", -1,
       "does not parse"},
      {"NUL byte in the JSON", "log_feeds=%5B%5D%00%5B", "", "log_feeds", -1, "NUL"},
      {"bare word", form({{"risk_feeds", "[[nan]]"}}), "", "risk_feeds", 0, "does not parse"},
      {"field is an object", form({{"risk_feeds", "{\"a\": []}"}}), "", "risk_feeds", -1,
       "not an array of records"},
      {"field is a number", form({{"risk_feeds", "5"}}), "", "risk_feeds", -1,
       "not an array of records"},
      {"record too short",
       form({{"position_feeds", json_records({pos, short_record("position_feeds")})}}), "",
       "position_feeds", 1, "has 23 values; a position_feeds record has 24"},
      {"record too long", form({{"position_feeds", json_records({long_pos})}}), "",
       "position_feeds", 0, "more than 24"},
      {"empty record", form({{"plot_feeds", "[[]]"}}), "", "plot_feeds", 0, "has 0 values"},
      {"record is a number",
       form({{"risk_feeds",
              "[" + valid("risk_feeds").substr(1, valid("risk_feeds").size() - 2) + ", 5]"}}),
       "", "risk_feeds", 1, "is not an array"},
      {"record is an object", form({{"plot_feeds", "[{}]"}}), "", "plot_feeds", 0,
       "is not an array"},
      {"value is an array", form({{"plot_feeds", "[[1, \"b\", \"d\", [1], 2.0]]"}}), "",
       "plot_feeds", 0, "value 3 (series_name)"},
      {"invalid UTF-8 in a text",
       "log_feeds=" + form_escape("[[1, \"b\", \"d\", \"") + "%FF%FE" + form_escape("\", 0]]"), "",
       "log_feeds", 0, "not valid UTF-8"},
      {"UTF-8 of a surrogate",
       "log_feeds=" + form_escape("[[1, \"b\", \"d\", \"") + "%ED%A0%80" + form_escape("\", 0]]"),
       "", "log_feeds", 0, "not valid UTF-8"},
      {"overlong UTF-8",
       "log_feeds=" + form_escape("[[1, \"b\", \"d\", \"") + "%C0%AF" + form_escape("\", 0]]"), "",
       "log_feeds", 0, "not valid UTF-8"},
      {"UTF-8 sequence cut at the end of the field",
       "log_feeds=" + form_escape("[[1, \"b\", \"d\", \"" + std::string(40, 'x')) + "%F3", "",
       "log_feeds", 0, "not valid UTF-8"},
      {"unpaired surrogate escape", form({{"log_feeds", "[[1, \"b\", \"d\", \"\\udc00\", 0]]"}}),
       "", "log_feeds", 0, "surrogate"},
      // One rule for every real beyond a double, whether the reader or the check sees it.
      {"real far beyond a double", form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", 1e400]]"}}), "",
       "plot_feeds", 0, "value 4 (value): a number beyond the range of a double"},
      {"negative real far beyond a double",
       form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", -1e400]]"}}), "", "plot_feeds", 0,
       "value 4 (value): a number beyond the range of a double"},
      {"real just beyond a double", form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", 2e308]]"}}), "",
       "plot_feeds", 0, "value 4 (value): a number beyond the range of a double"},
      {"real rounding past the largest double",
       form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", 1.7976931348623159e308]]"}}), "",
       "plot_feeds", 0, "value 4 (value): a number beyond the range of a double"},
      // Only the three words the wire writes stand for non-finite numbers.
      {"Inf", form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", Inf]]"}}), "", "plot_feeds", 0,
       "'Inf' is not a number"},
      {"-Inf", form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", -Inf]]"}}), "", "plot_feeds", 0,
       "'-Inf' is not a number"},
      {"-NaN", form({{"plot_feeds", "[[1, \"b\", \"d\", \"s\", -NaN]]"}}), "", "plot_feeds", 0,
       "'-NaN' is not a number"},
      {"duplicate field",
       form({{"log_feeds", valid("log_feeds")}, {"log_feeds", valid("log_feeds", 1)}}), "",
       "log_feeds", -1, "duplicate"},
      {"good kinds before a bad one",
       form({{"risk_feeds", valid("risk_feeds")},
             {"account_feeds", valid("account_feeds")},
             {"trade_feeds", json_records({short_record("trade_feeds")})}}),
       "", "trade_feeds", 0, "has 12 values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        post(server->port(), c.body,
             c.content_type.empty() ? "application/x-www-form-urlencoded" : c.content_type);
    EXPECT_EQ(r.status, 400) << r.body << r.error;
    json j;
    ASSERT_NO_THROW(j = json::parse(r.body)) << r.body;
    EXPECT_NE(j["error"].get<std::string>().find(c.what), std::string::npos) << j["error"];
    if (c.field.empty()) {
      EXPECT_TRUE(j["field"].is_null()) << r.body;
    } else {
      EXPECT_EQ(j["field"], c.field) << r.body;
    }
    if (c.record < 0) {
      EXPECT_TRUE(j["record"].is_null()) << r.body;
    } else {
      EXPECT_EQ(j["record"], c.record) << r.body;
    }
    // The poster reads no reply, so every refusal is also on the server's standard error.
    EXPECT_NE(server->stderr_text().find(j["error"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(count_all_rows(db), 0);
  EXPECT_EQ(get(server->port(), "/healthz").status, 200);
}

// A post whose body comes in pieces, with pauses the server waits through, is checked and
// stored as the same body sent at once: also when a piece ends right after a '%' or
// between its two digits, and a fault in a late piece is refused in the same words.
TEST_F(FeeddTest, APostThatComesInPiecesIsStoredAsTheSameBodySentAtOnce) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& kind : kind_names()) {
    std::vector<std::vector<V>> records;
    for (int i = 0; i < 40; ++i) records.push_back(sample_record(kind, i, V{std::string("bt")}));
    fields.emplace_back(kind, json_records(records, kind != "log_feeds"));
  }
  const auto body = form(fields);
  const auto in_pieces = [](const std::string& body) {
    // Pieces that end after a '%', after its first digit, and anywhere.
    std::vector<std::string> pieces = {
        "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n"};
    std::size_t at = 0;
    for (const auto cut : {body.find('%', body.size() / 5) + 1, body.find('%', body.size() / 2) + 2,
                           body.size() * 4 / 5}) {
      pieces.push_back(body.substr(at, cut - at));
      at = cut;
    }
    pieces.push_back(body.substr(at));
    return pieces;
  };
  const auto tables = [](const std::filesystem::path& db) {
    SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
    std::string all;
    for (const auto& kind : kind_names()) {
      SQLite::Statement q(d, "SELECT * FROM " + kind + " ORDER BY id");
      while (q.executeStep()) {
        for (int c = 1; c < q.getColumnCount(); ++c) {
          if (q.getColumnName(c) == std::string("received_at")) continue;
          all += q.getColumn(c).getString() + "|";
        }
        all += "\n";
      }
    }
    return all;
  };

  auto whole = start();
  const auto a = post(whole->port(), body);
  ASSERT_EQ(a.status, 200) << a.body;
  settle(whole->port());
  whole.reset();

  const auto first_db = db;
  db = dir.path() / "pieces.sqlite";
  auto pieces = start();
  const auto b = raw_request(pieces->port(), in_pieces(body), std::chrono::milliseconds(20));
  ASSERT_EQ(b.status, 200) << b.body << b.error;
  EXPECT_EQ(json::parse(b.body), json::parse(a.body));
  settle(pieces->port());
  EXPECT_EQ(tables(db), tables(first_db));
  EXPECT_EQ(count_rows(db, "log_feeds"), 40);

  auto bad = body;
  bad.replace(bad.find("%2C", bad.size() * 9 / 10), 3, "%2G");
  const auto want = post(pieces->port(), bad);
  const auto got = raw_request(pieces->port(), in_pieces(bad), std::chrono::milliseconds(20));
  EXPECT_EQ(want.status, 400);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, want.body);
}

TEST_F(FeeddTest, BodyOverTheLimitIs413AndStoresNothing) {
  auto server = start({"--max-body", "4k"});  // 4096 bytes
  // A valid post padded to exactly the limit is stored.
  auto rec = sample_record("log_feeds", 1, V{std::string("big")});
  const auto base = form({{"log_feeds", json_records({rec})}});
  rec[3] = std::get<std::string>(rec[3]) + std::string(4096 - base.size(), 'x');
  const auto at_limit = form({{"log_feeds", json_records({rec})}});
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_EQ(post(server->port(), at_limit).status, 200);

  rec[3] = std::get<std::string>(rec[3]) + "x";
  const auto over = form({{"log_feeds", json_records({rec})}});
  const auto r = post(server->port(), over);
  EXPECT_EQ(r.status, 413) << r.body << r.error;
  EXPECT_NE(r.body.find("4096"), std::string::npos) << r.body;

  // Sent in chunks, without a length up front.
  httplib::Client cli("127.0.0.1", server->port());
  const auto chunked = cli.Post(
      "/api/v1/feedgroup",
      [&](std::size_t offset, httplib::DataSink& sink) {
        if (offset < 3 * over.size()) {
          sink.write(over.data(), over.size());
        } else {
          sink.done();
        }
        return true;
      },
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(chunked) << httplib::to_string(chunked.error());
  EXPECT_EQ(chunked->status, 413);

  settle(server->port());
  EXPECT_EQ(count_rows(db, "log_feeds"), 1);
  EXPECT_EQ(post(server->port(), base).status, 200);  // still serving
}

// The bodies held by all connections at once are bounded: a post that would pass
// --max-body-memory waits before its body is read (its 100 Continue comes only then) and is
// stored once the post in hand is done; a post alone may be larger than the bound.
TEST_F(FeeddTest, PostBodiesHeldAtOnceAreBounded) {
  auto server = start({"--max-body-memory", "20k", "--max-body", "64k"});
  auto rec = sample_record("log_feeds", 1, V{std::string("held")});
  rec[3] = std::string(15000, 'a');
  const auto body = form({{"log_feeds", json_records({rec})}});
  const auto head = fmt::format(
      "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {}\r\n\r\n",
      body.size());
  const auto connect_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  };
  // Reads until `text` came (or 10 s pass); returns what was read.
  const auto read_until = [](int fd, std::string_view text) {
    std::string got;
    char buf[4096];
    while (got.find(text) == std::string::npos) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  const int a = connect_one();
  ASSERT_NE(read_until(a, "\r\n\r\n").find("100 Continue"), std::string::npos);
  // A holds 15 KB of the 20 KB: B's body may not come yet.
  const int b = connect_one();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  char c;
  EXPECT_EQ(::recv(b, &c, 1, MSG_DONTWAIT), -1) << "B was let in beside A";
  ::send(a, body.data(), body.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_until(a, "\"stored\"").find("HTTP/1.1 200"), std::string::npos);
  // A is done: B goes on.
  ASSERT_NE(read_until(b, "\r\n\r\n").find("100 Continue"), std::string::npos);
  ::send(b, body.data(), body.size(), MSG_NOSIGNAL);
  EXPECT_NE(read_until(b, "\"stored\"").find("HTTP/1.1 200"), std::string::npos);
  ::close(a);
  ::close(b);

  // Alone, a post over the bound (and within --max-body) is read and stored.
  rec[3] = std::string(40000, 'b');
  EXPECT_EQ(post(server->port(), form({{"log_feeds", json_records({rec})}})).status, 200);
  settle(server->port());
  EXPECT_EQ(count_rows(db, "log_feeds"), 3);
}

// Posts that declare a large body and send it slowly hold only what they sent so far: they
// must not keep posts that fit waiting until the minimum rate cuts them.
TEST_F(FeeddTest, SlowLargeBodiesDoNotHoldUpPostsThatFit) {
  auto server = start({"--max-body-memory", "16m"});
  const std::string head =
      "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 67108864\r\n\r\n" +
      std::string(1024, 'a');
  std::vector<int> slow;
  for (int i = 0; i < 8; ++i) {  // 512 MiB declared against a budget of 16 MiB
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them in the server
  const auto r = post(
      server->port(),
      form({{"log_feeds", json_records({sample_record("log_feeds", 0, V{std::string("f")})})}}));
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  // Still open: the post did not wait until the slow ones were cut.
  for (int fd : slow) {
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a slow post was closed first";
    ::close(fd);
  }
  settle(server->port());
  EXPECT_EQ(count_rows(db, "log_feeds"), 1);
}

// Requests the HTTP client would not send, written to the socket as they are.
TEST_F(FeeddTest, MalformedRequestsAreRefusedWithAJsonMessage) {
  auto server = start({"--max-body", "1m"});
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string what;  // part of the error text
  };
  const std::string post_head =
      "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n";
  // A whole, valid post, so that a request read wrongly would store something.
  const auto post_body =
      form({{"log_feeds", json_records({sample_record("log_feeds", 0, V{std::string("te")})})}});
  const auto chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", post_body.size(), post_body);
  const auto coded = [&](const std::string& codings, const std::string& body) {
    return post_head + "Transfer-Encoding: " + codings + "\r\n\r\n" + body;
  };
  for (const auto& c : std::vector<Case>{
           // Only chunked is implemented; a body is never read as something it is not.
           {"chunked then identity", coded("chunked, identity", chunked), 501,
            "Transfer-Encoding 'chunked, identity' is not implemented"},
           {"gzip then chunked", coded("gzip, chunked", chunked), 501,
            "Transfer-Encoding 'gzip, chunked' is not implemented"},
           {"chunked twice", coded("chunked, chunked", chunked), 501, "not implemented"},
           {"identity", coded("identity", post_body), 501, "not implemented"},
           {"two codings headers",
            post_head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
            501, "'gzip, chunked'"},
           {"length and chunked",
            post_head + fmt::format("Content-Length: {}\r\n", chunked.size()) +
                "Transfer-Encoding: chunked\r\n\r\n" + chunked,
            400, "Transfer-Encoding"},
           // A broken chunk is answered, and nothing of the post is stored.
           {"chunk size not hex", coded("chunked", "zz\r\n" + post_body + "\r\n0\r\n\r\n"), 400,
            "bad request"},
           {"negative chunk size", coded("chunked", "-5\r\nabcde\r\n0\r\n\r\n"), 400,
            "bad request"},
           {"chunk size over 2^64", coded("chunked", "100000000000000000\r\nab\r\n0\r\n\r\n"), 400,
            "bad request"},
           {"chunk without its CRLF",
            coded("chunked", fmt::format("{:x}\r\n{}XX0\r\n\r\n", post_body.size(), post_body)),
            400, "bad request"},
           // Bytes of a path are shown as in a query parameter, and nothing is cut at a NUL.
           {"NUL in a path",
            "GET /api/v1/runs/p/plot_feeds%00x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
            "unknown kind 'plot_feeds\\x00x'"},
           {"control byte in a path",
            "GET /api/v1/runs/p/log%01feeds HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
            "'log\\x01feeds'"},
           {"NUL in an unknown path", "GET /api/nothing%00here HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
            404, "/api/nothing\\x00here: no such resource"},
           // Bytes that are not UTF-8 must not reach the reply's JSON text.
           {"garbage method", "\xff\xfe\x01 / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
            "bad method"},
           {"garbage path", "GET /api/\xff\xfe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404,
            "no such resource"},
           {"unknown method", "BREW /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405,
            "BREW /healthz"},
           // A NUL byte in a parameter is shown, and what follows it too.
           {"NUL in a parameter",
            "GET /api/v1/runs/p/log_feeds?limit=%00abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
            "limit='\\x00abc'"},
           {"negative length", post_head + "Content-Length: -1\r\n\r\n", 400, "Content-Length"},
           {"two lengths", post_head + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n[]", 400,
            "more than one Content-Length"},
           {"a list of lengths", post_head + "Content-Length: 2, 2\r\n\r\n[]", 400,
            "more than one Content-Length"},
           // Refused from the header alone: the body is never sent here.
           {"length over the limit", post_head + "Content-Length: 1073741824\r\n\r\nrisk", 413,
            "larger than 1048576 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    const auto r = raw_request(server->port(), c.request);
    ASSERT_EQ(r.status, c.status) << r.body << r.error;
    json j;
    ASSERT_NO_THROW(j = json::parse(r.body)) << r.body;  // also: the text is valid UTF-8
    EXPECT_NE(j["error"].get<std::string>().find(c.what), std::string::npos) << j["error"];
  }
  EXPECT_EQ(get(server->port(), "/healthz").status, 200);
  settle(server->port());
  EXPECT_EQ(count_all_rows(db), 0);
}

// Connections beyond the cap get a 503 they can read; idle ones are closed by the limit.
TEST_F(FeeddTest, ConnectionLimits) {
  auto server = start({"--max-connections", "2", "--idle-timeout", "0.5"});
  const auto open_one = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  const int a = open_one(), b = open_one();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both accepted
  const auto over = raw_request(server->port(), "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(over.status, 503) << over.body << over.error;
  EXPECT_NE(over.body.find("too many connections (at most 2)"), std::string::npos) << over.body;
  // The idle two are closed after half a second; then there is room again.
  for (int fd : {a, b}) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "the server did not close an idle connection";
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(get(server->port(), "/healthz").status, 200);
}

// Other web pages the user opens must neither write into the store nor read it: a post
// or query from another origin is 403, a Host that does not name the server 421 (DNS
// rebinding), and every answer carries the headers that keep a page of ours in its place.
TEST_F(FeeddTest, RequestsOfOtherPagesAndForeignHostsAreRefused) {
  auto server = start({"--allow-host", "Feeds.LAN"});
  const auto port = std::to_string(server->port());
  const std::string own = "http://127.0.0.1:" + port;
  struct Case {
    std::string name;  // also the backtest id of the post
    std::string path;
    Headers headers;
    bool is_post;
    int status;
  };
  const Headers cross_fetch = {
      {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
  const Headers cross_navigation = {{"Sec-Fetch-Site", "cross-site"},
                                    {"Sec-Fetch-Mode", "navigate"},
                                    {"Sec-Fetch-Dest", "document"}};
  const Headers cross_script = {{"Sec-Fetch-Site", "cross-site"},
                                {"Sec-Fetch-Mode", "no-cors"},
                                {"Sec-Fetch-Dest", "script"}};
  const std::vector<Case> cases = {
      // Posts: what a form of another page sends is refused; tools and our origin are not.
      {"no-origin", "/api/v1/feedgroup", {}, true, 200},
      {"own-origin", "/api/v1/feedgroup", {{"Origin", own}}, true, 200},
      {"localhost-origin",
       "/api/v1/feedgroup",
       {{"Origin", "http://localhost:" + port}},
       true,
       200},
      {"allowed-name-origin",
       "/api/v1/feedgroup",
       {{"Origin", "http://feeds.lan:" + port}},
       true,
       200},
      {"same-origin-fetch", "/api/v1/feedgroup", {{"Sec-Fetch-Site", "same-origin"}}, true, 200},
      {"evil-origin", "/api/v1/feedgroup", {{"Origin", "http://evil.example"}}, true, 403},
      {"null-origin", "/api/v1/feedgroup", {{"Origin", "null"}}, true, 403},
      {"other-port-origin", "/api/v1/feedgroup", {{"Origin", "http://127.0.0.1:1"}}, true, 403},
      {"https-origin", "/api/v1/feedgroup", {{"Origin", "https://127.0.0.1:" + port}}, true, 403},
      {"cross-site", "/api/v1/feedgroup", {{"Sec-Fetch-Site", "cross-site"}}, true, 403},
      {"same-site", "/api/v1/feedgroup", {{"Sec-Fetch-Site", "same-site"}}, true, 403},
      {"evil-host-post", "/api/v1/feedgroup", {{"Host", "evil.example:" + port}}, true, 421},
      // Queries and pages under a foreign Host: nothing, not even which paths exist.
      {"evil-host-runs", "/api/v1/runs", {{"Host", "evil.example:" + port}}, false, 421},
      {"evil-host-page", "/runs/no-origin", {{"Host", "evil.example:" + port}}, false, 421},
      {"evil-host-index", "/", {{"Host", "evil.example"}}, false, 421},
      {"evil-host-unknown", "/nothing", {{"Host", "evil.example:" + port}}, false, 421},
      {"other-port-host", "/api/v1/runs", {{"Host", "127.0.0.1:1"}}, false, 421},
      {"suffix-host", "/api/v1/runs", {{"Host", "localhost.evil.example:" + port}}, false, 421},
      {"localhost-host", "/api/v1/runs", {{"Host", "LocalHost:" + port}}, false, 200},
      {"ipv6-host", "/api/v1/runs", {{"Host", "[::1]:" + port}}, false, 200},
      {"allowed-name-host", "/api/v1/runs", {{"Host", "feeds.lan:" + port}}, false, 200},
      {"portless-host", "/api/v1/runs", {{"Host", "127.0.0.1"}}, false, 200},
      // Reads from another page.
      {"cross-fetch-runs", "/api/v1/runs", cross_fetch, false, 403},
      {"cross-fetch-view", "/api/v1/dashboard/runs", cross_fetch, false, 403},
      {"evil-origin-records",
       "/api/v1/runs/no-origin/log_feeds",
       {{"Origin", "http://evil.example"}},
       false,
       403},
      {"cross-script-view", "/api/v1/dashboard/runs/no-origin/logs", cross_script, false, 403},
      {"cross-script-page", "/runs/no-origin", cross_script, false, 403},
      // A link from another site opens a page; the page's own files are code, not data.
      {"cross-navigation-page", "/runs/no-origin", cross_navigation, false, 200},
      {"cross-navigation-api", "/api/v1/runs", cross_navigation, false, 403},
      {"cross-script-asset", "/assets/common.js", cross_script, false, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body =
        form({{"log_feeds", json_records({sample_record("log_feeds", 0, V{c.name})})}});
    const auto r = request(server->port(), c.path, c.headers,
                           c.is_post ? std::optional<std::string>(body) : std::nullopt);
    EXPECT_EQ(r.status, c.status) << r.body << r.error;
    if (c.status == 421) {
      EXPECT_EQ(r.body.find("no-origin"), std::string::npos) << "data under a foreign Host";
    }
    if (c.status >= 400) {
      const auto j = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object() && j.contains("error")) << r.body;
      EXPECT_NE(j["error"].get<std::string>().find(c.status == 421 ? "Host" : "another web page"),
                std::string::npos)
          << j["error"];
    }
  }
  // Only the posts answered 200 are stored.
  settle(server->port());
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(d, "SELECT backtest_id FROM log_feeds ORDER BY id");
  std::vector<std::string> stored, answered;
  while (q.executeStep()) stored.push_back(q.getColumn(0).getString());
  for (const auto& c : cases) {
    if (c.is_post && c.status == 200) answered.push_back(c.name);
  }
  EXPECT_EQ(stored, answered);

  // Every answer carries the security headers; pages also the content policy.
  for (const auto* path : {"/", "/runs/no-origin", "/api/v1/runs", "/assets/common.js",
                           "/api/v1/nothing", "/api/v1/runs/p/log_feeds?limit=0"}) {
    SCOPED_TRACE(path);
    const auto r = get(server->port(), path);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
    const bool html = r.header("Content-Type").value_or("").starts_with("text/html");
    EXPECT_EQ(html, std::string_view(path) == "/" || std::string_view(path) == "/runs/no-origin");
    if (html) {
      EXPECT_EQ(r.header("Content-Security-Policy"),
                "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: "
                "blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; "
                "frame-ancestors 'none'; form-action 'self'");
    } else {
      EXPECT_FALSE(r.header("Content-Security-Policy"));
    }
  }
  const auto refused = request(server->port(), "/", {{"Host", "evil.example"}});
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
}

// The version, as CMake's project() gives it, and nothing else: no database is touched.
TEST_F(FeeddTest, VersionIsPrintedAndTheServerDoesNotStart) {
  const auto out = dir.path() / "version.out";
  const auto cmd = fmt::format("cd '{}' && '{}' --version > '{}' 2>&1", dir.path().string(),
                               VELTRA_FEEDD_BIN, out.string());
  const int rc = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("veltra-feedd ") && text.ends_with("\n")) << text;
  const auto version = text.substr(13, text.size() - 14);
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "feeds.sqlite"));
}

// What a person meets first: the dashboard's address under the line scripts read, and a
// page (not JSON) for a path that has nothing behind it, while the API keeps JSON.
TEST_F(FeeddTest, TheDashboardAddressAndThePageOfAnUnknownPath) {
  auto server = start();
  const auto out = server->stdout_text();
  EXPECT_EQ(
      out.substr(0, out.find('\n', out.find('\n') + 1) + 1),
      fmt::format("listening 127.0.0.1:{0}\ndashboard http://127.0.0.1:{0}/\n", server->port()));
  struct Case {
    std::string path;
    bool html;
  };
  for (const auto& c : std::vector<Case>{{"/nothing", true},
                                         {"/runs/a/b/c", true},
                                         {"/assets", true},
                                         {"/api", false},
                                         {"/api/nothing", false},
                                         {"/api/v1/runs/a/b/c", false}}) {
    SCOPED_TRACE(c.path);
    const auto r = get(server->port(), c.path);
    EXPECT_EQ(r.status, 404);
    const auto type = r.header("Content-Type").value_or("");
    if (c.html) {
      EXPECT_TRUE(type.starts_with("text/html")) << type;
      EXPECT_NE(r.body.find("<html"), std::string::npos) << r.body;
      EXPECT_TRUE(r.header("Content-Security-Policy"));
    } else {
      EXPECT_EQ(type, "application/json");
      EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("no such resource"),
                std::string::npos);
    }
  }
  // Not a page: a post to an unknown path is the JSON 404.
  EXPECT_EQ(request(server->port(), "/nothing", {}, std::string("x")).header("Content-Type"),
            "application/json");
}

// gunzip of a whole gzip member, for the test's eyes only.
std::string gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END) << "not a whole gzip member";
  inflateEnd(&z);
  return out;
}

// A page's files are revalidated (a repeat load answers 304 without a body), and a large
// answer goes out gzip-compressed to a client that accepts it.
TEST_F(FeeddTest, RepeatLoadsAre304AndLargeAnswersAreCompressed) {
  auto server = start();
  const auto get_with = [&](const std::string& path, const std::string& header) {
    return raw_request(server->port(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + header +
                                           "Connection: close\r\n\r\n");
  };
  for (const auto* path : {"/assets/common.js", "/assets/uPlot.iife.min.js", "/", "/favicon.ico"}) {
    SCOPED_TRACE(path);
    const auto first = get_with(path, "");
    ASSERT_EQ(first.status, 200) << first.error;
    const auto tag = first.header("ETag");
    ASSERT_TRUE(tag && tag->size() > 2 && tag->front() == '"') << tag.value_or("none");
    EXPECT_EQ(first.header("Cache-Control"), "no-cache");
    const auto again = get_with(path, "If-None-Match: " + *tag + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    EXPECT_EQ(again.header("ETag"), tag);
    EXPECT_EQ(get_with(path, "If-None-Match: \"other\"\r\n").status, 200);
  }

  std::vector<std::vector<V>> logs;
  for (int i = 0; i < 2000; ++i)
    logs.push_back(sample_record("log_feeds", i % 2, V{std::string("z")}));
  ASSERT_EQ(post(server->port(), form({{"log_feeds", json_records(logs)}})).status, 200);
  const std::string path = "/api/v1/runs/z/log_feeds?limit=2000";
  const auto plain = get_with(path, "");
  ASSERT_EQ(plain.status, 200);
  EXPECT_FALSE(plain.header("Content-Encoding"));
  EXPECT_EQ(json::parse(plain.body)["records"].size(), 2000u);
  struct Case {
    std::string accept;
    bool gzip;
  };
  for (const auto& c : std::vector<Case>{{"gzip, deflate, br", true},
                                         {"GZIP", true},
                                         {"deflate;q=1.0, gzip;q=0.5", true},
                                         {"*", true},
                                         {"gzip;q=0", false},
                                         {"br", false}}) {
    SCOPED_TRACE(c.accept);
    const auto r = get_with(path, "Accept-Encoding: " + c.accept + "\r\n");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    if (c.gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_LT(r.body.size(), plain.body.size() / 4);
      EXPECT_EQ(gunzip(r.body), plain.body);
    } else {
      EXPECT_FALSE(r.header("Content-Encoding"));
      EXPECT_EQ(r.body, plain.body);
    }
  }
  // A small answer goes out as it is.
  EXPECT_FALSE(get_with("/healthz", "Accept-Encoding: gzip\r\n").header("Content-Encoding"));
}

TEST_F(FeeddTest, AQueryRightAfterAPostSeesThePost) {
  auto server = start();
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < 2000; ++i) {
    positions.push_back(sample_record("position_feeds", i % 2, V{std::string("seen")}));
  }
  // A large post takes the writer a while; the query must wait for it.
  const auto body = form({{"position_feeds", json_records(positions)}});
  httplib::Client cli("127.0.0.1", server->port());
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const auto p = cli.Post("/api/v1/feedgroup", body, "application/x-www-form-urlencoded");
    ASSERT_TRUE(p && p->status == 200);
    const auto q = cli.Get("/api/v1/runs");
    ASSERT_TRUE(q && q->status == 200);
    const auto runs = json::parse(q->body)["runs"];
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["counts"]["position_feeds"], 2000 * round);
  }
}

// Queries wait for the writer to store what was answered before them; with the database
// locked by another program they wait long. They must not hold the threads posts need: a
// post is answered while more such queries than the server has threads are still waiting.
TEST_F(FeeddTest, QueriesWaitingForTheWriterDoNotHoldUpPosts) {
  auto server = start();
  const auto body = [](const std::string& bt) {
    return form({{"log_feeds", json_records({sample_record("log_feeds", 0, V{bt})})}});
  };
  SQLite::Database other(db.string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");
  ASSERT_EQ(post(server->port(), body("first")).status, 200);  // journaled, not stored yet
  constexpr int waiting = 24;                                  // more than the server's threads
  std::atomic<int> answered{0};
  std::vector<std::thread> queries;
  for (int i = 0; i < waiting; ++i) {
    queries.emplace_back([&, i] {
      get(server->port(), i % 2 ? "/api/v1/runs" : "/api/v1/dashboard/runs");
      ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all of them in the server
  const auto r = post(server->port(), body("second"));
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(answered.load(), 0) << "the post waited until queries gave up";
  other.exec("ROLLBACK");
  for (auto& t : queries) t.join();
  settle(server->port());
  EXPECT_EQ(count_rows(db, "log_feeds"), 2);
}

TEST_F(FeeddTest, RestartOnTheSameDatabaseKeepsEverything) {
  {
    auto server = start({"--verbose"});
    post_all_kinds(server->port(), 3, V{std::string("r")});
    EXPECT_EQ(server->stop(SIGINT), 0);
    const auto out = server->stdout_text();
    // One line per post: fields, records per kind, bytes and time.
    EXPECT_NE(out.find("7 fields, 21 records (risk_feeds 3, account_feeds 3"), std::string::npos)
        << out;
    EXPECT_NE(out.find(" bytes, "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms "), std::string::npos) << out;
  }
  EXPECT_EQ(count_all_rows(db), 21);
  auto server = start();
  EXPECT_NE(server->port(), 0);
  post_all_kinds(server->port(), 2, V{std::string("r")});
  const auto runs = json::parse(get(server->port(), "/api/v1/runs").body)["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["records"], 35);
  const auto recs = json::parse(get(server->port(), "/api/v1/runs/r/trade_feeds").body)["records"];
  ASSERT_EQ(recs.size(), 5u);
  for (std::size_t i = 1; i < recs.size(); ++i) EXPECT_GT(recs[i]["id"], recs[i - 1]["id"]);
}

TEST_F(FeeddTest, TheWriteAheadLogIsCheckpointedWhilePostsComeIn) {
  auto server = start();
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < 200; ++i)
    positions.push_back(sample_record("position_feeds", i % 2, V{std::string("w")}));
  const auto body = form({{"position_feeds", json_records(positions)}});
  constexpr int posts = 100;  // about 6 MB of log
  for (int p = 0; p < posts; ++p) ASSERT_EQ(post(server->port(), body).status, 200) << p;
  // Only a checkpoint writes the database file itself while the server runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(db) < (2u << 20) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(std::filesystem::file_size(db), 2u << 20) << "no checkpoint while posts came in";
  settle(server->port());
  EXPECT_EQ(count_rows(db, "position_feeds"), posts * 200);
  EXPECT_EQ(server->stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));
  EXPECT_EQ(count_rows(db, "position_feeds"), posts * 200);
}

TEST_F(FeeddTest, RunsTableIsRebuiltFromTheFeedTablesWhenMissing) {
  std::string before;
  {
    auto server = start();
    post_all_kinds(server->port(), 3, V{std::string("rb")});
    post_all_kinds(server->port(), 2, V{std::int64_t{9}});
    before = get(server->port(), "/api/v1/runs").body;
  }
  {
    SQLite::Database d(db.string(), SQLite::OPEN_READWRITE);
    d.exec("DROP TABLE runs");
  }
  auto server = start();
  EXPECT_EQ(get(server->port(), "/api/v1/runs").body, before);
  const auto recs = json::parse(get(server->port(), "/api/v1/runs/9/account_feeds").body);
  EXPECT_EQ(recs["records"].size(), 2u);
}

TEST_F(FeeddTest, ADatabaseWithOtherTablesIsRefused) {
  {
    SQLite::Database d(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    d.exec("CREATE TABLE plot_feeds (id INTEGER PRIMARY KEY, name, value)");
  }
  FeeddProcess p(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.exit_code(), 1);
  EXPECT_NE(p.stderr_text().find("plot_feeds"), std::string::npos) << p.stderr_text();
  EXPECT_NE(p.stderr_text().find(db.string()), std::string::npos) << p.stderr_text();
}

struct ListenCase {
  std::string listen;
  int exit_code;
  std::string what;
};

TEST_F(FeeddTest, ListenAddressesThatAreRefused) {
  for (const auto& c : std::vector<ListenCase>{
           {"0.0.0.0:0", 2, "--allow-remote"},
           {"192.0.2.10:0", 2, "--allow-remote"},
           {"[::]:0", 2, "--allow-remote"},
           {"feeds.example:0", 2, "--allow-remote"},
           {"127.0.0.1", 1, "no port"},
           {"127.0.0.1:70000", 1, "port"},
           {"[::1:0", 1, "IPv6"},
       }) {
    SCOPED_TRACE(c.listen);
    FeeddProcess p(dir.path(), {"--listen", c.listen, "--db", db.string()});
    EXPECT_FALSE(p.running());
    EXPECT_EQ(p.exit_code(), c.exit_code);
    EXPECT_NE(p.stderr_text().find(c.what), std::string::npos) << p.stderr_text();
  }
  // Nothing was created for a refused address.
  EXPECT_FALSE(std::filesystem::exists(db));
  // An address another server already holds is refused, not shared with it.
  FeeddProcess first(dir.path(),
                     {"--listen", "127.0.0.1:0", "--db", (dir.path() / "a.sqlite").string()});
  ASSERT_TRUE(first.running()) << first.stderr_text();
  FeeddProcess second(dir.path(), {"--listen", "127.0.0.1:" + std::to_string(first.port()), "--db",
                                   (dir.path() / "b.sqlite").string()});
  EXPECT_FALSE(second.running());
  EXPECT_EQ(second.exit_code(), 1);
  EXPECT_NE(second.stderr_text().find("in use"), std::string::npos) << second.stderr_text();
  // Any address of 127.0.0.0/8 is loopback.
  FeeddProcess ok(dir.path(), {"--listen", "127.0.0.2:0", "--db", db.string()});
  ASSERT_TRUE(ok.running()) << ok.stderr_text();
  EXPECT_EQ(ok.stdout_text().rfind("listening 127.0.0.2:", 0), 0u);
}

}  // namespace
}  // namespace feedd_test
