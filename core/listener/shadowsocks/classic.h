#pragma once
// The classic Shadowsocks server: the engine's cipher table (AEAD methods under their table names
// and aliases, the legacy stream ciphers, "dummy"), each stream and datagram starting with the
// SOCKS-form destination. Of the fronts it knows simple-obfs only.

#include <memory>

#include "listener/shadowsocks/server.h"
#include "transport/shadowsocks/core/cipher.h"

namespace lunvo::listener::shadowsocks {

// The salts (IVs of the stream ciphers) a cipher service remembers: a rotating Bloom filter of
// two generations, each for kSaltFilterCapacity salts at kSaltFilterFalsePositiveRate (28,755,176
// bits, 3.6 MB, and 20 hashes each; 7.2 MB for both, touched as salts come).
inline constexpr size_t kSaltFilterCapacity = 1'000'000;
inline constexpr double kSaltFilterFalsePositiveRate = 1e-6;

// The cipher's service: streams decrypted and their destination read, and a stream whose salt
// (or IV) the service has seen before refused with "shadowsocks: replayed request" (the dummy
// cipher has none: it is not checked); datagrams decrypted by the cipher's packet wrapper, their
// destination split off, replies sent as the SOCKS-form source followed by the reply.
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
