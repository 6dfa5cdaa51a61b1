/*
 * Runs one `veltra run` process for each point of a parameter grid, several at a time, and prints
 * the results ranked by a metric. The options and the config are checked before any process
 * starts; then a single loop starts children, polls their output pipes and reaps them. A point
 * number stands for one choice of values and is decoded the same way for the command line, the
 * list and the report. Each child's state is kept in a PointRun, whose result comes from the last
 * line of its standard output. The signal handler only notes signals; the loop passes them on.
 */
#include "sweep.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "interrupt.hpp"
#include "veltra/config.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

// Splits at the first '=' and then at each comma, so a value may hold '=' but no comma.
// `fast=5,10` gives two values. Each is kept twice: parsed for the JSON report, and as raw text
// for the child's command line and the table.
SweepParam parse_sweep_param(const std::string& option) {
  const std::string where = "--param " + option;
  const auto eq = option.find('=');
  if (eq == std::string::npos || eq == 0)
    throw UsageError(fmt::format("{}: expected NAME=V1,V2,...", where));
  SweepParam p;
  p.name = option.substr(0, eq);
  const std::string list = option.substr(eq + 1);
  std::size_t from = 0;
  while (true) {
    const auto comma = list.find(',', from);
    const std::string text =
        list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // Catches `fast=`, `fast=5,` and `fast=5,,10`. A parsed parameter therefore has at least one
    // value, which grid_point relies on when it divides by the count.
    if (text.empty())
      throw UsageError(fmt::format("{}: an empty value (values are separated by ',')", where));
    p.values.push_back(param_from_text(p.name, text, where));
    p.texts.push_back(text);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return p;
}

// The product of the value counts: 2 values by 3 values make 6 points. An empty list gives 1.
std::size_t grid_size(const std::vector<SweepParam>& params) {
  std::size_t n = 1;
  for (const auto& p : params) n *= p.values.size();
  return n;
}

// Reads k as a number whose digits have a different base for each parameter, the last parameter
// being the lowest digit and so changing fastest. With 2 and 3 values, k = 5 gives 5 % 3 = 2 for
// the second and 5 / 3 = 1 for the first: {1, 2}. k must be below grid_size.
std::vector<std::size_t> grid_point(const std::vector<SweepParam>& params, std::size_t k) {
  std::vector<std::size_t> index(params.size());
  // The test comes before the decrement, so the unsigned index reaches 0 without wrapping in the
  // body.
  for (std::size_t i = params.size(); i-- > 0;) {
    index[i] = k % params[i].values.size();
    k /= params[i].values.size();
  }
  return index;
}

std::string point_text(const std::vector<SweepParam>& params, std::size_t k) {
  const auto index = grid_point(params, k);
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i)
    out += fmt::format("{}{}={}", i ? " " : "", params[i].name, params[i].texts[index[i]]);
  return out;
}

// Each name is a key of the run's JSON result; the flag is true when a larger figure ranks higher.
// The order here is also the order of the figures in the JSON report.
const std::vector<std::pair<std::string, bool>>& sweep_metrics() {
  static const std::vector<std::pair<std::string, bool>> metrics = {
      {"sharpe", true},        {"total_returns", true}, {"annualized_returns", true},
      {"max_drawdown", false}, {"final_value", true},   {"trades", true}};
  return metrics;
}

namespace {

// The sweep's own signal handling: note the signal, interrupt poll (no SA_RESTART).
std::atomic<int> first_signal{0};
// first_signal keeps only the first number, so repeats show only in this count, which the loop
// compares with what it has passed on.
std::atomic<int> signal_count{0};

// Does no more than atomic operations, as it may interrupt the loop anywhere. The exchange
// succeeds only while first_signal is 0, so later signals raise the count but leave the reported
// signal unchanged.
extern "C" void on_sweep_signal(int sig) {
  int none = 0;
  first_signal.compare_exchange_strong(none, sig);
  signal_count.fetch_add(1);
}

// Holds the handlers for the time of the sweep and puts the caller's back when it goes out of
// scope, also on an exception. Not copyable, since each copy would restore them again.
class SweepSignals {
 public:
  SweepSignals() {
    // Cleared before the handler is installed, so that a second sweep in the same process does not
    // begin as stopped.
    first_signal.store(0);
    signal_count.store(0);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = &on_sweep_signal;
    sigemptyset(&sa.sa_mask);
    // The current actions are only read here: the tests below need them, and the destructor
    // restores them.
    sigaction(SIGINT, nullptr, &_int);
    sigaction(SIGTERM, nullptr, &_term);
    // A signal the caller ignores stays ignored.
    if (_int.sa_handler != SIG_IGN) sigaction(SIGINT, &sa, nullptr);
    if (_term.sa_handler != SIG_IGN) sigaction(SIGTERM, &sa, nullptr);
  }
  ~SweepSignals() {
    sigaction(SIGINT, &_int, nullptr);
    sigaction(SIGTERM, &_term, nullptr);
  }
  SweepSignals(const SweepSignals&) = delete;
  SweepSignals& operator=(const SweepSignals&) = delete;

 private:
  struct sigaction _int, _term;
};

// One run of the sweep: its process, its output, and what it said at its end.
struct PointRun {
  // The number in the grid, which differs from the index in the vector of runs when --task picks
  // one point.
  std::size_t point = 0;
  pid_t pid = -1;
  // The sweep's read ends of the two pipes; -1 once closed, which keeps them out of the poll list.
  int out = -1, err = -1;
  std::string out_text, err_text;
  Clock::time_point started;
  // Running from the fork until the process is reaped, ended from then on. Both stay false for a
  // run that was not started.
  bool running = false, ended = false;
  int exit_code = -1;
  json result;  // the run's --json object, or null
  std::string error;
};

// Keeps at most the last 64 KiB of a run's standard error.
void append_bounded(std::string& to, const char* data, std::size_t n) {
  constexpr std::size_t limit = std::size_t{64} * 1024;
  // Appends first and cuts from the front after, so the newest bytes survive; the error message is
  // taken from the last line.
  to.append(data, n);
  if (to.size() > limit) to.erase(0, to.size() - limit);
}

// Reads what the pipe holds now; false at its end.
bool drain(int fd, std::string& to, bool bounded) {
  char buffer[8192];
  while (true) {
    // Relies on the O_NONBLOCK set by start_run: on a blocking pipe, this loop would wait for a
    // quiet child and hold up all the others.
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (bounded)
        append_bounded(to, buffer, static_cast<std::size_t>(n));
      else
        to.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Zero means that no process holds the write end open any more.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe is not its end, so the caller keeps the descriptor; another error counts as
    // the end and makes the caller close it.
    return errno == EAGAIN || errno == EWOULDBLOCK ? true : false;
  }
}

// Setting -1 makes a second call harmless, which matters because the loop may close a pipe before
// end_run does.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Starts `veltra run` for the point: a process group of its own, so that a terminal's
// Ctrl-C reaches the sweep alone, which passes it on once; SIGTERM when the sweep dies
// (killed, say), so that no run outlives it. fork is safe here: the sweep has one thread.
void start_run(const SweepOptions& o, PointRun& r) {
  std::vector<std::string> args = {o.veltra.string(), "run", o.config.string(), "--json",
                                   "--quiet"};
  const auto index = grid_point(o.params, r.point);
  for (std::size_t i = 0; i < o.params.size(); ++i) {
    args.emplace_back("--param");
    args.push_back(o.params[i].name + "=" + o.params[i].texts[index[i]]);
  }
  // Points into the strings of args, so args must not change from here to the exec. The closing
  // null is what execv requires.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these ends out of runs started later; a write end held by another run
  // would delay the end of file on this pipe.
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw veltra::Error(fmt::format("pipe: {}", std::strerror(errno)));
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    throw veltra::Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Taken before the fork, so that the child can tell whether its parent is still the sweep.
  const pid_t sweep = getpid();
  // Held back over the fork: a signal the child gets before exec must not reach the sweep's
  // handler in the child, where it would be lost.
  sigset_t stops, before;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t pid = fork();
  if (pid == 0) {
    // The child: async-signal-safe calls only until exec.
    setpgid(0, 0);
    // Covers only a parent that dies after this call; the check of the parent's pid that follows
    // covers one that died between the fork and here.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != sweep) _exit(127);  // the sweep is gone already
    // Reset while the signals are still blocked, so that one which arrived since the fork takes
    // its default action once the mask is lifted.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives exec, so without this the run would start with SIGINT and SIGTERM
    // blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0, 1 and 2 stay open in
    // the run while the originals close.
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the flushing of output
    // buffers copied from the sweep.
    _exit(127);
  }
  // Saved at once, because the calls before the error message may overwrite errno.
  const int fork_errno = errno;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (null >= 0) close(null);
  // The sweep must drop its own write ends, or reading would not meet the end of file when the run
  // exits.
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    throw veltra::Error(fmt::format("cannot start {}: {}", argv[0], std::strerror(fork_errno)));
  }
  setpgid(pid, pid);  // also here: a signal passed on right away must find the group
  r.pid = pid;
  r.out = out[0];
  r.err = err[0];
  fcntl(r.out, F_SETFL, O_NONBLOCK);
  fcntl(r.err, F_SETFL, O_NONBLOCK);
  r.started = Clock::now();
  r.running = true;
}

// Trailing line breaks are skipped first: in "a\nb\n" the last other character is at 2 and the
// break before it at 1, so the result is "b". Text with nothing but line breaks gives an empty
// string.
std::string last_line(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n");
  if (end == std::string::npos) return {};
  const std::size_t begin = text.rfind('\n', end);
  return text.substr(begin == std::string::npos ? 0 : begin + 1,
                     end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Called once for a run, after waitpid has reaped it. The error text is the run's own message if
// its JSON has one; failing that, and without a JSON object, it is the signal, the last line of
// standard error or the exit code, in that order.
void end_run(PointRun& r, int status) {
  // The run may have written more between the last poll and its exit. A pipe closed earlier is -1
  // here, so the read fails and adds nothing.
  drain(r.out, r.out_text, false);
  drain(r.err, r.err_text, true);
  close_fd(r.out);
  close_fd(r.err);
  r.running = false;
  r.ended = true;
  // A death by signal becomes 128 plus its number, as in a shell: SIGTERM, 15, gives 143.
  r.exit_code =
      WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1);
  // Output that is empty or not JSON is tolerated: result stays null, and the error is worked out
  // from the status and standard error.
  try {
    const json j = json::parse(last_line(r.out_text));
    if (j.is_object()) r.result = j;
  } catch (const json::exception&) {
  }
  if (r.result.is_object() && r.result.contains("error") && r.result["error"].is_string())
    r.error = r.result["error"].get<std::string>();
  else if (r.exit_code != 0 && !r.result.is_object())
    r.error = WIFSIGNALED(status)              ? fmt::format("ended by signal {}", WTERMSIG(status))
              : !last_line(r.err_text).empty() ? last_line(r.err_text)
                                               : fmt::format("exit {}", r.exit_code);
}

// Empty when the run gave no object, or the figure is absent, null or not finite. The contains
// test must come first, since operator[] on a const json needs an existing key.
std::optional<double> metric(const PointRun& r, const std::string& name) {
  if (!r.result.is_object() || !r.result.contains(name) || !r.result[name].is_number())
    return std::nullopt;
  const double v = r.result[name].get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::string percent(std::optional<double> v) { return v ? fmt::format("{:.2f}%", *v * 100) : "-"; }
std::string real(std::optional<double> v) { return v ? fmt::format("{:.3f}", *v) : "-"; }

std::optional<std::int64_t> backtest_id(const PointRun& r) {
  if (!r.result.is_object() || !r.result.contains("backtest_id") ||
      !r.result["backtest_id"].is_number_integer())
    return std::nullopt;
  return r.result["backtest_id"].get<std::int64_t>();
}

// "12 s", "3 min 20 s"
std::string duration_text(double seconds) {
  // Rounded once before the units are chosen, so 59.6 becomes 60 and prints as "1 min 0 s", not
  // "60 s".
  const auto s = static_cast<long long>(std::llround(seconds));
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, (s % 3600) / 60);
}

// Rewrites one line of standard error in place: the carriage return goes back to its start and the
// escape sequence erases the old text. When not enabled it prints nothing.
class SweepProgress {
 public:
  explicit SweepProgress(bool enabled) : _enabled(enabled), _start(Clock::now()) {}
  void show(std::size_t total, std::size_t done, std::size_t failed, std::size_t running,
            bool stopping) {
    if (!_enabled) return;
    const auto now = Clock::now();
    // The loop turns on every piece of output, so redrawing is held to about five times a second.
    if (now - _last < std::chrono::milliseconds(200)) return;
    _last = now;
    std::string left = "time left unknown";
    if (stopping) {
      left = "stopping";
    } else if (done > 0) {
      // Wall time per finished run times the runs left, so parallel runs are already accounted
      // for: 4 of 10 done after 60 s gives 60 / 4 * 6 = 90, shown as "about 1 min 30 s left".
      const double elapsed = std::chrono::duration<double>(now - _start).count();
      left =
          "about " +
          duration_text(elapsed / static_cast<double>(done) * static_cast<double>(total - done)) +
          " left";
    }
    std::fprintf(stderr, "\r\x1b[Ksweep: %zu of %zu done, %zu failed, %zu running, %s", done, total,
                 failed, running, left.c_str());
    std::fflush(stderr);
    _shown = true;
  }
  void clear() {
    if (_shown) std::fputs("\r\x1b[K", stderr);
    _shown = false;
  }

 private:
  bool _enabled, _shown = false;
  Clock::time_point _start, _last{};
};

// Parses the stored JSON text back, so that the report holds 5 as a number and true as a boolean
// rather than as strings.
json param_values(const SweepOptions& o, std::size_t k) {
  json out = json::object();
  const auto index = grid_point(o.params, k);
  for (std::size_t i = 0; i < o.params.size(); ++i)
    out[o.params[i].name] = json::parse(o.params[i].values[index[i]].json);
  return out;
}

}  // namespace

// Returns 0 when all the chosen runs completed, 1 when one did not, and 128 plus the signal number
// after a signal. Bad options throw UsageError before any process starts.
int run_sweep(const SweepOptions& o) {
  if (o.params.empty()) throw UsageError("sweep: give at least one --param NAME=V1,V2,...");
  for (std::size_t i = 0; i < o.params.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (o.params[i].name == o.params[j].name)
        throw UsageError(fmt::format("--param {}: given twice", o.params[i].name));
  const auto& metrics = sweep_metrics();
  const auto rank_it = std::find_if(metrics.begin(), metrics.end(),
                                    [&](const auto& m) { return m.first == o.rank; });
  if (rank_it == metrics.end()) {
    std::string names;
    for (const auto& m : metrics) names += (names.empty() ? "" : ", ") + m.first;
    throw UsageError(fmt::format("--rank {}: not a metric ({})", o.rank, names));
  }
  const std::size_t total = grid_size(o.params);
  // Points count from 0, so a grid of 6 accepts 0 to 5.
  if (o.task && *o.task >= total)
    throw UsageError(
        fmt::format("--task {}: the grid has {} points (0 to {})", *o.task, total, total - 1));
  // Prints the numbers that --task accepts, each with its values, and returns without reading the
  // config.
  if (o.list) {
    for (std::size_t k = 0; k < total; ++k)
      std::printf("%zu %s\n", k, point_text(o.params, k).c_str());
    std::fflush(stdout);
    return 0;
  }
  // The config is checked once here (with the first point), so that a mistake in it is
  // one error, not one per run.
  {
    // The tree and the returned settings are dropped; only the exceptions matter here. With
    // --task, the point checked is the chosen one.
    ConfigTable tree;
    std::vector<ParamOverride> first;
    const auto k = o.task.value_or(0);
    const auto index = grid_point(o.params, k);
    for (std::size_t i = 0; i < o.params.size(); ++i)
      first.push_back({o.params[i].name, o.params[i].texts[index[i]]});
    read_run_config(o.config, tree, first);
  }

  // Must not grow once the loop starts: the poll owners, and later the ranking, hold pointers to
  // its elements.
  std::vector<PointRun> runs;
  if (o.task) {
    runs.push_back(PointRun{});
    runs.back().point = *o.task;
  } else {
    runs.resize(total);
    for (std::size_t k = 0; k < total; ++k) runs[k].point = k;
  }
  // hardware_concurrency may return 0 when the count is unknown. At least one job is needed, or
  // the loop would wait forever without starting a run.
  std::size_t jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = std::min(jobs, runs.size());

  // Installed before the first child starts, and after the checks, which need no special handling
  // of signals.
  SweepSignals signals;
  SweepProgress progress(isatty(STDERR_FILENO) != 0);
  std::size_t next = 0, running = 0, done = 0, failed = 0;
  int forwarded = 0;
  while (true) {
    const int sig = first_signal.load();
    // Every signal to the sweep goes once to every run still running: the first makes it
    // tear down, a second ends it at once (as a second Ctrl-C does to a run).
    if (const int count = signal_count.load(); count > forwarded) {
      // A negative pid addresses the whole process group that start_run made, so processes started
      // by the run get the signal too.
      for (auto& r : runs)
        if (r.running) kill(-r.pid, sig);
      forwarded = count;
    }
    // After a signal no further run starts; those in progress are still waited for.
    while (!sig && running < jobs && next < runs.size()) {
      start_run(o, runs[next++]);
      ++running;
    }
    // Leaves only when nothing runs and nothing more will start, so each started run has been
    // reaped by then.
    if (running == 0 && (sig || next == runs.size())) break;
    progress.show(runs.size(), done, failed, running, sig != 0);

    // Built anew each turn, as runs start and pipes close. Both vectors grow together, so an index
    // means the same pipe in each.
    std::vector<pollfd> fds;
    std::vector<std::pair<PointRun*, bool>> owners;  // the run, and whether it is stdout
    for (auto& r : runs) {
      if (!r.running) continue;
      if (r.out >= 0) {
        fds.push_back({r.out, POLLIN, 0});
        owners.emplace_back(&r, true);
      }
      if (r.err >= 0) {
        fds.push_back({r.err, POLLIN, 0});
        owners.emplace_back(&r, false);
      }
    }
    // The exit of a child is not itself a poll event, so the 200 ms limit bounds how long one with
    // closed pipes goes unnoticed. When a signal interrupts the wait, revents are still 0 and
    // nothing is read.
    poll(fds.data(), fds.size(), 200);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up may come with data still in the pipe, so it too leads to drain, which reads the
      // rest before reporting the end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      PointRun& r = *owners[i].first;
      int& fd = owners[i].second ? r.out : r.err;
      if (!drain(fd, owners[i].second ? r.out_text : r.err_text, !owners[i].second)) close_fd(fd);
    }
    for (auto& r : runs) {
      if (!r.running) continue;
      int status = 0;
      // WNOHANG returns 0 for a run still going. Waiting by pid leaves any other child of this
      // process alone.
      if (waitpid(r.pid, &status, WNOHANG) != r.pid) continue;
      end_run(r, status);
      --running;
      ++done;
      if (r.exit_code != 0) ++failed;
    }
  }
  // Erased before the report, so that the table does not begin on the progress line.
  progress.clear();

  // Ranked: completed runs by the metric (those without it after them), then the rest;
  // ties in grid order.
  const bool more_is_better = rank_it->second;
  std::vector<const PointRun*> ranked;
  for (const auto& r : runs)
    if (r.ended) ranked.push_back(&r);
  // Key 0 is a completed run with the metric, 1 one without it, 2 a failed run. Ranked by sharpe,
  // the runs 0.8, failed, none, 1.2 come out as 1.2, 0.8, none, failed.
  std::stable_sort(ranked.begin(), ranked.end(), [&](const PointRun* a, const PointRun* b) {
    const auto key = [&](const PointRun* r) {
      return r->exit_code != 0 ? 2 : metric(*r, o.rank) ? 0 : 1;
    };
    const int ka = key(a), kb = key(b);
    if (ka != kb) return ka < kb;
    // Runs in these groups count as equal, which leaves them in grid order and keeps the lines
    // below from reading a missing metric.
    if (ka != 0) return false;
    const double va = *metric(*a, o.rank), vb = *metric(*b, o.rank);
    return more_is_better ? va > vb : va < vb;
  });
  const std::size_t completed = static_cast<std::size_t>(std::count_if(
      runs.begin(), runs.end(), [](const PointRun& r) { return r.ended && r.exit_code == 0; }));
  // Above 0 only after a signal, as the loop otherwise goes on until the last run has ended.
  const std::size_t not_started = static_cast<std::size_t>(
      std::count_if(runs.begin(), runs.end(), [](const PointRun& r) { return !r.ended; }));
  // Only a run that reported an integer backtest_id has an address.
  const auto address = [&](const PointRun& r) -> std::optional<std::string> {
    if (const auto id = backtest_id(r)) return fmt::format("{}/runs/{}", o.dashboard, *id);
    return std::nullopt;
  };
  const int sig = first_signal.load();

  if (o.json) {
    // An ordered_json, so the keys are printed in the order they are added here.
    json doc;
    doc["config"] = o.config.string();
    doc["rank"] = o.rank;
    json names = json::array();
    for (const auto& p : o.params) names.push_back(p.name);
    doc["params"] = names;
    // The size of the whole grid, even with --task; the counts that follow cover only the chosen
    // runs.
    doc["points"] = total;
    doc["completed"] = completed;
    doc["failed"] = ranked.size() - completed;
    doc["not_started"] = not_started;
    doc["interrupted_by"] = sig ? json(signal_name(sig)) : json();
    json list = json::array();
    for (const PointRun* r : ranked) {
      json e;
      e["point"] = r->point;
      e["params"] = param_values(o, r->point);
      e["exit_code"] = r->exit_code;
      e["error"] = r->error.empty() ? json() : json(r->error);
      for (const auto& m : metrics) {
        const auto v = metric(*r, m.first);
        e[m.first] = v ? json(*v) : json();
      }
      e["backtest_id"] = backtest_id(*r) ? json(*backtest_id(*r)) : json();
      e["uuid"] = r->result.is_object() && r->result.contains("uuid") ? r->result["uuid"] : json();
      const auto a = address(*r);
      e["dashboard"] = a ? json(*a) : json();
      list.push_back(std::move(e));
    }
    doc["runs"] = list;
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    // The table: rank, point, each parameter, the figures, the exit code, the address.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head = {"#", "point"};
    for (const auto& p : o.params) head.push_back(p.name);
    // Three metrics have a fixed column. Ranking by another, such as trades, adds a column for it,
    // so the figure that decides the order is visible.
    const bool extra = o.rank != "total_returns" && o.rank != "sharpe" && o.rank != "max_drawdown";
    for (const char* h : {"total return", "sharpe", "max drawdown"}) head.emplace_back(h);
    if (extra) head.push_back(o.rank);
    head.emplace_back("exit");
    head.emplace_back("dashboard");
    // The heading is an ordinary row, so it counts towards the column widths.
    rows.push_back(head);
    std::size_t place = 0;
    for (const PointRun* r : ranked) {
      std::vector<std::string> row = {fmt::format("{}", ++place), fmt::format("{}", r->point)};
      const auto index = grid_point(o.params, r->point);
      for (std::size_t i = 0; i < o.params.size(); ++i) row.push_back(o.params[i].texts[index[i]]);
      row.push_back(percent(metric(*r, "total_returns")));
      row.push_back(real(metric(*r, "sharpe")));
      row.push_back(percent(metric(*r, "max_drawdown")));
      if (extra) row.push_back(real(metric(*r, o.rank)));
      row.push_back(fmt::format("{}", r->exit_code));
      row.push_back(address(*r).value_or("-"));
      rows.push_back(std::move(row));
    }
    std::vector<std::size_t> width(head.size(), 0);
    for (const auto& row : rows)
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (c) line += "  ";
        // The last cell gets no padding, which avoids spaces at the end of the line.
        line += row[c] + (c + 1 < row.size() ? std::string(width[c] - row[c].size(), ' ') : "");
      }
      std::printf("%s\n", line.c_str());
    }
    // The table shows only the exit code, so the reasons for failed runs follow it, with the
    // values that led to them.
    for (const PointRun* r : ranked)
      if (r->exit_code != 0)
        std::printf("point %zu (%s) failed: %s\n", r->point, point_text(o.params, r->point).c_str(),
                    r->error.c_str());
    const std::string unstarted =
        not_started ? fmt::format(", {} not started", not_started) : std::string();
    std::printf("%zu of %zu runs completed, %zu failed%s (ranked by %s)\n", completed, runs.size(),
                ranked.size() - completed, unstarted.c_str(), o.rank.c_str());
  }
  std::fflush(stdout);
  if (sig) {
    std::fprintf(stderr, "veltra: sweep stopped by %s after every running run tore down\n",
                 signal_name(sig));
    // SIGINT, 2, gives 130. This takes precedence over the result of the runs, even if all of them
    // completed.
    return 128 + sig;
  }
  return completed == runs.size() ? 0 : 1;
}

}  // namespace veltra::runner
