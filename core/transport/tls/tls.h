#pragma once
// The client TLS set-up every TLS-carrying transport shares: one settings record and one
// handshake function that picks the plain TLS client, the fingerprinting client or REALITY.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/ech/ech.h"
#include "component/tls/config.h"
#include "component/tls/reality.h"
#include "component/tlsclient/hello.h"

namespace lunvo::transport::tls {

// REALITY client settings (decoded); the transports only pass them on.
using RealityConfig = component::tls::RealityConfig;

struct TLSConfig {
  std::string Host;
  bool SkipCertVerify = false;
  std::string FingerPrint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;
  std::shared_ptr<const component::ech::Config> ECH;
  std::shared_ptr<const RealityConfig> Reality;

  // A plain TLS client configuration of these settings, completed with the engine's roots,
  // the pin and the client certificate.
  Result<component::tls::Config> ToStdConfig() const;
};

// The client-hello fingerprint a name selects from the fingerprint library ("" takes the
// engine-wide default; "none", an empty default or an unknown name select none).
std::optional<component::tlsclient::ClientHelloID> GetFingerprint(const std::string& name);

// "REALITY is built on the fingerprinting TLS client, please set a client-fingerprint"
const Error& ErrRealityNeedsFingerprint();

// Runs the client handshake over conn under ctx and gives the secured connection, which takes
// conn over. conn stays the caller's until then: on failure it is left to the caller as it
// was, never closed, so the caller may retry or report and closes it when done. The exception
// is a layer that goes on using the connection after failing (a REALITY server that fails
// authentication gets the browser-like fallback; a session that completed just as ctx ended
// sends its close_notify): that layer owns and closes it, and conn is left empty. conn is
// borrowed for the whole call, so the caller awaits it at once.
Task<Result<NetConnPtr>> StreamTLSConn(Context ctx, NetConnPtr&& conn, const TLSConfig& cfg);

// The ALPN protocol negotiated by the TLS layer of conn's chain ("" when none or no TLS layer).
std::string NegotiatedProtocol(NetConn& conn);

// The fingerprinting TLS client road: ECH settings act on cfg, the client imitates id's hello
// (offering "http/1.1" alone when websocket is set), then the handshake runs under ctx.
Task<Result<NetConnPtr>> FingerprintTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                                 component::tlsclient::ClientHelloID id,
                                                 std::shared_ptr<const component::ech::Config> ech, bool websocket);
// The plain TLS client road shared with the WebSocket dial: ECH settings act on cfg, then the
// handshake runs under ctx.
Task<Result<NetConnPtr>> PlainTLSHandshake(Context ctx, NetConnPtr conn, component::tls::Config cfg,
                                           std::shared_ptr<const component::ech::Config> ech);

}  // namespace lunvo::transport::tls
