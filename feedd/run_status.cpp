/*
 * Turns the facts gathered about a run into a status and a set of JSON fields. Received times
 * travel as text: received_text formats them and parse_received reads them back, both for the
 * status decision and for the start and duration fields. write_run_fields joins the pieces, taking
 * the current time from its caller. Nothing here keeps state between calls.
 */
#include "feedd/run_status.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>

#include <charconv>
#include <ctime>

namespace veltra_feedd {

std::string_view status_name(RunStatus status) {
  switch (status) {
    case RunStatus::live: return "live";
    case RunStatus::completed: return "completed";
    case RunStatus::failed: return "failed";
    case RunStatus::interrupted: return "interrupted";
    default: return "stopped";
  }
}

// The order of the tests decides: an exception outranks a completion line, and both outrank the
// age of the last post. A post exactly 10 s old still counts as live; a missing or malformed last
// time gives stopped.
RunStatus run_status(const RunFacts& facts, std::chrono::system_clock::time_point now) {
  if (facts.exception) {
    return facts.exception->starts_with("interrupted by SIG") ? RunStatus::interrupted
                                                              : RunStatus::failed;
  }
  if (facts.completed_log) return RunStatus::completed;
  const auto last = parse_received(facts.last_received);
  if (last && now - *last <= live_window) return RunStatus::live;
  return RunStatus::stopped;
}

std::optional<std::string> params_of_line(std::string_view text) {
  const auto at = text.find(params_marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto json = text.substr(at + params_marker.size());
  // The object as the runner wrote it (its numbers as in the run config), checked to be
  // one whole JSON object of valid UTF-8; what follows it on the line does not matter.
  rapidjson::Document doc;
  // The view need not end in a null byte, so the stream is bounded by its size.
  rapidjson::MemoryStream ms(json.data(), json.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  doc.ParseStream<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseValidateEncodingFlag>(in);
  if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
  // Tell() is the number of bytes parsed, so {"a":1} followed by other text gives just those 7
  // bytes.
  return std::string(json.substr(0, in.Tell()));
}

std::optional<std::chrono::system_clock::time_point> parse_received(std::string_view text) {
  // YYYY-MM-DD HH:MM:SS[.ffffff]
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t len, int& out) {
    const auto* b = text.data() + at;
    const auto r = std::from_chars(b, b + len, out);
    // Digits must fill the whole field: "7 " stops after one character and is refused.
    return r.ec == std::errc{} && r.ptr == b + len;
  };
  std::tm tm{};
  int us = 0;
  if (!num(0, 4, tm.tm_year) || !num(5, 2, tm.tm_mon) || !num(8, 2, tm.tm_mday) ||
      !num(11, 2, tm.tm_hour) || !num(14, 2, tm.tm_min) || !num(17, 2, tm.tm_sec)) {
    return std::nullopt;
  }
  if (text.size() > 19) {
    // A fraction must have exactly six digits, so it is microseconds without scaling: .000250
    // gives 250.
    if (text[19] != '.' || text.size() != 26 || !num(20, 6, us)) return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whatever the process's time zone.
  const std::time_t secs = timegm(&tm);
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs)) +
         std::chrono::microseconds(us);
}

std::string received_text(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  const auto secs = static_cast<std::time_t>(us.count() / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us.count() % 1000000);
}

void write_run_fields(rapidjson::Writer<rapidjson::StringBuffer>& w, const RunFacts& facts,
                      std::chrono::system_clock::time_point now) {
  const auto text_or_null = [&](const std::optional<std::string>& t) {
    if (t) {
      w.String(t->data(), static_cast<rapidjson::SizeType>(t->size()));
    } else {
      w.Null();
    }
  };
  const auto status = status_name(run_status(facts, now));
  w.Key("status");
  w.String(status.data(), static_cast<rapidjson::SizeType>(status.size()));
  w.Key("exception");
  text_or_null(facts.exception);
  w.Key("comment");
  text_or_null(facts.comment);
  w.Key("params");
  const std::string params = facts.params.value_or("{}");
  // Copied into the output without a check, so it must already be valid JSON, such as
  // params_of_line returns.
  w.RawValue(params.data(), params.size(), rapidjson::kObjectType);
  const auto first = parse_received(facts.first_received);
  const auto last = parse_received(facts.last_received);
  w.Key("started_at");
  if (first) {
    // The first 19 characters leave out the fraction; parse_received has made sure they exist.
    w.String(facts.first_received.data(), 19);
  } else {
    w.Null();
  }
  w.Key("duration_s");
  if (first && last) {
    // The fraction counts here: 10:00:00.250000 to 10:00:01.750000 gives 1.5.
    w.Double(std::chrono::duration<double>(*last - *first).count());
  } else {
    w.Null();
  }
  w.Key("uuid");
  text_or_null(facts.uuid);
}

}  // namespace veltra_feedd
