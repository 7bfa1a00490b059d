#pragma once
// The server front the VMess and Trojan servers share: one TCP listener per listen address,
// optionally behind REALITY or TLS (certificate and key from PEM text or files, the client
// certificate policy, ALPN by transport), and optionally an HTTP layer that takes the
// protocol's streams out of WebSocket upgrades on ws-path and gRPC tunnel calls
// (grpc-service-name) over HTTP/2, with TLS or in clear text by prior knowledge. Every stream
// that comes out goes to the protocol's handler on a task of its own, with the handshake
// deadline set; the handler clears it once it has read its request.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/h2/session.h"
#include "component/http/tls_conn.h"
#include "component/tlsserver/ech_server.h"
#include "constant/tunnel.h"
#include "listener/reality/config.h"

namespace lunvo::listener::sing_vmess {

struct FrontConfig {
  std::string Listen;  // addresses separated by ","
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate, PrivateKey;
  std::string ClientAuthType, ClientAuthCert;
  std::string EchKey;
  reality::Config RealityConfig;
  // The handler serves HTTP itself (HTTP/1.1 and HTTP/2 on one port): "http/1.1" and then "h2"
  // are put in front of the TLS ALPN list when missing.
  bool ServesHTTP = false;
  // With ws-path or grpc-service-name: the HTTP server for the requests those routes do not
  // take, in place of a 404 (both set or neither): an HTTP/1.1 connection with its request
  // still unread, or one stream of an HTTP/2 session (ctx ends with the session).
  std::function<Task<void>(NetConnPtr conn)> OtherHttp1;
  std::function<Task<void>(component::h2::StreamPtr s, Context ctx)> OtherHttp2;
};

// The front's part of a server record (the VMess and Trojan records name these fields alike).
template <typename Settings>
FrontConfig FrontConfigOf(const Settings& s) {
  FrontConfig fc;
  fc.Listen = s.Listen;
  fc.WsPath = s.WsPath;
  fc.GrpcServiceName = s.GrpcServiceName;
  fc.Certificate = s.Certificate;
  fc.PrivateKey = s.PrivateKey;
  fc.ClientAuthType = s.ClientAuthType;
  fc.ClientAuthCert = s.ClientAuthCert;
  fc.EchKey = s.EchKey;
  fc.RealityConfig = s.RealityConfig;
  return fc;
}

// A "listeners" entry's transport, TLS and multiplex options copied into its server record.
template <typename Option, typename Settings>
void CopyFrontOptions(const Option& o, Settings& s) {
  s.WsPath = o.WsPath;
  s.GrpcServiceName = o.GrpcServiceName;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  if (o.RealityConfig) s.RealityConfig = o.RealityConfig->Build();
  s.MuxOption.Padding = o.MuxOption.Padding;
  s.MuxOption.Brutal = {o.MuxOption.Brutal.Enabled, o.MuxOption.Brutal.Up, o.MuxOption.Brutal.Down};
}

// The addresses of a started server for its "… proxy listening at" line, joined by ",".
std::string JoinAddrs(const std::vector<std::string>& addrs);

// Serves one stream to its end; owns it.
using StreamHandler = std::function<Task<void>(NetConnPtr conn)>;

// "/<name>/Tun", or the name itself when it begins with "/".
std::string GrpcPath(const std::string& serviceName);

// The TLS server context for cfg: none without certificate and key (both empty), an error for
// one without the other, for REALITY with a certificate ("certificate is unavailable in
// reality") or a client-certificate policy ("client-auth is unavailable in reality"). With ECH
// keys (ech-key, checked even without a certificate) and a certificate, *ech gets the server that
// serves the hellos those keys open; the context returned serves every other hello.
Result<component::http::ServerContextPtr> NewServerTLS(const FrontConfig& cfg,
                                                       component::tlsserver::ECHServerPtr* ech = nullptr);

class ServerFront : public std::enable_shared_from_this<ServerFront> {
public:
  // Opens every listener; a later failure closes the ones already opened, so their ports are
  // free at once.
  static Result<std::shared_ptr<ServerFront>> New(const FrontConfig& cfg, constant::Tunnel& tunnel,
                                                  StreamHandler handler);
  ~ServerFront();
  // "ip:port" of every listener, in listen order.
  std::vector<std::string> AddrList() const;
  // Closes every listener (all are tried; the last error is returned). Streams already handed
  // on run to their end.
  Result<void> Close();
  bool Secured() const { return tls_ != nullptr || reality_; }

private:
  ServerFront() = default;
  static Task<void> acceptLoop(std::weak_ptr<ServerFront> weak, std::shared_ptr<NetListener> ln);
  // handshake: the deadline the connection got at its accept.
  static Task<void> serveConn(std::shared_ptr<ServerFront> self, NetConnPtr conn, Deadline handshake);
  static Task<void> serveHttp1(std::shared_ptr<ServerFront> self, NetConnPtr conn);
  FrontConfig cfg_;
  StreamHandler handler_;
  component::http::ServerContextPtr tls_;
  component::tlsserver::ECHServerPtr ech_;  // set with ech-key: it handshakes every client
  bool reality_ = false;
  std::vector<std::shared_ptr<NetListener>> listeners_;
  std::vector<std::string> addrs_;
  std::atomic<bool> closed_{false};
};

}  // namespace lunvo::listener::sing_vmess
