#pragma once
// A handler of the host's logging library that hands each record, as
// "{dt} {level} {msg}", to a callback (the feeder's send_log).
// Thread rule: emit may run on any thread; each sink serialises its own write() calls
// with its re-entrant lock; formatting happens outside the lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltra/logging.hpp"
#include "veltra_pro/export.hpp"
#include "veltra_pro/feeder/log_callback.hpp"

namespace veltra_pro {

VELTRA_PRO_API std::string log_formatter(const veltra::logging::LogRecord& record,
                                         const veltra::logging::Handler& handler);

class VELTRA_PRO_API JournalSink : public veltra::logging::Handler,
                                   public veltra::logging::StringFormatterHandlerMixin {
 public:
  // encoding is taken in the host handlers' argument order and not kept: the sink hands
  // over the line's text as it is.
  explicit JournalSink(SendJournalSink send_journal_sink,
                       veltra::logging::Level level = veltra::logging::Level::NOTSET,
                       std::optional<std::string> format_string = std::nullopt,
                       const std::optional<std::string>& encoding = std::nullopt,
                       veltra::logging::Filter filter = {}, bool bubble = false);

  void emit(const veltra::logging::LogRecord& record) override;
  void write(const std::string& item);

  // The lock that serialises this sink's write() calls (one per sink).
  std::recursive_mutex& lock() const { return *_lock; }

 private:
  std::unique_ptr<std::recursive_mutex> _lock;
  SendJournalSink _send_journal_sink;
};

}  // namespace veltra_pro
