/*
 * Refuses requests that do not address this server or that another web page sent, and supplies the
 * security headers of answers. check() tests Host first for each kind of route, then Origin and
 * Sec-Fetch-Site unless the route is open. Host and Origin both go through is_own_authority(),
 * which compares them with _names and _port. Names are kept in lower case with IPv6 addresses in
 * brackets, so both sides of that comparison must use this form.
 */
#include "feedd/access.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

constexpr std::string_view content_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

}  // namespace

void AccessPolicy::allow_name(std::string_view host) {
  auto name = lower(host);
  // "::1" is stored as "[::1]", the form a Host header uses. Any colon counts as IPv6, so the name
  // must come without a port.
  if (name.find(':') != std::string::npos && !name.starts_with('[')) name = "[" + name + "]";
  if (std::find(_names.begin(), _names.end(), name) == _names.end()) {
    _names.push_back(std::move(name));
  }
}

bool AccessPolicy::is_own_authority(std::string_view authority, bool port_optional) const {
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the bracket only ":port" may follow: "[::1]8080" is refused.
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    // An IPv6 address without brackets is split at its last colon: "::1" gives host ":" and port
    // "1", and no stored name matches.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (std::find(_names.begin(), _names.end(), lower(host)) == _names.end()) return false;
  if (port.empty()) return port_optional || _port == 80;  // an origin omits the default port
  // from_chars stops at the first character that is no digit, so the end pointer is compared too:
  // "8080x" is refused, as is a number too large for int.
  int n = -1;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), n);
  return r.ec == std::errc{} && r.ptr == port.data() + port.size() && n == _port;
}

std::string AccessPolicy::own_origin() const { return fmt::format("http://127.0.0.1:{}", _port); }

std::optional<AccessRefusal> AccessPolicy::check(const RequestSource& source, Access access) const {
  // Without a Host header the client is not a browser (every browser sends one).
  if (source.host && !is_own_authority(*source.host, true)) {
    return AccessRefusal{
        421, fmt::format("the Host header '{}' does not name this server; use {} (or give "
                         "the name to veltra-feedd with --allow-host)",
                         shown(*source.host), own_origin())};
  }
  if (access == Access::open) return std::nullopt;
  if (source.origin) {
    const auto& o = *source.origin;
    // The scheme takes seven characters and a host must follow; "null" and https origins fail
    // here.
    const bool own =
        o.size() > 7 && lower(o.substr(0, 7)) == "http://" && is_own_authority(o.substr(7), false);
    if (!own) {
      return AccessRefusal{403, fmt::format("a request of another web page is refused: Origin "
                                            "'{}' is not this server ({})",
                                            shown(o), own_origin())};
    }
  }
  if (source.fetch_site) {
    const auto site = lower(*source.fetch_site);
    const bool other = site != "same-origin" && site != "none";
    // All three conditions are needed: a frame sends another Sec-Fetch-Dest and stays refused. A
    // foreign Origin was already refused above, even on a navigation.
    const bool navigation = access == Access::page && source.fetch_mode &&
                            lower(*source.fetch_mode) == "navigate" && source.fetch_dest &&
                            lower(*source.fetch_dest) == "document";
    if (other && !navigation) {
      return AccessRefusal{403, fmt::format("a request of another web page is refused "
                                            "(Sec-Fetch-Site: {}); open {} instead",
                                            shown(site), own_origin())};
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> security_headers(bool html) {
  // The views point at string literals, so they stay valid after the return.
  std::vector<std::pair<std::string_view, std::string_view>> h = {
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  };
  if (html) h.emplace_back("Content-Security-Policy", content_policy);
  return h;
}

}  // namespace veltra_feedd
