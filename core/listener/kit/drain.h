#pragma once
// What a server does with a connection whose authentication failed: it neither answers nor
// closes at once. Closing right after the bytes a check needs (16 for VMess, 34 for AEAD
// Shadowsocks, 72 for mieru, ...) tells a prober which protocol and cipher it met; reading on
// and dropping what comes, until the client gives up or a randomised time within the handshake
// deadline ends, looks the same for every server and every failure.

#include <chrono>
#include <cstddef>
#include <memory>

#include "common/base/async.h"
#include "common/base/netconn.h"

namespace lunvo::listener::kit {

// The shortest drain (unless the handshake time left is shorter): a close soon after the
// failing bytes would still mark the protocol.
inline constexpr std::chrono::seconds kDrainFloor{5};
// The one buffer a drain reads into and drops; a drain holds nothing else.
inline constexpr size_t kDrainBufferSize = 2048;

// When a drain starting at now ends, for u in [0, 1): uniformly between now + kDrainFloor and
// now + left; at now + left when that comes before the floor (never before now).
std::chrono::steady_clock::time_point DrainEnd(std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration left, double u);

// Reads what the peer sends into one fixed buffer and drops it until the peer closes, a read
// fails (a deadline already on the connection, the handshake's, ends it there), the awaiting
// coroutine is cancelled, or DrainEnd(now, HandshakeTimeout(), random) comes; then closes conn.
// Nothing is written. from: the layer to read (a layer of conn below one that refused the
// bytes and whose reads would fail at once); none: conn itself.
Task<void> DrainAfterFailedAuth(std::shared_ptr<NetConn> conn, NetConn* from = nullptr);
// The same for a connection owned alone (no shared handle is made inside the caller's co_await).
Task<void> DrainAfterFailedAuth(NetConnPtr conn, NetConn* from = nullptr);

}  // namespace lunvo::listener::kit
