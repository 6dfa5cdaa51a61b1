/*
 * Runs a child process with its output sent to files, then signals it, waits for it and turns its
 * wait status into one number. The constructor spawns at once, so an object that exists has a
 * started child. wait() and the destructor both reap, and share _reaped so that a pid already
 * collected is neither signalled nor waited for again. Once wait() has succeeded, later calls
 * answer from the saved _status.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace veltra_e2e {

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& stdout_path, const std::string& stderr_path) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Merged after the inherited variables, so an entry of env replaces one of the same name.
  for (const auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : merged) env_text.push_back(k + "=" + v);
  // These point into env_text and argv, which must not grow or move before posix_spawn returns.
  std::vector<char*> envp, args;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int rc = posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc and not errno is what strerror gets.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

Process::~Process() {
  // A pid of 0 or -1 would make kill() address a group or every process it may signal.
  if (_reaped || _pid <= 0) return;
  ::kill(_pid, SIGKILL);
  ::waitpid(_pid, nullptr, 0);
}

void Process::signal(int sig) {
  if (!_reaped) ::kill(_pid, sig);
}

int Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!_reaped) {
    const pid_t r = ::waitpid(_pid, &_status, WNOHANG);
    if (r == _pid) {
      _reaped = true;
      break;
    }
    // Checked after waitpid, so even a zero timeout polls once.
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("process " + std::to_string(_pid) + " did not end in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(_status)) return WEXITSTATUS(_status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(_status)) return 128 + WTERMSIG(_status);
  return -1;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace veltra_e2e
