// The package configuration file: where it is found, what it yields, and its errors,
// which name the file, the line and the key but never show the password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/run_context/fixtures.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/conf.hpp"

namespace {

using namespace rc_test;
using veltra::Value;
namespace conf = veltra_pro::conf;

// Every variable the module reads, set to a known state for each test.
class ConfTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are built in this order and destroyed in reverse. dir must exist before this path is
  // formed, file before conf_env reads it, and the variables are restored before the directory
  // object goes. Nothing creates the file here, so a test that writes none sees a missing
  // configuration.
  fs::path file = dir / "config.toml";
  ScopedEnv conf_env{conf::conf_env, file.string()};
  // Unset, so that a password in the developer's own environment cannot replace the one a test
  // writes to the file.
  ScopedEnv password_env{conf::password_env, std::nullopt};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  // A directory below the temporary one, so a lookup that falls back to HOME cannot reach the real
  // user's configuration.
  ScopedEnv home{"HOME", (dir / "home").string()};

  // Replaces the whole file, so one test can call it in a loop without text left over from the
  // case before.
  std::string error_of(const std::string& text) {
    write_file(file, text);
    return error_now();
  }
  // Only ConfigError is caught; an exception of another type leaves the function and fails the
  // test. When nothing is thrown the failure is recorded here, which matters because the empty
  // result would satisfy the checks that a secret is absent.
  std::string error_now() {
    try {
      conf::get_conf();
    } catch (const veltra::ConfigError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error for " << file;
    return {};
  }
};

TEST_F(ConfTest, FileLocationFollowsTheVariables) {
  struct Case {
    std::optional<std::string> conf, xdg, home;
    std::string expected;
  };
  // The rows run from the strongest source to the weakest: the module's own variable, then
  // XDG_CONFIG_HOME, then HOME. The last row has a relative XDG_CONFIG_HOME, "rel/dir", which is
  // passed over just like an empty one.
  const std::vector<Case> cases = {
      {"/etc/vp.toml", "/xdg", "/home/u", "/etc/vp.toml"},
      {std::nullopt, "/xdg", "/home/u", "/xdg/veltra-pro/config.toml"},
      {"", "/xdg", "/home/u", "/xdg/veltra-pro/config.toml"},  // empty counts as unset
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/veltra-pro/config.toml"},
      {std::nullopt, "", "/home/u", "/home/u/.config/veltra-pro/config.toml"},
      {std::nullopt, "rel/dir", "/home/u", "/home/u/.config/veltra-pro/config.toml"},
  };
  for (const auto& c : cases) {
    // These three override the fixture's values for one pass of the loop, nullopt meaning unset,
    // and put them back at its end. Only the path is compared, so the files need not exist.
    ScopedEnv a(conf::conf_env, c.conf), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(conf::conf_path(), fs::path(c.expected)) << c.expected;
  }
}

TEST_F(ConfTest, NoFileIsNullAndAnEmptyMapping) {
  // The two calls report a missing file differently: get_conf() gives no value at all, conf() an
  // empty mapping that can be searched without a check.
  EXPECT_FALSE(conf::get_conf().has_value());
  EXPECT_TRUE(conf::conf().empty());
  // Even with the password variable set: without a file the plug-in stays inert.
  ScopedEnv pw(conf::password_env, "pw");
  EXPECT_FALSE(conf::get_conf().has_value());
}

TEST_F(ConfTest, KnownKeysKeepTheirTypes) {
  write_file(file,
             "# package configuration\n"
             "dalvex_username = \"trader\"\n"
             "dalvex_password = \"p@ss\"\n"
             "dalvex_host = \"127.0.0.1\"\n"
             "dalvex_port = 16000\n"
             "bundle_path = \"/data/bundle\"\n"
             "sqlite_path = \"/data/results.sqlite\"\n"
             "pid_path = \"/run/veltra-pro\"\n");
  const auto c = conf::get_conf();
  ASSERT_TRUE(c.has_value());
  // The wanted types are spelled out because Value is a variant, and two variants are equal only
  // when they hold the same alternative. A port read as the real number 16000.0 would not match
  // the integer 16000.
  const conf::Conf expected = {{"dalvex_username", std::string("trader")},
                               {"dalvex_password", std::string("p@ss")},
                               {"dalvex_host", std::string("127.0.0.1")},
                               {"dalvex_port", std::int64_t{16000}},
                               {"bundle_path", std::string("/data/bundle")},
                               {"sqlite_path", std::string("/data/results.sqlite")},
                               {"pid_path", std::string("/run/veltra-pro")}};
  EXPECT_EQ(*c, expected);
}

TEST_F(ConfTest, FeedRetrySecondsIsAnIntegerOrARealNumberOfSeconds) {
  write_file(file, "feed_retry_seconds = 2\n");
  // The number keeps the type it was written with: 2 stays an integer, and only feed_retry_budget
  // turns seconds into a duration, so 0.25 becomes 250 ms below. Without the key there is no
  // budget, which differs from a budget of zero.
  EXPECT_EQ(conf::conf().at("feed_retry_seconds"), Value(std::int64_t{2}));
  write_file(file, "feed_retry_seconds = 0.25\n");
  EXPECT_EQ(conf::feed_retry_budget(conf::conf()), std::chrono::milliseconds(250));
  EXPECT_EQ(conf::feed_retry_budget(conf::Conf{}), std::nullopt);
}

// Only a duplicate says "given twice": the message names the key and both lines.
TEST_F(ConfTest, AKeyGivenTwiceIsNamedWithoutItsValue) {
  const auto message = error_of(
      "dalvex_password = \"Zq9a\"\n[other]\ndalvex_password = 1\n[more]\n"
      "pid_path = 'p'\ndalvex_password = \"Zq9b\"\ndalvex_password = \"Zq9c\"\n");
  EXPECT_NE(message.find(":7: key 'dalvex_password' is given twice (first on line 6)"),
            std::string::npos)
      << message;
  // The text passwords all begin with Zq9, so one search covers every one of them.
  EXPECT_EQ(message.find("Zq9"), std::string::npos) << message;
}

TEST_F(ConfTest, ReadAnewAtEveryCall) {
  write_file(file, "sqlite_path = \"a.sqlite\"\n");
  EXPECT_EQ(conf::conf().at("sqlite_path"), Value(std::string("a.sqlite")));
  // The second write changes the value between two calls, so a result kept from the first call
  // would show up as "a.sqlite". Removing the file must likewise be noticed at once.
  write_file(file, "sqlite_path = \"b.sqlite\"\n");
  EXPECT_EQ(conf::conf().at("sqlite_path"), Value(std::string("b.sqlite")));
  fs::remove(file);
  EXPECT_FALSE(conf::get_conf().has_value());
}

TEST_F(ConfTest, PasswordVariableGivesThePassword) {
  write_file(file, "dalvex_password = \"from-file\"\n");
  {
    // The variable wins over the file while it is set. The inner block ends its scope, after which
    // the file's own value must come back.
    ScopedEnv pw(conf::password_env, "from-env");
    EXPECT_EQ(conf::conf().at("dalvex_password"), Value(std::string("from-env")));
  }
  EXPECT_EQ(conf::conf().at("dalvex_password"), Value(std::string("from-file")));
  write_file(file, "dalvex_username = \"u\"\n");
  // Here the file has no password key, so the variable adds the entry instead of replacing one. A
  // file is still needed for that, as NoFileIsNullAndAnEmptyMapping shows.
  ScopedEnv pw(conf::password_env, "only-env");
  EXPECT_EQ(conf::conf().at("dalvex_password"), Value(std::string("only-env")));
}

TEST_F(ConfTest, UnknownKeysWithPlainValuesAreKept) {
  write_file(file,
             "sqlite_path = \"r.sqlite\"\n"
             "owner = \"desk 7\"\n"
             "ratio = 0.25\n"
             "verbose = true\n"
             "since = 2024-01-02\n"
             "list = [1, 2]\n"
             "[section]\n"
             "pid_path = 3\n");  // not top-level: not the known key, and left out
  const auto c = conf::conf();
  // The whole mapping is compared, which also proves what is absent: the array and the contents of
  // [section] are dropped. The date arrives as text, in the form it was written.
  const conf::Conf expected = {{"sqlite_path", std::string("r.sqlite")},
                               {"owner", std::string("desk 7")},
                               {"ratio", 0.25},
                               {"verbose", true},
                               {"since", std::string("2024-01-02")}};
  EXPECT_EQ(c, expected);
}

TEST_F(ConfTest, ErrorsNameTheFileTheLineAndTheKey) {
  struct Case {
    std::string text;
    std::string line_and_key;  // "<line>: key '<key>'"
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"dalvex_port = \"10300\"\n", "1: key 'dalvex_port'", "must be an integer, not text"},
      {"dalvex_port = 1.5\n", "1: key 'dalvex_port'", "must be an integer, not real"},
      {"a = 1\n\nsqlite_path = 5\n", "3: key 'sqlite_path'", "must be text, not integer"},
      {"dalvex_host = [\"h\"]\n", "1: key 'dalvex_host'", "must be text, not array"},
      {"bundle_path = 2024-01-02\n", "1: key 'bundle_path'", "must be text, not date"},
      {"pid_path = \n", "1: key 'pid_path'", "not valid TOML"},
      {"x = 1\ndalvex_username = 'u\n", "2: key 'dalvex_username'", "not valid TOML"},
      {"dalvex_port 10300\n", "1: key 'dalvex_port'", "not valid TOML"},
      {"feed_retry_seconds = \"10\"\n", "1: key 'feed_retry_seconds'",
       "must be a number of seconds, not text"},
      {"a = 1\nfeed_retry_seconds = -0.5\n", "2: key 'feed_retry_seconds'",
       "must be a number of seconds from 0 to 3600, not -0.5"},
      {"feed_retry_seconds = nan\n", "1: key 'feed_retry_seconds'", "not nan"},
      {"feed_retry_seconds = 7200\n", "1: key 'feed_retry_seconds'", "not 7200"},
      {"dalvex_host = \"a\"\nx = 2\ndalvex_host = \"b\"\n", "3: key 'dalvex_host'",
       "is given twice (first on line 1)"},
  };
  for (const auto& c : cases) {
    const auto message = error_of(c.text);
    EXPECT_NE(message.find(file.string() + ":" + c.line_and_key), std::string::npos) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
  }
}

TEST_F(ConfTest, PasswordNeverAppearsInAnError) {
  // Most rows break the syntax at a different point in or after the value, since a parser's
  // message may quote the text around the place where it stopped. The last two parse as far as the
  // value and are refused for its type or for the repetition.
  const std::vector<std::string> texts = {
      "dalvex_password = \"Zq9secret\n",            // unterminated
      "dalvex_password = Zq9secret\n",              // bare word
      "dalvex_password = 'Zq9secret' 'x'\n",        // trailing garbage
      "dalvex_password = \"\"\"Zq9secret\nmore\n",  // unterminated multi-line
      "dalvex_password = \"Zq9secret\\q\"\n",       // bad escape
      "dalvex_password = '''first\nZq9tail = x\n",  // a line of it that looks like a key
      "\"dalvex_password\" = \"Zq9secret\n",        // quoted key
      "dalvex_password = 912345\n",                 // wrong type
      "dalvex_password = \"Zq9a\"\ndalvex_password = \"Zq9b\"\n",  // given twice
  };
  for (const auto& text : texts) {
    const auto message = error_of(text);
    // The key must still be named, also when the broken value spans lines: in the ''' row the
    // second line reads like a key Zq9tail, yet the entry at fault is dalvex_password.
    EXPECT_NE(message.find("dalvex_password"), std::string::npos) << message;
    EXPECT_EQ(message.find("Zq9"), std::string::npos) << message;
    EXPECT_EQ(message.find("912345"), std::string::npos) << message;
    // A message quoting just the one character where parsing stopped would give away the first
    // letter of the password and slip past the search for Zq9.
    EXPECT_EQ(message.find("'Z'"), std::string::npos) << message;
  }
}

TEST_F(ConfTest, UnreadablePathIsAnErrorNamingIt) {
  // A directory in place of the file exists but cannot be read as one, so it must raise an error
  // and not count as a missing configuration.
  fs::create_directory(file);
  const auto message = error_now();
  EXPECT_NE(message.find(file.string()), std::string::npos) << message;
}

}  // namespace

namespace {

TEST(ConfExample, ExampleFileIsValid) {
  ScopedEnv conf_env(conf::conf_env, std::string(VELTRA_SOURCE_DIR) + "/examples/veltra-pro.toml");
  // This test runs without the fixture and so clears the variable itself; otherwise the password
  // checked below could come from the environment and not from the example file.
  ScopedEnv password_env(conf::password_env, std::nullopt);
  const auto c = conf::get_conf();
  ASSERT_TRUE(c.has_value());
  for (const char* key : {"dalvex_username", "dalvex_password", "dalvex_host", "bundle_path",
                          "sqlite_path", "pid_path"})
    EXPECT_TRUE(std::holds_alternative<std::string>(c->at(key))) << key;
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(c->at("dalvex_port")));
}

}  // namespace
