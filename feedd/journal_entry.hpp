#pragma once
// The payload of a journal entry (the framing is journal.cpp's): "VFP2" for a post without
// an identity, or "VFP3" and the post's identity (the run's length and text, the number);
// then the received_at text, the number of fields, then per field its kind, the length of
// its JSON text and the text. Native byte order: an entry is read back by the same server
// on the same machine.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/post_id.hpp"

namespace veltra_feedd {

// A checked post as one journal entry: its received_at time and each field's JSON text
// (KindBatch::json, so while the body lives). The pieces are written one after another;
// `scratch` holds the small ones and must outlive them.
// `id` (may be null) is the post's identity.
std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           const PostId* id, std::string& scratch);
// Back from an entry: checked again, as when it was posted; `id` is the identity, or none.
// Throws std::runtime_error for bytes that are not an entry of this form.
void decode_entry(std::string_view bytes, Post& post, std::string& received_at,
                  std::optional<PostId>& id);

// The same for a post without an identity, and ignoring one.
std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           std::string& scratch);
void decode_entry(std::string_view bytes, Post& post, std::string& received_at);

}  // namespace veltra_feedd
