// The handler chain: list order, levels, filters, bubbling, and appending handlers while
// other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "veltra/errors.hpp"
#include "veltra/logging.hpp"

using namespace veltra::logging;

namespace {

// Sends records through a Logger's handler list and looks at what reaches the handlers. One helper
// handler writes its name, the level and the formatted text to a vector owned by the test, under a
// mutex; the other only counts, atomically, so it can be shared by logging threads. The remaining
// tests cover text formatting and level names without a logger. The vector is held by reference
// and has to outlive the handlers.
class Recorder : public Handler {
 public:
  Recorder(std::string name, std::vector<std::string>& out, Level level = Level::NOTSET,
           bool bubble = true)
      : Handler(level, {}, bubble), _name(std::move(name)), _out(out) {}
  void emit(const LogRecord& r) override {
    std::lock_guard lock(_mutex);
    _out.push_back(_name + ":" + r.level_name + ":" + format(r));
  }

 private:
  std::string _name;
  std::vector<std::string>& _out;
  std::mutex _mutex;
};

class Counter : public Handler {
 public:
  Counter() : Handler(Level::NOTSET, {}, true) {}
  void emit(const LogRecord&) override { ++count; }
  std::atomic<int> count{0};
};

}  // namespace

TEST(Logging, HandlersInOrderStopAfterNonBubbling) {
  std::vector<std::string> out;
  Logger log("test");
  log.handlers.push_back(std::make_shared<Recorder>("a", out, Level::NOTSET, true));
  log.handlers.push_back(std::make_shared<Recorder>("warn", out, Level::WARNING, false));
  log.handlers.push_back(std::make_shared<Recorder>("last", out));
  log.info("hello");
  log.error("bad");
  // The INFO record passes "warn" by, since its level is too low, and still reaches "last". The
  // ERROR record is taken by "warn", which does not bubble, so "last" never sees it.
  EXPECT_EQ(out, (std::vector<std::string>{"a:INFO:hello", "last:INFO:hello", "a:ERROR:bad",
                                           "warn:ERROR:bad"}));
}

TEST(Logging, FilterAndLoggerLevel) {
  std::vector<std::string> out;
  Logger log("test", Level::INFO);
  auto h = std::make_shared<Recorder>("f", out);
  h->filter = [](const LogRecord& r, const Handler&) { return r.message != "skip"; };
  log.handlers.push_back(h);
  log.debug("below the logger level");
  log.info("skip");
  log.warning("kept");
  EXPECT_EQ(out, std::vector<std::string>{"f:WARNING:kept"});
}

TEST(Logging, StringFormatterMixin) {
  // Handler comes first in the base list because the mixin's constructor is given *this as a
  // handler.
  struct Formatted : Handler, StringFormatterHandlerMixin {
    explicit Formatted(std::optional<std::string> f)
        : Handler(), StringFormatterHandlerMixin(*this, std::move(f)) {}
    void emit(const LogRecord&) override {}
  };
  LogRecord r{"chan", Level::INFO, "INFO", "msg {x}", {}};
  // Braces inside the message are not expanded again, and an unknown field stays as written.
  EXPECT_EQ(Formatted("{level_name}|{channel}|{message}|{unknown}").format(r),
            "INFO|chan|msg {x}|{unknown}");
  EXPECT_NE(Formatted(std::nullopt).format(r).find("INFO: chan: msg {x}"), std::string::npos);
}

TEST(Logging, LevelNames) {
  EXPECT_EQ(parse_level("warn"), Level::WARNING);
  EXPECT_EQ(parse_level("Error"), Level::ERROR);
  EXPECT_THROW(parse_level("loud"), veltra::ValueError);
  EXPECT_STREQ(level_name(Level::NOTSET), "NOTSET");
}

TEST(Logging, AppendWhileOtherThreadsLog) {
  Logger log("threads");
  auto first = std::make_shared<Counter>();
  log.handlers.push_back(first);
  constexpr int threads = 4, records = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < records; ++i) log.info("x");
    });
  // Grows the list while the workers walk it. The first handler was added before they started, so
  // it must see all 8000 records; the later ones may miss some.
  for (int i = 0; i < 50; ++i) log.handlers.push_back(std::make_shared<Counter>());
  for (auto& th : pool) th.join();
  EXPECT_EQ(first->count.load(), threads * records);
  EXPECT_EQ(log.handlers.size(), 51u);
  auto lock = new_fine_grained_lock();
  // The same thread locks twice; a plain mutex could deadlock here.
  std::lock_guard a(*lock), b(*lock);  // re-entrant
}
