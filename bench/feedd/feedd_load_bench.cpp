// bench_feedd_load: veltra-feedd under the loads of many runs, beside bench_instant_sink
// (which reads each post and answers 200 at once) with the same bodies, interleaved.
//
//   ingest       posts of ~450 KB (six settlement days, ~1,700 records) back to back from 1
//                and from 4 clients on keep-alive libcurl handles: records/s answered, p50
//                and p99 per post; for veltra-feedd also records/s stored (until a query,
//                which waits for the writer, answers after the last post)
//   keep-alive   256 clients posting one settlement day (~74 KB) once a second: p50, p99
//                and slowest answer
//   idle         RSS of veltra-feedd before and with 1,000 idle connections
//   oversize     peak RSS with 16 posts over --max-body at once, with a Content-Length
//                (refused from the header) and chunked (refused at the limit)
//
//   bench_feedd_load [ROUNDS=3] [KEEPALIVE_SECONDS=10] [PARTS=ingest,keep-alive,idle,oversize]

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/feedd/settlement_day.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

// Loads HTTP servers over loopback and prints latency, throughput and memory figures. main builds
// the form bodies once and then runs the chosen parts in turn; each part starts its own server
// processes, which end when their Server objects go out of scope. A start function returns only
// once the port is known and the server is up, so no load reaches a server still starting. In the
// timed loads each client thread keeps its own latencies and merges them under a mutex when done,
// and they are read only after the join. Server output and stores share one temporary directory,
// removed last.
extern char** environ;

namespace feedd_bench {
namespace {

using Clock = std::chrono::steady_clock;

// Reads to the end of the stream, not by file size, so it also works for /proc files, which report
// size 0. A file that cannot be opened gives an empty string, which callers take as "nothing yet".
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One post of `days` settlement days, one field per kind, as the poster writes it.
std::string days_body(int first, int days, std::size_t& records) {
  // Days are merged per kind first, so a post of six days still has one field per kind rather than
  // six.
  std::map<std::string, std::vector<Record>> by_kind;
  // The count is reset on each call, so a caller looping over bodies ends up with the count of the
  // last one.
  records = 0;
  for (int d = first; d < first + days; ++d) {
    for (auto& w : settlement_day(d)) {
      auto& q = by_kind[w.kind];
      records += w.records.size();
      q.insert(q.end(), w.records.begin(), w.records.end());
    }
  }
  std::vector<std::pair<std::string, std::string>> fields;
  // Walks the poster's key list rather than the map, so the fields come in the poster's order and
  // not alphabetically. A kind that no day produced gets no field.
  for (auto key : veltra_pro::BatchPoster::keys) {
    auto it = by_kind.find(std::string(key));
    if (it != by_kind.end()) fields.emplace_back(key, veltra_pro::wire::encode_records(it->second));
  }
  return veltra_pro::wire::form_body(fields);
}

// Binds to port 0, left so by the zeroed address, which makes the kernel pick an unused port;
// getsockname then tells which one.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error(std::string("no free port on 127.0.0.1: ") + std::strerror(errno));
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a connected blocking socket that the caller must close, or -1 when nothing accepts on
// the port. start_sink uses the -1 to keep polling.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server process (veltra-feedd on a free port, or the instant sink), ended with SIGTERM.
class Process {
 public:
  // Starts args[0] with stdout in NAME.out and stderr in NAME.err under dir. Both are truncated,
  // so two live processes in one directory need different names. posix_spawn does not search PATH,
  // so args[0] must be a path.
  Process(std::vector<std::string> args, const std::filesystem::path& dir, const std::string& name)
      : _out(dir / (name + ".out")) {
    // The pointers go into the strings of args, which is why args is taken by value: it is
    // writable and must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto err = dir / (name + ".err");
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + args[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  // Waits for the exit after the signal, so the process is reaped and no longer writes to the
  // directory once this returns. If the constructor throws, no destructor runs; kill would
  // otherwise get pid -1, which addresses every process the user may signal.
  ~Process() {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  std::string output() const { return read_file(_out); }
  // "VmRSS" or "VmHWM" in MiB.
  double memory(const std::string& key) const {
    std::istringstream s(read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(s, line);) {
      // The colon makes the whole key match, and stod skips the padding and stops before the unit.
      // The kernel reports kB, so "VmRSS:  20480 kB" gives 20.0.
      if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
    }
    // Reached when the status file has no such line or could not be read.
    return 0;
  }
  pid_t pid = -1;

 private:
  std::filesystem::path _out;
};

// Owns its process: destroying or replacing a Server stops the server behind it.
struct Server {
  std::unique_ptr<Process> process;
  int port = 0;
  std::string url() const { return fmt::format("http://127.0.0.1:{}/api/v1/feedgroup", port); }
};

// Passes port 0 and learns the real port from the server's first output line. The options in extra
// come after the fixed ones.
Server start_feedd(const std::filesystem::path& dir, const std::string& name,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {VELTRA_FEEDD_BIN, "--listen", "127.0.0.1:0", "--db",
                                   (dir / (name + ".sqlite")).string()};
  args.insert(args.end(), extra.begin(), extra.end());
  // FEEDD_VERBOSE=1: the server's own read/check/journal times go to NAME.out.
  if (const char* v = std::getenv("FEEDD_VERBOSE"); v && std::string(v) == "1") {
    args.emplace_back("--verbose");
  }
  Server s;
  s.process = std::make_unique<Process>(args, dir, name);
  // 2000 tries 5 ms apart allow about ten seconds. Giving up throws, and unwinding s ends the
  // process.
  for (int i = 0; i < 2000; ++i) {
    const auto out = s.process->output();
    // Waits for the newline, so that a half-written line is not parsed for a port with digits
    // missing.
    if (out.find('\n') != std::string::npos) {
      s.port = std::stoi(out.substr(out.rfind(':', out.find('\n')) + 1));
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("veltra-feedd did not start");
}

// The port is picked here and passed in, so readiness is seen from a successful connect instead of
// from the server's output.
Server start_sink(const std::filesystem::path& dir) {
  Server s;
  s.port = free_port();
  s.process = std::make_unique<Process>(
      std::vector<std::string>{VELTRA_SINK_BIN, "--listen", fmt::format("127.0.0.1:{}", s.port)},
      dir, "sink");
  for (int i = 0; i < 2000; ++i) {
    const int fd = connect_to(s.port);
    if (fd >= 0) {
      ::close(fd);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("bench_instant_sink did not start");
}

// libcurl treats a return value other than the byte count as a write error and fails the transfer.
// Without this callback the answers would go to stdout, among the results.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// A keep-alive libcurl handle, set up as the plug-in's poster sets up its own.
class Client {
 public:
  explicit Client(std::string url) : _url(std::move(url)), _h(curl_easy_init()) {
    _headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    // An empty "Expect:" stops libcurl from sending Expect: 100-continue with large bodies, which
    // could hold a post back while it waits for the interim answer.
    _headers = curl_slist_append(_headers, "Expect:");
    curl_easy_setopt(_h, CURLOPT_URL, _url.c_str());
    curl_easy_setopt(_h, CURLOPT_HTTPHEADER, _headers);
    curl_easy_setopt(_h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(_h, CURLOPT_WRITEFUNCTION, discard);
    // Bounds a whole transfer in seconds, so a hung server shows up as a failed post and not as a
    // benchmark that never ends.
    curl_easy_setopt(_h, CURLOPT_TIMEOUT, 60L);
  }
  // The handle refers to the header list without owning it, so the handle goes first.
  ~Client() {
    curl_easy_cleanup(_h);
    curl_slist_free_all(_headers);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // True only for a finished transfer with status 200; a transport error or another status is
  // false. The connection stays open in the handle for the next call.
  bool post(const std::string& body) {
    curl_easy_setopt(_h, CURLOPT_HTTPGET, 0L);
    // get() points the same handle at another URL, so the URL is set anew for each post.
    curl_easy_setopt(_h, CURLOPT_URL, _url.c_str());
    // libcurl keeps this pointer without copying, so body must outlive the perform call. Setting
    // it also selects POST.
    curl_easy_setopt(_h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(_h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(_h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(_h, CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }
  // True means that the transfer completed, whatever the HTTP status.
  bool get(const std::string& url) {
    curl_easy_setopt(_h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_h, CURLOPT_HTTPGET, 1L);
    const bool ok = curl_easy_perform(_h) == CURLE_OK;
    return ok;
  }

 private:
  std::string _url;
  CURL* _h;
  curl_slist* _headers = nullptr;
};

// Takes a copy because it sorts. The index is p times the size, rounded down and clamped: for 300
// values, 0.5 gives index 150, and 1.0 would give 300 but is clamped to 299, the maximum. No
// values give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Ingest {
  double answered_rate = 0;  // records/s
  double stored_rate = 0;    // records/s, until a query sees them (feedd only)
  double p50 = 0, p99 = 0;   // ms per post
};

// Runs clients threads, each with its own connection, and posts without pauses. records_per_post
// is applied to every body, so the bodies must hold equal numbers of records for the rates to be
// right.
Ingest ingest(const Server& s, bool query_after, int clients, int posts_per_client,
              const std::vector<std::string>& bodies, std::size_t records_per_post) {
  std::mutex m;
  std::vector<double> lat;
  // One failed post stops every client after its current post. The exception is thrown only after
  // the join, since one escaping a thread would terminate the program.
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(s.url());
      std::vector<double> mine;
      for (int p = 0; p < posts_per_client && !failed; ++p) {
        const auto a = Clock::now();
        // Offsetting by the client number keeps clients in step on different bodies: with 8
        // bodies, client 3 starts at body 3 and wraps to body 0 on its sixth post.
        if (!client.post(bodies[static_cast<std::size_t>(c + p) % bodies.size()])) failed = true;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
      std::lock_guard lock(m);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double answered = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) throw std::runtime_error("a post failed");
  Ingest r;
  // For example, 4 clients with 150 posts of 1,700 records make 1,020,000 records.
  const double records = static_cast<double>(records_per_post) * clients * posts_per_client;
  r.answered_rate = records / answered;
  if (query_after) {
    Client q(s.url());
    q.get(fmt::format("http://127.0.0.1:{}/api/v1/runs", s.port));
    // Measured from the same t0, so it covers the posting time plus the wait for the query and
    // cannot exceed the answered rate.
    r.stored_rate = records / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  r.p50 = percentile(lat, 0.5);
  r.p99 = percentile(lat, 0.99);
  return r;
}

void keep_alive(const Server& s, const std::string& name, int seconds,
                const std::vector<std::string>& day_bodies) {
  constexpr int clients = 256;
  std::mutex m;
  std::vector<double> lat;
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Client client(s.url());
      // Spreads the clients evenly over the second instead of sending 256 posts at once: client 64
      // starts 250 ms in, client 255 at 996 ms.
      auto next = start + std::chrono::milliseconds(c * 1000 / clients);
      std::vector<double> mine;
      for (int n = 0; n < seconds; ++n) {
        std::this_thread::sleep_until(next);
        // Advances the schedule, not the current time. A client that falls behind finds its next
        // time already past, does not sleep, and catches up.
        next += std::chrono::seconds(1);
        const auto a = Clock::now();
        if (!client.post(day_bodies[static_cast<std::size_t>(c + n) % day_bodies.size()]))
          ++failures;
        // Failed posts are timed too, so the printed number of posts is the number tried; unlike
        // in ingest, a failure does not stop the run.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
      }
      std::lock_guard lock(m);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  fmt::print(
      "keep-alive  {:<6} 256 clients x {} s: {} posts, {} failed; answer p50 {:.2f} ms, "
      "p99 {:.2f} ms, slowest {:.2f} ms\n",
      name, seconds, lat.size(), failures.load(), percentile(lat, 0.5), percentile(lat, 0.99),
      percentile(lat, 1.0));
}

// Uses a server of its own, so that memory left from other parts does not blur the difference.
// This process holds all 1000 sockets at once, so its open-file limit must leave room for them.
void idle_connections(const std::filesystem::path& dir) {
  auto s = start_feedd(dir, "idle", {"--max-connections", "4000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double before = s.process->memory("VmRSS");
  std::vector<int> fds;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_to(s.port);
    if (fd < 0) throw std::runtime_error("connect failed");
    // One request each, so that every connection has been read and answered once.
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  char buf[512];
  // Blocks until each connection has its answer. The content does not matter, so one buffer serves
  // them all.
  for (int fd : fds) ::recv(fd, buf, sizeof buf, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double with = s.process->memory("VmRSS");
  fmt::print(
      "idle        1000 idle keep-alive connections: RSS {:.1f} MiB before, {:.1f} MiB "
      "with them ({:.1f} KiB each)\n",
      before, with, (with - before) * 1024.0 / 1000.0);
  // Closed only now, because the connections had to stay open while the second RSS was read.
  for (int fd : fds) ::close(fd);
}

void oversize(const std::filesystem::path& dir) {
  for (const bool chunked : {false, true}) {
    // A new server for each mode, because VmHWM is a peak that never falls: the second mode would
    // otherwise report the first one's peak.
    auto s = start_feedd(dir, chunked ? "over-chunked" : "over-length", {"--max-body", "64m"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = s.process->memory("VmHWM");
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (int c = 0; c < 16; ++c) {
      threads.emplace_back([&] {
        const int fd = connect_to(s.port);
        const std::string head =
            std::string(
                "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n") +
            (chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 134217728\r\n\r\n");
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(65536, 'x');
        // A chunk is its size in hex, the data and a closing line break; 65536 bytes gives the
        // size line "10000".
        const std::string chunk = fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        const std::string& send_this = chunked ? chunk : piece;
        // Up to 128 MiB, until the server answers or closes.
        for (std::size_t sent = 0; sent < (std::size_t{128} << 20); sent += piece.size()) {
          // A server that has closed the connection makes send fail, which ends the loop without
          // raising SIGPIPE.
          if (::send(fd, send_this.data(), send_this.size(), MSG_NOSIGNAL) < 0) break;
          // Peeks without waiting: an early answer stops the sending, yet its bytes stay queued
          // for the recv below.
          char c;
          if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) > 0) break;
        }
        char buf[4096];
        // Limits the wait for an answer to ten seconds, so a silent server leaves this post
        // uncounted instead of blocking the join.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // The status line up to the code is 12 characters long. The length test also rules out the
        // 0 of a closed connection and the -1 of an error.
        if (n > 12 && std::string(buf, 12) == "HTTP/1.1 413") ++refused;
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    fmt::print(
        "oversize    16 posts of 128 MiB at once, {}: {} answered 413 in {:.2f} s; peak "
        "RSS {:.1f} MiB (before {:.1f} MiB)\n",
        chunked ? "chunked, no length" : "with a Content-Length", refused.load(), secs,
        s.process->memory("VmHWM"), before);
  }
}

}  // namespace
}  // namespace feedd_bench

int main(int argc, char** argv) {
  using namespace feedd_bench;
  // atoi gives 0 for text that is not a number, and with 0 rounds the ingest part starts its
  // servers but measures nothing.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int keep_alive_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string parts = argc > 3 ? argv[3] : "ingest,keep-alive,idle,oversize";
  // A plain substring search, so the separator is free, but a new part's name must not be
  // contained in another's.
  const auto part = [&](const char* name) { return parts.find(name) != std::string::npos; };
  signal(SIGPIPE, SIG_IGN);
  // Done before any client thread exists, since global initialisation is not thread-safe in every
  // libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // mkdtemp overwrites the X's in place, hence the mutable string.
  std::string t = (std::filesystem::temp_directory_path() / "feedd-load-XXXXXX").string();
  if (!mkdtemp(t.data())) return 1;
  const std::filesystem::path dir = t;
  try {
    std::vector<std::string> big, days;
    std::size_t records_big = 0, records_day = 0;
    // Body i covers days 6i to 6i+5, so the eight bodies span days 0 to 47 without overlap.
    for (int i = 0; i < 8; ++i) big.push_back(days_body(i * 6, 6, records_big));
    for (int i = 0; i < 28; ++i) days.push_back(days_body(i, 1, records_day));
    fmt::print("bodies: {} records, {} KB per large post; {} records, {} KB per day\n", records_big,
               big[0].size() / 1000, records_day, days[0].size() / 1000);
    if (part("ingest")) {
      // Both servers live through all rounds, so the store keeps growing: 300 posts plus 4 x 150
      // make 900 per round.
      auto sink = start_sink(dir);
      auto feedd = start_feedd(dir, "ingest");
      std::size_t seen = 0;
      for (int round = 1; round <= rounds; ++round) {
        for (const int clients : {1, 4}) {
          const int posts = clients == 1 ? 300 : 150;
          const auto a = ingest(sink, false, clients, posts, big, records_big);
          const auto b = ingest(feedd, true, clients, posts, big, records_big);
          if (const char* v = std::getenv("FEEDD_VERBOSE"); v && std::string(v) == "1") {
            // The server's own times per post from its --verbose lines of this part.
            const auto out = feedd.process->output();
            // exchange returns the length seen last time and stores the new one, so only output
            // added since the previous step is parsed.
            std::istringstream lines(out.substr(std::exchange(seen, out.size())));
            double rd = 0, ck = 0, jn = 0;
            int n = 0;
            for (std::string l; std::getline(lines, l);) {
              // These hide the outer a and b, the two ingest results, inside this loop only.
              double a, b, c;
              const auto at = l.find("(read ");
              if (at == std::string::npos ||
                  std::sscanf(l.c_str() + at, "(read %lf, check %lf, journal %lf)", &a, &b, &c) !=
                      3) {
                continue;
              }
              rd += a, ck += b, jn += c, ++n;
            }
            // Without a matching line there is nothing to average, and the division by n is
            // avoided.
            if (n > 0) {
              fmt::print(
                  "            server per post: read {:.2f} ms, check {:.2f} ms, journal {:.2f} "
                  "ms\n",
                  rd / n, ck / n, jn / n);
            }
          }
          fmt::print(
              "ingest      round {} {} client{}: sink {:.0f}k rec/s (p50 {:.2f} ms, p99 "
              "{:.2f} ms) | feedd answered {:.0f}k rec/s, stored {:.0f}k rec/s (p50 {:.2f} "
              "ms, p99 {:.2f} ms)\n",
              round, clients, clients == 1 ? " " : "s", a.answered_rate / 1000, a.p50, a.p99,
              b.answered_rate / 1000, b.stored_rate / 1000, b.p50, b.p99);
          // Shows each round as it ends even when stdout is a pipe or file, where output is fully
          // buffered.
          std::fflush(stdout);
        }
      }
    }
    if (part("keep-alive")) {
      auto sink = start_sink(dir);
      keep_alive(sink, "sink", keep_alive_seconds, days);
      auto feedd = start_feedd(dir, "keepalive");
      keep_alive(feedd, "feedd", keep_alive_seconds, days);
    }
    if (part("idle")) idle_connections(dir);
    if (part("oversize")) oversize(dir);
  } catch (const std::exception& e) {
    // Unwinding has already stopped the servers of the failed part, so none is still writing when
    // the directory is removed.
    fmt::print(stderr, "bench_feedd_load: {}\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
