/*
 * Serves several proxy protocols on one port: handleConn is registered with the front listener,
 * peeks at the first byte of a connection and passes it on to the SOCKS4, SOCKS5 or HTTP handler.
 */
#include "listener/mixed/mixed.h"

#include "listener/http/http.h"
#include "listener/socks/socks.h"

namespace lunvo::listener::mixed {

Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions) {
  return front::Listener::New(cfg, tunnel, std::move(additions), "DEFAULT-MIXED", &handleConn);
}

Task<void> handleConn(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                      front::AdditionsPtr additions) {
  auto bc = common::net::NewBufferedConn(std::move(conn));
  // Peeking leaves the byte in the buffer, so the chosen handler still reads its protocol from the
  // start.
  auto [head, err] = co_await bc->Peek(1);
  // An empty head covers a peer that closed or failed before sending anything, so err needs no
  // check of its own.
  if (head.empty()) {
    (void)bc->Close();
    co_return;
  }
  const auto first = static_cast<uint8_t>(head[0]);
  if (first == 4) {
    co_await socks::HandleSocks4(std::move(bc), tunnel, std::move(store), std::move(additions));
  } else if (first == 5) {
    co_await socks::HandleSocks5(std::move(bc), tunnel, std::move(store), std::move(additions));
  } else {
    co_await http::HandleConn(std::move(bc), tunnel, std::move(store), std::move(additions));
  }
}

}  // namespace lunvo::listener::mixed
