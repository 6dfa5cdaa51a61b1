// Many runs at once: 256 clients on keep-alive connections post a settlement day's records
// once a second while 100 connections trickle one header byte every 2 s. Every post is
// answered within a second and stored exactly once; the server closes the trickling
// connections by its header time limit.
//
// FEEDD_LOAD_SECONDS sets the length (default 12 s; the figures in docs/feedd.md come
// from 60 s).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int clients = 256;
constexpr int tricklers = 100;
constexpr int positions_per_day = 200;

// One day of a run, as the plug-in posts it: positions, plots, trades, accounts, a risk
// record and log lines, one of which carries the post's marker.
std::string day_post(const std::string& run, const std::string& marker) {
  const V id{run};
  std::vector<std::pair<std::string, std::string>> fields;
  const std::vector<std::pair<std::string, int>> counts = {
      {"risk_feeds", 1},  {"account_feeds", 2}, {"position_feeds", positions_per_day},
      {"plot_feeds", 10}, {"trade_feeds", 50},  {"portfolio_feeds", 2}};
  for (const auto& [kind, n] : counts) {
    std::vector<std::vector<V>> rs;
    for (int i = 0; i < n; ++i) rs.push_back(sample_record(kind, i % 2, id));
    fields.emplace_back(kind, json_records(rs));
  }
  std::vector<std::vector<V>> logs;
  for (int i = 0; i < 20; ++i) {
    logs.push_back({V{std::int64_t{7}}, id, V{std::string("None")},
                    V{i == 0 ? marker : std::string("2024-01-02 INFO rebalanced")},
                    V{std::int64_t{0}}});
  }
  fields.emplace_back("log_feeds", json_records(logs));
  return form(fields);
}

int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(FeeddLoad, KeepAliveClientsAndTricklingConnectionsAtOnce) {
  const char* env = std::getenv("FEEDD_LOAD_SECONDS");
  const int seconds = env ? std::max(8, std::atoi(env)) : 12;
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();

  // The trickling connections: each sends a byte of a valid post header every 2 s.
  const std::string slow_header =
      "POST /api/v1/feedgroup HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 2\r\n\r\n[]";
  std::vector<int> slow;
  for (int i = 0; i < tricklers; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> slow_closed{0};
  std::thread trickle([&] {
    std::vector<bool> closed(slow.size(), false);
    for (std::size_t byte = 0; !done; ++byte) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (closed[i]) continue;
        char c;
        const auto r = ::recv(slow[i], &c, 1, MSG_DONTWAIT);
        const bool gone =
            r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
            ::send(slow[i], slow_header.data() + byte % slow_header.size(), 1, MSG_NOSIGNAL) < 0;
        if (gone) {
          closed[i] = true;
          ++slow_closed;
        }
      }
      for (int t = 0; t < 200 && !done; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<double> latencies;
  std::atomic<int> posts{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_keep_alive(true);
      cli.set_read_timeout(std::chrono::seconds(30));
      // Spread the clients over the second, as independent runs would be.
      auto next = start + std::chrono::milliseconds(c * 1000 / clients);
      for (int n = 0; n < seconds; ++n) {
        std::this_thread::sleep_until(next);
        next += std::chrono::seconds(1);
        const auto body = day_post("load-" + std::to_string(c),
                                   "c" + std::to_string(c) + "n" + std::to_string(n));
        const auto t0 = Clock::now();
        const auto res = cli.Post("/api/v1/feedgroup", body, "application/x-www-form-urlencoded");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::lock_guard lock(mutex);
        latencies.push_back(ms);
        if (!res || res->status != 200) {
          failures.push_back(fmt::format("client {} post {}: {}", c, n,
                                         res ? std::to_string(res->status) + " " + res->body
                                             : httplib::to_string(res.error())));
        } else {
          ++posts;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The header limit (5 s) has passed for every trickling connection by now.
  done = true;
  trickle.join();
  for (int fd : slow) ::close(fd);

  for (const auto& f : failures) ADD_FAILURE() << f;
  ASSERT_EQ(posts.load(), clients * seconds);
  std::sort(latencies.begin(), latencies.end());
  fmt::print("{} posts in {} s: answer p50 {:.1f} ms, p99 {:.1f} ms, slowest {:.1f} ms\n",
             latencies.size(), seconds, latencies[latencies.size() / 2],
             latencies[latencies.size() * 99 / 100], latencies.back());
  EXPECT_LT(latencies.back(), 1000.0)
      << "slowest answer in ms; p50 " << latencies[latencies.size() / 2];
  EXPECT_EQ(slow_closed.load(), tricklers) << "trickling connections the server closed";

  settle(server.port());
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  std::map<std::string, int> markers;
  SQLite::Statement q(
      d, "SELECT text, count(*) FROM log_feeds WHERE text NOT LIKE '2024-%' GROUP BY 1");
  while (q.executeStep()) markers[q.getColumn(0).getString()] = q.getColumn(1).getInt();
  EXPECT_EQ(markers.size(), static_cast<std::size_t>(clients * seconds));
  for (const auto& [m, n] : markers) EXPECT_EQ(n, 1) << m;
  EXPECT_EQ(count_rows(db, "position_feeds"), std::int64_t{clients} * seconds * positions_per_day);
}

}  // namespace
}  // namespace feedd_test
