#pragma once
// Test-only: a gost relay server (protocol version 1) on loopback, written from the protocol's
// published layout and sharing no code with the client: it parses each request by hand,
// checks the user, answers with the configured status (ok by default, with a few feature bytes
// the client must skip) and then relays to the requested TCP destination or UDP target, or to a
// fixed target of its own in forward mode. Optionally TLS in front, optionally one smux stream
// per connection. Header-only; included by tests.

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/socket_conn.h"
#include "common/net/read_full.h"
#include "common/net/relay.h"
#include "component/http/tls_conn.h"
#include "transport/smux/smux.h"

namespace lunvo::transport::gost::testing {

struct RelayServerOptions {
  std::string username, password;          // the user the server requires (none when both empty)
  component::http::ServerContextPtr tls;   // TLS in front when set
  bool mux = false;                        // the relay stream is the first smux stream
  std::optional<asio::ip::tcp::endpoint> forwardTcp;  // forward mode targets
  std::optional<asio::ip::udp::endpoint> forwardUdp;
  uint8_t status = 0;                      // the status answered to every request
  bool silent = false;                     // reads requests and never answers
  std::vector<uint8_t> replyFeatures = {9, 0, 0};  // feature bytes behind an ok answer
};

// What one request held, as the server parsed it.
struct SeenRequest {
  std::vector<uint8_t> raw;  // the request's bytes, header included
  uint8_t cmd = 0;
  std::string user, pass;
  bool hasAddr = false;
  uint8_t addrType = 0;
  std::string host;  // dotted, bracket-less IPv6 text, or the domain
  uint16_t port = 0;
  int network = -1;
};

// The server's state and coroutines; every coroutine holds it, so a connection still being
// served when the test drops its RelayServer never reaches freed state.
class RelayCore : public std::enable_shared_from_this<RelayCore> {
public:
  explicit RelayCore(RelayServerOptions o)
      : opts_(std::move(o)), acc_(DefaultRuntime().io(), {asio::ip::make_address("127.0.0.1"), 0}) {}
  void Start() { asio::co_spawn(acc_.get_executor(), acceptLoop(shared_from_this()), asio::detached); }
  // Closes the acceptor on its own executor and waits (bounded) for the accept loop to end.
  void Stop() {
    auto stopped = std::make_shared<std::promise<void>>();
    auto f = stopped->get_future();
    asio::post(acc_.get_executor(), [self = shared_from_this(), stopped] {
      boost::system::error_code ec;
      self->acc_.close(ec);
      stopped->set_value();
    });
    (void)f.wait_for(std::chrono::seconds(5));
  }
  uint16_t port() const { return port_; }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int connections() const { return conns_.load(); }

private:
  Task<void> acceptLoop(std::shared_ptr<RelayCore> self) {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(NewConnExecutor(DefaultRuntime().ConnIo()), use_result);
      if (ec) co_return;
      ++conns_;
      asio::co_spawn(s.get_executor(), serve(self, std::make_unique<TcpConn>(std::move(s))), asio::detached);
    }
  }

  Task<void> serve(std::shared_ptr<RelayCore> self, NetConnPtr c) {
    if (opts_.tls) {
      auto t = co_await component::http::ServerHandshake(std::move(c), opts_.tls);
      if (!t) co_return;
      c = std::move(*t);
    }
    smux::SessionPtr session;
    if (opts_.mux) {
      auto s = smux::Server(std::move(c), smux::Config{});
      if (!s) co_return;
      session = *s;
      auto st = co_await session->AcceptStream();
      if (!st) co_return;
      c = std::move(*st);
    }
    co_await handle(self, std::move(c));
    if (session) (void)session->Close();
  }

  static Task<bool> readN(NetConn& c, std::vector<uint8_t>& into, size_t n) {
    const size_t at = into.size();
    into.resize(at + n);
    auto r = co_await common::net::ReadFull(c, std::as_writable_bytes(std::span(into).subspan(at)));
    co_return bool(r);
  }

  Task<void> handle(std::shared_ptr<RelayCore>, NetConnPtr c) {
    SeenRequest req;
    {
      auto done = co_await readN(*c, req.raw, 4);
      if (!done) co_return;
    }
    req.cmd = req.raw[1];
    const size_t flen = (size_t(req.raw[2]) << 8) | req.raw[3];
    {
      auto done = co_await readN(*c, req.raw, flen);
      if (!done) co_return;
    }
    std::span<const uint8_t> f(req.raw.data() + 4, flen);
    while (f.size() >= 3) {
      const uint8_t type = f[0];
      const size_t len = (size_t(f[1]) << 8) | f[2];
      if (f.size() < 3 + len) break;
      auto p = f.subspan(3, len);
      if (type == 1 && !p.empty()) {
        const size_t ul = p[0];
        req.user.assign(reinterpret_cast<const char*>(p.data() + 1), ul);
        const size_t pl = p[1 + ul];
        req.pass.assign(reinterpret_cast<const char*>(p.data() + 2 + ul), pl);
      } else if (type == 2 && !p.empty()) {
        req.hasAddr = true;
        req.addrType = p[0];
        size_t at = 1;
        if (p[0] == 1) {
          req.host = asio::ip::address_v4({p[1], p[2], p[3], p[4]}).to_string();
          at = 5;
        } else if (p[0] == 4) {
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), p.data() + 1, 16);
          req.host = asio::ip::address_v6(b).to_string();
          at = 17;
        } else {
          req.host.assign(reinterpret_cast<const char*>(p.data() + 2), p[1]);
          at = 2 + p[1];
        }
        req.port = uint16_t((p[at] << 8) | p[at + 1]);
      } else if (type == 4 && len == 2) {
        req.network = (p[0] << 8) | p[1];
      }
      f = f.subspan(3 + len);
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    if (opts_.silent) {
      std::array<std::byte, 256> sink{};
      for (;;) {
        auto r = co_await c->Read(sink);
        if (!r || *r == 0) co_return;
      }
    }
    uint8_t status = opts_.status;
    if (status == 0 && (!opts_.username.empty() || !opts_.password.empty()) &&
        (req.user != opts_.username || req.pass != opts_.password)) {
      status = 2;
    }
    const size_t nf = status == 0 ? opts_.replyFeatures.size() : 0;
    std::vector<uint8_t> answer(4 + nf);
    answer[0] = 1;
    answer[1] = status;
    answer[3] = uint8_t(nf);
    for (size_t i = 0; i < nf; ++i) answer[4 + i] = opts_.replyFeatures[i];
    if (status != 0) {
      (void)co_await c->Write(std::as_bytes(std::span(answer)));
      (void)c->Close();
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    const bool udp = req.network == 1;
    if (!udp) {
      asio::ip::tcp::endpoint to;
      if (opts_.forwardTcp) {
        to = *opts_.forwardTcp;
      } else {
        asio::ip::tcp::resolver res(ex);
        auto [rec, rs] = co_await res.async_resolve(req.host, std::to_string(req.port), use_result);
        if (rec || rs.empty()) co_return;
        to = *rs.begin();
      }
      asio::ip::tcp::socket s(ex);
      auto [cec] = co_await s.async_connect(to, use_result);
      if (cec) co_return;
      {
        auto done = co_await c->Write(std::as_bytes(std::span(answer)));
        if (!done) co_return;
      }
      co_await common::net::Relay(std::move(c), std::make_unique<TcpConn>(std::move(s)));
      co_return;
    }
    asio::ip::udp::endpoint to = opts_.forwardUdp ? *opts_.forwardUdp
                                                  : asio::ip::udp::endpoint(asio::ip::make_address(req.host), req.port);
    auto sock = std::make_shared<asio::ip::udp::socket>(ex, asio::ip::udp::endpoint(to.protocol(), 0));
    {
      auto done = co_await c->Write(std::as_bytes(std::span(answer)));
      if (!done) co_return;
    }
    std::shared_ptr<NetConn> conn(std::move(c));
    asio::co_spawn(ex, udpBack(conn, sock), asio::detached);
    for (;;) {
      std::array<uint8_t, 2> h{};
      {
        auto done = co_await common::net::ReadFull(*conn, std::as_writable_bytes(std::span(h)));
        if (!done) break;
      }
      std::vector<std::byte> p((size_t(h[0]) << 8) | h[1]);
      if (!p.empty()) {
        auto done = co_await common::net::ReadFull(*conn, p);
        if (!done) break;
      }
      auto [sec, n] = co_await sock->async_send_to(asio::buffer(p), to, use_result);
      if (sec) break;
    }
    boost::system::error_code ec;
    sock->close(ec);
    (void)conn->Close();
  }

  static Task<void> udpBack(std::shared_ptr<NetConn> conn, std::shared_ptr<asio::ip::udp::socket> sock) {
    std::vector<std::byte> b(65537);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(b.data() + 2, 65535), from, use_result);
      if (ec) co_return;
      b[0] = std::byte(n >> 8);
      b[1] = std::byte(n);
      {
        auto done = co_await conn->Write(std::span(b).first(n + 2));
        if (!done) co_return;
      }
    }
  }

  RelayServerOptions opts_;
  asio::ip::tcp::acceptor acc_;  // used on its executor only, once started
  uint16_t port_ = acc_.local_endpoint().port();
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;  // guarded by mu_
  std::atomic<int> conns_{0};
};

class RelayServer {
public:
  explicit RelayServer(RelayServerOptions o) : core_(std::make_shared<RelayCore>(std::move(o))) { core_->Start(); }
  ~RelayServer() { core_->Stop(); }
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  uint16_t port() const { return core_->port(); }
  std::vector<SeenRequest> seen() const { return core_->seen(); }
  int connections() const { return core_->connections(); }

private:
  std::shared_ptr<RelayCore> core_;
};

}  // namespace lunvo::transport::gost::testing
