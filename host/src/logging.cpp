/*
 * Carries messages from loggers to handlers. A logger drops records below its level and offers the
 * others to its handlers in order; each handler applies its own level and filter, and one that
 * accepts a record without bubbling ends the walk. The text comes from the handler's formatter,
 * which the string mixin installs. Log lines and the status line share standard error under one
 * mutex, so that a record can be printed above the status.
 */
#include "veltra/logging.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "veltra/errors.hpp"
#include "veltra/time.hpp"

namespace veltra::logging {

const char* level_name(Level level) {
  switch (level) {
    case Level::NOTSET: return "NOTSET";
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return "UNKNOWN";
}

// Ignores case and takes "warn" as a short form of WARNING; NOTSET is accepted as well, though the
// error text leaves it out.
Level parse_level(const std::string& name) {
  std::string up = name;
  // The unsigned char parameter matters: std::toupper is undefined for negative char values.
  std::transform(up.begin(), up.end(), up.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (up == "WARN") return Level::WARNING;
  for (Level l :
       {Level::NOTSET, Level::DEBUG, Level::INFO, Level::WARNING, Level::ERROR, Level::CRITICAL})
    if (up == level_name(l)) return l;
  throw ValueError("unknown log level '" + name +
                   "' (use debug, info, warning, error or critical)");
}

Handler::Handler(Level level_, Filter filter_, bool bubble_)
    : level(level_), filter(std::move(filter_)), bubble(bubble_) {}

Handler::~Handler() = default;

// The level is tested first, so the filter never sees records below it. An empty filter accepts
// everything.
bool Handler::should_handle(const LogRecord& record) const {
  return record.level >= level && (!filter || filter(record, *this));
}

std::string Handler::format(const LogRecord& record) const {
  return formatter ? formatter(record, *this) : record.message;
}

namespace {

// Replaces {time}, {channel}, {level_name} and {message}; other text stays as written.
std::string apply_format(const std::string& pattern, const LogRecord& r) {
  std::string out;
  out.reserve(pattern.size() + r.message.size() + 32);
  // A known field jumps past its closing brace; anything else advances by one character. In
  // "{a{time}" the first brace finds the field "a{time", which is unknown, so "{a" is copied and
  // {time} is then filled in. Inserted text is not scanned again.
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '{') {
      const auto close = pattern.find('}', i);
      if (close != std::string::npos) {
        const std::string_view field(pattern.data() + i + 1, close - i - 1);
        bool known = true;
        if (field == "time")
          out += format_datetime(r.time, DATETIME_FORMAT);
        else if (field == "channel")
          out += r.channel;
        else if (field == "level_name")
          out += r.level_name;
        else if (field == "message")
          out += r.message;
        else
          known = false;
        if (known) {
          i = close + 1;
          continue;
        }
      }
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace

StringFormatterHandlerMixin::StringFormatterHandlerMixin(Handler& handler,
                                                         std::optional<std::string> format_string_)
    : format_string(std::move(format_string_)) {
  // The pattern is captured by value, so changing format_string later does not alter the output.
  handler.formatter = [pattern = format_string.value_or(default_format_string)](
                          const LogRecord& r, const Handler&) { return apply_format(pattern, r); };
}

StringFormatterHandlerMixin::~StringFormatterHandlerMixin() = default;

std::unique_ptr<std::recursive_mutex> new_fine_grained_lock() {
  return std::make_unique<std::recursive_mutex>();
}

void HandlerList::push_back(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(_mutex);
  _handlers.push_back(std::move(handler));
}

std::size_t HandlerList::size() const {
  std::lock_guard lock(_mutex);
  return _handlers.size();
}

std::shared_ptr<Handler> HandlerList::at(std::size_t i) const {
  std::lock_guard lock(_mutex);
  return _handlers.at(i);
}

// The copy shares the handlers but not the lock, so a handler can itself log or append to the list
// while a record goes out.
std::vector<std::shared_ptr<Handler>> HandlerList::snapshot() const {
  std::lock_guard lock(_mutex);
  return _handlers;
}

Logger::Logger(std::string name_, Level level_) : name(std::move(name_)), level(level_) {}

void Logger::log(Level record_level, std::string message) {
  if (record_level < level.load()) return;
  log_always(record_level, std::move(message));
}

// Skips the logger's own level only; handlers still apply theirs. The record is built once, so
// they all see the same time.
void Logger::log_always(Level record_level, std::string message) {
  LogRecord record{name, record_level, level_name(record_level), std::move(message), local_now()};
  // A snapshot: handlers may be appended by other threads while this record goes out.
  for (const auto& handler : handlers.snapshot()) {
    if (!handler->should_handle(record)) continue;
    handler->emit(record);
    // A handler that refused the record was skipped above, so it cannot stop the walk.
    if (!handler->bubble) break;
  }
}

StderrHandler::StderrHandler(Level level_, std::optional<std::string> format_string_)
    : Handler(level_, {}, true), StringFormatterHandlerMixin(*this, std::move(format_string_)) {}

namespace {

// Standard error's writers and the status line shown, under one lock.
std::mutex stderr_mutex;
std::string stderr_status;  // empty: none shown

// Returns to the first column and erases to the end of the row, so a status that spans several
// rows is not fully cleared.
constexpr const char* clear_line = "\r\x1b[K";

}  // namespace

// Formats before locking, so a formatter that logs to standard error does not deadlock on the
// mutex. With the status "3/10" shown, the output is the clearing code, the record with its
// newline, then "3/10" again, in one write.
void StderrHandler::emit(const LogRecord& record) {
  std::string line = format(record);
  line += '\n';
  std::lock_guard lock(stderr_mutex);
  if (!stderr_status.empty()) line = clear_line + line + stderr_status;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Pass text without a newline. An empty line erases the status and leaves none to redraw.
void show_stderr_status(const std::string& line) {
  std::lock_guard lock(stderr_mutex);
  std::string out = clear_line + line;
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  stderr_status = line;
}

// The newline leaves the last status readable and puts later output below it.
void end_stderr_status() {
  std::lock_guard lock(stderr_mutex);
  if (stderr_status.empty()) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  stderr_status.clear();
}

}  // namespace veltra::logging
