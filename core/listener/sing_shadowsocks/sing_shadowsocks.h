#pragma once
// The Shadowsocks server of the engine: "none", the AEAD methods and the 2022 methods (one user,
// or an identity key and users), with the simple-obfs, ShadowTLS and kcptun fronts; any other
// method name goes to the classic server of listener/shadowsocks.

#include "listener/inbound/server_runner.h"
#include "listener/shadowsocks/server.h"
#include "transport/shadowsocks/shadowaead2022/server.h"

namespace lunvo::listener::sing_shadowsocks {

// The AEAD method names served here (the others of the family go to the classic server).
bool IsAeadMethod(std::string_view name);

// The 2022 service. password: one base64 key, or the identity key followed by the users' keys,
// joined by ":" (a multi-user server; AES methods only). clock: Unix seconds (empty: the
// engine's corrected clock).
Result<shadowsocks::ServicePtr> New2022Service(std::string_view method, std::string_view password,
                                               transport::shadowsocks::shadowaead2022::Clock clock = {});

// The server of a record; with no additions its connections are "DEFAULT-SHADOWSOCKS".
Result<shadowsocks::ServerPtr> New(const config::ShadowsocksServer& record, constant::Tunnel& tunnel,
                                   adapter::inbound::Additions additions);

// The "shadowsocks" listener kind and the top-level "ss-config" factory.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::sing_shadowsocks
