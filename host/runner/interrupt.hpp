#pragma once
// SIGINT and SIGTERM during a run. The first one only notes the signal, and, when a Lua
// state is registered, sets its hook so that running strategy code stops at its next
// instruction; the run then stops at its next safe point and the mods tear down with an
// `Interrupted` exception. The handler puts both signals back to their default action, so
// a second one ends the process at once. The time limit of strategy calls works the same
// way through SIGALRM (CallAlarm): no hook is set until something must stop, since a Lua
// hook slows every instruction.
// Thread rule: the handlers are process-wide. They are installed and removed on the host
// thread; a signal that reaches another thread is passed on to the host thread, so the
// hook is only ever set on the thread that runs Lua.

#include <sys/types.h>

#include <string>

#include "veltra/errors.hpp"

struct lua_State;
struct lua_Debug;

namespace veltra::runner {

// The exception a signal ends the run with: "interrupted by SIGINT".
class Interrupted : public veltra::Error {
 public:
  explicit Interrupted(int signal);
  int signal() const { return _signal; }
  int exit_code() const { return 128 + _signal; }  // 130 for SIGINT, 143 for SIGTERM

 private:
  int _signal;
};

// Installs the handlers for its lifetime (one at a time) and puts the earlier ones back. A
// signal that is ignored when the run starts stays ignored.
class InterruptHandlers {
 public:
  InterruptHandlers();
  ~InterruptHandlers();
  InterruptHandlers(const InterruptHandlers&) = delete;
  InterruptHandlers& operator=(const InterruptHandlers&) = delete;
};

// "SIGINT", "SIGTERM".
const char* signal_name(int signal);

// The signal received since the handlers were installed, or 0.
int interrupt_signal();
// Throws Interrupted when a signal came: the runner's safe points.
void stop_if_interrupted();

// A one-shot timer for one strategy call at a time; when it goes off, the SIGALRM handler
// notes it and sets the hook of the registered Lua state. One at a time in the process.
class CallAlarm {
 public:
  CallAlarm();
  ~CallAlarm();
  CallAlarm(const CallAlarm&) = delete;
  CallAlarm& operator=(const CallAlarm&) = delete;

  void arm(double seconds);  // clears fired()
  void disarm();             // a signal of the alarm that was on its way has been handled
  bool fired() const;
};

// The process groups of commands that strategy code runs (child_process.hpp): a signal's
// handler sends them the same signal, the alarm's handler SIGTERM, so that a command cannot
// hold a stop up. Up to 64 at a time; add returns false beyond (that group is then only
// signalled by its own wait).
bool add_child_group(pid_t group);
// What a stop sends a command now: the signal received, else SIGTERM when the call alarm
// went off, else 0.
int pending_stop_signal();
void remove_child_group(pid_t group);

using LuaHookFn = void (*)(lua_State*, lua_Debug*);
// The state whose hook the handler sets (on every call, return and instruction), or null.
// The state must stay open until it is unregistered.
void set_interruptible_lua(lua_State* L, LuaHookFn hook);
// The coroutine of that state that runs now (or null); returns the one before. A resume
// sets it and puts the earlier one back when it returns.
lua_State* set_running_coroutine(lua_State* co);

}  // namespace veltra::runner
