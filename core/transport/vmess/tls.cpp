/*
 * Secures a connection as a TLS client according to a TLSConfig. StreamTLSConn first converts the
 * settings, so a bad one fails before the connection is used, then takes either the REALITY road
 * or PlainTLSHandshake, which deals with ECH before the handshake starts.
 */
#include "transport/vmess/tls.h"

#include "component/ca/config.h"
#include "component/http/tls_conn.h"
#include "log/log.h"

namespace lunvo::transport::vmess {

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

std::optional<std::string> GetFingerprint(const std::string& name) {
  if (name.empty() || name == "none") return std::nullopt;
  log::Warnln("wrong clientFingerprint:{}", name);
  return std::nullopt;
}

// Searches the chain of wrapped connections, so conn need not be the TLS layer itself. Without a
// TLS client in it the result is empty.
std::string NegotiatedProtocol(NetConn& conn) {
  auto* t = FindInChain<component::http::TlsClientConn>(&conn);
  return t ? t->NegotiatedProtocol() : std::string();
}

const Error& ErrRealityNeedsFingerprint() {
  // A single shared instance, built on first use, which callers can match with Is instead of
  // comparing text.
  static const Error e = Error::New("REALITY is built on the fingerprinting TLS client, please set a client-fingerprint");
  return e;
}

Task<Result<NetConnPtr>> PlainTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                           std::shared_ptr<const component::ech::Config> ech) {
  if (ech) {
    // Must come before cfg is moved into the handshake below; a failure here ends the attempt
    // without starting it.
    if (auto r = co_await component::ech::ClientHandle(ech, ctx, cfg); !r) co_return std::unexpected(r.error());
  }
  co_return co_await WithContext(ctx, component::http::ClientHandshake(std::move(conn), std::move(cfg)));
}

// cfg is held by reference across suspensions, so the caller must keep it alive until the task
// finishes.
Task<Result<NetConnPtr>> StreamTLSConn(Context ctx, NetConnPtr conn, const TLSConfig& cfg) {
  auto std_cfg = cfg.ToStdConfig();
  // Checked ahead of the REALITY branch too, although that road does not use the converted
  // settings.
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
    // Unreachable until the fingerprinting client exists: the table above is empty.
    co_return std::unexpected(Error::New("client fingerprint " + *fp + " is not available"));
  }
  co_return co_await PlainTLSHandshake(std::move(ctx), std::move(conn), std::move(*std_cfg), cfg.ECH);
}

}  // namespace lunvo::transport::vmess
