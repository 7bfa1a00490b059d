#pragma once
// Builds OpenSSL client contexts from the engine's TLS settings. The settings stay the single
// source: the context keeps a copy of the Config, and its hooks (verification at the Config's
// clock, VerifyConnection, the client certificate, the key log) call back into that copy.

#include <memory>

#include <openssl/ssl.h>

#include "common/base/error.h"
#include "component/tls/config.h"

namespace lunvo::component::tls {

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// A client context for cfg. Chain and name checks run at cfg.Time() (the system clock when
// absent) against the roots TrustedRoots(cfg) gives when the context is made (the operating
// system's roots when null; an empty pool trusts nothing). Contexts share their trust store: the
// one of their pool, or one store of the operating system's roots loaded on first use. Fails for
// settings this stack cannot honour (an ECH config list, bad ALPN values, no cipher suite left,
// neither ServerName nor InsecureSkipVerify).
[[nodiscard]] Result<SslCtxPtr> NewClientContext(const Config& cfg);

// A connection object of a context made by NewClientContext: sends the ServerName as SNI (not
// for IP literals) and checks the certificate against it.
[[nodiscard]] Result<SslPtr> NewClientSsl(SSL_CTX* ctx);

// Why a handshake or I/O call on ssl failed (ret is what it returned): the error our hooks
// recorded (a pin mismatch, a failed chain check, a client-certificate error), else OpenSSL's.
Error HandshakeError(SSL* ssl, int ret);

// The settings a context was built from (nullptr for contexts made elsewhere).
const Config* ContextConfig(const SSL_CTX* ctx);

}  // namespace lunvo::component::tls
