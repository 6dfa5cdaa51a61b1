#pragma once
// A post's identity, given by its poster in the Veltra-Post-Id header as "<run>:<n>": the
// run (or the poster) that sent it and the post's number in that run. A post whose identity
// was stored before is answered as stored and not stored again, so a post sent twice (its
// answer lost, or a retry after a time-out) is stored once. Posts without the header are
// stored as they come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltra_feedd {

inline constexpr std::string_view post_id_header = "Veltra-Post-Id";

struct PostId {
  std::string run;    // 1 to 128 of [0-9A-Za-z-]
  std::uint64_t n{};  // 1 to 2^63-1
  bool operator==(const PostId&) const = default;
};

// Reads "<run>:<n>" (spaces and tabs around it are ignored). Throws std::invalid_argument
// naming the header and showing the value.
PostId parse_post_id(std::string_view value);

// The identity of a post from its header, none without one. Throws HttpError 400 for a
// header that is not an identity.
std::optional<PostId> read_post_id(std::optional<std::string_view> header);

}  // namespace veltra_feedd
