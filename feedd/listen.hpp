#pragma once
// The --listen address: HOST:PORT, with an IPv6 host in brackets ([::1]:10300).

#include <stdexcept>
#include <string>
#include <string_view>

namespace veltra_feedd {

struct ListenAddress {
  std::string host;          // as given, without brackets; "localhost" becomes 127.0.0.1
  int port = 0;              // 0: any free port
  std::string text() const;  // "127.0.0.1:10300", "[::1]:10300"
};

// Throws std::invalid_argument naming the text and what is wrong.
ListenAddress parse_listen(std::string_view text);

// True for 127.0.0.0/8, ::1 and ::ffff:127.x.x.x. A host name other than localhost is not
// resolved and counts as not loopback.
bool is_loopback(const std::string& host);

}  // namespace veltra_feedd
