#include "interrupt.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <utility>
#include <cstring>

#include <fmt/format.h>
#include <lua.hpp>

namespace veltra::runner {

namespace {

// Only lock-free atomics may be touched by a signal handler.
std::atomic<int> received{0};
std::atomic<lua_State*> lua_state{nullptr};
std::atomic<LuaHookFn> lua_hook{nullptr};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<lua_State*>::is_always_lock_free);
static_assert(std::atomic<LuaHookFn>::is_always_lock_free);

pthread_t host_thread;
struct sigaction saved_int, saved_term;
bool installed = false;

// Async-signal-safe calls only: pthread_self, pthread_kill, sigaction, lua_sethook.
extern "C" void on_signal(int sig) {
  if (!pthread_equal(pthread_self(), host_thread)) {
    pthread_kill(host_thread, sig);
    return;
  }
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  int none = 0;
  received.compare_exchange_strong(none, sig);
  lua_State* L = lua_state.load();
  const LuaHookFn hook = lua_hook.load();
  if (L && hook) lua_sethook(L, hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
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
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  // Blocking calls of mods go on after the first signal; the run stops at its next safe point.
  sa.sa_flags = SA_RESTART;
  // A signal the caller ignores stays ignored (a background job of a shell ignores SIGINT).
  for (auto [sig, saved] : {std::pair{SIGINT, &saved_int}, std::pair{SIGTERM, &saved_term}}) {
    sigaction(sig, nullptr, saved);
    if (saved->sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  }
  installed = true;
}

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

void set_interruptible_lua(lua_State* L, LuaHookFn hook) {
  // The hook first: the handler reads the state, then the hook.
  if (L) lua_hook.store(hook);
  lua_state.store(L);
  if (!L) lua_hook.store(nullptr);
}

}  // namespace veltra::runner
