#include "listener/shadowsocks/server.h"

#include "adapter/inbound/listen.h"
#include "common/net/forwarding_conn.h"
#include "common/net/read_ahead.h"
#include "listener/kit/drain.h"
#include "listener/kit/kit.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace lunvo::listener::shadowsocks {
namespace {

// The server keeps each UDP socket to close it; the datagram loop reads it through a cipher's
// wrapper, which wants a socket of its own: this one shares it.
class SharedPacketConn final : public NetPacketConn {
public:
  explicit SharedPacketConn(std::shared_ptr<NetPacketConn> inner) : inner_(std::move(inner)) {}
  Task<Result<std::pair<size_t, Addr>>> ReadFrom(std::span<std::byte> b) override { return inner_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> b, const Addr& to) override { return inner_->WriteTo(b, to); }
  Result<void> Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Result<void> SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Result<void> SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  asio::any_io_executor GetExecutor() const override { return inner_->GetExecutor(); }
  NetPacketConn* Upstream() const override { return inner_.get(); }

private:
  std::shared_ptr<NetPacketConn> inner_;
};

// The accepted stream as a service gets it: a layer sharing the stream with the server, so the
// stream outlives the layers a service drops when it refuses a request, and the server can
// drain it. It changes nothing and reads nothing ahead, so a relay may look through it (and
// wait on the socket below without a buffer).
class HeldConn final : public common::net::SharedForwardingConn, public ReadAheadAware {
public:
  using BasicForwardingConn::BasicForwardingConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  bool ReadAheadEmpty() const override { return true; }
};

}  // namespace

std::optional<Addr> SocksToAddr(std::span<const uint8_t> b) {
  auto a = transport::socks5::SplitAddr(b);
  if (!a) return std::nullopt;
  if ((*a)[0] == transport::socks5::AtypDomainName) {
    const size_t n = (*a)[1];
    std::string host(reinterpret_cast<const char*>(a->data() + 2), n);
    const uint16_t port = uint16_t((*a)[2 + n] << 8 | (*a)[3 + n]);
    return Addr::Socks(host, port, "tcp");
  }
  return transport::socks5::UDPAddr(*a);
}

adapter::inbound::Additions DefaultAdditions(adapter::inbound::Additions additions) {
  if (!additions.empty()) return additions;
  return {adapter::inbound::WithInName("DEFAULT-SHADOWSOCKS"), adapter::inbound::WithSpecialRules("")};
}

Result<std::shared_ptr<Server>> Server::New(const config::ShadowsocksServer& record, Options options,
                                            constant::Tunnel& tunnel, adapter::inbound::Additions additions) {
  std::shared_ptr<Server> s(new Server());
  s->record_ = record;
  s->options_ = std::move(options);
  additions = DefaultAdditions(std::move(additions));
  auto users = s->options_.users;
  if (users.empty()) users.push_back("");
  for (const auto& u : users) {
    handler::ListenerConfig hc;
    hc.Tunnel = &tunnel;
    hc.Type = constant::Type::ShadowSocks;
    hc.Additions = additions;
    if (!u.empty()) hc.Additions.push_back(adapter::inbound::WithInUser(u));
    // Multiplexed sessions follow the server's own settings (padding required, Brutal).
    hc.MuxOption.Padding = record.MuxOption.Padding;
    hc.MuxOption.Brutal = {record.MuxOption.Brutal.Enabled, record.MuxOption.Brutal.Up, record.MuxOption.Brutal.Down};
    auto h = handler::NewListenerHandler(std::move(hc));
    if (!h) return Fail(h.error());
    s->handlers_[u] = *h;
  }
  // Everything opened so far is closed when a later step fails, so the ports are free at once
  // for the next attempt.
  auto fail = [&](Error e) -> Result<std::shared_ptr<Server>> {
    (void)s->Close();
    return Fail(std::move(e));
  };
  std::vector<std::string> addrs;
  for (size_t start = 0; start <= record.Listen.size();) {
    const size_t comma = std::min(record.Listen.find(',', start), record.Listen.size());
    if (comma > start) addrs.push_back(record.Listen.substr(start, comma - start));
    start = comma + 1;
  }
  for (const auto& addr : addrs) {
    if (s->options_.udp) {
      auto pc = adapter::inbound::ListenPacket(DefaultRuntime().executor(), Context(), "udp", addr, true);
      if (!pc) return fail(pc.error());
      std::shared_ptr<NetPacketConn> shared(std::move(*pc));
      s->udpAddrs_.push_back(shared->LocalAddr().String());
      s->udp_.push_back(shared);
    }
    if (s->options_.tcp) {
      auto ln = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
      if (!ln) return fail(ln.error());
      std::shared_ptr<NetListener> shared(std::move(*ln));
      s->tcpAddrs_.push_back(shared->ListenAddr().String());
      s->listeners_.push_back(shared);
    }
  }
  // The tasks start once every socket is open: a failed New leaves none behind.
  std::weak_ptr<Server> weak = s;
  for (const auto& ln : s->listeners_) {
    for (const auto& ex : adapter::inbound::AcceptExecutors(*ln)) asio::co_spawn(ex, s->acceptLoop(ln, weak), logOnError);
  }
  for (const auto& pc : s->udp_) {
    auto ex = pc->GetExecutor() ? pc->GetExecutor() : DefaultRuntime().executor();
    if (s->options_.packetFront) {
      auto serveStream = [weak](NetConnPtr&& c) {
        if (auto self = weak.lock()) {
          self->spawnServe(std::move(c));
        } else {
          (void)c->Close();
        }
      };
      asio::co_spawn(ex, s->options_.packetFront(pc, std::move(serveStream)), logOnError);
    } else {
      asio::co_spawn(ex, s->packetLoop(pc, weak), logOnError);
    }
  }
  return s;
}

Server::~Server() { (void)Close(); }

std::vector<std::string> Server::AddrList() const {
  auto out = tcpAddrs_;
  out.insert(out.end(), udpAddrs_.begin(), udpAddrs_.end());
  return out;
}

Result<void> Server::Close() {
  closed_.store(true);
  Result<void> last;
  for (const auto& ln : listeners_) {
    if (auto r = ln->Close(); !r && !r.error().Is(errors::NetClosed())) last = r;
  }
  for (const auto& pc : udp_) {
    if (auto r = pc->Close(); !r && !r.error().Is(errors::NetClosed())) last = r;
  }
  return last;
}

handler::ListenerHandler* Server::handlerFor(const std::string& user) const {
  auto it = handlers_.find(user);
  if (it == handlers_.end()) it = handlers_.begin();
  return it->second.get();
}

Task<void> Server::acceptLoop(std::shared_ptr<NetListener> ln, std::weak_ptr<Server> weak) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    auto self = weak.lock();
    if (!self || self->closed_.load()) {
      if (conn) (void)(*conn)->Close();
      co_return;
    }
    if (!conn) {
      if (conn.error().Is(errors::NetClosed())) co_return;
      // Descriptor exhaustion and the like: wait a little instead of spinning.
      self.reset();
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    self->spawnServe(std::move(*conn));
  }
}

void Server::spawnServe(NetConnPtr&& conn) {
  // The whole opening (front and request) must be done within the handshake time.
  (void)conn->SetDeadline(kit::HandshakeDeadline());
  auto ex = conn->GetExecutor() ? conn->GetExecutor() : DefaultRuntime().executor();
  asio::co_spawn(ex, serve(shared_from_this(), std::move(conn)), logOnError);
}

Task<void> Server::serve(std::shared_ptr<Server> self, NetConnPtr conn) {
  if (self->options_.front) {
    auto fronted = co_await self->options_.front(std::move(conn));
    if (!fronted) co_return;
    conn = std::move(*fronted);
  }
  std::shared_ptr<NetConn> held(std::move(conn));
  auto opened = co_await self->options_.service->OpenStream(std::make_unique<HeldConn>(std::shared_ptr<NetConn>(held)));
  // A stream whose request does not open gets no word and no early close: a prober learns
  // nothing from us, not even how many bytes the check took.
  if (!opened) {
    self.reset();
    co_await kit::DrainAfterFailedAuth(std::move(held));
    co_return;
  }
  held.reset();
  (void)opened->conn->SetDeadline(kNoDeadline);
  const Addr src = opened->conn->RemoteAddr();
  auto* h = self->handlerFor(opened->user);
  self.reset();
  h->NewConnection(std::move(opened->conn), src, opened->destination);
}

Task<void> Server::packetLoop(std::shared_ptr<NetPacketConn> raw, std::weak_ptr<Server> weak) {
  std::shared_ptr<NetPacketConn> pc;
  {
    auto self = weak.lock();
    if (!self) co_return;
    pc = std::shared_ptr<NetPacketConn>(self->options_.service->WrapPacketConn(std::make_unique<SharedPacketConn>(raw)));
  }
  const Addr local = raw->LocalAddr();
  // Room for the largest datagram a UDP socket delivers.
  std::vector<std::byte> buf(65536);
  kit::ErrorBackoff backoff;
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    auto self = weak.lock();
    if (!self || self->closed_.load()) co_return;
    if (!r) {
      if (r.error().Is(errors::NetClosed())) co_return;
      // A datagram that does not decrypt is dropped; a failing socket is waited on.
      if (r.error().Code()) {
        self.reset();
        co_await Sleep(backoff.Next());
      }
      continue;
    }
    backoff.Reset();
    auto& [n, from] = *r;
    auto d = self->options_.service->OpenPacket(std::span(buf).first(n), from, pc);
    if (!d) continue;
    auto* h = self->handlerFor(d->user);
    h->NewPacket(std::move(d->payload), from, d->destination, local,
                 std::make_shared<handler::PacketWriter>(std::move(d->reply)));
  }
}

}  // namespace lunvo::listener::shadowsocks
