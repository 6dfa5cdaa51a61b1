#pragma once
// The plug-in interface. The host loads a mod's shared library, calls its loading entry
// `extern "C" veltra::AbstractMod* veltra_mod_create()` and owns the object it returns.
// start_up is called once before the run's events, tear_down once at its end, both on the
// host's thread.

#include <exception>

#include "veltra/config.hpp"
#include "veltra/environment.hpp"

namespace veltra {

class AbstractMod {
 public:
  virtual ~AbstractMod();
  virtual void start_up(Environment& env, const ConfigTable& mod_config) = 0;
  // exception: the one that ended the run, or null.
  virtual void tear_down(int code, std::exception_ptr exception) = 0;
};

using ModCreateFn = AbstractMod* (*)();
inline constexpr const char* mod_entry_name = "veltra_mod_create";

}  // namespace veltra
