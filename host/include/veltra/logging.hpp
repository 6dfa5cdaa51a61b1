#pragma once
// The host's logging library. A logger hands each record to its handlers in list order;
// a handler takes records at or above its level that pass its filter, and the record stops
// after a handler with bubble false. Handlers are called on the logging thread: a
// handler that keeps state must lock it itself. The handler list may be appended to
// while other threads log.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltra/value.hpp"

namespace veltra::logging {

enum class Level : int {
  NOTSET = 0,
  DEBUG = 10,
  INFO = 20,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};
const char* level_name(Level level);  // "NOTSET", "DEBUG", "INFO", "WARNING", ...
// Parses a level name, case-insensitively ("warn" is WARNING); ValueError otherwise.
Level parse_level(const std::string& name);

// The host logger's strftime-style date-time pattern.
inline constexpr const char* DATETIME_FORMAT = "%Y-%m-%d %H:%M:%S";

struct LogRecord {
  std::string channel;  // the logger's name
  Level level = Level::NOTSET;
  std::string level_name;
  std::string message;
  DateTime time;  // local wall-clock time of the call
};

class Handler;
using Formatter = std::function<std::string(const LogRecord&, const Handler&)>;
using Filter = std::function<bool(const LogRecord&, const Handler&)>;

class Handler {
 public:
  explicit Handler(Level level = Level::NOTSET, Filter filter = {}, bool bubble = false);
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Level level;
  Filter filter;
  bool bubble;
  Formatter formatter;

  bool should_handle(const LogRecord& record) const;
  // The formatter's text for the record; the bare message when there is no formatter.
  std::string format(const LogRecord& record) const;
  virtual void emit(const LogRecord& record) = 0;
};

// Builds a formatter from a format string with the fields {time}, {channel},
// {level_name} and {message}, and installs it as the handler's formatter.
class StringFormatterHandlerMixin {
 public:
  static constexpr const char* default_format_string =
      "[{time}] {level_name}: {channel}: {message}";
  StringFormatterHandlerMixin(Handler& handler, std::optional<std::string> format_string);
  virtual ~StringFormatterHandlerMixin();
  std::optional<std::string> format_string;
};

std::unique_ptr<std::recursive_mutex> new_fine_grained_lock();

// A handler list that may be appended to while other threads dispatch records.
class HandlerList {
 public:
  void push_back(std::shared_ptr<Handler> handler);
  std::size_t size() const;
  std::shared_ptr<Handler> at(std::size_t i) const;
  std::vector<std::shared_ptr<Handler>> snapshot() const;

 private:
  mutable std::mutex _mutex;
  std::vector<std::shared_ptr<Handler>> _handlers;
};

class Logger {
 public:
  explicit Logger(std::string name, Level level = Level::NOTSET);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string name;
  std::atomic<Level> level;
  HandlerList handlers;

  void log(Level level, std::string message);
  // Whatever the logger's level (each handler still applies its own): for the few records
  // that say how a run went, which capturing handlers must always see.
  void log_always(Level level, std::string message);
  void debug(std::string message) { log(Level::DEBUG, std::move(message)); }
  void info(std::string message) { log(Level::INFO, std::move(message)); }
  void warning(std::string message) { log(Level::WARNING, std::move(message)); }
  void warn(std::string message) { log(Level::WARNING, std::move(message)); }
  void error(std::string message) { log(Level::ERROR, std::move(message)); }
  void critical(std::string message) { log(Level::CRITICAL, std::move(message)); }
};

// The host's own output: each record as one line on standard error. Bubbles, so handlers
// after it still see every record. Records never share a line with the status line below.
class StderrHandler : public Handler, public StringFormatterHandlerMixin {
 public:
  explicit StderrHandler(Level level = Level::NOTSET,
                         std::optional<std::string> format_string = std::nullopt);
  void emit(const LogRecord& record) override;
};

// A status line at the bottom of standard error (a terminal's progress bar): the
// StderrHandler's records clear it, go out on lines of their own, and it is drawn again
// below them. show: (re)draws it; end: leaves the last one on screen and goes to a new
// line. Any thread.
void show_stderr_status(const std::string& line);
void end_stderr_status();

}  // namespace veltra::logging
