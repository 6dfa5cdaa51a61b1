#pragma once
// The plug-in's entry class. start_up hands the package's data-service settings to the
// host, builds the run context and, for an active run, wires the feeder, the line-profiler
// listener and one log sink on each of the host's two logs. tear_down posts what is
// queued and records the exception that ended the run.
// Thread rule: start_up, tear_down and the listener run on the host's thread; the two log
// sinks may call into the feeder from any thread.

#include <exception>
#include <memory>
#include <string>

#include "veltra/config.hpp"
#include "veltra/environment.hpp"
#include "veltra/events.hpp"
#include "veltra/mod.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/export.hpp"

namespace veltra_pro {

class Feeder;
class RunContext;

// "%Y-%m-%d %H:%M:%S" of the local time, then the fixed ".00" of the plug-in's notices.
VELTRA_PRO_API std::string notice_time_stamp(veltra::DateTime local_time);

class VELTRA_PRO_API VeltraProMod : public veltra::AbstractMod {
 public:
  VeltraProMod();
  ~VeltraProMod() override;

  void start_up(veltra::Environment& env, const veltra::ConfigTable& mod_config) override;
  void tear_down(int code, std::exception_ptr exception) override;

  // True once start_up has wired an active run.
  bool active() const { return _active; }

 private:
  // Tests reach the state through it (tests/support/mod_access.hpp).
  friend struct VeltraProModTestAccess;

  void _register_event();
  void _on_line_profiler_result(const veltra::Event& event);

  veltra::Environment* _env = nullptr;
  // Shared so that a log sink, which outlives the plug-in in the host's logs, can tell
  // whether the run is still there.
  std::shared_ptr<RunContext> _run_context;
  std::shared_ptr<Feeder> _feeder;
  bool _active = false;
};

}  // namespace veltra_pro

extern "C" VELTRA_PRO_API veltra::AbstractMod* veltra_mod_create() noexcept;
