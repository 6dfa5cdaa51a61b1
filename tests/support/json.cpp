/*
 * Parses JSON with RapidJSON at full double precision, and turns a parse error into an exception
 * that quotes the text.
 */
#include "tests/support/json.hpp"

#include <stdexcept>
#include <string>

#include <rapidjson/error/en.h>

namespace veltra_test {

rapidjson::Document parse_json(std::string_view text) {
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseNanAndInfFlag | rapidjson::kParseFullPrecisionFlag>(text.data(),
                                                                                 text.size());
  if (doc.HasParseError()) {
    // At most 200 characters are quoted, so a huge document does not flood the message.
    throw std::runtime_error("JSON parse error at offset " + std::to_string(doc.GetErrorOffset()) +
                             ": " + rapidjson::GetParseError_En(doc.GetParseError()) +
                             " in: " + std::string(text.substr(0, 200)));
  }
  return doc;
}

}  // namespace veltra_test
