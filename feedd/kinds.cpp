#include "feedd/kinds.hpp"

#include <string>

#include "veltra_feed/kinds.hpp"

namespace veltra_feedd {
namespace {

constexpr int index_of(const veltra_feed::FeedKind& kind, std::string_view field) {
  for (std::size_t i = 0; i < kind.width(); ++i) {
    if (kind.fields[i] == field) return static_cast<int>(i);
  }
  return -1;
}

// The shared table in its order, so a kind's index is the same on every side. The log
// date-time ("datetime", not calendar_dt) may be "None" or the wall clock of a notice, so
// it does not mark the span of a run.
constexpr std::array<Kind, kind_count> all_kinds = [] {
  std::array<Kind, kind_count> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto& k = veltra_feed::feed_kinds[i];
    out[i] = {k.name, k.fields, index_of(k, "is_benchmark"), index_of(k, "calendar_dt")};
  }
  return out;
}();

}  // namespace

const std::array<Kind, kind_count>& kinds() { return all_kinds; }

std::optional<std::size_t> find_kind(std::string_view name) {
  return veltra_feed::find_feed_kind(name);
}

std::string_view kind_list() {
  static const std::string list = [] {
    std::string out;
    for (const auto& k : veltra_feed::feed_kinds)
      out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
  }();
  return list;
}

}  // namespace veltra_feedd
