#pragma once
// A TLS server that serves Encrypted Client Hello in front of the engine's OpenSSL server.
// OpenSSL 3.0 knows no ECH, and the acceptance signal lives in the ServerHello random, which
// OpenSSL draws and hashes into the transcript before any hook could change it. So the first
// flight is read here: a hello whose ECH payload opens under one of our keys is served on the
// inner hello by our own TLS 1.3 server (component/tlsserver/server.h); every other hello (no
// ECH, GREASE, a stale or unknown configuration, a payload that does not open) is replayed to
// OpenSSL, which serves the outer hello and, when the client sent an outer ECH extension,
// answers it with our configurations as retry_configs in EncryptedExtensions. A hello whose
// payload opens but does not decode (ech_outer_extensions naming a missing, repeated or ECH
// extension, non-zero padding, no inner marker) ends with the alert it earns.

#include <functional>
#include <memory>
#include <string>

#include "common/base/netconn.h"
#include "component/http/tls_conn.h"
#include "component/tls/config.h"
#include "component/tls/server_ctx.h"

namespace lunvo::component::tlsserver {

// The keys for a hello; a failure or an empty list serves the hello without ECH.
using ECHKeysGetter = std::function<Result<tls::EncryptedClientHelloKeys>(const tls::ClientHelloInfo&)>;

// What a finished server handshake agreed on.
struct ServedConn {
  NetConnPtr conn;
  std::string protocol;     // ALPN ("" when none)
  std::string server_name;  // the name served: the inner one when ECH was accepted
  bool ech_accepted = false;
};

class ECHServer {
public:
  // opts as for the OpenSSL server (certificate getter, ALPN, session id context); keys: the
  // loaded ECH keys (ech::LoadECHKey's GetEncryptedClientHelloKeys). Our own server asks for
  // no client certificate, so a client-certificate policy other than none is refused ("client-auth
  // is unavailable with ech-key").
  [[nodiscard]] static Result<std::shared_ptr<const ECHServer>> New(tls::ServerOptions opts, ECHKeysGetter keys);

  // The server side over an accepted conn, the handshake included, under the deadline the
  // caller set on conn; a failed handshake closes conn.
  Task<Result<ServedConn>> Handshake(NetConnPtr conn) const;

  // The OpenSSL context that serves every hello not accepted for ECH.
  const http::ServerContextPtr& Context() const { return ctx_; }

private:
  ECHServer() = default;
  std::shared_ptr<const tls::ServerOptions> opts_;
  std::shared_ptr<const ECHKeysGetter> keys_;
  http::ServerContextPtr ctx_;
};
using ECHServerPtr = std::shared_ptr<const ECHServer>;

}  // namespace lunvo::component::tlsserver
