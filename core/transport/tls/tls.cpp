#include "transport/tls/tls.h"

#include "component/ca/config.h"
#include "component/http/tls_conn.h"
#include "component/tls/client_fingerprint.h"
#include "log/log.h"

namespace lunvo::transport::tls {

Result<component::tls::Config> TLSConfig::ToStdConfig() const {
  component::tls::Config c;
  c.ServerName = Host;
  c.InsecureSkipVerify = SkipCertVerify;
  c.NextProtos = NextProtos;
  component::ca::Option opt;
  opt.TLSConfig = std::move(c);
  opt.Fingerprint = FingerPrint;
  opt.Certificate = Certificate;
  opt.PrivateKey = PrivateKey;
  return component::ca::GetTLSConfig(std::move(opt));
}

std::optional<component::tlsclient::ClientHelloID> GetFingerprint(const std::string& name) {
  auto [id, ok] = component::tls::GetFingerprint(name);
  if (!ok) return std::nullopt;
  return id;
}

std::string NegotiatedProtocol(NetConn& conn) {
  if (auto* t = FindInChain<component::http::TlsClientConn>(&conn)) return t->NegotiatedProtocol();
  if (auto* u = FindInChain<component::tlsclient::UConn>(&conn)) return u->ConnectionState().NegotiatedProtocol;
  return {};
}

namespace {

// Owns the client for the time of its handshake, so a cancelled handshake takes it along.
Task<Result<NetConnPtr>> runFingerprintHandshake(std::unique_ptr<component::tlsclient::UConn> u) {
  if (auto h = co_await u->Handshake(); !h) co_return std::unexpected(h.error());
  co_return NetConnPtr(std::move(u));
}

}  // namespace

Task<Result<NetConnPtr>> FingerprintTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                                 component::tlsclient::ClientHelloID id,
                                                 std::shared_ptr<const component::ech::Config> ech, bool websocket) {
  if (ech) {
    if (auto r = co_await component::ech::ClientHandle(ech, ctx, cfg); !r) co_return std::unexpected(r.error());
  }
  auto u = component::tls::UClient(std::move(conn), component::tls::UConfig(cfg), id);
  if (websocket) {
    if (auto b = component::tls::BuildWebsocketHandshakeState(*u); !b) co_return std::unexpected(b.error());
  }
  co_return co_await WithContext(ctx, runFingerprintHandshake(std::move(u)));
}

const Error& ErrRealityNeedsFingerprint() {
  static const Error& e = *new Error(Error::New("REALITY is built on the fingerprinting TLS client, please set a client-fingerprint"));
  return e;
}

Task<Result<NetConnPtr>> PlainTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                           std::shared_ptr<const component::ech::Config> ech) {
  if (ech) {
    if (auto r = co_await component::ech::ClientHandle(ech, ctx, cfg); !r) co_return std::unexpected(r.error());
  }
  co_return co_await WithContext(ctx, component::http::ClientHandshake(std::move(conn), std::move(cfg)));
}

Task<Result<NetConnPtr>> StreamTLSConn(Context ctx, NetConnPtr conn, const TLSConfig& cfg) {
  auto std_cfg = cfg.ToStdConfig();
  if (!std_cfg) co_return std::unexpected(std_cfg.error());
  if (cfg.Reality) {
    // REALITY runs only on the fingerprinting client; ECH, ALPN, the pin and the client
    // certificate play no part on this road.
    auto [id, found] = component::tls::GetFingerprint(cfg.ClientFingerprint);
    if (!found) co_return std::unexpected(ErrRealityNeedsFingerprint());
    co_return co_await component::tls::GetRealityConn(std::move(ctx), std::move(conn), cfg.Host, *cfg.Reality, id);
  }
  auto fp = GetFingerprint(cfg.ClientFingerprint);
  if (fp) {
    co_return co_await FingerprintTLSHandshake(std::move(ctx), std::move(conn), std::move(*std_cfg), *fp, cfg.ECH,
                                               false);
  }
  co_return co_await PlainTLSHandshake(std::move(ctx), std::move(conn), std::move(*std_cfg), cfg.ECH);
}

}  // namespace lunvo::transport::tls
