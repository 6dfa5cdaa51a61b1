#include "feedd/ingest.hpp"

#include <fmt/format.h>

#include <array>

#include "feedd/form.hpp"
#include "feedd/kinds.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {

std::size_t Post::records() const {
  std::size_t n = 0;
  for (const auto& b : batches) n += b.records;
  return n;
}

Post parse_post(std::string_view body, std::string_view content_type) {
  std::string copy(body);
  Post post = parse_post_in_place(copy, content_type);
  // The fields' JSON lay in the copy, which ends here: no view may outlive it.
  for (auto& batch : post.batches) batch.json = {};
  return post;
}

Post parse_post_in_place(std::string& body, std::string_view content_type) {
  Post post;
  post.body_bytes = body.size();
  if (!content_type.empty()) {
    const auto mt = media_type(content_type);
    if (mt != "application/x-www-form-urlencoded") {
      throw PostError(
          fmt::format("not a form: the Content-Type is '{}'; a post is "
                      "application/x-www-form-urlencoded",
                      valid_utf8(mt)));
    }
  }
  std::vector<FormView> fields;
  try {
    fields = decode_form_in_place(body);
  } catch (const FormError& e) {
    throw PostError(fmt::format("not a form: {}", valid_utf8(e.what())));
  }
  std::array<bool, kind_count> seen{};
  for (auto& f : fields) {
    const auto kind = find_kind(f.name);
    if (!kind) {
      throw PostError(
          fmt::format("unknown kind '{}'; a field is one of {}", valid_utf8(f.name), kind_list()),
          valid_utf8(f.name));
    }
    if (seen[*kind]) {
      throw PostError(fmt::format("duplicate field '{}'", f.name), std::string(f.name));
    }
    seen[*kind] = true;
  }
  post.batches.reserve(fields.size());
  for (auto& f : fields) {
    post.batches.push_back(parse_records(*find_kind(f.name), f.value));
  }
  return post;
}

}  // namespace veltra_feedd
