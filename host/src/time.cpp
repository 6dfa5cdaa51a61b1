/*
 * Converts between text and calendar dates or microsecond date-times, in one strict fixed-width
 * layout. The parsers share a digit reader and a date reader that report failure as false; the
 * public functions add the length checks and turn that false into a ValueError. Formatting splits
 * a date-time at midnight into a day and a time of day. No value carries a time zone: local_now
 * stores the wall clock's fields as they read.
 */
#include "veltra/time.hpp"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "veltra/errors.hpp"

namespace veltra {

using namespace std::chrono;

namespace {

// Takes digits alone, so a sign or a space fails; out keeps its old value on failure.
bool read_int(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool parse_date_at(std::string_view s, Date& out) {
  int y = 0, m = 0, d = 0;
  // The size test must come first, because s[4] and s[7] are read straight after it.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !read_int(s, 0, 4, y) ||
      !read_int(s, 5, 2, m) || !read_int(s, 8, 2, d))
    return false;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Digits alone let through days the calendar lacks, such as 2021-02-29; ok() refuses them.
  if (!ymd.ok()) return false;
  out = local_days{ymd};
  return true;
}

}  // namespace

std::string to_text(Date d) {
  year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string to_text(DateTime dt) {
  // floor rounds towards the past, so the time of day stays non-negative before 1970 too.
  const auto day = floor<days>(dt);
  const hh_mm_ss<microseconds> t{dt - day};
  std::string out = fmt::format("{} {:02d}:{:02d}:{:02d}", to_text(Date{day}), t.hours().count(),
                                t.minutes().count(), t.seconds().count());
  if (t.subseconds().count() != 0) out += fmt::format(".{:06d}", t.subseconds().count());
  return out;
}

Date parse_date(std::string_view text) {
  Date d;
  if (text.size() != 10 || !parse_date_at(text, d))
    throw ValueError(fmt::format("'{}' is not a date of the form YYYY-MM-DD", text));
  return d;
}

DateTime parse_datetime(std::string_view text) {
  Date d;
  int h = 0, mi = 0, s = 0, us = 0;
  bool ok = text.size() >= 19 && parse_date_at(text.substr(0, 10), d) && text[10] == ' ' &&
            read_int(text, 11, 2, h) && text[13] == ':' && read_int(text, 14, 2, mi) &&
            text[16] == ':' && read_int(text, 17, 2, s) && h < 24 && mi < 60 && s < 60;
  // Past 19 characters just the 26-character form passes: a fraction needs all six digits, so ".5"
  // is refused.
  if (ok && text.size() > 19)
    ok = text.size() == 26 && text[19] == '.' && read_int(text, 20, 6, us);
  if (!ok)
    throw ValueError(
        fmt::format("'{}' is not a date-time of the form YYYY-MM-DD HH:MM:SS[.ffffff]", text));
  return DateTime{d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

Date date_of(DateTime dt) { return floor<days>(dt); }

DateTime at_time(Date d, int h, int m, int s) {
  return DateTime{d} + hours{h} + minutes{m} + seconds{s};
}

std::string format_datetime(DateTime dt, const char* pattern) {
  const auto day = floor<days>(dt);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> t{dt - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(t.hours().count());
  tm.tm_min = static_cast<int>(t.minutes().count());
  tm.tm_sec = static_cast<int>(t.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - local_days{ymd.year() / January / 1}).count());
  // A negative value tells the C library that daylight saving is unknown.
  tm.tm_isdst = -1;
  char buf[256];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  // strftime returns 0 both for a result that overflows buf and for an empty one; an empty pattern
  // is the one case accepted as empty.
  if (n == 0 && pattern[0] != '\0')
    throw ValueError(fmt::format("cannot format a date-time with the pattern '{}'", pattern));
  return std::string(buf, n);
}

DateTime local_now() {
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The remainder takes the sign of the time since the epoch, so it can be negative before 1970;
  // the return below clamps that to 0.
  const auto us = duration_cast<microseconds>(now.time_since_epoch()) % seconds{1};
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  return DateTime{local_days{ymd}} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec} +
         microseconds{us.count() < 0 ? 0 : us.count()};
}

}  // namespace veltra
