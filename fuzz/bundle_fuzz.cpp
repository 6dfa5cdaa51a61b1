// The runner's bundle reader (bundle.cpp over csv.hpp) on raw files. An input is a small
// archive of text files, each starting at a line "--- NAME" (instruments.csv,
// trading_dates.csv, risk_free_rate.csv, bars/ID.csv; a NAME ending in '/' makes a
// folder); text before the first such line is instruments.csv. The files are written to
// a fresh folder and loaded: the result is a bundle that keeps the reader's promises (dates
// ascend, prices positive and finite, every line as wide as its header) or a veltra::Error
// naming a file of the bundle with no control byte in it, never another exception or a
// crash.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "bundle.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/temp_dir.hpp"
#include "veltra/errors.hpp"

namespace fs = std::filesystem;

namespace {

const veltra_fuzz::TempDir& root() {
  static const veltra_fuzz::TempDir dir("veltra-fuzz-bundle");
  return dir;
}

// A NAME from the input as a path inside the bundle folder, or empty when it would leave
// it or is not a plain relative name.
fs::path inside(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/') return {};
  for (char c : name)
    if (c == '\0') return {};
  fs::path p = fs::path(name).lexically_normal();
  for (const auto& part : p)
    if (part == "..") return {};
  return p;
}

void write_files(const fs::path& dir, std::string_view text) {
  fs::path current = "instruments.csv";
  std::string content;
  auto flush = [&] {
    if (current.empty()) return;
    std::error_code ec;
    const fs::path target = dir / current;
    fs::create_directories(target.parent_path(), ec);
    if (!current.has_filename()) {
      fs::create_directories(target, ec);
      return;
    }
    std::ofstream(target, std::ios::binary) << content;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos + 1);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.substr(0, 4) == "--- ") {
      flush();
      std::string_view name = line.substr(4);
      if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
      current = inside(name);
      content.clear();
      continue;
    }
    content += line;
  }
  flush();
}

// True when every non-empty line of the file has as many values as its first (the
// header), a byte-order mark at the start aside.
bool same_width(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.rfind("\xef\xbb\xbf", 0) == 0) text.erase(0, 3);
  std::ptrdiff_t width = -1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto n = std::count(line.begin(), line.end(), ',');
    if (width >= 0 && n != width) return false;
    width = n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path dir = root().path() / "bundle";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  write_files(dir, text);
  try {
    const auto b = veltra::runner::Bundle::load(dir);
    const auto& dates = b.trading_dates();
    for (std::size_t i = 1; i < dates.size(); ++i)
      FUZZ_CHECK(dates[i - 1] < dates[i], "trading dates not ascending");
    for (std::size_t i = 0; i < b.instruments().size(); ++i) {
      const auto& ins = b.instruments()[i];
      FUZZ_CHECK(b.index_of(ins.order_book_id) == static_cast<std::ptrdiff_t>(i), "index_of");
      FUZZ_CHECK(ins.contract_multiplier > 0 && std::isfinite(ins.contract_multiplier) &&
                     ins.margin_rate > 0 && std::isfinite(ins.margin_rate),
                 "instrument numbers");
      const auto& s = b.series(i);
      FUZZ_CHECK(s.dates.size() == s.bars.size(), "bars and dates differ in length");
      for (std::size_t k = 0; k < s.bars.size(); ++k) {
        const auto& bar = s.bars[k];
        FUZZ_CHECK(k == 0 || s.dates[k - 1] < s.dates[k], "bar dates not ascending");
        for (double v : {bar.open, bar.high, bar.low, bar.close})
          FUZZ_CHECK(std::isfinite(v) && v > 0, "a price that is not positive and finite");
        FUZZ_CHECK(std::isfinite(bar.volume) && bar.volume >= 0, "volume");
      }
    }
    // Each line has as many values as the header.
    FUZZ_CHECK(same_width(dir / "instruments.csv"), "instruments.csv: a line of another width");
    for (const auto& ins : b.instruments())
      FUZZ_CHECK(same_width(dir / "bars" / (ins.order_book_id + ".csv")),
                 "bars of " + veltra_fuzz::shown(ins.order_book_id) + ": a line of another width");
    if (fs::exists(dir / "risk_free_rate.csv", ec))
      FUZZ_CHECK(same_width(dir / "risk_free_rate.csv"),
                 "risk_free_rate.csv: a line of another width");
    const auto& rates = b.risk_free_rates();
    for (std::size_t i = 0; i < rates.size(); ++i) {
      FUZZ_CHECK(std::isfinite(rates[i].rate), "rate not finite");
      FUZZ_CHECK(i == 0 || rates[i - 1].date < rates[i].date, "rate dates not ascending");
    }
  } catch (const veltra::Error& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.find(dir.string()) != std::string::npos,
               "message does not name the bundle's file: " + veltra_fuzz::shown(what));
    // Control bytes of the files (NUL among them) are shown escaped: nothing cuts a message.
    for (const char c : what)
      FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                 "control byte in a message: " + veltra_fuzz::shown(what));
  }
  return 0;
}
