/*
 * Reads a data directory of CSV files into memory and answers lookups on it. Bundle::load() reads
 * the instruments first, then the trading dates, one bars file per instrument and, if there is
 * one, the risk-free rates. Bad content throws with the file's reader adding the context, so a
 * caller gets a complete Bundle or an exception. Dated rows must be strictly ascending, which
 * rules out duplicates and lets later code rely on the order.
 */
#include "bundle.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "csv.hpp"
#include "veltra/time.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;

BundleNotFound::BundleNotFound(const fs::path& dir)
    : veltra::Error(fmt::format("data bundle not found: {}", dir.string())) {}

// Accepts exactly ten characters with plain digits, so "2024-1-5" and signs or spaces fail. out is
// written only on success; callers must not read it after false.
bool parse_iso_date(std::string_view t, Date& out) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
  auto digits = [&](std::size_t from, std::size_t n, int& v) {
    v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, d = 0;
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y},
                                        std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Digits alone do not make a date: 2023-02-29 gets this far and is refused here.
  if (!ymd.ok()) return false;
  // The day count is carried over unchanged into the local calendar type, with no time zone
  // involved.
  out = Date{std::chrono::sys_days{ymd}.time_since_epoch()};
  return true;
}

namespace {

// For optional columns: a negative index or a line too short gives an empty string, which callers
// take as not given. view_at() is the strict counterpart and throws.
std::string field_at(const std::vector<std::string_view>& f, std::ptrdiff_t i) {
  if (i < 0 || static_cast<std::size_t>(i) >= f.size()) return {};
  return std::string(f[static_cast<std::size_t>(i)]);
}

std::string_view view_at(const CsvFile& csv, const std::vector<std::string_view>& f,
                         std::ptrdiff_t i, std::string_view column) {
  if (i < 0 || static_cast<std::size_t>(i) >= f.size())
    throw csv.error(fmt::format("the line has no column '{}'", column));
  return f[static_cast<std::size_t>(i)];
}

Date date_field(const CsvFile& csv, std::string_view text, std::string_view column) {
  Date d;
  if (!parse_iso_date(text, d))
    throw csv.error(fmt::format("column '{}': '{}' is not a date YYYY-MM-DD", column, text));
  return d;
}

std::vector<Instrument> read_instruments(const fs::path& file) {
  CsvFile csv(file);
  const auto col =
      csv.header({"order_book_id", "symbol", "type", "contract_multiplier", "margin_rate"},
                 {true, false, true, false, false});
  std::vector<Instrument> out;
  std::vector<std::string_view> f;
  while (csv.next(f)) {
    Instrument ins;
    ins.order_book_id = std::string(view_at(csv, f, col[0], "order_book_id"));
    if (ins.order_book_id.empty()) throw csv.error("empty order_book_id");
    // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
    // negative and wrongly count as control bytes.
    if (std::any_of(ins.order_book_id.begin(), ins.order_book_id.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      throw csv.error(fmt::format("order_book_id '{}' holds a control byte", ins.order_book_id));
    // load() builds the path bars/<id>.csv from the id, so it must be a single file name and not
    // lead to another directory.
    if (ins.order_book_id.find_first_of("/\\") != std::string::npos || ins.order_book_id == "." ||
        ins.order_book_id == "..")
      throw csv.error(fmt::format("order_book_id '{}' cannot name a bars file", ins.order_book_id));
    ins.symbol = field_at(f, col[1]);
    if (ins.symbol.empty()) ins.symbol = ins.order_book_id;
    const auto type = view_at(csv, f, col[2], "type");
    if (type == "CS")
      ins.type = INSTRUMENT_TYPE::CS;
    else if (type == "Future")
      ins.type = INSTRUMENT_TYPE::FUTURE;
    else if (type == "INDX")
      ins.type = INSTRUMENT_TYPE::INDX;
    else
      throw csv.error(fmt::format("type '{}' is not one of CS, Future, INDX", type));
    // An empty field leaves the default that Instrument sets, here and for margin_rate.
    if (const auto m = field_at(f, col[3]); !m.empty())
      ins.contract_multiplier = csv.number(m, "contract_multiplier");
    if (const auto r = field_at(f, col[4]); !r.empty())
      ins.margin_rate = csv.number(r, "margin_rate");
    // The negated comparison catches NaN along with 0 and negatives; infinity passes it and needs
    // the second test.
    if (!(ins.contract_multiplier > 0) || !std::isfinite(ins.contract_multiplier))
      throw csv.error("contract_multiplier must be a positive number");
    if (!(ins.margin_rate > 0) || !std::isfinite(ins.margin_rate))
      throw csv.error("margin_rate must be a positive number");
    out.push_back(std::move(ins));
  }
  return out;
}

std::vector<Date> read_trading_dates(const fs::path& file) {
  CsvFile csv(file);
  csv.expect_values(1, "expected one date a line");
  std::vector<Date> out;
  std::vector<std::string_view> f;
  while (csv.next(f)) {
    Date d;
    if (!parse_iso_date(f[0], d)) {
      // A header line is allowed as the first line.
      if (out.empty() && csv.line_number() == 1 && (f[0] == "date" || f[0] == "trading_date"))
        continue;
      throw csv.error(fmt::format("'{}' is not a date YYYY-MM-DD", f[0]));
    }
    if (!out.empty() && d <= out.back())
      throw csv.error(fmt::format("{} is not after {}", to_text(d), to_text(out.back())));
    out.push_back(d);
  }
  return out;
}

BarSeries read_bars(const fs::path& file) {
  CsvFile csv(file);
  static const std::vector<std::string_view> names = {"date", "open",  "high",
                                                      "low",  "close", "volume"};
  const auto col = csv.header(names, {true, true, true, true, true, true});
  BarSeries s;
  std::vector<std::string_view> f;
  while (csv.next(f)) {
    const Date d = date_field(csv, view_at(csv, f, col[0], "date"), "date");
    if (!s.dates.empty() && d <= s.dates.back())
      throw csv.error(fmt::format("date {} is not after {}", to_text(d), to_text(s.dates.back())));
    double v[5];
    for (int k = 0; k < 5; ++k) {
      // The date sits in column 0, so value k comes from column k + 1: k = 0 is the open, k = 3
      // the close and k = 4 the volume.
      v[k] = csv.number(view_at(csv, f, col[k + 1], names[k + 1]), names[k + 1]);
      // Prices must be above 0, while a volume of 0 is a valid day without trades.
      if (!std::isfinite(v[k]) || v[k] < 0 || (k < 4 && v[k] == 0))
        throw csv.error(fmt::format("column '{}': {} is not a valid {}", names[k + 1], v[k],
                                    k < 4 ? "price" : "volume"));
    }
    s.dates.push_back(d);
    s.bars.push_back(Bar{v[0], v[1], v[2], v[3], v[4]});
  }
  return s;
}

std::vector<RatePoint> read_rates(const fs::path& file) {
  CsvFile csv(file);
  const auto col = csv.header({"date", "rate"}, {true, true});
  std::vector<RatePoint> out;
  std::vector<std::string_view> f;
  while (csv.next(f)) {
    const Date d = date_field(csv, view_at(csv, f, col[0], "date"), "date");
    const double r = csv.number(view_at(csv, f, col[1], "rate"), "rate");
    // Only finiteness is required, so zero and negative rates are accepted.
    if (!std::isfinite(r)) throw csv.error("column 'rate': not a finite number");
    if (!out.empty() && d <= out.back().date)
      throw csv.error(fmt::format("date {} is not after {}", to_text(d), to_text(out.back().date)));
    out.push_back(RatePoint{d, r});
  }
  return out;
}

}  // namespace

Bundle Bundle::load(const fs::path& dir) {
  std::error_code ec;
  // With the error code overload a failed lookup gives false instead of throwing, so an unreadable
  // path also ends as BundleNotFound.
  if (!fs::is_directory(dir, ec)) throw BundleNotFound(dir);
  Bundle b;
  b._dir = dir;
  b._instruments = read_instruments(dir / "instruments.csv");
  b._trading_dates = read_trading_dates(dir / "trading_dates.csv");
  b._series.reserve(b._instruments.size());
  // Position i means the same instrument in _instruments, _series and _index. One series is pushed
  // per pass and every failure throws, so the three stay aligned.
  for (std::size_t i = 0; i < b._instruments.size(); ++i) {
    const auto& id = b._instruments[i].order_book_id;
    if (!b._index.emplace(id, i).second)
      throw veltra::Error(fmt::format("{}: instrument '{}' is listed twice",
                                      (dir / "instruments.csv").string(), id));
    const fs::path file = dir / "bars" / (id + ".csv");
    if (!fs::exists(file, ec))
      throw veltra::Error(fmt::format("{}: no bars file for instrument '{}'", file.string(), id));
    b._series.push_back(read_bars(file));
  }
  // The rates file is optional; without it _rates stays empty and mean_risk_free_rate() gives 0
  // for it.
  if (const fs::path rates = dir / "risk_free_rate.csv"; fs::exists(rates, ec))
    b._rates = read_rates(rates);
  return b;
}

// Gives -1 for an unknown id, so check the sign before using the result as an index.
std::ptrdiff_t Bundle::index_of(std::string_view id) const {
  auto it = _index.find(id);
  return it == _index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

// Averages the points dated within start to end, both included, each with equal weight however
// long it applied. With 0.02 on 1 January and 0.03 on 1 March, January to March gives 0.025.
// February alone holds no point and falls back to the latest earlier one, 0.02.
double mean_risk_free_rate(const std::vector<RatePoint>& rates, Date start, Date end) {
  double sum = 0;
  std::size_t n = 0;
  const RatePoint* before = nullptr;
  for (const auto& p : rates) {
    // Overwritten on each match, so it ends at the latest point before start only because the
    // rates are in ascending order.
    if (p.date < start) before = &p;
    if (p.date >= start && p.date <= end) {
      sum += p.rate;
      ++n;
    }
  }
  if (n > 0) return sum / static_cast<double>(n);
  return before ? before->rate : 0.0;
}

}  // namespace veltra::runner
