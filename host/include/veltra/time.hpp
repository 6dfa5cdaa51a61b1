#pragma once
// Date and date-time text.

#include <string>
#include <string_view>

#include "veltra/value.hpp"

namespace veltra {

// "YYYY-MM-DD HH:MM:SS", then ".ffffff" only when the microseconds are not zero.
std::string to_text(DateTime dt);
// "YYYY-MM-DD".
std::string to_text(Date d);

// Parses "YYYY-MM-DD"; throws veltra::ValueError naming the text otherwise.
Date parse_date(std::string_view text);
// Parses "YYYY-MM-DD HH:MM:SS[.ffffff]"; throws veltra::ValueError otherwise.
DateTime parse_datetime(std::string_view text);

Date date_of(DateTime dt);
DateTime at_time(Date d, int hours, int minutes = 0, int seconds = 0);

// strftime-style formatting of a naive date-time (no zone conversion).
std::string format_datetime(DateTime dt, const char* pattern);

// The machine's local wall-clock time now, with microseconds.
DateTime local_now();

}  // namespace veltra
