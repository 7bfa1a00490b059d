#pragma once
// Builds OpenSSL server contexts for the engine's TLS servers (the listeners' TLS front, the
// controller): the certificate is asked of a getter at every handshake (a renewed file is used
// without a restart), with one of the client-certificate policies, and the server's own ALPN
// preference.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "component/tls/cert_pool.h"
#include "component/tls/config.h"
#include "component/tls/openssl_ctx.h"

namespace lunvo::component::tls {

// The client-certificate policy of a TLS server.
enum class ClientAuth { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };
// "request", "require-any", "verify-if-given", "require-and-verify"; anything else none, except
// that a client CA given with no policy means require-and-verify.
ClientAuth ParseClientAuth(std::string_view type, std::string_view clientAuthCert);

struct ServerOptions {
  // The chain and key for a handshake starting now; a failure or an empty chain ends it.
  std::function<Result<CertificatePtr>()> Certificate;
  ClientAuth Auth = ClientAuth::None;
  // The authorities a client certificate is checked against (VerifyIfGiven, RequireAndVerify).
  CertPoolPtr ClientCAs;
  // Protocols in the server's order of preference; a client that offers none of them goes on
  // without ALPN. Empty: no ALPN.
  std::vector<std::string> ALPN;
  // With a client-certificate policy OpenSSL refuses to resume a session of a context without a
  // session id context (the returning client gets a fatal alert instead of a full handshake);
  // sessions and tickets are the context's own, so one fixed id per server is enough.
  std::string SessionIdContext;
};

// A TLS 1.2+ server context for opts; the context keeps opts. Fails only when OpenSSL cannot
// make a context ("tls context: ...").
[[nodiscard]] Result<SslCtxPtr> NewServerContext(ServerOptions opts);

}  // namespace lunvo::component::tls
