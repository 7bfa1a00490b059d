#pragma once
// ShadowTLS client: the connection to the proxy server first carries a real TLS handshake with a
// well-known site (relayed by the server), then the proxy stream.
//   version 1: a TLS 1.2 handshake without browser imitation, then the raw stream;
//   version 2: the handshake (imitating a browser when a fingerprint is set); the first 8 bytes
//     of HMAC-SHA1(password, every byte read during the handshake) prove the client, sent in
//     front of the first data; the stream then travels as TLS application-data records.
//   version 3: the hello's session id carries an HMAC of the hello under the password; the
//     server proves itself by tagging (and masking) the real server's application-data records
//     with an HMAC seeded with the ServerHello's random, and the stream then travels as
//     application-data records whose 4-byte tags chain an HMAC per direction. A server that
//     never tags (a wrong password, or someone else answering) is refused after the handshake.
// Every record the server sends is outside input: its type and length are checked.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"

namespace lunvo::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;               // the TLS server name
  std::string Fingerprint;        // certificate pin
  std::string Certificate;        // client certificate
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser fingerprint name
  bool SkipCertVerify = false;
  int64_t Version = 2;
  std::vector<std::string> ALPN;
};

// Runs the handshake over conn and gives the connection that carries the proxy stream. On
// error conn has been consumed and closed.
Task<Result<NetConnPtr>> NewShadowTLS(Context ctx, NetConnPtr&& conn, const ShadowTLSOption& option);

// ---- the server ----
//   version 1: the handshake is relayed both ways until each side has sent its ChangeCipherSpec
//     and the record after it (its Finished); the raw stream follows. Nothing proves the client.
//   version 2: the handshake is relayed until a client application-data record starts with the
//     first 8 bytes of HMAC-SHA1(password, every byte relayed to the client); the stream then
//     travels as application-data records. In a TLS 1.3 session the handshake server's records
//     that follow the client's first application-data record (its Finished) are held back until
//     the next one shows whether the client is ours: they are session tickets the client never
//     reads, and are dropped for it; anyone else gets them.
//   version 3: as the client above describes; in strict mode a handshake server that does not
//     choose TLS 1.3 has the client relayed to it whole, as an unknown client is.

struct ShadowTLSServerUser {
  std::string Name;
  std::string Password;
};

// Opens the connection to the handshake server for a client hello's server name (empty when the
// hello names none); authenticated: the hello is signed by a known password.
using HandshakeDial = std::function<Task<Result<NetConnPtr>>(std::string serverName, bool authenticated)>;

struct ShadowTLSServerOption {
  int64_t Version = 3;  // 1, 2 or 3
  bool StrictMode = false;  // version 3 only: the handshake server must choose TLS 1.3
  std::string Password;                   // when Users is empty
  std::vector<ShadowTLSServerUser> Users;
  HandshakeDial Dial;
};

struct ShadowTLSAccepted {
  NetConnPtr conn;   // the proxy stream
  std::string user;  // the user whose password signed the hello; empty for Password
};

// "shadow-tls: client relayed to the handshake server": a client whose hello is not signed by
// a known password was relayed, unchanged both ways, to the handshake server until either
// side ended, as a plain TLS relay would (a prober sees the real site).
const Error& ErrRelayed();

// Serves one accepted connection as the version says (above). Version 3: the client's hello (its
// session id signed with a password) goes to the handshake server, whose flight comes back tagged
// and masked; once the client sends an application-data record carrying its chain's tag, the
// handshake server is dropped and the connection carries the proxy stream. The caller bounds the
// whole in time.
Task<Result<ShadowTLSAccepted>> ServeShadowTLS(NetConnPtr&& conn, const ShadowTLSServerOption& option);

// Version 2: most bytes of the handshake server's records held back while a TLS 1.3 client's
// next record is awaited; past it they are dropped (tickets are a few hundred bytes).
inline constexpr size_t kMaxHeldBytes = 64 * 1024;

// Largest record payload the client accepts from the server (TLS allows ciphertext records up
// to 2^14 + 2048 bytes).
inline constexpr size_t kMaxRecordPayload = 16384 + 2048;
// Largest payload of one record the client writes.
inline constexpr size_t kMaxWritePayload = 16384;

}  // namespace lunvo::transport::shadowtls
