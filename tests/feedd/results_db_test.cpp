// veltra-feedd's reads of the plug-in's results database: found through the package
// configuration as the plug-in finds it, and read without ever writing it.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "feedd/results_db.hpp"
#include "tests/feedd/feedd_process.hpp"

namespace feedd_test {
namespace {

namespace fs = std::filesystem;
namespace vf = veltra_feedd;

// Makes the parent folders first, since the stream does not create them, and replaces a file that
// exists. The stream is a temporary, so the text is flushed and the file closed when the statement
// ends.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the variables for the test's life, unsetting those given as none.
class Env {
 public:
  explicit Env(const std::map<std::string, std::optional<std::string>>& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      // The old value is copied before the variable changes, since setenv may invalidate the
      // pointer from getenv. None records that the variable was unset, which is different from
      // being set to an empty text.
      _saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  // Runs also when a failed ASSERT or an exception leaves the test early, so later tests in the
  // process see the old environment. A variable that was unset is removed again, not left empty.
  ~Env() {
    for (const auto& [k, v] : _saved) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }
  // A copy would restore the saved values a second time, at the end of its own life.
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> _saved;
};

TEST(ResultsDb, FoundThroughThePackageConfigurationAsThePluginFindsIt) {
  ScratchDir dir;
  const auto& d = dir.path();
  write_file(d / "explicit.toml", "sqlite_path = \"/data/explicit.sqlite\"\n");
  write_file(d / "xdg/veltra-pro/config.toml", "sqlite_path = \"/data/xdg.sqlite\"\n");
  write_file(d / "home/.config/veltra-pro/config.toml", "sqlite_path = \"rel/home.sqlite\"\n");
  write_file(d / "nokey.toml", "pid_path = \"/p\"\n");
  // The expected path of a relative sqlite_path starts from the process's current folder, not from
  // the folder of the configuration file.
  const auto cwd = fs::current_path();
  // In conf, xdg and home, none unsets the variable and "" sets it to an empty text. In found,
  // none means that no database is configured, which is an answer and not an error.
  struct Case {
    const char* name;
    std::optional<std::string> conf, xdg, home;
    std::optional<std::string> found;
  };
  // Each of the first three files names a different database, so the path found tells which file
  // was read. The third case also sets VELTRA_PRO_CONF to an empty text, which must not stop the
  // search from reaching HOME.
  const std::vector<Case> cases = {
      {"VELTRA_PRO_CONF first", (d / "explicit.toml").string(), (d / "xdg").string(),
       (d / "home").string(), "/data/explicit.sqlite"},
      {"then XDG_CONFIG_HOME", std::nullopt, (d / "xdg").string(), (d / "home").string(),
       "/data/xdg.sqlite"},
      {"a relative XDG_CONFIG_HOME counts as unset", "", "xdg", (d / "home").string(),
       (cwd / "rel/home.sqlite").string()},
      {"a file without sqlite_path", (d / "nokey.toml").string(), std::nullopt, std::nullopt,
       std::nullopt},
      {"no file", (d / "missing.toml").string(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and undone at the end of the loop body, so no case inherits
    // variables from the one before.
    Env env({{"VELTRA_PRO_CONF", c.conf}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}});
    EXPECT_EQ(vf::configured_results_db(), c.found);
  }
  // A broken file names itself and its line, and never quotes a value.
  write_file(d / "broken.toml", "sqlite_path = \"/x\"\ndalvex_password = \"s3cr3t\npw\"\n");
  Env env({{"VELTRA_PRO_CONF", (d / "broken.toml").string()}});
  try {
    vf::configured_results_db();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find((d / "broken.toml").string() + ":2"), std::string::npos) << what;
    EXPECT_EQ(what.find("s3cr3t"), std::string::npos) << what;
  }
}

TEST(ResultsDb, ReadsRowsOfAFileThatAppearsLaterAndNeverWritesIt) {
  ScratchDir dir;
  const auto path = (dir.path() / "results.sqlite").string();
  // This one reader is kept for the whole test, while the file, its tables and its rows appear one
  // after another. A find that came back empty must therefore not settle the later ones.
  vf::ResultsDb results(path);
  const auto alg = vf::sql::Value::of(7), bt = vf::sql::Value::of(1);
  EXPECT_FALSE(results.find(alg, bt, false));  // no file yet
  EXPECT_FALSE(fs::exists(path));              // and none made
  {
    SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // The database has been opened for creation but holds no schema: a missing table has to read
    // as no row, not as an exception.
    EXPECT_FALSE(results.find(alg, bt, false));  // no tables yet
    // The tables come from the schema in the source tree, so a change there reaches this test. The
    // algorithms insert below names no columns and depends on their number and order.
    std::ifstream in(VELTRA_SOURCE_DIR "/schema/results.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    db.exec(schema.str());
    db.exec("INSERT INTO algorithms VALUES (7, 'x', 'stock', 'code', '{}', '2024-01-01')");
    // The exception column is left out, so it is NULL and must be read as none further down.
    db.exec(
        "INSERT INTO backtests (id, algorithm_id, config, state, comment, uuid, code) "
        "VALUES (1, 7, '{}', 'executing', 'first', 'u-1', 'code')");
  }
  // The third argument is true only in this call, and this is the only row whose code is checked.
  const auto row = results.find(alg, bt, true);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->comment, "first");
  EXPECT_EQ(row->uuid, "u-1");
  EXPECT_EQ(row->exception, std::nullopt);
  EXPECT_EQ(row->code, "code");
  // The ids as posted: a text id finds the row too; another algorithm's id does not.
  EXPECT_TRUE(results.find(vf::sql::Value::of_text("7"), vf::sql::Value::of_text("1"), false));
  // Backtest 1 exists, but under algorithm 7: both ids have to match.
  EXPECT_FALSE(results.find(vf::sql::Value::of(8), bt, false));
  // Rows recorded later are found by the same reader.
  {
    // A new connection, the first having closed with its block; without OPEN_CREATE it fails if
    // the file is gone.
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO backtests (id, algorithm_id, config, state, comment, uuid, code, "
        "exception) VALUES (2, 7, '{}', 'executing', 'second', 'u-2', 'code', 'boom')");
  }
  const auto second = results.find(alg, vf::sql::Value::of(2), false);
  // Ends the test when there is no row, before the optional is dereferenced.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exception, "boom");
}

}  // namespace
}  // namespace feedd_test
