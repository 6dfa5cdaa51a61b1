#pragma once
// Host exception types. Defined once in libveltra.so (default visibility) so a throw in
// one shared library is caught by type in another.

#include <exception>
#include <stdexcept>
#include <string>

namespace veltra {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;
};

// A host object has no attribute of that name.
class AttributeError : public Error {
 public:
  AttributeError(const std::string& type_name, const std::string& attribute);
  ~AttributeError() override;
};

// A configuration path is missing, of the wrong type, or has no parent table.
class ConfigError : public Error {
 public:
  using Error::Error;
  ~ConfigError() override;
};

// A value that cannot be converted or parsed.
class ValueError : public Error {
 public:
  using Error::Error;
  ~ValueError() override;
};

// An index outside an array.
class IndexError : public Error {
 public:
  using Error::Error;
  ~IndexError() override;
};

// The text form of an exception: what() of a std::exception, or a fixed text otherwise.
std::string exception_text(const std::exception_ptr& e);

}  // namespace veltra
