#pragma once
// Test-only: the XHTTP server handler behind our HTTP/3 server on a loopback QUIC listener (a
// small exchange adapter from an HTTP/3 request stream to the handler's view of a request),
// a log of the requests it saw, and the QUIC dial an HTTP/3 client transport of XHTTP uses.

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async_lock.h"
#include "common/base/strings.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic_testing.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/transport.h"

namespace lunvo::transport::xhttp::h3testing {

namespace h3 = transport::quic::h3;

class H3Exchange final : public ServerExchange {
public:
  H3Exchange(h3::StreamPtr s, Context ctx) : s_(std::move(s)), ctx_(std::move(ctx)) {}
  Task<Result<size_t>> ReadBody(std::span<std::byte> b) override {
    if (bodyClosed_) co_return Fail(errors::EOF_());
    co_return co_await s_->Read(b);
  }
  void CloseBody() override { bodyClosed_ = true; }
  Task<Result<void>> WriteHeader(int code) override {
    if (sent_) co_return Result<void>{};
    sent_ = true;
    h3::Headers h{{":status", std::to_string(code)}};
    for (const auto& [k, vs] : ResponseHeaders) {
      const auto lower = AsciiLower(k);
      if (lower == "connection" || lower == "transfer-encoding") continue;
      for (const auto& v : vs) h.emplace_back(lower, v);
    }
    co_return co_await s_->Respond(std::move(h));
  }
  Task<Result<void>> Write(std::span<const std::byte> b) override {
    const bool locked = co_await mu_.Lock();
    if (!locked) co_return Fail(errors::Canceled());
    Result<void> out;
    if (!sent_) out = co_await WriteHeader(200);
    if (out && !b.empty()) {
      auto w = co_await s_->Write(b);
      if (!w) out = Fail(w.error());
    }
    mu_.Unlock();
    co_return out;
  }
  Context Ctx() const override { return ctx_; }
  void Abort() override { s_->Reset(); }
  Task<void> Finish() {
    if (!sent_) {
      ResponseHeaders["Content-Length"] = {"0"};
      (void)co_await WriteHeader(200);
    }
    s_->CloseWrite();
  }

private:
  h3::StreamPtr s_;
  Context ctx_;
  AsyncMutex mu_;
  bool sent_ = false, bodyClosed_ = false;
};

struct Log {
  mutable std::mutex mu;
  std::vector<std::string> requests;  // "METHOD /path", in arrival order; guarded by mu
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu);
    return requests;
  }
};

// Serves one HTTP/3 request with the handler: the exchange's context ends with the request.
inline Task<void> ServeStream(Handler handler, std::shared_ptr<Log> log, h3::StreamPtr s) {
  co_await QuietCancellation();
  auto head = co_await s->Head();
  if (!head) co_return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  H3Exchange ex(s, ctx);
  ex.Proto = "HTTP/3.0";
  for (const auto& [k, v] : *head) {
    if (k == ":method") {
      ex.Method = v;
    } else if (k == ":path") {
      const auto q = v.find('?');
      ex.Path = v.substr(0, q);
      if (q != std::string::npos) ex.RawQuery = v.substr(q + 1);
    } else if (k == ":authority") {
      ex.Host = v;
    } else if (!k.empty() && k[0] != ':') {
      ex.Headers[CanonicalKey(k)].push_back(v);
    }
  }
  if (auto cl = HeaderGet(ex.Headers, "Content-Length"); !cl.empty()) ex.ContentLength = std::atoll(cl.c_str());
  {
    std::lock_guard lk(log->mu);
    log->requests.push_back(ex.Method + " " + ex.Path);
  }
  co_await handler(ex);
  co_await ex.Finish();
  cancel();
}

// The XHTTP server handler on HTTP/3, on a loopback port; every XHTTP connection goes to
// onConn (echo when none).
struct H3XhttpServer {
  H3XhttpServer(Config cfg, ConnHandler onConn = nullptr, quic::Config qcfg = {}) : log(std::make_shared<Log>()) {
    if (!onConn) {
      onConn = [](NetConnPtr c) {
        auto exec = c->GetExecutor();
        asio::co_spawn(exec, echoConn(std::move(c)), logOnError);
      };
    }
    auto conns = this->conns;
    auto h = RequestHandler::New(
        std::move(cfg),
        [conns, onConn = std::move(onConn)](NetConnPtr c) {
          ++*conns;
          onConn(std::move(c));
        },
        nullptr);
    if (!h) throw std::runtime_error(h.error().message());
    handler = *h;
    auto l = quic::Listen(quic::quictest::NewLoopbackSocket(), pki.ServerTls({"h3"}), qcfg);
    if (!l) throw std::runtime_error(l.error().message());
    addr = (*l)->ListenAddr().ToAddrPort();
    Handler hh = handler->AsHandler();
    server = std::make_unique<h3::Server>(std::move(*l), [hh, log = log](h3::StreamPtr s) { return ServeStream(hh, log, std::move(s)); });
  }
  ~H3XhttpServer() {
    if (server) server->Close();
  }
  static Task<void> echoConn(NetConnPtr c) {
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
  // QUIC connections (HTTP/3 sessions) served so far.
  size_t Sessions() const { return server->SessionsMadeForTest(); }

  quic::quictest::Pki pki;
  std::shared_ptr<Log> log;
  std::shared_ptr<std::atomic<int>> conns = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<RequestHandler> handler;
  AddrPort addr;
  std::unique_ptr<h3::Server> server;
};

// The QUIC dial of an HTTP/3 transport to srv, trusting its root; seen keeps the settings of
// the last dial and dials counts them.
struct QuicDialer {
  const H3XhttpServer* srv;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<quic::Config> seen = std::make_shared<quic::Config>();

  DialQUICFunc Func() const {
    return [tlsCfg = srv->pki.ClientTls({"h3"}), addr = srv->addr, dials = dials, mu = mu, seen = seen](
               Context, quic::Config cfg) -> Task<Result<quic::ConnectionPtr>> {
      ++*dials;
      {
        std::lock_guard lk(*mu);
        *seen = cfg;
      }
      return quic::Dial(quic::quictest::NewLoopbackSocket(), addr, tlsCfg, std::move(cfg));
    };
  }
  TransportMaker Maker(std::chrono::seconds keepAlive = std::chrono::seconds(0)) const {
    return [f = Func(), keepAlive]() { return NewTransport(nullptr, nullptr, f, {"h3"}, keepAlive); };
  }
};

}  // namespace lunvo::transport::xhttp::h3testing
