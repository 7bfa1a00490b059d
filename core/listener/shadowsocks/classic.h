#pragma once
// The classic Shadowsocks server: the engine's cipher table (AEAD methods under their table names
// and aliases, the legacy stream ciphers, "dummy"), each stream and datagram starting with the
// SOCKS-form destination. Of the fronts it knows simple-obfs only.

#include <memory>

#include "listener/shadowsocks/server.h"
#include "transport/shadowsocks/core/cipher.h"

namespace lunvo::listener::shadowsocks {

// The cipher's service: streams decrypted and their destination read; datagrams decrypted by
// the cipher's packet wrapper, their destination split off, replies sent as the SOCKS-form
// source followed by the reply.
ServicePtr NewCipherService(transport::shadowsocks::core::CipherPtr cipher);

// The simple-obfs server front of mode "http" or "tls"; none for another mode, which the
// servers refuse with "unsupported simple obfs mode: <mode>".
std::optional<StreamFront> SimpleObfsFront(const std::string& mode);

// The classic server of a record: PickCipher(Cipher, no key, Password) (its error unchanged),
// the simple-obfs front when enabled, TCP and (with Udp) UDP on every address. The record's
// ShadowTLS and kcptun settings are not used here.
Result<ServerPtr> New(const config::ShadowsocksServer& record, constant::Tunnel& tunnel,
                      adapter::inbound::Additions additions);

}  // namespace lunvo::listener::shadowsocks
