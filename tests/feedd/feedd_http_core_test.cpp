// The HTTP core in-process, where a fault needs a part of the test's own: the body budget's
// bookkeeping (permits that wait, go away while waiting, or outlive their wait) and an
// exception on an I/O thread.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "feedd/body_budget.hpp"
#include "feedd/http.hpp"
#include "feedd/listen.hpp"

namespace veltra_feedd {
namespace {

using Permit = BodyBudget::Permit;

TEST(BodyBudget, APermitHoldsOnlyWhatItWasGrantedAndWaitsInOrder) {
  BodyBudget budget(100);
  int woken_b = 0, woken_c = 0;
  auto a = std::make_unique<Permit>(budget);
  ASSERT_TRUE(a->hold(80, [] {}));
  {
    // Queued, then gone before it got room: it gives back nothing it never took.
    Permit b(budget);
    EXPECT_FALSE(b.hold(50, [&] { ++woken_b; }));
    EXPECT_TRUE(b.waiting());
    EXPECT_EQ(b.held(), 0u);
  }
  EXPECT_EQ(budget.held(), 80u);
  // In order of arrival: c fits, but waits behind d, which does not.
  Permit d(budget), c(budget);
  int woken_d = 0;
  EXPECT_FALSE(d.hold(30, [&] { ++woken_d; }));
  EXPECT_FALSE(c.hold(5, [&] { ++woken_c; }));
  a.reset();  // gives back its 80: d and then c get their room
  EXPECT_EQ(woken_b, 0);
  EXPECT_EQ(woken_d, 1);
  EXPECT_EQ(woken_c, 1);
  EXPECT_EQ(budget.held(), 35u);
  d.release();
  c.release();
  EXPECT_EQ(budget.held(), 0u);
  // All of it is there again.
  Permit e(budget);
  EXPECT_TRUE(e.hold(100, [] {}));
}

TEST(BodyBudget, TheOldestNeverWaitsSoPartialHoldersCannotWaitForEachOther) {
  BodyBudget budget(100);
  Permit a(budget), b(budget);
  ASSERT_TRUE(a.hold(60, [] {}));
  ASSERT_TRUE(b.hold(30, [] {}));
  int woken_b = 0;
  EXPECT_FALSE(b.hold(80, [&] { ++woken_b; }));  // b waits for room ...
  EXPECT_TRUE(a.hold(110, [] {}));               // ... a, the oldest, grows past the limit
  EXPECT_EQ(budget.held(), 140u);
  a.release();
  EXPECT_EQ(woken_b, 1);  // b is the oldest now
  EXPECT_EQ(b.held(), 80u);
  // A permit that asks for what it holds already has it.
  EXPECT_TRUE(b.hold(10, [] {}));
  EXPECT_EQ(b.held(), 80u);
}

TEST(BodyBudget, ABudgetGoingAwayDropsTheWaitersWithoutWakingThem) {
  struct Owner {
    std::optional<Permit> permit;
  };
  int woken = 0;
  std::weak_ptr<Owner> seen;
  {
    BodyBudget budget(10);
    Permit first(budget);
    ASSERT_TRUE(first.hold(10, [] {}));
    auto owner = std::make_shared<Owner>();
    owner->permit.emplace(budget);
    seen = owner;
    // The wake holds its owner, as a waiting connection is held by its wake.
    EXPECT_FALSE(owner->permit->hold(5, [owner, &woken] { ++woken; }));
    owner.reset();
    first.release();  // wakes the owner's permit, which then holds its room
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(seen.expired());  // the wake, run, let go of its owner
    auto other = std::make_shared<Owner>();
    other->permit.emplace(budget);
    ASSERT_TRUE(other->permit->hold(10, [] {}));
    Permit late(budget);
    EXPECT_FALSE(late.hold(5, [other] {}));  // queued, holding `other` until the budget goes
    seen = other;
    other.reset();
    EXPECT_FALSE(seen.expired());
    late.release();  // withdraws the wait: its wake (and `other`) go, unrun
    EXPECT_TRUE(seen.expired());
  }
  EXPECT_EQ(woken, 1);
}

// An exception out of a completion handler on an I/O thread (here from a hook that runs
// there) ends that connection; the server goes on serving and stops as asked.
TEST(HttpCore, AnExceptionOnAnIoThreadEndsItsConnectionNotTheServer) {
  std::atomic<int> thrown{0};
  HttpHooks hooks;
  hooks.not_found = [&](std::string_view) -> std::optional<HttpResponse> {
    ++thrown;
    throw std::runtime_error("a hook failed");
  };
  HttpServer server({{"GET", "/ok", [](HttpRequest&) { return HttpResponse::json(200, "{}"); }}},
                    HttpLimits{}, hooks);
  const int port = server.bind(parse_listen("127.0.0.1:0"));
  std::thread runner([&] { server.run(); });
  // Enough requests for both I/O threads, the one that called run() too, to meet one.
  for (int i = 0; i < 8; ++i) {
    httplib::Client cli("127.0.0.1", port);
    EXPECT_FALSE(cli.Get("/missing"));  // closed without an answer
  }
  httplib::Client cli("127.0.0.1", port);
  const auto ok = cli.Get("/ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  server.stop();
  runner.join();
  EXPECT_EQ(thrown.load(), 8);
}

}  // namespace
}  // namespace veltra_feedd
