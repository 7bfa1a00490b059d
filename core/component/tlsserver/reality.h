#pragma once
// The server side of REALITY. A connection whose hello carries a token sealed under the key
// shared with our X25519 private key (and a listed server name, short id and a clock close to
// ours) gets our TLS 1.3 handshake with a temporary certificate that proves the key. Every
// other connection talks to the real site dest: its bytes are mirrored there while the hello
// is read, and afterwards both directions are relayed unchanged (under the fallback limits),
// so a prober sees dest's own handshake and certificate.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/base/netconn.h"
#include "common/base/token_bucket.h"
#include "component/tlsserver/server.h"

namespace lunvo::component::tlsserver {

// A rate limit on one direction of a fallback relay: BytesPerSec 0 is no limit; otherwise the
// first AfterBytes pass freely, the rest through a token bucket refilled at BytesPerSec with a
// capacity of max(BurstBytesPerSec, BytesPerSec).
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// The pacing of one limited direction: how long to wait after n more bytes arrived at now.
class FallbackLimiter {
public:
  explicit FallbackLimiter(RealityLimitFallback limit, std::chrono::steady_clock::time_point start);
  std::chrono::steady_clock::duration Delay(std::chrono::steady_clock::time_point now, uint64_t n);

private:
  RealityLimitFallback limit_;
  uint64_t total_ = 0;
  TokenBucket bucket_;
};

struct RealityServerConfig {
  std::array<uint8_t, 32> PrivateKey{};
  std::set<std::string> ServerNames;
  std::set<std::array<uint8_t, 8>> ShortIDs;
  // Largest allowed difference between the client's clock and ours; zero: no check.
  std::chrono::nanoseconds MaxTimeDifference{0};
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
  // Opens the connection to dest.
  std::function<Task<Result<NetConnPtr>>()> DialDest;
};

// The checks on a parsed hello: the plaintext token when the client is one of ours.
[[nodiscard]] Result<std::array<uint8_t, 16>> RealityAuthenticate(const RealityServerConfig& cfg, const ClientHelloInfo& hello,
                                                                  Bytes* auth_key);

// Runs the REALITY server side on an accepted connection. An authenticated client gives the
// TLS connection; any other is relayed to dest until both sides end, then the result is an
// error (the connection is closed). deadline bounds reading the hello (and mirroring it to
// dest) and our handshake: a client that has not sent its whole hello by then is closed, not
// relayed. An authenticated connection is given back with the deadline still set, so whatever
// handshake follows on it stays under it; a relay to dest runs without one.
[[nodiscard]] Task<Result<NetConnPtr>> RealityServerHandshake(NetConnPtr conn, const RealityServerConfig& cfg,
                                                              Deadline deadline = kNoDeadline);

}  // namespace lunvo::component::tlsserver
