#pragma once
// Our HTTP/3 server on a loopback QUIC listener for the tests, with a handler per path, and a
// client session dialled to it.

#include <atomic>

#include "transport/quic/h3/session.h"
#include "transport/quic/h3/transport.h"
#include "transport/quic/quic_testing.h"

namespace lunvo::transport::quic::h3::testing {

namespace quic = transport::quic;
using namespace std::chrono_literals;

// Bytes whose digest both sides can compute: byte i is i mod 251.
inline std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::byte(i % 251);
  return v;
}

inline Task<Result<std::vector<std::byte>>> ReadBody(Stream& s) {
  std::vector<std::byte> out, buf(32 * 1024);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) {
      if (n.error().Is(errors::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

struct ServerStats {
  std::atomic<int> requests{0};
  std::atomic<int> writeFailures{0};  // a handler's write failed: the client went away
};

// Paths: /echo streams the request body back as it arrives (the head goes first); /sha answers
// with the SHA-256 of the whole body; /bytes?n=N sends Pattern(N); /reset resets the stream;
// /hold answers 200 "held" after 400 ms; /slow sends 64 KiB, then 64 KiB every 50 ms for 10 s.
inline Task<void> TestHandler(std::shared_ptr<ServerStats> stats, StreamPtr s) {
  co_await QuietCancellation();
  ++stats->requests;
  auto head = co_await s->Head();
  if (!head) co_return;
  const std::string path = HeaderValue(*head, ":path");
  if (path == "/reset") {
    s->Reset();
    co_return;
  }
  if (path == "/echo") {
    Headers ok = {{":status", "200"}};
    auto r = co_await s->Respond(std::move(ok));
    if (!r) co_return;
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      auto w = co_await s->Write(std::span(buf).first(*n));
      if (!w) {
        ++stats->writeFailures;
        co_return;
      }
    }
    s->CloseWrite();
    co_return;
  }
  std::string body;
  if (path == "/sha") {
    auto all = co_await ReadBody(*s);
    if (!all) co_return;
    body = quic::quictest::Sha256(*all);
  } else if (path.starts_with("/bytes?n=")) {
    auto data = Pattern(std::stoul(path.substr(9)));
    body.assign(reinterpret_cast<const char*>(data.data()), data.size());
  } else if (path == "/hold") {
    co_await Sleep(400ms);
    body = "held";
  } else if (path == "/slow") {
    Headers ok = {{":status", "200"}};
    auto r = co_await s->Respond(std::move(ok));
    if (!r) co_return;
    auto chunk = Pattern(64 * 1024);
    for (int i = 0; i < 200; ++i) {
      auto w = co_await s->Write(chunk);
      if (!w) {
        ++stats->writeFailures;
        co_return;
      }
      co_await Sleep(50ms);
    }
    s->CloseWrite();
    co_return;
  } else {
    Headers missing = {{":status", "404"}};
    auto r = co_await s->Respond(std::move(missing));
    if (r) s->CloseWrite();
    co_return;
  }
  Headers ok = {{":status", "200"}, {"content-type", "application/octet-stream"}};
  auto r = co_await s->Respond(std::move(ok));
  if (!r) co_return;
  auto bytes = std::as_bytes(std::span(body));
  auto w = co_await s->Write(bytes);
  if (!w) ++stats->writeFailures;
  s->CloseWrite();
}

struct TestServer {
  explicit TestServer(Session::Handler h = {}, quic::Config cfg = {}, SessionOptions opts = {})
      : stats(std::make_shared<ServerStats>()) {
    auto l = quic::Listen(quic::quictest::NewLoopbackSocket(), pki.ServerTls({"h3"}), cfg);
    if (!l) return;
    addr = (*l)->ListenAddr().ToAddrPort();
    if (!h) {
      auto st = stats;
      h = [st](StreamPtr s) { return TestHandler(st, std::move(s)); };
    }
    server = std::make_unique<Server>(std::move(*l), std::move(h), std::move(opts));
  }
  std::string Url(std::string path) const { return "https://localhost:" + std::to_string(addr.Port()) + path; }
  quic::quictest::Pki pki;
  std::shared_ptr<ServerStats> stats;
  AddrPort addr;
  std::unique_ptr<Server> server;
};

inline Task<Result<SessionPtr>> DialSession(const TestServer& srv, SessionOptions opts = {}, quic::Config cfg = {}) {
  auto tlsCfg = srv.pki.ClientTls({"h3"});
  auto dial = quic::Dial(quic::quictest::NewLoopbackSocket(), srv.addr, std::move(tlsCfg), cfg);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return co_await Session::Client(*c, std::move(opts));
}

}  // namespace lunvo::transport::quic::h3::testing
