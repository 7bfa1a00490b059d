/*
 * Listens on an address and closes each connection as soon as it is accepted. New spawns
 * acceptLoop, which shares ownership of the listener and runs until Accept fails with NetClosed;
 * other accept errors are retried after a backoff pause that a success resets.
 */
#include "listener/redir/redir.h"

#include <boost/asio/co_spawn.hpp>

namespace lunvo::listener::redir {

namespace {

Task<void> acceptLoop(std::shared_ptr<NetListener> ln) {
  kit::ErrorBackoff backoff;
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      if (conn.error().Is(errors::NetClosed())) co_return;
      co_await Sleep(backoff.Next());
      continue;
    }
    backoff.Reset();
    (void)(*conn)->Close();
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::Tunnel&, adapter::inbound::Additions additions) {
  // The additions would tag the connections' metadata; none is made here.
  (void)additions;
  auto made = adapter::inbound::Listen(DefaultRuntime().executor(), Context(), "tcp", addr);
  if (!made) return Fail(made.error());
  auto l = std::shared_ptr<Listener>(new Listener());
  l->listener_ = std::move(*made);
  l->addr_ = addr;
  asio::co_spawn(l->listener_->GetExecutor(), acceptLoop(l->listener_), logOnError);
  return l;
}

// acceptLoop holds its own reference, so dropping listener_ alone would leave the port open and
// the loop running.
Listener::~Listener() { (void)Close(); }
std::string Listener::Address() const { return listener_->ListenAddr().String(); }
Result<void> Listener::Close() { return listener_->Close(); }

}  // namespace lunvo::listener::redir
