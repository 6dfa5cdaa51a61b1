/*
 * Turns a checked post into the byte pieces of one journal entry and parses such bytes back into a
 * post. Writing collects the small fixed parts in the caller's scratch string and refers to the
 * JSON texts in place, so large bodies are not copied. Reading goes strictly front to back, in the
 * order the pieces were laid down, so a change to one direction needs the same change in the
 * other.
 */
#include "feedd/journal_entry.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "feedd/kinds.hpp"

namespace veltra_feedd {

namespace {

// Both marks are four bytes long, so decode_entry can take one mark before it knows which form
// follows.
constexpr std::string_view entry_magic = "VFP2";
constexpr std::string_view entry_magic_id = "VFP3";

// Writes as many bytes as T has; the casts at the calls therefore fix the format's field widths.
template <typename T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

class EntryReader {
 public:
  explicit EntryReader(std::string_view b) : _b(b) {}
  template <typename T>
  T get() {
    T v;
    // Copied rather than cast, because a number after a text of any length may be unaligned.
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  std::string_view take(std::size_t n) {
    // Checked before the view is cut, so a damaged length throws instead of yielding a shorter
    // text.
    if (n > _b.size()) throw std::runtime_error("a journal entry is cut short");
    const auto s = _b.substr(0, n);
    _b.remove_prefix(n);
    return s;
  }
  bool done() const { return _b.empty(); }

 private:
  std::string_view _b;
};

}  // namespace

std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           const PostId* id, std::string& scratch) {
  scratch.clear();
  if (id) {
    scratch.append(entry_magic_id);
    put(scratch, static_cast<std::uint32_t>(id->run.size()));
    scratch.append(id->run);
    put(scratch, id->n);
  } else {
    scratch.append(entry_magic);
  }
  put(scratch, static_cast<std::uint32_t>(received_at.size()));
  scratch.append(received_at);
  put(scratch, static_cast<std::uint32_t>(post.batches.size()));
  const std::size_t head = scratch.size();
  for (const auto& b : post.batches) {
    put(scratch, static_cast<std::uint32_t>(b.kind));
    put(scratch, static_cast<std::uint64_t>(b.json.size()));
  }
  // Views only now: scratch no longer grows.
  std::vector<std::string_view> pieces;
  pieces.reserve(1 + 2 * post.batches.size());
  const std::string_view all(scratch);
  pieces.push_back(all.substr(0, head));
  for (std::size_t i = 0; i < post.batches.size(); ++i) {
    // Each field's record is 12 bytes, a 4-byte kind and an 8-byte length: field 2 starts at head
    // + 24.
    pieces.push_back(all.substr(head + i * 12, 12));
    pieces.push_back(post.batches[i].json);
  }
  return pieces;
}

void decode_entry(std::string_view bytes, Post& post, std::string& received_at,
                  std::optional<PostId>& id) {
  EntryReader r(bytes);
  const auto mark = r.take(entry_magic.size());
  id.reset();
  if (mark == entry_magic_id) {
    const auto run = r.take(r.get<std::uint32_t>());
    const auto n = r.get<std::uint64_t>();
    // Joining the parts again as "run:number" puts a stored identity through parse_post_id's own
    // checks.
    try {
      id = parse_post_id(fmt::format("{}:{}", run, n));
    } catch (const std::invalid_argument&) {
      throw std::runtime_error("a journal entry holds a post identity that is none");
    }
  } else if (mark != entry_magic) {
    throw std::runtime_error("not a journal entry of this server (no VFP2 or VFP3 mark)");
  }
  received_at = std::string(r.take(r.get<std::uint32_t>()));
  const auto fields = r.get<std::uint32_t>();
  // Bounded before the reserve below, so a damaged count cannot ask for a huge allocation.
  if (fields > kinds().size()) throw std::runtime_error("a journal entry has too many fields");
  post = Post{};
  post.batches.reserve(fields);
  for (std::uint32_t f = 0; f < fields; ++f) {
    const auto kind = r.get<std::uint32_t>();
    const auto len = r.get<std::uint64_t>();
    if (kind >= kinds().size()) throw std::runtime_error("a journal entry names no kind");
    auto batch = parse_records(kind, r.take(len));
    post.body_bytes += len;
    // The text lies in the caller's entry bytes, so the post drops its view of it; entry_pieces
    // would write such a post with empty fields.
    batch.json = {};
    post.batches.push_back(std::move(batch));
  }
  if (!r.done()) throw std::runtime_error("a journal entry has bytes after its end");
}

std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           std::string& scratch) {
  return entry_pieces(post, received_at, nullptr, scratch);
}

void decode_entry(std::string_view bytes, Post& post, std::string& received_at) {
  std::optional<PostId> id;
  decode_entry(bytes, post, received_at, id);
}

}  // namespace veltra_feedd
