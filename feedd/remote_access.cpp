/*
 * Decides whether a request may be answered, by where it comes from, the secret it carries and its
 * method. Loopback peers pass without a token; any other peer must first present the token and may
 * then only use GET or HEAD. The token is taken from a string or a file, and both ways go through
 * the same check of its text before an AccessToken exists. On a request, the secret is pulled out
 * of the authorization value, Bearer or Basic, and compared with the token without stopping at the
 * first difference.
 */
#include "feedd/remote_access.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "feedd/listen.hpp"

namespace veltra_feedd {
namespace {

// Closes the descriptor it holds.
class FileDescriptor {
 public:
  // Takes ownership of the descriptor; a negative one, from a failed open, may be held and is not
  // closed.
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  // A copy would close the same descriptor twice, and by then the number may belong to another
  // file.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// Folds only the ASCII letters, so the result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What is wrong with a token's text, or empty when it is fine. Never quotes the text.
std::string token_fault(std::string_view token) {
  if (token.empty()) return "it is empty";
  if (token.size() > AccessToken::max_length) {
    return fmt::format("it is longer than {} characters", AccessToken::max_length);
  }
  for (const char c : token) {
    // Holds whether char is signed or not: a byte from 0x80 up is either negative, so below the
    // space, or above '~'.
    if (c <= ' ' || c > '~') {
      return "it holds a space, a control character or a character beyond ASCII (one line of "
             "printable characters)";
    }
  }
  if (token.size() < AccessToken::min_length) {
    return fmt::format(
        "it is shorter than {} characters (make one with: head -c 32 /dev/urandom | base64)",
        AccessToken::min_length);
  }
  return {};
}

// The 401 names the Basic scheme so that a browser asks for a name and password; the token goes in
// as the password.
HttpResponse unauthorized(std::string_view what) {
  auto r = HttpResponse::error(401, what);
  r.headers.emplace_back("WWW-Authenticate", R"(Basic realm="veltra-feedd", charset="UTF-8")");
  r.close = true;
  return r;
}

}  // namespace

AccessToken AccessToken::from_text(std::string_view token) {
  if (auto fault = token_fault(token); !fault.empty()) {
    throw std::runtime_error(fmt::format("the access token is refused: {}", fault));
  }
  return AccessToken(std::string(token));
}

AccessToken AccessToken::load(const std::string& path) {
  const auto fail = [&](std::string_view why) {
    return std::runtime_error(fmt::format("--token-file '{}': {}", path, why));
  };
  // Not blocking: a FIFO in its place must not hold the start up.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    throw fail(fmt::format("cannot open it: {}", std::strerror(errno)));
  }
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and mode checked belong to the very
  // file that is read below.
  if (::fstat(fd.get(), &st) != 0)
    throw fail(fmt::format("cannot stat it: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600 and
  // 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    throw fail(fmt::format(
        "its mode {:04o} lets group or others read or change it; a secret must be readable by "
        "its owner only (chmod 600 '{}')",
        st.st_mode & 07777, path));
  }
  std::string text;
  std::array<char, 1024> buf{};
  for (;;) {
    const auto n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(fmt::format("cannot read it: {}", std::strerror(errno)));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    // The 2 leaves room for a CRLF. Past this limit at least max_length + 1 characters remain once
    // it is removed, so token_fault reports the length.
    if (text.size() > max_length + 2) break;  // too long; said below
  }
  // One line: the final line break (LF or CRLF) is not part of the token.
  std::string_view token(text);
  // Removes one line break at most; a second one stays in the token and is refused as a control
  // character.
  if (token.ends_with('\n')) token.remove_suffix(1);
  if (token.ends_with('\r')) token.remove_suffix(1);
  if (auto fault = token_fault(token); !fault.empty()) throw fail(fault);
  return AccessToken(std::string(token));
}

bool AccessToken::accepts(std::string_view authorization) const {
  // Empty when the header is malformed or its scheme is neither Bearer nor Basic; the result is
  // then false.
  const auto secret = presented_secret(authorization);
  // A missing secret costs the same as a wrong one.
  return constant_time_equal(secret ? std::string_view(*secret) : std::string_view(), _token) &&
         secret.has_value();
}

// An empty result admits the request; otherwise the response is the refusal to send. The token is
// checked before the method, so a peer without it gets 401 whatever method it uses, and 403 goes
// only to a peer that has it.
std::optional<HttpResponse> RemoteAccess::admit(const PeerRequest& request) const {
  if (is_loopback_peer(request.peer)) return std::nullopt;
  if (!_token) {
    return unauthorized(
        "this server answers other machines only with an access token "
        "(--token-file), and it has none");
  }
  if (!request.authorization || !_token->accepts(*request.authorization)) {
    return unauthorized(request.authorization
                            ? "the access token is wrong"
                            : "an access token is needed (Authorization: Bearer TOKEN, or "
                              "basic auth with the token as password)");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    auto r = HttpResponse::error(
        403, fmt::format("{} is accepted from this machine only (loopback); other machines may "
                         "read the dashboard, not change the store",
                         request.method == "POST" ? "posting" : "this method"));
    r.close = true;
    return r;
  }
  return std::nullopt;
}

// Gathers six bits per character and emits a byte whenever eight are there. "TWE=" loses its
// padding, gives 18 bits, and so yields the two bytes "Ma" with two zero bits over; "TWF=" would
// leave 01 over and is refused. Padding may be left out.
std::optional<std::string> base64_decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is taken off only where it fills the last group of four; any other '=' reaches the
  // loop and is refused there.
  if (text.size() % 4 == 0 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;  // no whole byte in the last group
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits are shifted out at the top and never cleared; at most 12 are pending at once, so 32
    // are enough.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Bits left over must be zero, so that each byte string has one encoding.
  if (bits > 0 && (acc & ((1U << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Splits the value at the first space or tab into scheme and credentials. For Basic the user name
// is ignored: "Basic dTpwOnE=" decodes to "u:p:q" and gives "p:q". An empty password gives an
// empty string, not nullopt.
std::optional<std::string> presented_secret(std::string_view authorization) {
  const auto value = trim(authorization);
  const auto space = value.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  const auto scheme = value.substr(0, space);
  const auto credentials = trim(value.substr(space + 1));
  if (credentials.empty()) return std::nullopt;
  if (iequals(scheme, "Bearer")) return std::string(credentials);
  if (iequals(scheme, "Basic")) {
    auto pair = base64_decode(credentials);
    if (!pair) return std::nullopt;
    const auto colon = pair->find(':');  // a user name holds no colon; a password may
    if (colon == std::string::npos) return std::nullopt;
    return pair->substr(colon + 1);
  }
  return std::nullopt;
}

// The starting value of diff matters because the secret is cycled: "abab" matches "ab" at every
// byte and is refused only by the length.
bool constant_time_equal(std::string_view presented, std::string_view secret) {
  // Every byte of `presented` is compared with a byte of the secret (cycled), and a length
  // that differs is folded in: no branch or early end on the data.
  unsigned diff = presented.size() == secret.size() ? 0U : 1U;
  // Must come before the loop, where a length of zero would be a division by zero; an empty secret
  // matches nothing, not even an empty text.
  if (secret.empty()) return false;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^
            static_cast<unsigned char>(secret[i % secret.size()]);
  }
  // Keep the loop from being cut short by the compiler.
  volatile unsigned sink = diff;
  return sink == 0;
}

bool is_loopback_peer(std::string_view peer) {
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return is_loopback(std::string(peer.substr(0, colon)));
}

}  // namespace veltra_feedd
