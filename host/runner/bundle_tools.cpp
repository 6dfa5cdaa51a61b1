/*
 * Builds a bundle directory on disk in two ways: from random walks, or from a CSV of daily prices.
 * Both paths settle the calendar and write instruments.csv, one bars file per instrument and
 * trading_dates.csv; only the synthetic path adds a rate file. The synthetic path derives stocks
 * and futures from index moves it draws first, while the import path derives its index from the
 * stocks it has read. Output goes through a small file wrapper whose close() must be called, since
 * that is where a failed write is reported.
 */
#include "bundle_tools.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "bundle.hpp"
#include "csv.hpp"
#include "veltra/errors.hpp"
#include "veltra/time.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;

namespace {

// splitmix64: small, fast and the same everywhere (std distributions are not).
class Random {
 public:
  // Each series gets its own stream number: 0 for the market, k for stock k, 1,000,000 + k for
  // future k, 2,000,000 for the rates. Asking for more stocks therefore leaves the prices of the
  // existing ones unchanged.
  Random(std::uint64_t seed, std::uint64_t stream)
      : _state(seed * 0x9E3779B97F4A7C15ULL + stream * 0xD1B54A32D192ED03ULL + 1) {}
  std::uint64_t next() {
    std::uint64_t z = (_state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The shift keeps 53 bits, as many as a double holds exactly, so the largest result is 1 - 2^-53
  // and never rounds up to 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
  double normal() {                                                           // Box-Muller
    // uniform() can return 0, whose logarithm is infinite; the subtraction moves the range to (0,
    // 1].
    const double u1 = 1.0 - uniform();
    const double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
  }

 private:
  std::uint64_t _state;
};

// Binary mode keeps line ends as a bare '\n' on every platform. The stream remembers a failed
// write, so line() needs no check of its own and close() throws for it; the destructor alone would
// close the file without reporting anything.
class OutFile {
 public:
  explicit OutFile(const fs::path& path)
      : _path(path), _out(path, std::ios::binary | std::ios::trunc) {
    if (!_out) throw veltra::Error(fmt::format("cannot write {}", path.string()));
  }
  void line(const std::string& text) { _out << text << '\n'; }
  ~OutFile() = default;
  void close() {
    _out.close();
    if (!_out) throw veltra::Error(fmt::format("cannot write {}", _path.string()));
  }

 private:
  fs::path _path;
  std::ofstream _out;
};

void make_dirs(const fs::path& out) {
  std::error_code ec;
  fs::create_directories(out / "bars", ec);
  if (ec)
    throw veltra::Error(fmt::format("cannot create {}: {}", (out / "bars").string(), ec.message()));
}

std::string price(double v) { return fmt::format("{:.4f}", v); }

struct Ohlc {
  double open, high, low, close, volume;
};

// dates and bars run in parallel: bars needs an entry for each date, as the loop indexes both by
// the length of dates.
void write_bars(const fs::path& file, const std::vector<Date>& dates,
                const std::vector<Ohlc>& bars) {
  OutFile f(file);
  f.line("date,open,high,low,close,volume");
  for (std::size_t i = 0; i < dates.size(); ++i)
    f.line(fmt::format("{},{},{},{},{},{:.0f}", to_text(dates[i]), price(bars[i].open),
                       price(bars[i].high), price(bars[i].low), price(bars[i].close),
                       bars[i].volume));
  f.close();
}

// A day's bar around a close-to-close move: open near the last close, high and low beyond.
Ohlc make_bar(Random& r, double prev_close, double close, double volume) {
  const double open = prev_close * std::exp(0.003 * r.normal());
  // The absolute value makes the factor at least 1, so the high is never below open or close; the
  // low mirrors this. With open 100, close 102 and a draw of -1, the high is 102 * exp(0.006),
  // about 102.61.
  const double high = std::max(open, close) * std::exp(std::abs(0.006 * r.normal()));
  const double low = std::min(open, close) * std::exp(-std::abs(0.006 * r.normal()));
  return Ohlc{open, high, low, close, volume};
}

}  // namespace

void write_synthetic_bundle(const SynthOptions& o) {
  if (o.to < o.from)
    throw veltra::Error(fmt::format("--to {} is before --from {}", to_text(o.to), to_text(o.from)));
  if (o.stocks < 0 || o.futures < 0)
    throw veltra::Error("--stocks and --futures may not be negative");
  std::vector<Date> dates;
  // Both ends are included, and holidays are not left out, only weekends.
  for (Date d = o.from; d <= o.to; d += std::chrono::days{1}) {
    const std::chrono::weekday wd{d};
    if (wd != std::chrono::Saturday && wd != std::chrono::Sunday) dates.push_back(d);
  }
  // Later code reads index_bars[0], so at least one date is needed. The checks up to here run
  // before any directory is made.
  if (dates.empty()) throw veltra::Error("the range from --from to --to has no weekday");
  make_dirs(o.out);

  // The market factor: the index itself.
  Random market(o.seed, 0);
  std::vector<double> factor(dates.size());
  std::vector<Ohlc> index_bars(dates.size());
  double level = 1000.0;
  for (std::size_t t = 0; t < dates.size(); ++t) {
    // A log return: a draw of 1 gives 0.0103 and takes the level from 1000 to about 1010.35. The
    // factors are kept because each stock reuses them below.
    factor[t] = 0.0003 + 0.01 * market.normal();
    const double close = level * std::exp(factor[t]);
    index_bars[t] = make_bar(market, level, close, 0);
    level = close;
  }

  OutFile instruments(o.out / "instruments.csv");
  instruments.line("order_book_id,symbol,type,contract_multiplier,margin_rate");
  for (int k = 1; k <= o.stocks; ++k) {
    const std::string id = fmt::format("S{:04}", k);
    instruments.line(fmt::format("{},SYN{:04},CS,1,1", id, k));
    Random r(o.seed, static_cast<std::uint64_t>(k));
    // The order of these draws is part of the result: swapping or adding one changes every later
    // price of the stock. The ranges are [0.5, 1.5) for beta, [0.01, 0.025) for idio and [10, 200)
    // for the starting price.
    const double beta = 0.5 + r.uniform();
    const double idio = 0.01 + 0.015 * r.uniform();
    double close = 10.0 + 190.0 * r.uniform();
    std::vector<Ohlc> bars(dates.size());
    for (std::size_t t = 0; t < dates.size(); ++t) {
      // The shared move scaled by beta, plus the stock's own noise. With beta 1.2, factor 0.01,
      // idio 0.02 and a draw of -0.5, the exponent is 0.012 - 0.01 = 0.002, so 50 becomes about
      // 50.10.
      const double next = close * std::exp(beta * factor[t] + idio * r.normal());
      bars[t] = make_bar(r, close, next, std::round(1e6 * std::exp(0.3 * r.normal())));
      close = next;
    }
    write_bars(o.out / "bars" / (id + ".csv"), dates, bars);
  }
  instruments.line("INDEX,SYNINDEX,INDX,1,1");
  write_bars(o.out / "bars" / "INDEX.csv", dates, index_bars);
  for (int k = 1; k <= o.futures; ++k) {
    const std::string id = fmt::format("F{:03}", k);
    instruments.line(fmt::format("{},SYNFUT{:03},Future,10,0.12", id, k));
    Random r(o.seed, 1'000'000 + static_cast<std::uint64_t>(k));
    std::vector<Ohlc> bars(dates.size());
    double prev = index_bars[0].open;
    for (std::size_t t = 0; t < dates.size(); ++t) {
      // The noise is applied to the index close afresh each day and not carried over, so the
      // future stays near the index and does not drift away from it.
      const double close = index_bars[t].close * (1 + 0.002 * r.normal());
      bars[t] = make_bar(r, prev, close, std::round(2e4 * std::exp(0.3 * r.normal())));
      prev = close;
    }
    write_bars(o.out / "bars" / (id + ".csv"), dates, bars);
  }
  instruments.close();

  OutFile calendar(o.out / "trading_dates.csv");
  for (Date d : dates) calendar.line(to_text(d));
  calendar.close();

  // One rate a month, moving slowly around 2%.
  OutFile rates(o.out / "risk_free_rate.csv");
  rates.line("date,rate");
  Random rr(o.seed, 2'000'000);
  unsigned last_month = 0;
  double rate = 0.02;
  for (Date d : dates) {
    const std::chrono::year_month_day ymd{std::chrono::sys_days{d.time_since_epoch()}};
    // Numbering months across years keeps December and January distinct: December 2020 is 24252
    // and January 2021 is 24253. The rate is dated on the first weekday of the month that lies in
    // the range.
    const unsigned month = static_cast<unsigned>(int(ymd.year()) * 12) + unsigned(ymd.month());
    if (month == last_month) continue;
    last_month = month;
    // The clamped value is carried to the next month unrounded; only the text in the file is cut
    // to five decimals.
    rate = std::clamp(rate + 0.001 * rr.normal(), 0.0, 0.06);
    rates.line(fmt::format("{},{:.5f}", to_text(d), rate));
  }
  rates.close();
}

void import_bundle(const ImportOptions& o) {
  if (!o.future_id.empty() && o.index_id.empty())
    throw veltra::Error("--future needs --index: the future follows the index");
  // The texts are written back unchanged, so "10.50" stays "10.50"; the numbers serve the checks
  // and the index. The strings are copies because the fields are views into the CsvFile, which
  // ends with the block below.
  struct Row {
    Date date;
    std::string open, high, low, close, volume;
    double o, h, l, c;
  };
  // Ordered by id, so the output does not depend on the order of stocks in the CSV.
  std::map<std::string, std::vector<Row>> stocks;
  {
    CsvFile csv(o.csv);
    const auto col = csv.header({"stock", "date", "open", "high", "low", "close", "volume"},
                                {true, true, true, true, true, true, true});
    std::vector<std::string_view> f;
    while (csv.next(f)) {
      // k is a position in the list of wanted names, not in the file: if the header starts
      // "date,stock", at(0) reads column 1.
      auto at = [&](int k) -> std::string_view {
        const auto i = static_cast<std::size_t>(col[static_cast<std::size_t>(k)]);
        if (i >= f.size()) throw csv.error("the line has too few columns");
        return f[i];
      };
      const std::string id(at(0));
      // The id becomes both a file name under bars/ and a field of a CSV without quoting, so path
      // separators, commas and the two dot names are refused.
      if (id.empty() || id.find_first_of("/\\,") != std::string::npos || id == "." || id == "..")
        throw csv.error(fmt::format("'{}' is not a usable instrument id", id));
      Row r;
      if (!parse_iso_date(at(1), r.date)) throw csv.error(fmt::format("'{}' is not a date", at(1)));
      r.open = at(2);
      r.high = at(3);
      r.low = at(4);
      r.close = at(5);
      r.volume = at(6);
      r.o = csv.number(r.open, "open");
      r.h = csv.number(r.high, "high");
      r.l = csv.number(r.low, "low");
      r.c = csv.number(r.close, "close");
      const double v = csv.number(r.volume, "volume");
      // Stated as negated comparisons so that a NaN, for which every comparison is false, is
      // refused too. A volume of zero is accepted.
      if (!(r.o > 0 && r.h > 0 && r.l > 0 && r.c > 0) || !(v >= 0))
        throw csv.error("prices must be positive and the volume not negative");
      stocks[id].push_back(std::move(r));
    }
  }
  if (stocks.empty()) throw veltra::Error(fmt::format("{}: no rows", o.csv.string()));
  // A shared id would make the index or future overwrite that stock's bars file.
  for (const std::string& extra : {o.index_id, o.future_id})
    if (!extra.empty() && stocks.count(extra))
      throw veltra::Error(fmt::format("'{}' is already a stock of {}", extra, o.csv.string()));

  make_dirs(o.out);
  std::vector<Date> dates;
  OutFile instruments(o.out / "instruments.csv");
  instruments.line("order_book_id,symbol,type,contract_multiplier,margin_rate");
  for (auto& [id, rows] : stocks) {
    // Rows may come in any order. The duplicate check compares neighbours only, and the index walk
    // below needs ascending dates.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.date < b.date; });
    for (std::size_t i = 1; i < rows.size(); ++i)
      if (rows[i].date == rows[i - 1].date)
        throw veltra::Error(
            fmt::format("{}: {} has two rows for {}", o.csv.string(), id, to_text(rows[i].date)));
    instruments.line(fmt::format("{},{},CS,1,1", id, id));
    OutFile bars(o.out / "bars" / (id + ".csv"));
    bars.line("date,open,high,low,close,volume");
    for (const Row& r : rows) {
      bars.line(fmt::format("{},{},{},{},{},{}", to_text(r.date), r.open, r.high, r.low, r.close,
                            r.volume));
      dates.push_back(r.date);
    }
    bars.close();
  }
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());

  if (!o.index_id.empty()) {
    // Equal weight: each day the mean of the moves of the stocks that trade that day,
    // against each one's previous close.
    std::vector<Ohlc> index(dates.size());
    double level = 1000.0;
    // One position per stock, starting at 0. Dates ascend, so a position only moves forward and
    // each stock's rows are walked once.
    std::map<std::string, std::size_t> cursor;
    for (std::size_t t = 0; t < dates.size(); ++t) {
      double so = 0, sh = 0, sl = 0, sc = 0;
      int n = 0;
      for (const auto& [id, rows] : stocks) {
        std::size_t& k = cursor[id];
        while (k < rows.size() && rows[k].date < dates[t]) ++k;
        if (k >= rows.size() || rows[k].date != dates[t]) continue;
        // The base is the stock's previous row, even if days were missed in between. A first row
        // uses its own close, so a stock that joins adds a close ratio of 1 and causes no jump.
        const double base = k > 0 ? rows[k - 1].c : rows[k].c;
        so += rows[k].o / base;
        sh += rows[k].h / base;
        sl += rows[k].l / base;
        sc += rows[k].c / base;
        ++n;
      }
      // Mean ratio times the last level: close ratios of 1.02 and 1.00 sum to 2.02, the scale is
      // 1000 / 2 = 500, and the index closes at 1010.
      const double scale = level / std::max(n, 1);
      index[t] = n ? Ohlc{so * scale, sh * scale, sl * scale, sc * scale, 0}
                   : Ohlc{level, level, level, level, 0};
      level = index[t].close;
    }
    instruments.line(fmt::format("{},{},INDX,1,1", o.index_id, o.index_id));
    write_bars(o.out / "bars" / (o.index_id + ".csv"), dates, index);
    if (!o.future_id.empty()) {
      instruments.line(fmt::format("{},{},Future,10,0.12", o.future_id, o.future_id));
      // The future gets the very bars of the index, so the two have equal prices on every date.
      write_bars(o.out / "bars" / (o.future_id + ".csv"), dates, index);
    }
  }
  instruments.close();

  OutFile calendar(o.out / "trading_dates.csv");
  for (Date d : dates) calendar.line(to_text(d));
  calendar.close();

  std::error_code ec;
  const fs::path readme = o.csv.parent_path() / "README.md";
  // A missing README.md is skipped without an error, but a failed copy throws.
  if (fs::is_regular_file(readme, ec)) {
    fs::copy_file(readme, o.out / "SOURCE.md", fs::copy_options::overwrite_existing, ec);
    if (ec) throw veltra::Error(fmt::format("cannot copy {}: {}", readme.string(), ec.message()));
  }
}

}  // namespace veltra::runner
