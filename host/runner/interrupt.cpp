/*
 * Turns SIGINT, SIGTERM and a per-call timer into a stop that the host thread carries out itself.
 * The handlers record what happened in atomics, set a Lua hook that stops a running script, and
 * signal the registered child process groups. Host code then polls through stop_if_interrupted,
 * interrupt_signal or CallAlarm::fired. The state is global to the process, so one
 * InterruptHandlers and one CallAlarm may exist at a time.
 */
#include "interrupt.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <lua.hpp>

namespace veltra::runner {

namespace {

// Only lock-free atomics may be touched by a signal handler.
std::atomic<int> received{0};
// Set by on_alarm and cleared by the next arm(), not by disarm().
std::atomic<bool> alarm_fired{false};
std::atomic<lua_State*> lua_state{nullptr};
std::atomic<lua_State*> lua_coroutine{nullptr};
std::atomic<LuaHookFn> lua_hook{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<lua_State*>::is_always_lock_free);
static_assert(std::atomic<LuaHookFn>::is_always_lock_free);
constexpr std::size_t max_child_groups = 64;
// A fixed table, because a signal handler must not allocate. A slot holding 0 is free.
std::atomic<pid_t> child_groups[max_child_groups];
static_assert(std::atomic<pid_t>::is_always_lock_free);

pthread_t host_thread;
struct sigaction saved_int, saved_term, saved_alarm;
struct sigaction default_action;  // filled before the handlers go in
bool handles_int = false, handles_term = false;
bool installed = false;
bool alarm_exists = false;
timer_t alarm_timer;

// A count of 1 makes Lua call the hook at the next instruction, so even a loop that calls no
// function is stopped.
void stop_lua() {
  lua_State* L = lua_state.load();
  const LuaHookFn hook = lua_hook.load();
  if (!L || !hook) return;
  lua_sethook(L, hook, LUA_MASKCOUNT, 1);
  // Each coroutine has its own hook: the one running now must stop too.
  if (lua_State* co = lua_coroutine.load()) lua_sethook(co, hook, LUA_MASKCOUNT, 1);
}

void signal_child_groups(int sig) {
  // Slots with 0 must be skipped: kill with a group of 0 would signal the host's own process
  // group.
  for (auto& g : child_groups)
    if (const pid_t group = g.load(); group > 0) kill(-group, sig);
}

// Async-signal-safe calls only: pthread_self, pthread_kill, sigaction, kill, lua_sethook.
extern "C" void on_signal(int sig) {
  const int saved_errno = errno;
  if (!pthread_equal(pthread_self(), host_thread)) {
    pthread_kill(host_thread, sig);
  } else {
    if (handles_int) sigaction(SIGINT, &default_action, nullptr);
    if (handles_term) sigaction(SIGTERM, &default_action, nullptr);
    int none = 0;
    received.compare_exchange_strong(none, sig);
    stop_lua();
    signal_child_groups(sig);
  }
  errno = saved_errno;
}

extern "C" void on_alarm(int sig) {
  const int saved_errno = errno;
  if (!pthread_equal(pthread_self(), host_thread)) {
    pthread_kill(host_thread, sig);
  } else {
    // Leaves received alone: a call that ran out of time is not an interrupted run. Children get
    // SIGTERM as their request to stop.
    alarm_fired.store(true);
    stop_lua();
    signal_child_groups(SIGTERM);
  }
  errno = saved_errno;
}

}  // namespace

const char* signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

Interrupted::Interrupted(int signal)
    : veltra::Error(fmt::format("interrupted by {}", signal_name(signal))), _signal(signal) {}

InterruptHandlers::InterruptHandlers() {
  if (installed) throw veltra::Error("the interrupt handlers are installed already");
  host_thread = pthread_self();
  received.store(0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &on_signal;
  sigemptyset(&sa.sa_mask);
  // Both signals are blocked while the handler runs, so one cannot interrupt the handling of the
  // other.
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  // Blocking calls of mods go on after the first signal; the run stops at its next safe point.
  sa.sa_flags = SA_RESTART;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // A signal the caller ignores stays ignored (a background job of a shell ignores SIGINT).
  sigaction(SIGINT, nullptr, &saved_int);
  sigaction(SIGTERM, nullptr, &saved_term);
  handles_int = saved_int.sa_handler != SIG_IGN;
  handles_term = saved_term.sa_handler != SIG_IGN;
  if (handles_int) sigaction(SIGINT, &sa, nullptr);
  if (handles_term) sigaction(SIGTERM, &sa, nullptr);
  installed = true;
}

// Puts back the caller's actions. received keeps its value until the next InterruptHandlers clears
// it.
InterruptHandlers::~InterruptHandlers() {
  sigaction(SIGINT, &saved_int, nullptr);
  sigaction(SIGTERM, &saved_term, nullptr);
  lua_state.store(nullptr);
  lua_hook.store(nullptr);
  installed = false;
}

int interrupt_signal() { return received.load(); }

void stop_if_interrupted() {
  if (const int sig = received.load()) throw Interrupted(sig);
}

CallAlarm::CallAlarm() {
  if (alarm_exists) throw veltra::Error("a call alarm exists already");
  host_thread = pthread_self();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, &saved_alarm);
  sigevent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGALRM;
  if (timer_create(CLOCK_MONOTONIC, &ev, &alarm_timer) != 0) {
    // No object exists after the throw, so no destructor would put the old SIGALRM action back.
    sigaction(SIGALRM, &saved_alarm, nullptr);
    throw veltra::Error(fmt::format("cannot create the timer of base.max_callback_seconds: {}",
                                    std::strerror(errno)));
  }
  alarm_exists = true;
}

CallAlarm::~CallAlarm() {
  // The timer goes before the handler: a late expiry under the default SIGALRM action would end
  // the process.
  timer_delete(alarm_timer);
  sigaction(SIGALRM, &saved_alarm, nullptr);
  alarm_exists = false;
}

// Starts a one-shot timer: 2.5 becomes 2 s and 500000000 ns. A value of zero would switch the
// timer off, so it is raised to 1 ns.
void CallAlarm::arm(double seconds) {
  alarm_fired.store(false);
  itimerspec t{};
  const double whole = std::floor(seconds);
  t.it_value.tv_sec = static_cast<time_t>(whole);
  t.it_value.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (t.it_value.tv_sec == 0 && t.it_value.tv_nsec == 0) t.it_value.tv_nsec = 1;
  timer_settime(alarm_timer, 0, &t, nullptr);
}

void CallAlarm::disarm() {
  const itimerspec off{};
  timer_settime(alarm_timer, 0, &off, nullptr);
}

bool CallAlarm::fired() const { return alarm_fired.load(); }

// The exchange claims a free slot in one step, so the handler sees either 0 or a complete group
// id. False means that all 64 slots are taken.
bool add_child_group(pid_t group) {
  for (auto& g : child_groups) {
    pid_t free = 0;
    if (g.compare_exchange_strong(free, group)) return true;
  }
  return false;
}

// A group added after a handler ran has missed its signal; this returns the one it would have got,
// with a received signal ahead of the alarm.
int pending_stop_signal() {
  if (const int sig = received.load()) return sig;
  return alarm_fired.load() ? SIGTERM : 0;
}

void remove_child_group(pid_t group) {
  for (auto& g : child_groups) {
    pid_t held = group;
    if (g.compare_exchange_strong(held, 0)) return;
  }
}

// Returns the previous coroutine, so that a caller can restore it after a nested resume.
lua_State* set_running_coroutine(lua_State* co) { return lua_coroutine.exchange(co); }

void set_interruptible_lua(lua_State* L, LuaHookFn hook) {
  if (L) host_thread = pthread_self();
  // Forgets the coroutine of the earlier state before the new one is published, so the handler
  // does not set a hook on it.
  lua_coroutine.store(nullptr);
  // The hook first: the handler reads the state, then the hook.
  if (L) lua_hook.store(hook);
  lua_state.store(L);
  if (!L) lua_hook.store(nullptr);
}

}  // namespace veltra::runner
