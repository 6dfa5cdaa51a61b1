// The listener of veltra-feedd's HTTP core: binds the address, accepts connections and hands
// each to a session (feedd/http_core.hpp).

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>

#include "feedd/http_core.hpp"

namespace veltra_feedd {

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open()) return;
      // Out of descriptors and the like: try again shortly rather than stop serving.
      auto timer =
          std::make_shared<asio::steady_timer>(accept_strand, std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    const bool over = open.load() >= limits.max_connections;
    if (!over) ++open;
    auto s = start_session(std::move(socket), *this, !over);
    std::lock_guard lock(sessions_mutex);
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(std::move(s));
    accept();
  });
}

int HttpServer::bind(const ListenAddress& a) {
  auto& acc = _impl->acceptor;
  beast::error_code ec;
  const auto address = asio::ip::make_address(a.host, ec);
  if (ec) {
    throw std::runtime_error(
        fmt::format("cannot listen on {}: '{}' is not an IP address", a.text(), a.host));
  }
  const tcp::endpoint ep(address, static_cast<unsigned short>(a.port));
  const auto fail = [&](const char* step) {
    return std::runtime_error(
        fmt::format("cannot listen on {}: {}: {}", a.text(), step, ec.message()));
  };
  acc.open(ep.protocol(), ec);
  if (ec) throw fail("socket");
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server bind the same address and
  // silently take a share of the posts.
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) throw fail("SO_REUSEADDR");
  acc.bind(ep, ec);
  if (ec) throw fail("bind");
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw fail("listen");
  const int port = acc.local_endpoint().port();
  _impl->access.allow_name(a.host);
  _impl->access.set_port(port);
  return port;
}

}  // namespace veltra_feedd
