#pragma once
// A handler of the host's logging library that hands each record, as
// "{dt} {level} {msg}", to a callback (the feeder's send_log).
// Thread rule: emit may run on any thread; each sink serialises its own write() calls
// with its re-entrant lock; formatting happens outside the lock.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "veltra/logging.hpp"
#include "veltra_pro/feeder/feeder.hpp"

namespace veltra_pro {

using SendJournalSink =
    std::function<void(const LogTime&, const std::optional<std::string>&, std::int64_t)>;

std::string log_formatter(const veltra::logging::LogRecord& record,
                          const veltra::logging::Handler& handler);

class JournalSink : public veltra::logging::Handler,
                    public veltra::logging::StringFormatterHandlerMixin {
 public:
  explicit JournalSink(SendJournalSink send_journal_sink,
                       veltra::logging::Level level = veltra::logging::Level::NOTSET,
                       std::optional<std::string> format_string = std::nullopt,
                       std::optional<std::string> encoding = std::nullopt,
                       veltra::logging::Filter filter = {}, bool bubble = false);

  std::optional<std::string> encoding;
  std::unique_ptr<std::recursive_mutex> lock;
  SendJournalSink send_journal_sink;

  void emit(const veltra::logging::LogRecord& record) override;
  void write(const std::string& item);
};

}  // namespace veltra_pro
