#pragma once
// Checking a post and turning it into rows: every field of the form must be a known kind,
// at most once, holding a JSON array of records of that kind's length. A post that breaks
// any rule is refused whole (PostError), before anything is stored.

#include <cstddef>
#include <memory>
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

// `content_type` may be empty (no header). Throws PostError. parse_post_in_place decodes
// the form in `body`'s own bytes, so that a post is held once.
Post parse_post_in_place(std::string& body, std::string_view content_type,
                         const CheckOptions& options = {});
// The same check, where the answer waits for it, without reading the values: the fields the
// one-pass reader takes are left unread (their records counted, their JSON text kept in
// the post, which owns the body); read_fields() reads them later, off the answer's path.
// Takes and refuses exactly what parse_post_in_place does.
Post check_post(std::string body, std::string_view content_type);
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
