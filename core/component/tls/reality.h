#pragma once
// The client side of REALITY: a TLS 1.3 handshake that looks like a browser visiting the
// server name, carries an authentication token in the hello's legacy session id, and accepts
// the connection only when the server proves it holds the private half of the configured
// X25519 key (by the signature field of its certificate). A server that does not prove it gets
// what a browser would send (one HTTP/2 request) and the caller gets an error.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/netconn.h"
#include "component/tls/client_fingerprint.h"
#include "component/tlsclient/conn.h"

namespace lunvo::component::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// The 16 bytes sealed into the session id: version 1.8.2, the Unix time in seconds (bits 0-39,
// big-endian) and the short id.
std::array<uint8_t, 16> RealitySessionPlaintext(WallTime now, const std::array<uint8_t, 8>& short_id);

// The 32-byte authentication key: HKDF-SHA256 over the X25519 secret of our key and the
// server's public key, salted with the first 20 bytes of the hello's random, info "REALITY".
[[nodiscard]] Result<tlsclient::Bytes> RealityAuthKey(EVP_PKEY* x25519_private, std::span<const uint8_t> server_public,
                                                      std::span<const uint8_t> hello_random);

// Writes the sealed token into the built hello: zeroes the session id, marshals (the
// additional data), seals plaintext with AES-256-GCM under auth_key (nonce: the last 12 bytes
// of the random) and marshals again with the 32 sealed bytes.
[[nodiscard]] Result<void> SealRealitySessionID(tlsclient::HelloState& hello, std::span<const uint8_t> auth_key,
                                                const std::array<uint8_t, 16>& plaintext);

// True when the DER leaf carries an Ed25519 key and its signature field is the HMAC-SHA-512
// of that key under auth_key (compared in constant time).
bool RealityCertificateProof(std::string_view leaf_der, std::span<const uint8_t> auth_key);

// Runs the handshake over conn (already connected). On success the TLS connection; when the
// handshake completes without the server's proof, a decoy HTTP/2 request runs on a task of
// its own that owns the connection until it ends (at the context's deadline, and within 10
// seconds in any case), and the result is "REALITY authentication failed".
// roots: the pool a non-REALITY certificate is checked against (null: the system's roots).
Task<Result<NetConnPtr>> GetRealityConn(Context ctx, NetConnPtr conn, std::string server_name, RealityConfig cfg,
                                        ClientHelloID id, std::shared_ptr<const CertPool> roots = nullptr);

}  // namespace lunvo::component::tls
