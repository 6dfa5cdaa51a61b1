/*
 * Runs the veltra-feedd binary as a child process for the tests and provides the HTTP and database
 * helpers they use against it. The constructor spawns the child with its output sent to files,
 * then waits for the line that tells the port, which the request helpers take. Once the child has
 * been reaped its code is kept in _exit_code, and stop and the destructor look there before they
 * signal anything. Each request helper opens its own connection and reports a transport failure in
 * the reply's error text instead of throwing. Tests call settle after posting and before they read
 * the database file.
 */
#include "tests/feedd/feedd_process.hpp"

#include <SQLiteCpp/Database.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace feedd_test {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Follows the shell's convention, so a child killed by SIGKILL (9) gives 137 and cannot be
// confused with a normal exit code of 9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

FeeddProcess::FeeddProcess(const std::filesystem::path& dir, std::vector<std::string> args) {
  // Counts the servers started by this test program, so one restarted in the same directory writes
  // to new files and the first one's output stays readable.
  static int serial = 0;
  ++serial;
  _out = dir / ("feedd-" + std::to_string(serial) + ".out");
  _err = dir / ("feedd-" + std::to_string(serial) + ".err");
  args.insert(args.begin(), VELTRA_FEEDD_BIN);
  // These pointers lead into the strings of args, which must not change until posix_spawn has
  // returned. The null pointer marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, _err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts with no blocked signals whatever the test thread has blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // Under ThreadSanitizer: the packaged cpp-httplib and SQLite are not instrumented, so
  // the synchronisation inside them (static locals, atomics) is invisible and their
  // memcpy/memcmp calls would be reported as races of the server.
  std::vector<std::string> env;
  bool tsan_set = false;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    // Options already set are kept and this one is joined to them with a colon; if the variable is
    // missing it is added after the loop.
    if (v.rfind("TSAN_OPTIONS=", 0) == 0) {
      v += ":ignore_noninstrumented_modules=1";
      tsan_set = true;
    }
    env.push_back(std::move(v));
  }
  if (!tsan_set) env.emplace_back("TSAN_OPTIONS=ignore_noninstrumented_modules=1");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  const int rc = posix_spawn(&_pid, VELTRA_FEEDD_BIN, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " VELTRA_FEEDD_BIN);

  // Generous: a sanitizer build starts slowly.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto out = stdout_text();
    // The file is read afresh on each turn, and nothing is parsed before the newline is there,
    // because the child may have written only part of the line.
    if (const auto nl = out.find('\n'); nl != std::string::npos) {
      const auto line = out.substr(0, nl);
      if (line.rfind("listening ", 0) != 0) {
        throw std::runtime_error("unexpected first line of veltra-feedd: " + line);
      }
      _port = std::stoi(line.substr(line.rfind(':') + 1));
      _running = true;
      return;
    }
    int status = 0;
    // A child that exits before listening is no exception: its code is stored and the constructor
    // returns, so a test can check running() and read stderr_text().
    if (waitpid(_pid, &status, WNOHANG) == _pid) {
      _exit_code = decode_status(status);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The destructor does not run for an object whose constructor throws, so the child is killed and
  // reaped here first.
  stop(SIGKILL);
  throw std::runtime_error("veltra-feedd printed no listening line within 30 s");
}

FeeddProcess::~FeeddProcess() {
  if (!_exit_code) stop(SIGTERM);
}

std::string FeeddProcess::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(_port) + std::string(path);
}

// Polls because waitpid has no time limit of its own. Returns -1 when the time runs out; the code
// of an ended child is 0 or more. With a timeout of zero it returns -1 without looking at the
// child.
int FeeddProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const auto r = waitpid(_pid, &status, WNOHANG);
    if (r == _pid) return decode_status(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Sends the signal, reaps the child and keeps its code. A later call returns that code without
// signalling, which matters because the system may give a reaped pid to another process.
int FeeddProcess::stop(int sig) {
  if (_exit_code) return *_exit_code;
  kill(_pid, sig);
  int code = wait_for_exit(std::chrono::seconds(20));
  if (code < 0) {
    ADD_FAILURE() << "veltra-feedd did not stop within 20 s of signal " << sig;
    // The test has already failed at this point; the kill keeps the child from outliving it.
    kill(_pid, SIGKILL);
    code = wait_for_exit(std::chrono::seconds(20));
  }
  _exit_code = code;
  _running = false;
  return code;
}

std::string FeeddProcess::stdout_text() const { return read_file(_out); }
std::string FeeddProcess::stderr_text() const { return read_file(_err); }

std::string form_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes of 0x80 and above stay positive for isalnum and give table indexes
  // from 0 to 15. The byte 0xE6 becomes %E6, and a literal plus becomes %2B, distinct from the
  // plus that stands for a space.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Names and values are escaped before they are joined, so an ampersand or equals sign inside a
// value cannot split a field. Fields a=1 and b="x y" give a=1&b=x+y.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += form_escape(name) + "=" + form_escape(value);
  }
  return out;
}

Reply post(int port, const std::string& body, const std::string& content_type) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  Reply r;
  auto res = content_type.empty() ? cli.Post("/api/v1/feedgroup", httplib::Headers{}, body, "")
                                  : cli.Post("/api/v1/feedgroup", body, content_type);
  if (!res) {
    r.error = httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  return r;
}

Reply get(int port, const std::string& path) {
  httplib::Client cli("127.0.0.1", port);
  // A query may wait up to 10 s for the writer (longer than httplib's 5 s) on a busy machine.
  cli.set_read_timeout(std::chrono::seconds(30));
  Reply r;
  auto res = cli.Get(path);
  if (!res) {
    r.error = httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  for (const auto& [k, v] : res->headers) r.headers.emplace_back(k, v);
  return r;
}

std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // HTTP header names ignore case. The sizes are compared first because std::equal reads as many
    // characters of name as k has. The first match wins.
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return std::nullopt;
}

// Whether a body is given, not whether it is empty, decides the method: an empty string is still a
// POST, and nullopt is a GET.
Reply request(int port, const std::string& path, const Headers& headers,
              const std::optional<std::string>& body) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(std::chrono::seconds(30));
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  auto res =
      body ? cli.Post(path, h, *body, "application/x-www-form-urlencoded") : cli.Get(path, h);
  Reply r;
  if (!res) {
    r.error = httplib::to_string(res.error());
    return r;
  }
  r.status = res->status;
  r.body = res->body;
  for (const auto& [k, v] : res->headers) r.headers.emplace_back(k, v);
  return r;
}

Reply raw_request(int port, const std::string& request) {
  return raw_request(port, std::vector<std::string>{request}, std::chrono::milliseconds(0));
}

// Writes the bytes just as given, without an HTTP client to correct them, and sleeps for pause
// between pieces so a request can arrive slowly.
Reply raw_request(int port, const std::vector<std::string>& pieces,
                  std::chrono::milliseconds pause) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    r.error = "cannot connect";
    return r;
  }
  // The limit holds for each recv, not for the whole reply, so every chunk that arrives starts a
  // new 10 s.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece on its own
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  std::string text;
  char buf[4096];
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n < 0) r.error = "no close within 10 s";
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
    // A connection the server keeps open: stop once the body is whole.
    const auto head = text.find("\r\n\r\n");
    const auto len = text.find("Content-Length: ");
    // The length must stand before the blank line, or the same words in a body could be taken for
    // the header. With the blank line found at offset 100 and a length of 25, the reply is whole
    // at 100 + 4 + 25 = 129 bytes. The 16 skips the header's name, colon and space.
    if (head != std::string::npos && len != std::string::npos && len < head &&
        text.size() >= head + 4 + std::stoul(text.substr(len + 16))) {
      break;
    }
  }
  ::close(fd);
  const auto sp = text.find(' ');
  const auto end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || sp == std::string::npos || end == std::string::npos) {
    r.error += " reply: " + text;
    return r;
  }
  r.status = std::atoi(text.c_str() + sp + 1);
  r.body = text.substr(end + 4);
  // The header lines after the status line, as sent.
  std::string_view head(text.data(), end + 2);
  // The view ends with the last header's line break, so each line has one to find; this step drops
  // the status line.
  head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const auto line = head.substr(0, eol);
    // The line is removed before it is examined, so skipping one without a colon still moves the
    // loop on.
    head.remove_prefix(std::min(head.size(), eol + 2));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

// Uses a query as the wait, since a query may be held until the writer is done. Tests that open
// the database themselves call this first, because a post can be answered while it is still only
// in the journal.
void settle(int port) {
  const auto r = get(port, "/api/v1/runs");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
}

long long count_rows(const std::filesystem::path& db, std::string_view table) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  // A table name cannot be a bound parameter, so it is quoted into the statement.
  return d.execAndGet("SELECT count(*) FROM \"" + std::string(table) + "\"").getInt64();
}

long long count_all_rows(const std::filesystem::path& db) {
  long long n = 0;
  for (const auto& k : kind_names()) n += count_rows(db, k);
  return n;
}

// The names serve both as record kinds in posts and paths and as table names for count_all_rows.
const std::vector<std::string>& kind_names() {
  static const std::vector<std::string> names = {
      "risk_feeds", "account_feeds", "position_feeds", "plot_feeds",
      "log_feeds",  "trade_feeds",   "portfolio_feeds"};
  return names;
}

}  // namespace feedd_test
