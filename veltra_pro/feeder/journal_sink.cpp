/*
 * Turns each host log record into one text line and passes it to a callback with the current
 * calendar date-time. emit formats the record through log_formatter, then calls write under the
 * sink's lock. A failure inside write ends there as a line on standard output, so it does not
 * reach the code that logged.
 */
#include "veltra_pro/feeder/journal_sink.hpp"

#include <cstdio>
#include <exception>
#include <utility>

#include "veltra/environment.hpp"
#include "veltra/errors.hpp"
#include "veltra/time.hpp"

namespace veltra_pro {

namespace {

// One line on standard output per dropped record. The line is built first and written
// with one fwrite under a process-wide mutex, so lines of several threads never mix.
void print_failure(std::string_view description) {
  std::string line = "JournalSink: dropped a log record: ";
  // Line breaks become spaces to keep one report on one line: "a\nb" gives "a b".
  for (const char c : description) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // Shared by all sinks, because each sink's own lock cannot keep two sinks apart.
  static std::mutex stdout_mutex;
  std::lock_guard guard(stdout_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string log_formatter(const veltra::logging::LogRecord& record,
                          const veltra::logging::Handler&) {
  std::string dt;
  try {
    const veltra::Environment* env = veltra::Environment::get_instance();
    const auto calendar_dt = env ? env->calendar_dt.load() : std::nullopt;
    dt = calendar_dt ? veltra::format_datetime(*calendar_dt, veltra::logging::DATETIME_FORMAT)
                     : "0000-00-00";
  } catch (...) {
    dt = "0000-00-00";  // a date-time the pattern cannot format
  }
  std::string line;
  // The 2 covers the two separating spaces.
  line.reserve(dt.size() + record.level_name.size() + record.message.size() + 2);
  line += dt;
  line += ' ';
  line += record.level_name;
  line += ' ';
  line += record.message;
  return line;
}

// Handler is the first base, so it is already constructed when the mix-in receives a reference to
// it.
JournalSink::JournalSink(SendJournalSink send_journal_sink_, veltra::logging::Level level_,
                         std::optional<std::string> format_string_,
                         const std::optional<std::string>& /*encoding*/,
                         veltra::logging::Filter filter_, bool bubble_)
    : veltra::logging::Handler(level_, std::move(filter_), bubble_),
      veltra::logging::StringFormatterHandlerMixin(static_cast<veltra::logging::Handler&>(*this),
                                                   std::move(format_string_)),
      _lock(veltra::logging::new_fine_grained_lock()),
      _send_journal_sink(std::move(send_journal_sink_)) {
  // Last, so it replaces the mix-in's formatter: format_string changes nothing.
  formatter = log_formatter;
}

void JournalSink::emit(const veltra::logging::LogRecord& record) {
  const std::string msg = format(record);  // outside the lock
  // Re-entrant, so a callback that logs to this sink on the same thread does not deadlock.
  std::lock_guard guard(*_lock);
  write(msg);
}

void JournalSink::write(const std::string& item) {
  try {
    const veltra::Environment* env = veltra::Environment::get_instance();
    if (!env) throw veltra::Error("no current environment to take calendar_dt from");
    // With no date-time set, the callback receives Null, while the text made by log_formatter
    // starts with "0000-00-00".
    const auto calendar_dt = env->calendar_dt.load();
    // An empty std::function would throw when called; here the line is dropped without a report.
    if (!_send_journal_sink) return;
    const LogTime dt = calendar_dt ? LogTime{*calendar_dt} : LogTime{veltra::Null{}};
    _send_journal_sink(dt, item, 0);
  } catch (const std::exception& e) {
    print_failure(e.what());
  } catch (...) {
    print_failure("unknown exception");
  }
}

}  // namespace veltra_pro
