#pragma once
// gzip of an answer's body (zlib), for the clients that accept it.
//
// Thread rule: plain functions, any thread.

#include <string>
#include <string_view>

namespace veltra_feedd {

// Bodies up to this size go out as they are: compressing them saves less than it costs.
inline constexpr std::size_t gzip_min_size = 4096;

// True when an Accept-Encoding header's value accepts gzip (not "gzip;q=0").
bool accepts_gzip(std::string_view accept_encoding);

// The gzip (RFC 1952) member of `data`. Throws std::runtime_error when zlib fails.
std::string gzip(std::string_view data);

}  // namespace veltra_feedd
