#pragma once
// Who may use veltra-feedd from another machine: the access token of --token-file and the
// rule by peer address.
//
// - A peer on loopback (127.0.0.0/8, ::1) is this machine: it needs no token, as before.
// - Any other peer must send the token, as `Authorization: Bearer TOKEN` or as the password
//   of HTTP basic auth (`Authorization: Basic base64(USER:TOKEN)`, any user name); without
//   it, or with another, the answer is 401 with a basic-auth challenge and nothing else.
// - With the token it may read (GET, HEAD) and nothing more: posting stays loopback-only
//   (403), so another machine can never write into the store.
//
// The token is compared in constant time and never shown: no message, log line or error
// of this unit contains it.
//
// Thread rule: loaded before the server runs, then read-only (any thread).

#include <optional>
#include <string>
#include <string_view>

#include "feedd/http.hpp"

namespace veltra_feedd {

// The secret of --token-file.
class AccessToken {
 public:
  // Reads the token file: one line (a final line break is not part of the token) of at
  // least min_length printable characters without spaces. Throws std::runtime_error naming
  // the file when it is missing, cannot be read, is not a regular file, is empty or too
  // short, holds other characters, or can be read or written by group or others (it must
  // be mode 0600 or 0400, like an ssh key).
  static AccessToken load(const std::string& path);
  // For tests and callers that hold the secret already; the same rules as load().
  static AccessToken from_text(std::string_view token);

  // True when an Authorization header value carries the token (bearer or basic).
  bool accepts(std::string_view authorization) const;

  static constexpr std::size_t min_length = 16;
  static constexpr std::size_t max_length = 4096;

 private:
  explicit AccessToken(std::string token) : _token(std::move(token)) {}
  std::string _token;
};

// What the peer rule needs to know of one request.
struct PeerRequest {
  std::string_view peer;    // "ADDRESS:PORT" as the core writes it ("::1:40112" for IPv6)
  std::string_view method;  // "GET", "POST", ...
  std::optional<std::string_view> authorization;
};

class RemoteAccess {
 public:
  RemoteAccess() = default;  // no token: a peer beyond loopback is refused (401)
  explicit RemoteAccess(AccessToken token) : _token(std::move(token)) {}

  // The answer that refuses the request (401 or 403), or none when it may go on.
  std::optional<HttpResponse> admit(const PeerRequest& request) const;

 private:
  std::optional<AccessToken> _token;
};

// The parts of the rule, for tests.

// Standard base64 (RFC 4648, padding optional); none for any other character or a bad length.
std::optional<std::string> base64_decode(std::string_view text);
// The secret an Authorization value carries: the bearer token, or the password of basic
// auth; none for another scheme or a malformed value. The scheme's case does not matter.
std::optional<std::string> presented_secret(std::string_view authorization);
// Equal in a time that depends only on the length of `presented`, not on where it differs
// or on the length of `secret`.
bool constant_time_equal(std::string_view presented, std::string_view secret);
// The peer "ADDRESS:PORT" is on loopback; "?" (an unknown peer) is not.
bool is_loopback_peer(std::string_view peer);

}  // namespace veltra_feedd
