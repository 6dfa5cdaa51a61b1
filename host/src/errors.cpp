/*
 * Defines the error classes' out-of-line members and turns a stored exception into text.
 */
#include "veltra/errors.hpp"

namespace veltra {

Error::~Error() = default;
ConfigError::~ConfigError() = default;
ValueError::~ValueError() = default;
IndexError::~IndexError() = default;
AttributeError::~AttributeError() = default;

AttributeError::AttributeError(const std::string& type_name, const std::string& attribute)
    : Error("'" + type_name + "' object has no attribute '" + attribute + "'") {}

// A null pointer gives "None". The exception is rethrown to reach its message; one not derived
// from std::exception gets a fixed text.
std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "None";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace veltra
