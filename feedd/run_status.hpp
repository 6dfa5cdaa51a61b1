#pragma once
// How a run ended, as veltra-feedd tells it, and the run fields of the API (docs/feedd.md,
// "Run status"). Store-independent: a store gathers the facts, these rules decide.
//
// The facts: the exception of the run's row in the plug-in's results database; whether
// one of the run's log lines (the runner's system log, captured by the plug-in) says
// " INFO run completed normally: "; the first line saying " INFO run parameters: {...}";
// and when its first and last posts were received.
//
// Thread rule: plain functions and values.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace veltra_feedd {

enum class RunStatus { live, completed, failed, interrupted, stopped };

std::string_view status_name(RunStatus status);

// A run counts as live while its last post is at most this old.
inline constexpr std::chrono::seconds live_window{10};

// The runner's log lines that tell how a run ended and what it was given.
inline constexpr std::string_view completed_marker = " INFO run completed normally: ";
inline constexpr std::string_view params_marker = " INFO run parameters: ";

// What a store knows of a run for its status and fields.
struct RunFacts {
  bool has_row = false;  // the results database has the run's row
  std::optional<std::string> exception, comment, uuid;
  bool completed_log = false;                 // a log line with completed_marker
  std::optional<std::string> params;          // the JSON object of the first params_marker line
  std::string first_received, last_received;  // "YYYY-MM-DD HH:MM:SS.ffffff"; "" for none
};

// failed: the row holds an exception; interrupted: that exception is "interrupted by
// SIG..."; completed: a completion line and no exception; live: a post in the last
// live_window; stopped: otherwise (killed, lost, paused).
RunStatus run_status(const RunFacts& facts, std::chrono::system_clock::time_point now);

// The JSON object after params_marker in a log line's text, or none when the line has no
// such object (a line cut short, a value of another type).
std::optional<std::string> params_of_line(std::string_view text);

// "YYYY-MM-DD HH:MM:SS.ffffff" (UTC) as a time; none when it is not that form.
std::optional<std::chrono::system_clock::time_point> parse_received(std::string_view text);
// A time as "YYYY-MM-DD HH:MM:SS.ffffff" (UTC).
std::string received_text(std::chrono::system_clock::time_point t);

// Writes the run fields "status", "exception", "comment", "params", "started_at",
// "duration_s", "uuid" into the open object of `w`.
void write_run_fields(rapidjson::Writer<rapidjson::StringBuffer>& w, const RunFacts& facts,
                      std::chrono::system_clock::time_point now);

}  // namespace veltra_feedd
