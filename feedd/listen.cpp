/*
 * Parses the listen address, formats it for messages and tells whether it is loopback. Hosts are
 * kept without brackets, and text() puts them back wherever the host contains a colon.
 */
#include "feedd/listen.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace veltra_feedd {

std::string ListenAddress::text() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

ListenAddress parse_listen(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return std::invalid_argument(
        fmt::format("--listen '{}': {} (expected HOST:PORT such as 127.0.0.1:10300)", text, why));
  };
  ListenAddress a;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw bad("an IPv6 address is written [ADDRESS]:PORT");
    }
    // For "[::1]:10300" the bracket closes at index 4: the host is the 3 characters from index 1,
    // the port starts at index 6.
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves "::1" of "::1:10300", whose remaining colons show the
    // missing brackets.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) throw bad("no port");
    a.host = text.substr(0, colon);
    if (a.host.find(':') != std::string::npos) throw bad("an IPv6 address is written in brackets");
    port = text.substr(colon + 1);
  }
  if (a.host.empty()) throw bad("no host");
  // from_chars stops at the first character that is no digit, so "80x" is caught by comparing
  // r.ptr with the end.
  const auto r = std::from_chars(port.data(), port.data() + port.size(), a.port);
  if (port.empty() || r.ec != std::errc{} || r.ptr != port.data() + port.size() || a.port < 0 ||
      a.port > 65535) {
    throw bad("the port is not a number from 0 to 65535");
  }
  // Made numeric here because is_loopback reads only numeric addresses.
  if (a.host == "localhost") a.host = "127.0.0.1";
  return a;
}

bool is_loopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Byte 12 is the first octet of the IPv4 address inside a mapped one.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace veltra_feedd
