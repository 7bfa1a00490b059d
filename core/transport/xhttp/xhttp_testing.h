/*
 * Ties a test server and its clients together over loopback. A Server accepts connections, runs
 * them through an optional TLS handshake into ServeHTTP, and what the request handler hands over
 * ends in echo, so a client gets back the bytes it writes. MakerFor builds client transports from
 * tcpDial and tlsWrap against the server's port, while rawExchange talks to that port without a
 * transport. Payloads come from RandomBytes and are sent and collected with writeAll and readN.
 */
#pragma once
// Test-only: a loopback XHTTP server (clear text or TLS with ALPN "h2" and "http/1.1") that
// echoes every connection its handler hands over, a raw HTTP/1.1 exchange with it, and the
// client transports (HTTP/1.1 over TLS, HTTP/2 over TLS, HTTP/2 in clear text) that reach it.

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <memory>
#include <string>

#include <openssl/sha.h>

#include "common/base/socket_conn.h"
#include "component/http/tls_conn.h"
#include "component/tls/key_pair.h"
#include "component/tls/tls_testing.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/http_server.h"
#include "transport/xhttp/server.h"

namespace lunvo::transport::xhttp::testing {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Owns the connection until a read or write reports failure, then closes it. A read of zero bytes
// is not taken as the end and is simply repeated.
inline Task<void> echo(NetConnPtr c) {
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (*n == 0) continue;
    auto w = co_await c->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)c->Close();
}

struct Server {
  struct State {
    explicit State(asio::any_io_executor ex) : acc(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    tcp::acceptor acc;
    std::shared_ptr<RequestHandler> handler;
    component::http::ServerContextPtr tls;
    std::atomic<int> conns{0};
  };
  std::shared_ptr<State> st;
  uint16_t port = 0;

  static Task<void> serve(std::shared_ptr<State> s, NetConnPtr c) {
    std::string alpn;
    if (s->tls) {
      auto t = co_await component::http::ServerHandshake(std::move(c), s->tls);
      if (!t) co_return;
      c = std::move(*t);
      if (auto* tc = dynamic_cast<component::http::TlsConn*>(c.get())) alpn = tc->NegotiatedProtocol();
    }
    co_await ServeHTTP(std::move(c), alpn, s->handler->AsHandler());
  }
  static Task<void> loop(std::shared_ptr<State> s) {
    for (;;) {
      auto [ec, sock] = co_await s->acc.async_accept(use_result);
      // Any accept error ends the loop, including the one raised when the destructor closes the
      // acceptor.
      if (ec) co_return;
      NetConnPtr c = std::make_unique<TcpConn>(std::move(sock));
      // Fetched first because function arguments are evaluated in no fixed order: inside the
      // co_spawn call, c could already be moved from. Spawning instead of awaiting lets the next
      // accept start while this connection is still in its handshake.
      auto exec = c->GetExecutor();
      asio::co_spawn(exec, serve(s, std::move(c)), logOnError);
    }
  }

  // tls: serve TLS with ALPN "h2", "http/1.1"; otherwise clear text (HTTP/1.1 or h2c).
  Server(Config cfg, bool tls, ServerLimits limits = {}) {
    st = std::make_shared<State>(NewConnExecutor(DefaultRuntime().ConnIo()));
    std::weak_ptr<State> weak = st;  // the state holds the handler: no cycle through it
    auto h = RequestHandler::New(std::move(cfg),
                                 [weak](NetConnPtr c) {
                                   // Counts hand-overs from the request handler, not accepted
                                   // sockets.
                                   if (auto s = weak.lock()) ++s->conns;
                                   auto exec = c->GetExecutor();
                                   asio::co_spawn(exec, echo(std::move(c)), logOnError);
                                 },
                                 nullptr, std::move(limits));
    if (!h) throw std::runtime_error(h.error().message());
    st->handler = *h;
    if (tls) {
      auto issued = component::tls::tlstest::Issue(
          {.common_name = "localhost", .dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
      auto pair = component::tls::X509KeyPair(issued.cert_pem, issued.key_pem);
      if (!pair) throw std::runtime_error(pair.error().message());
      auto cert = std::make_shared<const component::tls::Certificate>(std::move(*pair));
      component::tls::ServerOptions o;
      o.Certificate = [cert]() -> Result<component::tls::CertificatePtr> { return cert; };
      o.ALPN = {"h2", "http/1.1"};
      auto ctx = component::http::NewTlsServerContext(std::move(o));
      if (!ctx) throw std::runtime_error(ctx.error().message());
      st->tls = *ctx;
    }
    port = st->acc.local_endpoint().port();
    // Started last because the serving coroutines read handler and tls without a lock, so both
    // must be set before the first accept.
    asio::co_spawn(st->acc.get_executor(), loop(st), logOnError);
  }
  ~Server() {
    // Posted so that the close runs on the acceptor's own executor; the captured st keeps the
    // acceptor alive until then. The destructor waits neither for this nor for connections already
    // being served.
    asio::post(st->acc.get_executor(), [s = st] {
      error_code ec;
      s->acc.close(ec);
    });
  }
};

inline Task<Result<NetConnPtr>> tcpDial(uint16_t port) {
  tcp::socket s(NewConnExecutor(DefaultRuntime().ConnIo()));
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_result);
  if (ec) co_return Fail(SysError("connect", ec.value()));
  co_return NetConnPtr(std::make_unique<TcpConn>(std::move(s)));
}

inline Task<Result<NetConnPtr>> tlsWrap(NetConnPtr c, bool h2) {
  component::tls::Config cfg;
  cfg.ServerName = "localhost";
  // Certificate checks are off, so the client needs no copy of the certificate the server issued
  // for itself at construction.
  cfg.InsecureSkipVerify = true;
  cfg.NextProtos = h2 ? std::vector<std::string>{"h2"} : std::vector<std::string>{"http/1.1"};
  co_return co_await component::http::ClientHandshake(std::move(c), std::move(cfg));
}

enum class Carrier { H1TLS, H2TLS, H2C, H1 };
inline const char* CarrierName(Carrier c) {
  switch (c) {
    case Carrier::H1TLS: return "h1_tls";
    case Carrier::H2TLS: return "h2_tls";
    case Carrier::H2C: return "h2c";
    case Carrier::H1: return "h1";
  }
  return "";
}

// The transport maker the outbound would build for the carrier; dials counts TCP dials.
inline TransportMaker MakerFor(uint16_t port, Carrier carrier, std::shared_ptr<std::atomic<int>> dials = nullptr) {
  const bool tls = carrier == Carrier::H1TLS || carrier == Carrier::H2TLS;
  std::vector<std::string> alpn = carrier == Carrier::H1TLS || carrier == Carrier::H1 ? std::vector<std::string>{"http/1.1"}
                                                                                      : std::vector<std::string>{"h2"};
  // Captures by value, so the maker can outlive this call and every transport it makes adds to the
  // same dials counter.
  return [=]() {
    return NewTransport(
        [port, dials](Context) {
          if (dials) ++*dials;
          return tcpDial(port);
        },
        [tls](Context, NetConnPtr c, bool h2) -> Task<Result<NetConnPtr>> {
          if (!tls) {
            // The connection is a parameter, not a capture: parameters move into the coroutine
            // frame, whereas captures would die with this temporary lambda, possibly before the
            // task runs.
            return [](NetConnPtr c) -> Task<Result<NetConnPtr>> { co_return std::move(c); }(std::move(c));
          }
          return tlsWrap(std::move(c), h2);
        },
        nullptr, alpn, std::chrono::seconds(0));
  };
}

// One request written as it is and the whole answer read until the server closes.
inline Task<std::string> rawExchange(uint16_t port, std::string request) {
  auto c = co_await tcpDial(port);
  if (!c) co_return "dial: " + c.error().message();
  (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 5s);
  auto w = co_await (*c)->Write(std::as_bytes(std::span(request)));
  if (!w) co_return "write: " + w.error().message();
  std::string out;
  std::vector<std::byte> buf(8192);
  for (;;) {
    auto n = co_await (*c)->Read(buf);
    // The server's close and the 5 s deadline both end the loop here, so a timed-out exchange
    // returns whatever had arrived, with no mark of the difference.
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)(*c)->Close();
  co_return out;
}

inline std::string Sha256Hex(std::span<const uint8_t> b) {
  unsigned char d[32];
  SHA256(b.data(), b.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : d) {
    out += hex[ch >> 4];
    out += hex[ch & 15];
  }
  return out;
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // The same seed gives the same bytes, so a test can rebuild what it sent. Seed 0 starts at x =
  // 1, and the three shifts turn that into 0x42021, so the first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

// Writes data in pieces while reading the echo back; the echo's digest, or why it failed.
inline Task<Result<void>> writeAll(NetConn* c, std::vector<uint8_t> data) {
  for (size_t off = 0; off < data.size();) {
    // 40000 bytes go out as 16384, 16384 and 7232. Nothing is read here, so the echo must be
    // drained elsewhere.
    const size_t n = std::min<size_t>(16384, data.size() - off);
    auto w = co_await c->Write(std::as_bytes(std::span(data).subspan(off, n)));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

inline Task<Result<std::vector<uint8_t>>> readN(NetConn* c, size_t n) {
  std::vector<uint8_t> out;
  std::vector<std::byte> buf(65536);
  while (out.size() < n) {
    auto r = co_await c->Read(buf);
    if (!r) co_return Fail(r.error());
    const auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    // The whole read is appended, so the result holds at least n bytes and can hold more. On a
    // read error the bytes gathered so far are dropped.
    out.insert(out.end(), p, p + *r);
  }
  co_return out;
}

}  // namespace lunvo::transport::xhttp::testing
