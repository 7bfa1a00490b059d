#pragma once
// HTTP proxy, SOCKS4 and SOCKS5 clients on one TCP port, told apart by the first byte: 4 and 5
// are SOCKS, anything else goes to the HTTP handler. SOCKS5 UDP on this port is served by a
// SOCKS UDP listener opened on the same address by whoever made this listener.

#include <memory>

#include "listener/front/front.h"

namespace lunvo::listener::mixed {

using Listener = front::Listener;

// Default inbound name "DEFAULT-MIXED".
Result<std::shared_ptr<Listener>> NewWithConfig(const config::AuthServer& cfg, constant::Tunnel& tunnel,
                                                adapter::inbound::Additions additions = {});

Task<void> handleConn(NetConnPtr conn, constant::Tunnel& tunnel, auth::AuthStorePtr store,
                      front::AdditionsPtr additions);

}  // namespace lunvo::listener::mixed
