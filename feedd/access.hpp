#pragma once
// Which requests veltra-feedd answers, with the user's browser in mind: the server listens
// on the user's machine, so any web page the user opens can send it requests (a form that
// posts to it, a script or image that reads it) and a host name that resolves to 127.0.0.1
// can make the browser treat it as that page's own server (DNS rebinding).
//
// - The Host header must name the server (127.0.0.1, localhost, [::1] or a name given to
//   allow_name(), with the port bound or none): anything else is 421, before any route.
// - On routes that read or change data, a request from another page is 403: an Origin
//   header that is not the server's own origin (`null` too), or a Sec-Fetch-Site of
//   cross-site or same-site (another port of this machine is the same site, not the same
//   origin). Clients that are not browsers (libcurl, curl) send neither header.
// - The dashboard's pages may be opened from a link of another site (a top-level
//   navigation shows the page to the user only), not fetched or embedded by it.
// - Every answer carries the security headers below; HTML ones the content policy.
//
// Thread rule: set up before the server runs, then read-only (any thread).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra_feedd {

// What a route gives away, and so which requests of other pages it refuses.
enum class Access {
  data,  // reads or changes the store: the server's own pages and non-browser clients only
  page,  // a page of the dashboard: also a top-level navigation from another site
  open,  // a built-in file (the dashboard's code and styles): nothing of the store
};

// The headers of a request that tell where it comes from, each absent when not sent.
struct RequestSource {
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> fetch_mode;  // Sec-Fetch-Mode
  std::optional<std::string_view> fetch_dest;  // Sec-Fetch-Dest
};

struct AccessRefusal {
  int status;  // 421 or 403
  std::string what;
};

class AccessPolicy {
 public:
  // A host name or address the server is also known by ("feeds.lan", "192.168.1.5",
  // "::1"); case does not matter. The loopback names are always allowed.
  void allow_name(std::string_view host);
  // The port bound: a Host or Origin naming another port is not this server.
  void set_port(int port) { _port = port; }
  int port() const { return _port; }

  // Why the request is refused, or none.
  std::optional<AccessRefusal> check(const RequestSource& source, Access access) const;

  // "http://127.0.0.1:PORT": the address the server's own pages are loaded from.
  std::string own_origin() const;

 private:
  // "host[:port]" names this server: a known name and the bound port (or none when
  // `port_optional`).
  bool is_own_authority(std::string_view authority, bool port_optional) const;

  std::vector<std::string> _names = {"127.0.0.1", "localhost", "[::1]"};
  int _port = 0;
};

// The headers every answer carries (X-Content-Type-Options, Referrer-Policy,
// X-Frame-Options), with the Content-Security-Policy of a page when `html`.
std::vector<std::pair<std::string_view, std::string_view>> security_headers(bool html);

}  // namespace veltra_feedd
