// The log capture handler on the host's real logging library: the line it builds, what
// reaches the callback, and what it prints when the hand-over fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "veltra/errors.hpp"
#include "veltra/logging.hpp"
#include "veltra_pro/feeder/journal_sink.hpp"

namespace {

using namespace feeder_test;
using veltra::logging::Level;
using veltra::logging::Logger;
using veltra_pro::JournalSink;
using veltra_pro::LogTime;

// Holds copies of the arguments of one callback call, so a test can check them after the logging
// call has returned.
struct Call {
  LogTime datetime;
  std::optional<std::string> text;
  std::int64_t tag;
};

// The prefix records which alternative the variant held, so a DateTime and a string with the same
// characters give different results. Anything that is neither of the two shows as "null".
std::string show_time(const LogTime& t) {
  if (const auto* d = std::get_if<DateTime>(&t)) return "dt:" + veltra::to_text(*d);
  if (const auto* s = std::get_if<std::string>(&t)) return "text:" + *s;
  return "null";
}

struct Recorder {
  std::vector<Call> calls;
  // The returned callback keeps a raw pointer to this Recorder, so the Recorder must stay alive
  // and at the same address for as long as the logger may deliver records to it.
  veltra_pro::SendJournalSink callback() {
    return [this](const LogTime& dt, const std::optional<std::string>& text, std::int64_t tag) {
      calls.push_back({dt, text, tag});
    };
  }
};

// Attaches the sink to the logger and also returns it, so a test can call it directly. Level
// NOTSET and bubble set to true are passed explicitly because the constructor's own default for
// bubble is false.
std::shared_ptr<JournalSink> add_sink(Logger& log, veltra_pro::SendJournalSink callback,
                                      std::optional<std::string> format_string = std::nullopt) {
  auto sink =
      std::make_shared<JournalSink>(std::move(callback), Level::NOTSET, std::move(format_string),
                                    std::nullopt, veltra::logging::Filter{}, true);
  log.handlers.push_back(sink);
  return sink;
}

// Flattens the writes in order, so a comparison does not depend on how the records were grouped
// into writes.
std::vector<Record> only_records(const std::vector<Write>& writes) {
  std::vector<Record> out;
  for (const auto& w : writes) out.insert(out.end(), w.records.begin(), w.records.end());
  return out;
}

// Counts newline characters, so a last piece without one is not counted. A result of 1 therefore
// also shows that a message with a line break inside was not printed across two lines.
std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

TEST(JournalSink, ConstructorKeepsArgumentsAndInstallsTheLineFormatter) {
  Recorder rec;
  JournalSink sink(rec.callback(), Level::WARNING, std::string("{message}!"), std::string("utf-8"),
                   {}, true);
  EXPECT_EQ(sink.level, Level::WARNING);
  EXPECT_TRUE(sink.bubble);
  EXPECT_EQ(sink.format_string, "{message}!");
  JournalSink defaults(rec.callback());
  EXPECT_EQ(defaults.level, Level::NOTSET);
  EXPECT_FALSE(defaults.bubble);
  EXPECT_NE(&defaults.lock(), &sink.lock());  // one lock per sink
}

struct DateCase {
  const char* name;
  bool environment;
  std::optional<DateTime> calendar_dt;
  std::optional<std::string> text;  // nullopt: no callback call
  std::string datetime;             // show() of the callback's date-time
  const char* printed;              // a piece of the printed line, or "" for none
};

class JournalSinkDates : public ::testing::TestWithParam<DateCase> {};

TEST_P(JournalSinkDates, LineAndDateTimeFollowTheCurrentEnvironment) {
  const DateCase& c = GetParam();
  veltra::Environment env;
  env.calendar_dt = c.calendar_dt;
  // Here env still exists and still has its calendar date; only the pointer to the current
  // instance is cleared. This separates "no environment" from "environment without a date".
  if (!c.environment) veltra::Environment::set_instance(nullptr);
  Logger log("user_log");
  Recorder rec;
  add_sink(log, rec.callback());

  testing::internal::CaptureStdout();
  log.info("hello world");
  // Ends the capture before any assertion runs, because gtest reports failures on stdout and they
  // would otherwise land in the captured text.
  const std::string out = testing::internal::GetCapturedStdout();
  // Restored ahead of the assertions, since a failing ASSERT_EQ leaves the function at once and
  // would skip it.
  veltra::Environment::set_instance(&env);

  if (!c.text) {
    EXPECT_TRUE(rec.calls.empty());
  } else {
    // ASSERT rather than EXPECT, because the lines below index calls[0].
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].text, c.text);
    EXPECT_EQ(show_time(rec.calls[0].datetime), c.datetime);
    EXPECT_EQ(rec.calls[0].tag, 0);
  }
  if (*c.printed == '\0') {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(count_lines(out), 1u) << out;
    EXPECT_NE(out.find("JournalSink"), std::string::npos) << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
  }
}

// With a date, the line starts with that date; without one it starts with 0000-00-00 and the
// callback receives null, yet the record is still delivered. Only a missing environment stops
// delivery and prints a line instead. The names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, JournalSinkDates,
    ::testing::Values(
        DateCase{"calendar_date", true, dt("2024-01-02 15:00:00"),
                 "2024-01-02 15:00:00 INFO hello world", "dt:2024-01-02 15:00:00", ""},
        // The line carries the host's pattern (no microseconds); the callback the value.
        DateCase{"calendar_date_with_microseconds", true, dt("2024-01-02 15:00:00.000123"),
                 "2024-01-02 15:00:00 INFO hello world", "dt:2024-01-02 15:00:00.000123", ""},
        DateCase{"no_calendar_date", true, std::nullopt, "0000-00-00 INFO hello world", "null", ""},
        DateCase{"no_environment", false, dt("2024-01-02 15:00:00"), std::nullopt, "",
                 "no current environment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalSink, FormatStringChangesNothing) {
  veltra::Environment env;
  env.calendar_dt = dt("2024-03-01 09:31:00");
  Logger log("user_system_log");
  Recorder rec;
  // If this pattern were applied, the text would contain brackets and a colon. The expected line
  // has the same time, level and message layout as without a format string.
  add_sink(log, rec.callback(), "[{time}] {channel}: {message}");
  log.warning("careful");
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0].text, "2024-03-01 09:31:00 WARNING careful");
}

// The three cases cover a standard exception whose line break must come out as a space, the host's
// own error type, and a thrown int, which only a catch-all handler can stop.
TEST(JournalSink, FailingCallbackIsPrintedOnOneLineAndTheNextRecordGoesThrough) {
  const struct {
    const char* name;
    std::function<void()> fail;
    const char* printed;
  } cases[] = {
      {"std_exception", [] { throw std::runtime_error("post failed:\nconnection refused"); },
       "post failed: connection refused"},
      {"host_error", [] { throw veltra::Error("poster down"); }, "poster down"},
      {"not_an_exception_class", [] { throw 42; }, "unknown exception"},
  };
  veltra::Environment env;
  env.calendar_dt = dt("2024-01-02 15:00:00");
  for (const auto& c : cases) {
    Logger log("user_log");
    int calls = 0;
    add_sink(log, [&](const LogTime&, const std::optional<std::string>&, std::int64_t) {
      // The counter goes up before the throw, so the failed call counts too. A total of 2 with one
      // printed line means that the second record reached the callback and printed nothing.
      if (++calls == 1) c.fail();
    });
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(log.error("first"));
    EXPECT_NO_THROW(log.error("second"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(calls, 2) << c.name;
    EXPECT_EQ(count_lines(out), 1u) << c.name << ": " << out;
    EXPECT_EQ(out.find("JournalSink"), 0u) << c.name << ": " << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << c.name << ": " << out;
  }
}

TEST(JournalSink, WithoutCallbackFormatsAndDropsSilently) {
  veltra::Environment env;
  Logger log("user_log");
  // Calling an empty std::function throws std::bad_function_call, so the empty output checked
  // below shows that the missing callback is not reported as a failure.
  auto sink = add_sink(log, veltra_pro::SendJournalSink{});
  testing::internal::CaptureStdout();
  log.info("nobody listens");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // A record built by hand lets format() be checked without going through the logger.
  veltra::logging::LogRecord record{"user_log", Level::INFO, "INFO", "x", {}};
  EXPECT_EQ(sink->format(record), "0000-00-00 INFO x");
}

TEST(JournalSink, RecordLoggedFromInsideTheCallbackDoesNotBlock) {
  veltra::Environment env;
  Logger log("user_log");
  std::vector<std::string> texts;
  add_sink(log, [&](const LogTime&, const std::optional<std::string>& text, std::int64_t) {
    // Must come before the size check: "outer" makes the size 1 and triggers the nested call,
    // which makes it 2 and stops there. With the push after the nested call, the recursion would
    // not end.
    texts.push_back(*text);
    if (texts.size() == 1) log.info("nested");  // same thread, same sink: re-entrant lock
  });
  log.info("outer");
  EXPECT_EQ(texts, (std::vector<std::string>{"0000-00-00 INFO outer", "0000-00-00 INFO nested"}));
}

// Through the feeder and the poster to the feed server.
TEST(JournalSink, FeedsTheFeedersSendLog) {
  FeedHarness h;
  veltra_pro::Feeder& feeder = *h.feeder;
  add_sink(h.env.user_log, [&feeder](const LogTime& dt, const std::optional<std::string>& text,
                                     std::int64_t tag) { feeder.send_log(dt, text, tag); });
  h.env.calendar_dt = dt("2024-01-02 15:00:00.500000");
  h.env.user_log.info("bought 100 AAPL");
  h.env.calendar_dt = std::nullopt;
  h.env.user_log.debug("between days");
  // The date-time field keeps the microseconds while the line drops them, and a null date-time
  // arrives as the text "None". Both sides are compared as text through show().
  EXPECT_EQ(
      show(only_records(h.take_writes())),
      show(std::vector<Record>{
          Record{std::int64_t{7}, std::string("bt-42"), std::string("2024-01-02 15:00:00.500000"),
                 std::string("2024-01-02 15:00:00 INFO bought 100 AAPL"), std::int64_t{0}},
          Record{std::int64_t{7}, std::string("bt-42"), std::string("None"),
                 std::string("0000-00-00 DEBUG between days"), std::int64_t{0}}}));
}

TEST(JournalSink, PosterThatCannotPostIsPrintedAndLoggingGoesOn) {
  FeedHarness h;
  veltra_pro::Feeder& feeder = *h.feeder;
  add_sink(h.env.user_log, [&feeder](const LogTime& dt, const std::optional<std::string>& text,
                                     std::int64_t tag) { feeder.send_log(dt, text, tag); });
  // Stopped before the first record is logged, so no post can succeed.
  h.server.stop();
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(h.env.user_log.info("one"));
  EXPECT_NO_THROW(h.env.user_log.info("two"));  // posts "one" first, which fails
  const std::string out = testing::internal::GetCapturedStdout();
  // A lower bound, because the test does not fix how many failures are reported, only that the
  // output begins with the sink's name.
  EXPECT_GE(count_lines(out), 1u);
  EXPECT_EQ(out.find("JournalSink"), 0u) << out;
}

}  // namespace
