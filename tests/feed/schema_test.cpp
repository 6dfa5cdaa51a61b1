// feedd/schema.sql against the table of the feed kinds: one table per kind, named after it,
// with the row id, one column per record field in record order, then received_at and
// raw_json. A kind, field or order changed on one side only fails here.

#include "veltra_feed/kinds.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using veltra_feed::feed_kinds;

// The column names of every CREATE TABLE in the file, by table.
std::map<std::string, std::vector<std::string>> tables_of(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::map<std::string, std::vector<std::string>> tables;
  const std::regex create(R"(^CREATE TABLE IF NOT EXISTS (\w+) \($)");
  const std::regex column(R"(^\s+(\w+)\b.*$)");
  std::string line, table;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, create)) {
      table = m[1];
      tables[table];
    } else if (line.rfind(");", 0) == 0) {
      table.clear();
    } else if (!table.empty() && std::regex_match(line, m, column)) {
      tables[table].push_back(m[1]);
    }
  }
  return tables;
}

TEST(FeedSchema, EveryKindHasItsTableWithItsFieldsInRecordOrder) {
  const auto tables = tables_of(FEEDD_SCHEMA_SQL);
  std::set<std::string> kind_tables;
  for (const auto& kind : feed_kinds) {
    const std::string name(kind.name);
    kind_tables.insert(name);
    const auto t = tables.find(name);
    ASSERT_NE(t, tables.end()) << FEEDD_SCHEMA_SQL << " has no table " << name;
    std::vector<std::string> expected = {"id"};
    expected.insert(expected.end(), kind.fields.begin(), kind.fields.end());
    expected.insert(expected.end(), {"received_at", "raw_json"});
    EXPECT_EQ(t->second, expected) << "table " << name << " in " << FEEDD_SCHEMA_SQL;
  }
  for (const auto& [name, columns] : tables) {
    // the server's own tables
    if (name != "runs" && name != "feedd_applied" && name != "feedd_posts" &&
        name != "run_log_facts") {
      EXPECT_TRUE(kind_tables.count(name)) << "a table of no kind: " << name;
    }
  }
}

TEST(FeedKinds, WidthsNamesAndTheIdsFirst) {
  // The widths readers of the feed rely on, in the poster's order.
  const std::vector<std::pair<std::string_view, std::size_t>> expected = {
      {"risk_feeds", 12}, {"account_feeds", 9}, {"position_feeds", 24}, {"plot_feeds", 5},
      {"log_feeds", 5},   {"trade_feeds", 13},  {"portfolio_feeds", 15}};
  ASSERT_EQ(feed_kinds.size(), expected.size());
  for (std::size_t i = 0; i < feed_kinds.size(); ++i) {
    EXPECT_EQ(feed_kinds[i].name, expected[i].first);
    EXPECT_EQ(feed_kinds[i].width(), expected[i].second) << feed_kinds[i].name;
    EXPECT_EQ(veltra_feed::find_feed_kind(feed_kinds[i].name), i);
    std::set<std::string_view> unique(feed_kinds[i].fields.begin(), feed_kinds[i].fields.end());
    EXPECT_EQ(unique.size(), feed_kinds[i].width()) << "a field twice in " << feed_kinds[i].name;
    EXPECT_EQ(feed_kinds[i].fields[0], "algorithm_id");
    EXPECT_EQ(feed_kinds[i].fields[1], "backtest_id");
  }
  EXPECT_FALSE(veltra_feed::find_feed_kind("risk"));
}

}  // namespace
