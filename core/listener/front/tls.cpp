#include "component/ca/key_pair_loader.h"
#include "component/ca/pool.h"
#include "component/ech/ech.h"
#include "component/http/tls_conn.h"
#include "component/tls/server_ctx.h"
#include "component/tlsserver/ech_server.h"
#include "listener/front/front.h"
#include "listener/reality/reality.h"

namespace lunvo::listener::front {

using component::tls::ClientAuth;

namespace {
// Not a lambda: a coroutine keeps its arguments, not a closure that may be gone.
Task<Result<NetConnPtr>> echHandshake(component::tlsserver::ECHServerPtr server, NetConnPtr conn) {
  auto served = co_await server->Handshake(std::move(conn));
  if (!served) co_return Fail(served.error());
  co_return std::move(served->conn);
}
}  // namespace

Result<ConnWrapper> NewTLSWrapper(const config::AuthServer& cfg) {
  const bool hasCert = !cfg.Certificate.empty() && !cfg.PrivateKey.empty();
  const ClientAuth mode = component::tls::ParseClientAuth(cfg.ClientAuthType, cfg.ClientAuthCert);
  component::ca::KeyPairGetter getter;
  if (hasCert) {
    auto g = component::ca::NewTLSKeyPairLoader(cfg.Certificate, cfg.PrivateKey);
    if (!g) return Fail(g.error());
    getter = std::move(*g);
  }
  component::tls::Config ech;
  if (auto loaded = component::ech::LoadECHKey(cfg.EchKey, ech); !loaded) return Fail(loaded.error());
  if (!cfg.RealityConfig.PrivateKey.empty()) {
    if (hasCert) return Fail("certificate is unavailable in reality");
    if (mode != ClientAuth::None) return Fail("client-auth is unavailable in reality");
    // REALITY wraps the listening socket (WrapListener), not each connection.
    return ConnWrapper{};
  }
  if (!hasCert) return ConnWrapper{};

  component::tls::ServerOptions opts;
  opts.Certificate = std::move(getter);
  opts.Auth = mode;
  opts.SessionIdContext = "lunvo-listener-front";
  if (mode == ClientAuth::VerifyIfGiven || mode == ClientAuth::RequireAndVerify) {
    auto pool = component::ca::LoadCertificates(cfg.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    opts.ClientCAs = std::move(*pool);
  }
  if (ech.GetEncryptedClientHelloKeys) {
    // Hellos our keys open are served by our own TLS 1.3 server, every other one by OpenSSL.
    auto server = component::tlsserver::ECHServer::New(std::move(opts), std::move(ech.GetEncryptedClientHelloKeys));
    if (!server) return Fail(server.error());
    return ConnWrapper([server = std::move(*server)](NetConnPtr conn) { return echHandshake(server, std::move(conn)); });
  }
  auto ctx = component::http::NewTlsServerContext(std::move(opts));
  if (!ctx) return Fail(ctx.error());
  // Not a coroutine itself: the task gets its own reference to the context.
  return ConnWrapper([ctx = std::move(*ctx)](NetConnPtr conn) {
    return component::http::ServerHandshake(std::move(conn), ctx);
  });
}

Result<NetListenerPtr> WrapListener(const config::AuthServer& cfg, NetListenerPtr&& listener,
                                    std::shared_ptr<constant::Tunnel> tunnel) {
  if (cfg.RealityConfig.PrivateKey.empty()) return std::move(listener);
  auto builder = cfg.RealityConfig.Build(std::move(tunnel));
  if (!builder) return Fail(builder.error());  // listener closes as it goes
  return (*builder)->NewListener(std::move(listener));
}

}  // namespace lunvo::listener::front
