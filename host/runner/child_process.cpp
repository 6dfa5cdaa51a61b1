#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "interrupt.hpp"
#include "veltra/errors.hpp"

extern char** environ;

namespace veltra::runner {

namespace {

// posix_spawn's attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

Child start_child(const std::string& command, ChildPipe pipe, int* our_end) {
  int fds[2] = {-1, -1};
  if (pipe != ChildPipe::none && pipe2(fds, O_CLOEXEC) != 0)
    throw veltra::Error(
        fmt::format("cannot make a pipe for '{}': {}", command, std::strerror(errno)));
  SpawnSetup setup;
  // A group of its own (signalled as one on a stop) and no signal held back.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  if (pipe == ChildPipe::read) posix_spawn_file_actions_adddup2(&setup.actions, fds[1], 1);
  if (pipe == ChildPipe::write) posix_spawn_file_actions_adddup2(&setup.actions, fds[0], 0);
  std::string sh = "sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  Child child;
  const int failed = posix_spawn(&child.pid, "/bin/sh", &setup.actions, &setup.attr, argv, environ);
  if (pipe == ChildPipe::read) close(fds[1]);
  if (pipe == ChildPipe::write) close(fds[0]);
  const int ours = pipe == ChildPipe::read ? fds[0] : fds[1];
  if (failed != 0) {
    if (ours >= 0) close(ours);
    throw veltra::Error(fmt::format("cannot start '{}': {}", command, std::strerror(failed)));
  }
  if (our_end) *our_end = ours;
  child.pidfd = open_pidfd(child.pid);
  // From now on a stop's handler signals the group; a stop that came before is sent here.
  add_child_group(child.pid);
  if (const int sig = pending_stop_signal()) kill(-child.pid, sig);
  return child;
}

int wait_child(Child& child, double kill_after_seconds) {
  using Clock = std::chrono::steady_clock;
  int status = 0;
  bool signalled = false, killed = false;
  Clock::time_point signalled_at{};
  int idle_ms = 1;
  while (child.pid > 0) {
    const pid_t r = waitpid(child.pid, &status, WNOHANG);
    if (r == child.pid) break;
    if (r < 0 && errno != EINTR) {
      status = -1;  // errno says why
      break;
    }
    if (const int sig = pending_stop_signal(); sig != 0 && !signalled) {
      kill(-child.pid, sig);
      signalled = true;
      signalled_at = Clock::now();
    } else if (signalled && !killed &&
               std::chrono::duration<double>(Clock::now() - signalled_at).count() >=
                   kill_after_seconds) {
      kill(-child.pid, SIGKILL);
      killed = true;
    }
    // A signal interrupts poll (it is never restarted), so a stop is seen at once; the
    // timeout bounds the wait for a child that ignores the signal.
    if (child.pidfd >= 0) {
      pollfd p{child.pidfd, POLLIN, 0};
      poll(&p, 1, signalled ? 20 : 100);
    } else {
      poll(nullptr, 0, idle_ms);
      idle_ms = std::min(idle_ms * 2, 20);
    }
  }
  const int saved_errno = errno;
  remove_child_group(child.pid);
  if (child.pidfd >= 0) close(child.pidfd);
  child = Child{};
  // Lua reads errno beside the status: 0 says the status is the command's.
  errno = status == -1 ? saved_errno : 0;
  return status;
}

}  // namespace veltra::runner
