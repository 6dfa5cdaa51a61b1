#pragma once
// Reading an application/x-www-form-urlencoded body: fields split at '&', name and value
// split at the first '=', '+' read as a space and %XX as the byte XX.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltra_feedd {

// A body that is not a well-formed form: a part without '=' or a '%' not followed by two
// hex digits. `part` counts the '&'-separated parts from 0.
class FormError : public std::runtime_error {
 public:
  FormError(const std::string& what, std::size_t part) : std::runtime_error(what), part(part) {}
  std::size_t part;
};

// The fields of `body`, each name and value decoded in place inside `body` (decoding never
// lengthens); the views point into `body`. Empty parts ("a=1&&b=2", a trailing '&') are
// skipped, as form readers do. Throws FormError.
struct FormView {
  std::string_view name;
  std::string_view value;
};
std::vector<FormView> decode_form_in_place(std::string& body);

// The messages of FormError, shared with the one-pass check of a post.
std::string form_missing_equals(std::size_t part, std::string_view piece);
std::string form_bad_escape(std::size_t part, std::string_view escape);

// The media type of a Content-Type value without parameters, lower case ("" when empty).
std::string media_type(std::string_view content_type);

}  // namespace veltra_feedd
