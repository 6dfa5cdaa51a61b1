#pragma once
// Checking a post and turning it into rows: every field of the form must be a known kind,
// at most once, holding a JSON array of records of that kind's length. A post that breaks
// any rule is refused whole (PostError), before anything is stored.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/records.hpp"

namespace veltra_feedd {

struct Post {
  std::vector<KindBatch> batches;  // in the order of the form
  std::size_t body_bytes = 0;
  std::size_t records() const;
};

// `content_type` may be empty (no header). Throws PostError. parse_post_in_place decodes
// the form in `body`'s own bytes, so that a post is held once.
Post parse_post_in_place(std::string& body, std::string_view content_type);
// The same on a copy of `body`; the batches' `json` views are empty (the copy is gone).
Post parse_post(std::string_view body, std::string_view content_type);

}  // namespace veltra_feedd
