/*
 * Runs a private PostgreSQL server for tests in its own folder. The constructor finds the tools,
 * creates the cluster with initdb, forks a watchdog and only then starts the server, so that it is
 * stopped even if the test process dies. run() executes a tool in a child process, as another user
 * when the test is root, and turns a failed exit into an exception with the tool's output. Clients
 * connect through a Unix socket in the folder, using conninfo() or uri().
 */
#include "tests/support/postgres.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace veltra_test {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened, so error reports can include it without
// a check.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The user the server runs as: `nobody` under root (PostgreSQL refuses root), else the
// current user.
struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

RunAs run_as() {
  RunAs r;
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw)
    throw std::runtime_error("running as root and there is no user 'nobody' to run PostgreSQL as");
  r.change = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

}  // namespace

std::optional<fs::path> PostgresServer::bin_dir() {
  std::error_code ec;
  // Debian's layout: the newest version first.
  std::vector<fs::path> found;
  // With an error code the iteration is just empty when the folder does not exist, and the search
  // goes on in PATH.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (fs::exists(e.path() / "bin" / "initdb", ec) &&
        fs::exists(e.path() / "bin" / "pg_ctl", ec)) {
      found.push_back(e.path() / "bin");
    }
  }
  if (!found.empty()) {
    std::sort(found.begin(), found.end());
    return found.back();
  }
  if (const char* path = std::getenv("PATH")) {
    std::stringstream dirs(path);
    std::string d;
    while (std::getline(dirs, d, ':')) {
      if (!d.empty() && ::access((fs::path(d) / "initdb").c_str(), X_OK) == 0 &&
          ::access((fs::path(d) / "pg_ctl").c_str(), X_OK) == 0) {
        return fs::path(d);
      }
    }
  }
  return std::nullopt;
}

std::string PostgresServer::missing_message() {
  return "PostgreSQL is not installed (no initdb and pg_ctl in /usr/lib/postgresql/*/bin or on "
         "PATH): scripts/install-deps --test installs Debian's postgresql";
}

PostgresServer::PostgresServer(PostgresOptions options) : _dir("veltra-pg"), _options(options) {
  const auto bin = bin_dir();
  if (!bin) throw std::runtime_error(missing_message());
  _bin = *bin;
  const auto who = run_as();
  // The tools run as this user, who must be able to write in the folder before initdb starts.
  if (who.change && ::chown(_dir.path().c_str(), who.uid, who.gid) != 0) {
    throw std::system_error(errno, std::generic_category(), "chown " + _dir.path().string());
  }
  run({(_bin / "initdb").string(), "-D", (_dir.path() / "data").string(), "-U", "postgres", "-A",
       "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
      "initdb");
  start_watchdog();
  start();
}

// A process that stops the server when this one ends in any way (a crash, a kill): it
// waits for the end of a pipe only this process holds, then runs pg_ctl stop.
void PostgresServer::start_watchdog() {
  int fds[2];
  // Close-on-exec matters: neither the watchdog's shell nor tools started later may keep the write
  // end, or read would never see the end of the pipe.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const auto who = run_as();
  // $0 is pg_ctl and $1 the data folder, passed as arguments so the paths need no escaping. read
  // fails at the end of the pipe, but the ';' runs pg_ctl all the same.
  const std::string script = "read _ ; exec \"$0\" -D \"$1\" -m immediate -w -t 30 stop";
  const std::string pg_ctl = (_bin / "pg_ctl").string();
  const std::string data = (_dir.path() / "data").string();
  const std::vector<std::string> args = {"/bin/sh", "-c", script, pg_ctl, data};
  // Built before the fork, as allocating memory in the child is not async-signal-safe; the
  // pointers refer to args.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::system_error(errno, std::generic_category(), "fork for the watchdog");
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec; stdin is the pipe's end.
    ::dup2(fds[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::setsid();  // not in the test's process group: a signal to it does not end the watchdog
    // Groups go first: after setuid the process no longer has the right to change them.
    if (who.change &&
        (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
      ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  _watchdog = pid;
  _watchdog_pipe = fds[1];
}

PostgresServer::~PostgresServer() {
  // The watchdog stops the server as soon as its pipe closes; wait for it.
  if (_watchdog_pipe >= 0) ::close(_watchdog_pipe);
  if (_watchdog > 0) {
    int status = 0;
    // Retries when a signal interrupts the wait. _dir is destroyed only after this body returns,
    // so the watchdog has finished with the folder by then.
    while (::waitpid(_watchdog, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  if (!_running) return;
  try {
    run({(_bin / "pg_ctl").string(), "-D", (_dir.path() / "data").string(), "-m", "immediate", "-w",
         "-t", "30", "stop"},
        "pg_ctl stop");
  } catch (const std::exception&) {
    // The folder goes anyway; a server left behind dies with its missing files.
  }
}

void PostgresServer::start() {
  // An empty listen_addresses turns TCP off; the port then only names the socket file in the
  // folder.
  std::string opts = "-k " + _dir.path().string() + " -c listen_addresses='' -p " +
                     std::to_string(_port) +
                     " -c max_connections=" + std::to_string(_options.max_connections);
  if (!_options.durable) opts += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off";
  run({(_bin / "pg_ctl").string(), "-D", (_dir.path() / "data").string(), "-l",
       (_dir.path() / "server.log").string(), "-o", opts, "-w", "-t", "60", "start"},
      "pg_ctl start");
  // Reached only when the server accepts connections, as -w waits for that and run() throws on
  // failure.
  _running = true;
}

void PostgresServer::stop() {
  // The fast mode ends open sessions and shuts down cleanly, so the next start needs no crash
  // recovery.
  run({(_bin / "pg_ctl").string(), "-D", (_dir.path() / "data").string(), "-m", "fast", "-w", "-t",
       "60", "stop"},
      "pg_ctl stop");
  _running = false;
}

std::string PostgresServer::conninfo() const {
  return "host=" + _dir.path().string() + " port=" + std::to_string(_port) +
         " user=postgres dbname=postgres";
}

std::string PostgresServer::uri() const {
  std::string host;
  for (char c : _dir.path().string()) {
    // In a URI a bare '/' would end the host part, so "/tmp/x" becomes "%2Ftmp%2Fx".
    if (c == '/') {
      host += "%2F";
    } else {
      host += c;
    }
  }
  return "postgresql://postgres@" + host + ":" + std::to_string(_port) + "/postgres";
}

std::string PostgresServer::log() const { return read_file(_dir.path() / "server.log"); }

void PostgresServer::run(const std::vector<std::string>& args, const std::string& what) const {
  const auto who = run_as();
  const auto out_path = _dir.path() / "tools.log";
  // Truncated on each run, so a failure shows this tool's output alone; opened before the user
  // changes, so the child needs no right to the file.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) throw std::system_error(errno, std::generic_category(), "open " + out_path.string());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string cwd = _dir.path().string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    throw std::system_error(errno, std::generic_category(), "fork for " + what);
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(out, 1);
    ::dup2(out, 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (who.change &&
        (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0)) {
      ::_exit(126);
    }
    // The inherited working folder may be closed to the new user.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 126 or 127 can come from the child above, when it could not change user or folder, or run
  // the tool.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string msg = what + " failed (" + args[0] + ", exit " +
                      (WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "by a signal") +
                      "): " + read_file(out_path);
    std::error_code ec;
    if (fs::exists(_dir.path() / "server.log", ec)) msg += "\nserver log:\n" + log();
    throw std::runtime_error(msg);
  }
}

}  // namespace veltra_test
