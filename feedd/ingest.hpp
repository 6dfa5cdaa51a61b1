#pragma once
// Checking a post and turning it into rows: every field of the form must be a known kind,
// at most once, holding a JSON array of records of that kind's length. A post that breaks
// any rule is refused whole (PostError), before anything is stored.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/records.hpp"

namespace veltra_feedd {

struct Post {
  std::vector<KindBatch> batches;  // in the order of the form
  std::size_t body_bytes = 0;
  // The decoded body, held while a batch is only checked (KindBatch::unread): its JSON text
  // lies here until read_fields() reads it.
  std::unique_ptr<std::string> body;
  std::size_t records() const;
};

// How the check of one post may share its work.
struct CheckOptions {
  // At most this many threads check one post's fields at once (the caller and helpers of
  // a pool shared by all posts); 1: the calling thread alone. The server keeps 1: it checks
  // several posts at once on its handler threads, and on a machine busy with other work
  // the helpers came late and a post's check took longer (docs/feedd.md).
  std::size_t workers = 1;
  // A field's text is read in parts of about this many bytes, each part by one worker; a
  // post shorter than two parts is checked by the calling thread alone.
  std::size_t part_bytes = std::size_t{64} << 10;
};

// A post's form decoded as its body comes: each part's name, and its value where it lies,
// as soon as their bytes are there, so the check after the last byte has less to do. The
// first fault found stops the decoding; check_post reports it as the one-step check would.
// Each '%' is decoded only once its two digits are there.
//
// Thread rule: one thread at a time (the connection's), feed() then check_post().
class FormDecoding {
 public:
  // For a body of this Content-Type; nothing is decoded for one that is no form.
  explicit FormDecoding(std::string_view content_type);
  // The first `arrived` bytes of `body` have come (at least as many as at the last call);
  // the rest of the string is not read. Never throws.
  void feed(std::string& body, std::size_t arrived) noexcept;

 private:
  friend Post check_post(std::string body, std::string_view content_type, FormDecoding* decoding);
  struct Part {
    std::size_t index = 0;  // counting the empty parts too
    std::string name;       // decoded
    std::size_t value_at = 0, value_len = 0;
  };
  // A piece of a value decoded where it lies: its `written` bytes start at `at`.
  struct Piece {
    std::size_t part = 0, at = 0, written = 0;
  };
  // Decodes body[_pos, cut); `last`: the body ends at cut.
  void step(std::string& body, std::size_t cut, bool last);
  // What the form holds, once its last byte was fed: each field's value (moved together)
  // and name. Throws PostError.
  void finish(std::string& body, std::vector<std::string_view>& values,
              std::vector<std::string_view>& names);

  bool _form = true;
  std::vector<Part> _parts;
  std::vector<Piece> _pieces;
  std::size_t _pos = 0;               // the first byte not decoded
  std::size_t _part_start = 0;        // where the part being decoded starts
  std::size_t _index = 0;             // its number
  bool _in_value = false;             // past its '='
  std::optional<std::string> _fault;  // the first fault found: the post is refused
  bool _failed = false;               // a step ran out of memory
};

// `content_type` may be empty (no header). Throws PostError. parse_post_in_place decodes
// the form in `body`'s own bytes, so that a post is held once.
Post parse_post_in_place(std::string& body, std::string_view content_type,
                         const CheckOptions& options = {});
// The same check, where the answer waits for it, without reading the values: the fields the
// one-pass reader takes are left unread (their records counted, their JSON text kept in
// the post, which owns the body); read_fields() reads them later, off the answer's path.
// Takes and refuses exactly what parse_post_in_place does. `decoding`, when given, was fed
// the whole body as it came.
Post check_post(std::string body, std::string_view content_type, FormDecoding* decoding = nullptr);
// Reads the values of a checked post's unread batches into their cells and lets the body
// go. A field the check took is always read: a failure here is a fault of this program
// (std::logic_error).
void read_fields(Post& post);
// The same for several posts, their fields shared out among up to `workers` threads (the
// calling thread and helpers of the pool the checks use).
void read_fields(const std::vector<Post*>& posts, std::size_t workers);

// The same on a copy of `body`; the batches' `json` views are empty (the copy is gone).
Post parse_post(std::string_view body, std::string_view content_type,
                const CheckOptions& options = {});
// The same check one step after the other on the calling thread (the form decoded whole,
// then each field read): what parse_post_in_place must agree with, post for post and
// refusal for refusal.
Post parse_post_reference(std::string& body, std::string_view content_type);

}  // namespace veltra_feedd
