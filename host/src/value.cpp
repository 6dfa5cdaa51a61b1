/*
 * Turns a Value into display text, with null and booleans spelt as in Python; strings come back
 * unquoted, so the string "None" reads the same as a null.
 */
#include "veltra/value.hpp"

#include <fmt/format.h>

namespace veltra {

std::string to_display(const Value& v) {
  struct Visitor {
    std::string operator()(Null) const { return "None"; }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace veltra
