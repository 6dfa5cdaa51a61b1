/*
 * Builds a run around one feeder and turns what its poster sent back into records that a test can
 * compare. The harness constructor fills the environment, creates the run context, replaces the
 * context's poster with one aimed at the local server and then creates the feeder. A test sets the
 * day and calls the feeder's handlers; take_writes() then flushes the poster, parses the recorded
 * form fields through writes_of() and clears the server, so successive calls see separate results.
 * The show() overloads turn sent and expected records into text, and the free functions make host
 * objects whose fields follow from a few arguments.
 */
#include "tests/feeder/feed_capture.hpp"

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tests/support/json.hpp"
#include "tests/support/run_context_access.hpp"
#include "veltra_feed/kinds.hpp"

namespace feeder_test {

namespace fs = std::filesystem;

// The case numbers are the positions of the alternatives inside Value, so reordering its
// alternatives means renumbering here. An index without its own case goes to the string branch,
// where std::get throws if the alternative is another type.
std::string show(const Value& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return std::get<bool>(v) ? "true" : "false";
    case 2: return "i:" + std::to_string(std::get<std::int64_t>(v));
    // Seventeen significant digits keep any two different doubles apart: 0.1 gives
    // "d:0.10000000000000001" and 3.0 gives "d:3". The longest finite text has 24 characters, so
    // with the prefix and the terminator it fits the buffer.
    case 3: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "d:%.17g", std::get<double>(v));
      return buf;
    }
    default: return "'" + std::get<std::string>(v) + "'";
  }
}

std::string show(const Record& r) {
  std::string out = "[";
  for (std::size_t i = 0; i < r.size(); ++i) out += (i ? ", " : "") + show(r[i]);
  return out + "]";
}

std::string show(const std::vector<Record>& rs) {
  std::string out;
  for (const auto& r : rs) out += show(r) + "\n";
  return out;
}

std::vector<std::string> kinds(const std::vector<Write>& writes) {
  std::vector<std::string> out;
  for (const auto& w : writes) out.push_back(w.kind);
  return out;
}

namespace {

// Keeps integers and doubles apart, so a 3 sent where 3.0 is expected shows up as a difference. An
// integer above the int64 range is neither IsInt64 nor IsDouble and ends in the throw, as do
// nested arrays and objects.
Value value_of(const rapidjson::Value& j) {
  if (j.IsNull()) return Null{};
  if (j.IsBool()) return j.GetBool();
  if (j.IsInt64()) return j.GetInt64();
  if (j.IsDouble()) return j.GetDouble();
  // The explicit length keeps a text whole even if it holds a zero byte.
  if (j.IsString()) return std::string(j.GetString(), j.GetStringLength());
  throw std::runtime_error("a record field that is not a plain value");
}

}  // namespace

std::vector<Write> writes_of(const std::vector<veltra_test::RecordedRequest>& requests) {
  std::vector<Write> out;
  for (const auto& request : requests) {
    for (const auto& [kind, json] : request.form) {
      const rapidjson::Document doc = veltra_test::parse_json(json);
      if (!doc.IsArray()) throw std::runtime_error("field " + kind + " is not an array");
      const auto index = veltra_feed::find_feed_kind(kind);
      if (!index) throw std::runtime_error("field " + kind + " is not a feed kind");
      // The width comes from the feeder library's own table of kinds, so a record with a missing
      // or extra field fails here, before a test compares its contents.
      const std::size_t width = veltra_feed::feed_kinds[*index].width();
      Write w{kind, {}};
      for (const auto& rec : doc.GetArray()) {
        if (!rec.IsArray() || rec.Size() != width)
          throw std::runtime_error("a record of " + kind + " is not an array of " +
                                   std::to_string(width) + " values");
        Record r;
        for (const auto& field : rec.GetArray()) r.push_back(value_of(field));
        w.records.push_back(std::move(r));
      }
      out.push_back(std::move(w));
    }
  }
  return out;
}

// Order matters: the configuration and environment are filled before the run context is built from
// them, and the poster is replaced before a feeder exists that could send through it.
FeedHarness::FeedHarness(Posting posting) {
  mod_config.set("algorithm_id", std::int64_t{7});
  mod_config.set("backtest_id", std::string("bt-42"));

  calendar = std::make_shared<veltra::TradingCalendar>(std::vector<Date>{
      d("2024-01-02"), d("2024-01-03"), d("2024-01-04"), d("2024-01-05"), d("2024-01-08")});
  env.config.ensure_table("base");
  env.config.set("base.start_date", d("2024-01-02"));
  env.config.set("base.end_date", std::string("2024-01-08"));  // text dates count too
  env.config.set("base.trading_calendar", calendar);
  data_proxy = std::make_shared<FixedRateDataProxy>(0.02);
  env.data_proxy = data_proxy;
  env.portfolio = std::make_shared<veltra::Portfolio>();
  set_day(dt("2024-01-02 15:00:00"), dt("2024-01-02 15:00:00"));

  veltra_pro::RunContextOptions options;
  options.conf = veltra_pro::conf::Conf{{"sqlite_path", (dir.path() / "results.db").string()},
                                        {"pid_path", (dir.path() / "pid").string()}};
  run_context = std::make_unique<veltra_pro::RunContext>(env, mod_config, std::move(options));
  // Fails at once in the constructor, so that a test expecting no writes can't pass merely because
  // the run is inactive.
  if (!run_context->active()) throw std::runtime_error("the run context is not active");

  veltra_pro::BatchPosterOptions poster;
  // The count sits behind a shared_ptr so that copies of the clock advance the same count:
  // 1000000010, then 1000000020. With Posting::batched the options keep their default clock.
  if (posting == Posting::before_every_write) {
    // Every reading lies 10 s after the one before: each write posts what is queued first.
    poster.clock = [t = std::make_shared<double>(1e9)] { return *t += 10.0; };
  }
  veltra_pro::RunContextTestAccess::feeds_writer(*run_context) =
      std::make_unique<veltra_pro::BatchPoster>(server.url(), std::move(poster));
  feeder = std::make_unique<veltra_pro::Feeder>(*run_context);
}

// Reverse declaration order would destroy these members in the same sequence; the explicit resets
// keep it if the declarations are moved.
FeedHarness::~FeedHarness() {
  feeder.reset();
  run_context.reset();  // the poster's connection closes before the server stops
}

void FeedHarness::set_day(DateTime trading, DateTime calendar_dt) {
  env.trading_dt = trading;
  env.calendar_dt = calendar_dt;
}

void FeedHarness::prepare() {
  feeder->_on_post_system_init(veltra::Event{veltra::EVENT::POST_SYSTEM_INIT, {}, {}});
}

// Without the flush, writes still queued in the poster would be missing here and turn up in a
// later call. If parsing throws, the server is not cleared and the same requests are read again
// next time.
std::vector<Write> FeedHarness::take_writes() {
  run_context->feeds_writer().flush();
  std::vector<Write> out = writes_of(server.requests());
  server.clear();
  return out;
}

// The two ids must match those the constructor puts into mod_config.
Record FeedHarness::head(const char* calendar_dt_text) const {
  return Record{std::int64_t{7}, std::string("bt-42"), std::string(calendar_dt_text)};
}

// stock("AAPL", 100, 10) has average price 9, market value 1000 and pnl 100.
std::shared_ptr<veltra::StockPosition> stock(const std::string& id, double quantity, double price) {
  auto p = std::make_shared<veltra::StockPosition>();
  p->order_book_id = id;
  p->quantity = quantity;
  p->last_price = price;
  p->avg_price = price - 1;
  p->market_value = quantity * price;
  p->pnl = quantity;
  p->transaction_cost = 0.5;
  return p;
}

std::shared_ptr<veltra::FuturePosition> future(const std::string& id, double buy_quantity,
                                               double sell_quantity, double price) {
  auto p = std::make_shared<veltra::FuturePosition>();
  p->order_book_id = id;
  p->last_price = price;
  p->buy_quantity = buy_quantity;
  p->buy_avg_open_price = price - 2;
  p->buy_margin = buy_quantity * 10;
  p->buy_pnl = buy_quantity * 2;
  p->buy_market_value = buy_quantity * price;
  p->buy_transaction_cost = 1.25;
  p->sell_quantity = sell_quantity;
  p->sell_avg_open_price = price + 2;
  p->sell_margin = sell_quantity * 10;
  p->sell_pnl = sell_quantity * 2;
  p->sell_market_value = sell_quantity * price;
  p->sell_transaction_cost = 0.75;
  // Quantity and market value are net, margin and pnl are sums of both sides. future("IF2401", 2,
  // 1, 3000) gives quantity 1, market value 3000, margin 30 and pnl 6.
  p->quantity = buy_quantity - sell_quantity;
  p->market_value = (buy_quantity - sell_quantity) * price;
  p->margin = (buy_quantity + sell_quantity) * 10;
  p->pnl = (buy_quantity + sell_quantity) * 2;
  p->transaction_cost = 2.0;
  return p;
}

std::shared_ptr<veltra::Account> account(veltra::DEFAULT_ACCOUNT_TYPE type, double cash,
                                         double margin) {
  auto a = std::make_shared<veltra::Account>();
  a->type = type;
  a->cash = cash;
  a->transaction_cost = 3;
  a->market_value = 4;
  // The 4 repeats market_value above, so cash 1000 gives a total of 1004; change both together.
  a->total_value = cash + 4;
  a->margin = margin;
  return a;
}

std::shared_ptr<veltra::Portfolio> numbered_portfolio(double base) {
  auto p = std::make_shared<veltra::Portfolio>();
  p->cash = base + 1;
  p->total_value = base + 2;
  p->market_value = base + 3;
  p->unit_net_value = base + 4;
  p->units = base + 5;
  p->static_unit_net_value = base + 6;
  p->total_returns = base + 7;
  p->annualized_returns = base + 8;
  p->portfolio_value = base + 9;
  // A test that leaves this untouched settles with a daily return of base + 10: 10 for base 0, 110
  // for base 100.
  p->daily_returns = base + 10;
  p->starting_cash = base + 11;
  return p;
}

}  // namespace feeder_test
