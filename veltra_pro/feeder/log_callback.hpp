#pragma once
// The callback between the log capture and the feeder: JournalSink hands each line to one,
// the feeder's send_log is one. Its own header, so the sink knows a callback and nothing of
// the feeder, the run context or the poster.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "veltra/value.hpp"

namespace veltra_pro {

// The date-time argument of send_log: a date-time, a text, or null.
using LogTime = std::variant<veltra::Null, veltra::DateTime, std::string>;

// (date-time, line or null, log tag): what a JournalSink hands over for each record.
using SendJournalSink =
    std::function<void(const LogTime&, const std::optional<std::string>&, std::int64_t)>;

}  // namespace veltra_pro
