#include "listener/front/front.h"

#include <boost/asio/co_spawn.hpp>

#include "listener/kit/kit.h"

namespace lunvo::listener::front {

Result<std::shared_ptr<Listener>> Listener::New(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions, std::string defaultName,
                                                ConnHandler handler) {
  auto self = std::shared_ptr<Listener>(new Listener());
  self->isDefault_ = additions.empty();
  if (self->isDefault_) {
    additions = {adapter::inbound::WithInName(std::move(defaultName)), adapter::inbound::WithSpecialRules("")};
  }
  auto made = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", cfg.Listen);
  if (!made) return Fail(made.error());
  // Any failure from here on closes the socket (the unique_ptr does) before returning.
  auto wrap = NewTLSWrapper(cfg);
  if (!wrap) return Fail(wrap.error());
  // The dispatcher outlives its listeners (the front keeps it by reference): the REALITY
  // fallback dials borrow it without owning it.
  std::shared_ptr<constant::Tunnel> borrowed(std::shared_ptr<void>(), &tunnel);
  auto ln = WrapListener(cfg, std::move(*made), std::move(borrowed));
  if (!ln) return Fail(ln.error());
  self->listener_ = std::move(*ln);
  self->reality_ = !cfg.RealityConfig.PrivateKey.empty();
  self->wrap_ = std::move(*wrap);
  self->raw_ = cfg.Listen;
  self->store_ = cfg.AuthStore ? cfg.AuthStore : auth::Default();
  self->additions_ = std::make_shared<const adapter::inbound::Additions>(std::move(additions));
  self->handler_ = std::move(handler);
  self->tunnel_ = &tunnel;
  // One accept loop on each io thread the socket offers: a connection is then handshaken and
  // relayed on the thread that accepted it.
  for (const auto& ex : adapter::inbound::AcceptExecutors(*self->listener_)) asio::co_spawn(ex, acceptLoop(self), logOnError);
  return self;
}

Listener::~Listener() { (void)Close(); }

std::string Listener::Address() const { return listener_->ListenAddr().String(); }

Result<void> Listener::Close() {
  if (!listener_) return {};
  return listener_->Close();
}

Task<void> Listener::acceptLoop(std::shared_ptr<Listener> keep) {
  // The task holds the socket, not the listener, so dropping the listener closes it.
  std::weak_ptr<Listener> weak = keep;
  std::shared_ptr<NetListener> ln = keep->listener_;
  keep.reset();
  kit::ErrorBackoff backoff;
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    self.reset();
    auto conn = co_await ln->Accept();
    self = weak.lock();
    if (!self) co_return;
    if (!conn) {
      if (conn.error().Is(errors::NetClosed())) co_return;
      // Descriptor exhaustion and the like: wait a little instead of spinning.
      auto d = backoff.Next();
      self.reset();
      co_await Sleep(d);
      continue;
    }
    backoff.Reset();
    NetConnPtr c = std::move(*conn);
    auto store = self->store_;
    if (self->isDefault_ || store == auth::Default()) {
      Addr remote = c->RemoteAddr();
      if (!adapter::inbound::IsLanAccessAllowed(remote)) {
        (void)c->Close();
        continue;
      }
      if (adapter::inbound::SkipAuthRemoteAddr(remote)) store = auth::Nil();
    }
    // Bounds the TLS handshake and the kind's own handshake together; the handler clears it
    // once it hands the connection on, so a proxied connection is never cut by it. A REALITY
    // listener set it at its own accept, before its handshake: that deadline runs on.
    if (!self->reality_) (void)c->SetDeadline(kit::HandshakeDeadline());
    auto ex = c->GetExecutor();
    if (self->wrap_) {
      asio::co_spawn(ex, serve(std::move(c), self->wrap_, self->handler_, self->tunnel_, std::move(store), self->additions_),
                     logOnError);
    } else {
      asio::co_spawn(ex, self->handler_(std::move(c), *self->tunnel_, std::move(store), self->additions_), logOnError);
    }
  }
}

Task<void> Listener::serve(NetConnPtr conn, ConnWrapper wrap, ConnHandler handler, constant::Tunnel* tunnel,
                           auth::AuthStorePtr store, AdditionsPtr additions) {
  auto wrapped = co_await wrap(std::move(conn));
  if (!wrapped) co_return;
  co_await handler(std::move(*wrapped), *tunnel, std::move(store), std::move(additions));
}

}  // namespace lunvo::listener::front
