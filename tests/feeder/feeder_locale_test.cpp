// Plot values given as text are read as numbers with a decimal point whatever locale the
// host has set: here a locale with a decimal comma (de_DE.UTF-8), generated when missing.

#include <gtest/gtest.h>

#include <locale.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "veltra/plot_store.hpp"

namespace {

using namespace feeder_test;

constexpr const char* comma_locale = "de_DE.UTF-8";

bool locale_exists(const char* name) {
  const locale_t l = newlocale(LC_ALL_MASK, name, locale_t{});
  if (l == locale_t{}) return false;
  freelocale(l);
  return true;
}

// Generates the locale into `dir` when the system lacks it (scripts/install-deps adds it
// to the system) and points LOCPATH there: a process reads the system's locale archive
// once, so a locale added to it now would not be seen. False when generating fails here.
bool ensure_locale(const char* name, const TempDir& dir) {
  if (locale_exists(name)) return true;
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / name).string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  return locale_exists(name);
}

// The whole process in the locale while it lives, as a host that calls setlocale would be.
class ProcessLocale {
 public:
  explicit ProcessLocale(const char* name) : _old(setlocale(LC_ALL, nullptr)) {
    if (!setlocale(LC_ALL, name)) throw std::runtime_error(std::string("no locale ") + name);
  }
  ~ProcessLocale() { setlocale(LC_ALL, _old.c_str()); }

 private:
  std::string _old;
};

TEST(FeederLocale, PlotTextsAreReadWithADecimalPointUnderADecimalCommaLocale) {
  const TempDir locales("veltra-locale");
  if (!ensure_locale(comma_locale, locales))
    GTEST_SKIP() << "the locale " << comma_locale
                 << " is missing and cannot be generated here (run scripts/install-deps)";
  const ProcessLocale in_locale(comma_locale);
  ASSERT_EQ(std::string(localeconv()->decimal_point), ",");  // the premise of the test

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* series;
    const char* text;
    std::optional<double> sent;
  } cases[] = {
      {"point", "2.5", 2.5},
      {"blanks_and_sign", " -0.125\n", -0.125},
      {"underscore", "1_000.5", 1000.5},
      {"beyond_the_doubles", "1.5e400", inf},  // read by strtod: the C locale's
      {"below_the_doubles", "2.5e-400", 0.0},
      {"comma", "2,5", std::nullopt},  // the locale's own form is no number here
  };
  for (const auto& c : cases) EXPECT_EQ(veltra_pro::parse_float(c.text), c.sent) << c.text;

  // And the same through a settlement, to the wire.
  FeedHarness h;
  h.env.plot_store = std::make_shared<veltra::PlotStore>();
  for (const auto& c : cases)
    h.env.plot_store->plot(c.series, d("2024-01-02"), std::string(c.text));
  h.prepare();
  h.feeder->_on_pre_settlement(veltra::Event{veltra::EVENT::PRE_SETTLEMENT, nullptr, {}});
  std::vector<Record> expected;
  for (const auto& c : cases)
    if (c.sent) {
      Record r = h.head("2024-01-02 15:00:00");
      r.emplace_back(std::string(c.series));
      r.emplace_back(*c.sent);
      expected.push_back(r);
    }
  std::vector<Record> sent;
  for (const Write& w : h.take_writes())
    if (w.kind == "plot_feeds") sent = w.records;
  EXPECT_EQ(show(sent), show(expected));
}

}  // namespace
