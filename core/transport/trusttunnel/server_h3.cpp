// The service's HTTP/3 side: a QUIC listener on the UDP socket, the congestion controller
// installed on every connection it accepts, and an HTTP/3 session per connection whose requests
// go to ServeRequest like HTTP/2's.
#include <atomic>

#include "transport/quic/congestion/controller/set_congestion.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"
#include "transport/trusttunnel/server.h"

#include "log/log.h"

namespace lunvo::transport::trusttunnel {

namespace {

namespace h3 = quic::h3;

Task<Result<void>> respondH3(h3::StreamPtr s, int status) {
  h3::Headers h{{":status", std::to_string(status)}};
  co_return co_await s->Respond(std::move(h));
}

Task<void> serveH3Stream(std::weak_ptr<Service> weak, Addr local, Addr remote, h3::StreamPtr s) {
  auto head = co_await s->Head();
  auto service = weak.lock();
  if (!head || !service) {
    s->Reset();
    co_return;
  }
  IncomingRequest req;
  req.Method = h3::HeaderValue(*head, ":method");
  req.Authority = h3::HeaderValue(*head, ":authority");
  req.ProxyAuthorization = h3::HeaderValue(*head, "proxy-authorization");
  req.Remote = remote;
  req.Local = local;
  req.Respond = [s](int status) { return respondH3(s, status); };
  req.Body = std::make_shared<HttpConnectStream<h3::StreamPtr>>(s, local, remote, false);
  co_await service->ServeRequest(std::move(req));
}

// The QUIC settings: version 1, 74 s of idle time, as many request streams as a client likes (the
// session's own bounds hold), early data accepted.
quic::Config serverConfig() {
  quic::Config c;
  c.MaxIdleTimeout = std::chrono::seconds(74);
  c.MaxIncomingStreams = int64_t(1) << 60;
  c.Allow0RTT = true;
  return c;
}

}  // namespace

struct Service::H3Part {
  std::shared_ptr<quic::Listener> listener;
  Addr addr;
};

Result<void> Service::startH3(NetPacketConnPtr udp, component::tls::Config tls) {
  if (tls.NextProtos.empty()) tls.NextProtos = {"h3"};
  auto ql = quic::Listen(std::move(udp), std::move(tls), serverConfig());
  if (!ql) return Fail(ql.error());
  auto part = std::make_shared<H3Part>();
  part->listener = std::shared_ptr<quic::Listener>(std::move(*ql));
  part->addr = part->listener->ListenAddr();
  {
    std::lock_guard lk(mu_);
    h3_ = part;
  }
  asio::co_spawn(DefaultRuntime().ConnIo(), h3AcceptLoop(weak_from_this(), part->listener), logOnError);
  return {};
}

Task<void> Service::h3AcceptLoop(std::weak_ptr<Service> weak, std::shared_ptr<quic::Listener> ln) {
  for (;;) {
    auto conn = co_await ln->Accept();
    auto self = weak.lock();
    if (!self) co_return;
    if (!conn) {
      // The QUIC listener fails only once it is closed: by Close, or under the service.
      bool closed;
      {
        std::lock_guard lk(self->mu_);
        closed = self->closed_;
      }
      if (!closed) log::Errorln("HTTP3 server close: {}", conn.error().message());
      co_return;
    }
    quic::ConnectionPtr c = std::move(*conn);
    auto ex = c->GetExecutor();
    asio::co_spawn(ex, serveH3Conn(self, std::move(c)), logOnError);
  }
}

Task<void> Service::serveH3Conn(std::shared_ptr<Service> self, quic::ConnectionPtr conn) {
  co_await quic::congestion::controller::SetCongestionController(conn, self->opts_.QUICCongestionControl,
                                                                 self->opts_.QUICCwnd, self->opts_.QUICBBRProfile);
  std::weak_ptr<Service> weak = self;
  const Addr local = conn->LocalAddr(), remote = conn->RemoteAddr();
  // Named before the co_await: g++ 12 may destroy a capturing temporary there twice.
  h3::Session::Handler handler = [weak, local, remote](h3::StreamPtr s) {
    return serveH3Stream(weak, local, remote, std::move(s));
  };
  auto making = h3::Session::Server(conn, std::move(handler));
  auto session = co_await std::move(making);
  if (!session) {
    (void)conn->CloseWithError(0, "");
    co_return;
  }
  std::shared_ptr<h3::Session> s = std::move(*session);
  self->track(s, [w = std::weak_ptr<h3::Session>(s)] {
    if (auto live = w.lock()) live->Close();
  });
  self.reset();
  (void)co_await s->Done();
}

Result<void> Service::closeH3(H3Part& h3) { return h3.listener->Close(); }

Addr Service::PacketAddr() const {
  std::lock_guard lk(mu_);
  return h3_ ? h3_->addr : Addr();
}

}  // namespace lunvo::transport::trusttunnel
