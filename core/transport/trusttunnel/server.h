#pragma once
// The TrustTunnel server: HTTP/1.1 and HTTP/2 (behind TLS, or HTTP/2 in clear text by prior
// knowledge) on a TCP listener and HTTP/3 on a UDP socket. Every request must carry Basic proxy
// credentials of a known user (407 otherwise, before anything else is looked at) and be a
// CONNECT (405). The request host names what the tunnel is: "_check" is the client's health
// check (200 and nothing more), "_udp2" the UDP multiplexing tunnel (a packet connection for the
// inbound), "_icmp" an ICMP tunnel (501: none is served), anything else a TCP destination whose
// tunnel becomes a byte stream for the inbound.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/http/tls_conn.h"
#include "component/tls/config.h"
#include "transport/trusttunnel/carrier.h"

namespace lunvo::transport::quic {
class Connection;
class Listener;
}  // namespace lunvo::transport::quic

namespace lunvo::transport::trusttunnel {

// What the server tells the inbound of each tunnel.
struct ConnRecord {
  std::string Protocol;  // "trusttunnel"
  Addr Source;           // the client, as the HTTP connection reports it
  Addr Destination;      // the request host, or the first datagram's destination (IPv4 unmapped)
  std::string User;      // the authenticated user
};

// The inbound's side. Each call owns what it is given; the tunnel ends when the connection is
// closed or dropped.
class Handler {
public:
  virtual ~Handler() = default;
  virtual Task<void> NewConnection(Context ctx, NetConnPtr conn, ConnRecord record) = 0;
  virtual Task<void> NewPacketConnection(Context ctx, NetPacketConnPtr conn, ConnRecord record) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// The packet connection of a "_udp2" tunnel over its byte stream (the datagram framing).
using ServerPacketConnFunc = std::function<NetPacketConnPtr(NetConnPtr tunnel)>;

struct ServiceOptions {
  Context Ctx;                                // parent of every request's context
  std::map<std::string, std::string> Users;   // user name to password
  HandlerPtr Handler;
  // Absent: "_udp2" is answered 501, as "_icmp" is.
  ServerPacketConnFunc NewPacketConn;
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  // How long an accepted connection has to bring an authorised request (zero: no bound).
  std::chrono::steady_clock::duration HandshakeTimeout{0};
  // One accept loop runs on each (empty: the listener's own executor).
  std::vector<asio::any_io_executor> AcceptExecutors;
};

// The server side of TLS on an accepted connection: the secured connection and the ALPN protocol
// chosen ("" when none). A failed handshake closes the connection.
struct SecuredConn {
  NetConnPtr Conn;
  std::string Protocol;
};
using ServerTlsFunc = std::function<Task<Result<SecuredConn>>(NetConnPtr conn)>;
// The handshake with an OpenSSL server context.
ServerTlsFunc TlsHandshakeWith(component::http::ServerContextPtr ctx);

// The parts of an incoming request the service reads, and how it answers.
struct IncomingRequest {
  std::string Method;
  std::string Authority;           // ":authority" (HTTP/1.1: the request target)
  std::string ProxyAuthorization;  // the field's value, "" when absent
  Addr Remote, Local;
  // Sends the response head (and flushes it).
  std::function<Task<Result<void>>(int status)> Respond;
  // The body both ways, once answered.
  ConnectStreamPtr Body;
  // The connection's protocol layer learnt that a client is authorised (ends the handshake bound).
  std::function<void()> Authenticated;
};

// The user name when value holds Basic credentials (any letter case of "Basic ", then standard
// padded base64 of "user:password") of users; the password is compared in constant time.
std::optional<std::string> VerifyProxyAuthorization(std::string_view value,
                                                    const std::map<std::string, std::string>& users);

class Service : public std::enable_shared_from_this<Service> {
public:
  static std::shared_ptr<Service> New(ServiceOptions opts);
  ~Service();
  // Serves HTTP/1.1 and HTTP/2 on tcp (behind tcpTls when given, else clear text) and HTTP/3 on
  // udp (which needs quicTls); either may be absent. Fails only while setting up HTTP/3.
  Result<void> Start(NetListenerPtr tcp, NetPacketConnPtr udp, ServerTlsFunc tcpTls,
                     std::optional<component::tls::Config> quicTls);
  // The local address of the HTTP/3 socket (invalid without one).
  Addr PacketAddr() const;
  // Stops accepting, closes the listeners and every connection; gives the joined errors.
  Result<void> Close();
  // Serves one accepted connection (after tcpTls, when set) to its end.
  Task<void> ServeConn(NetConnPtr conn);
  // The handler both HTTP versions hand every request to.
  Task<void> ServeRequest(IncomingRequest req);

  struct H3Part;

private:
  Service() = default;
  static Task<void> acceptLoop(std::weak_ptr<Service> weak, std::shared_ptr<NetListener> ln);
  Task<void> serveHttp1(NetConnPtr conn);
  void track(const std::shared_ptr<void>& session, std::function<void()> close);
  Result<void> startH3(NetPacketConnPtr udp, component::tls::Config tls);
  static Task<void> h3AcceptLoop(std::weak_ptr<Service> weak, std::shared_ptr<quic::Listener> ln);
  static Task<void> serveH3Conn(std::shared_ptr<Service> self, std::shared_ptr<quic::Connection> conn);
  static Result<void> closeH3(H3Part& h3);

  ServiceOptions opts_;
  ServerTlsFunc tls_;
  mutable std::mutex mu_;
  std::shared_ptr<NetListener> tcp_;      // guarded by mu_
  std::shared_ptr<H3Part> h3_;            // guarded by mu_
  std::vector<std::pair<std::weak_ptr<void>, std::function<void()>>> sessions_;  // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace lunvo::transport::trusttunnel
