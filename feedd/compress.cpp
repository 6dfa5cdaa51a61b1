#include "feedd/compress.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <stdexcept>

#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// z_stream's deflate state, ended whatever happens.
struct Deflater {
  z_stream z{};
  Deflater() {
    // 15 + 16: a gzip header and trailer. Level 1: a run's series (3 MB) in a fifth of the
    // time of zlib's default 6, for about a tenth more bytes; these answers cross a loopback
    // or a local network, where the time counts more than the bytes.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("gzip: zlib cannot start (out of memory)");
    }
  }
  ~Deflater() { deflateEnd(&z); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

}  // namespace

bool accepts_gzip(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const auto semi = item.find(';');
    const auto coding = trim(item.substr(0, semi));
    if (!iequals(coding, "gzip") && !iequals(coding, "x-gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    auto q = trim(item.substr(semi + 1));
    if (!(q.starts_with("q=") || q.starts_with("Q="))) return true;
    q.remove_prefix(2);
    // q=0, q=0.0, q=0.000: refused; anything else accepts.
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

std::string gzip(std::string_view data) {
  Deflater d;
  std::string out(deflateBound(&d.z, static_cast<uLong>(data.size())) + 32, '\0');
  // zlib's interface is not const-correct; it does not write the input.
  d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // NOLINT
  d.z.avail_in = static_cast<uInt>(data.size());
  d.z.next_out = reinterpret_cast<Bytef*>(out.data());
  d.z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&d.z, Z_FINISH);
  if (rc != Z_STREAM_END) throw std::runtime_error(fmt::format("gzip: zlib failed ({})", rc));
  out.resize(d.z.total_out);
  return out;
}

}  // namespace veltra_feedd
