#pragma once
// The service's tunnel over HTTP/2: one CONNECT request on a client connection of its own, its
// request and response bodies carrying capsules; each DATAGRAM capsule holds one IP packet
// with no context id in front. The client frames, checks and adjusts the packets itself.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/base/async.h"
#include "common/base/async_lock.h"
#include "common/base/netconn.h"
#include "component/h2/session.h"
#include "component/h3/capsule.h"
#include "transport/masque/ip_conn.h"

namespace lunvo::transport::masque {

// Where the HTTP/2 connections go: the dial function gives a connection already secured with
// the outbound's TLS settings (ALPN "h2"); it decides the address itself.
struct H2Transport {
  std::function<Task<Result<NetConnPtr>>(Context ctx)> DialTls;
};

// The request stream's bodies as a datagram channel.
class H2DatagramStream {
public:
  explicit H2DatagramStream(component::h2::StreamPtr stream);
  // One DATAGRAM capsule of value in one write ("connect-ip: failed to send datagram capsule: %w").
  Task<Result<void>> SendDatagram(std::span<const uint8_t> value);
  // The value of the next DATAGRAM capsule, capsules of other types read whole and dropped. A
  // capsule announced longer than component::h3::kMaxCapsuleValue fails before its value is
  // read, and the failure is final; a body that ends inside a capsule is truncated.
  Task<Result<std::vector<uint8_t>>> ReceiveDatagram();
  // Ends our body and abandons the request.
  Result<void> Close();

private:
  component::h2::StreamPtr stream_;
  AsyncMutex readMu_, writeMu_;
  component::h3::CapsuleReader reader_;  // under readMu_
  std::vector<std::byte> buf_;           // under readMu_
};

class H2IpConn final : public IpConn {
public:
  explicit H2IpConn(std::unique_ptr<H2DatagramStream> str) : str_(std::move(str)) {}
  ~H2IpConn() override { (void)Close(); }
  // Packets that fail the incoming check are dropped (logged at debug level) and the next one is
  // read; a failed receive closes the connection.
  Task<Result<std::vector<uint8_t>>> ReadPacket() override;
  // The hop limit is lowered; a packet that cannot be forwarded is dropped with a debug log and
  // no error. Nothing is ever handed back.
  Task<Result<std::vector<uint8_t>>> WritePacket(std::vector<uint8_t> packet) override;
  Result<void> Close() override;

private:
  Error closeErr() const;
  std::unique_ptr<H2DatagramStream> str_;
  mutable std::mutex mu_;
  Error closeErr_;  // set by the first Close
};

// The client connection the tunnel runs on (the caller closes it when the tunnel ends) and the
// tunnel.
struct H2Tunnel {
  std::shared_ptr<component::h2::Session> conn;
  IpConnPtr ip;
};

// The response head of a CONNECT.
struct H2Response {
  int status = 0;
  component::h2::Headers headers;
};

// Sends the CONNECT for uriTemplate on conn with header and waits for the response head; ctx
// bounds only that wait. A status outside 200..299 fails with "connect-ip: server responded
// with %d" (the response is still given through response when asked for).
Task<Result<std::unique_ptr<H2IpConn>>> DialH2(Context ctx, std::shared_ptr<component::h2::Session> conn,
                                                 std::string uriTemplate, component::h2::Headers header,
                                                 H2Response* response = nullptr);

// Dials a client connection through transport, opens the tunnel for uriTemplate and requires
// status 200. Failures: "connect-ip: failed to create client connection: %w"; "failed to dial
// connect-ip over HTTP/2: %w" around DialH2's; "failed to dial connect-ip: %v" with the status
// text for another 2xx; the service's login-failed message when the TLS layer reports that the
// service refused the client's key. Nothing stays open after a failure.
Task<Result<H2Tunnel>> ConnectTunnelH2(Context ctx, const H2Transport& transport, std::string uriTemplate);

// The message of a refused client key.
inline constexpr std::string_view kLoginFailed =
    "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";

}  // namespace lunvo::transport::masque
