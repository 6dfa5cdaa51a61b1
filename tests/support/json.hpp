#pragma once
// Reading JSON in tests: RapidJSON with NaN, Infinity and -Infinity accepted, as the feed
// writes them.

#include <string_view>

#include <rapidjson/document.h>

namespace veltra_test {

// Parses the whole text; throws std::runtime_error naming the offset and the reason.
rapidjson::Document parse_json(std::string_view text);

}  // namespace veltra_test
