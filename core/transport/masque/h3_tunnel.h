#pragma once
// The service's tunnel over HTTP/3: an extended CONNECT with the service's protocol token on a
// QUIC connection of the caller's, IP packets in HTTP/3 datagrams (quarter stream id, context
// id 0, the packet), the address and route capsules on the request stream.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/channel.h"
#include "transport/masque/capsules.h"
#include "transport/masque/ip_conn.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::masque {

// The CONNECT-IP connection over one request stream: its packets travel in the stream's HTTP/3
// datagrams of context 0 (the session routes datagrams by stream); other contexts are dropped.
class H3IpConn final : public IpConn {
public:
  static std::unique_ptr<H3IpConn> New(quic::h3::StreamPtr stream, quic::ConnectionPtr conn);
  ~H3IpConn() override;
  // Packets that fail the incoming check are dropped; the tunnel's end (the stream's, the
  // connection's, a malformed capsule) ends reading with its cause.
  Task<Result<std::vector<uint8_t>>> ReadPacket() override;
  // The hop limit is lowered (a packet that cannot be forwarded is dropped with a debug log); a
  // packet too large for a datagram of this connection is not sent, and an ICMP "packet too
  // big" for the sender is handed back. The MSS of TCP SYNs both ways is lowered to what one
  // datagram holds.
  Task<Result<std::vector<uint8_t>>> WritePacket(std::vector<uint8_t> packet) override;
  Result<void> Close() override;

  // Sends ROUTE_ADVERTISEMENT with ranges on the request stream.
  Task<Result<void>> AdvertiseRoutes(std::vector<AddressRange> ranges);
  // What the server assigned and advertised last (empty until its capsules came).
  std::vector<AddressEntry> AssignedAddresses() const;
  std::vector<AddressRange> Routes() const;

  struct State;

private:
  explicit H3IpConn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct H3Response {
  int status = 0;
  quic::h3::Headers headers;
};

// Sends the CONNECT for uriTemplate with protocol once the server's SETTINGS came (they must
// enable HTTP datagrams and, unless ignoreExtendedConnect, extended CONNECT) and waits for the
// response head; ctx bounds the waits. Status outside 200..299: "connect-ip: server responded
// with %d" (the response still given through response).
Task<Result<std::unique_ptr<H3IpConn>>> DialEx(Context ctx, quic::h3::SessionPtr session, std::string uriTemplate,
                                                 std::string protocol, quic::h3::Headers header,
                                                 bool ignoreExtendedConnect, H3Response* response = nullptr);

// The HTTP/3 transport the tunnel runs on (the caller closes it when the tunnel ends) and the
// tunnel.
struct H3Tunnel {
  quic::h3::SessionPtr transport;
  IpConnPtr ip;
};

// Opens HTTP/3 on conn with the service's settings, the tunnel for uriTemplate, advertises the
// service's routes and requires status 200. On failure the transport and the tunnel are closed
// (closing the transport closes conn with H3_NO_ERROR; the socket beneath stays the caller's). Failures: "failed to dial connect-ip: %v"; the
// login-failed message when the server closed the connection for an unknown client key.
Task<Result<H3Tunnel>> ConnectTunnel(Context ctx, quic::ConnectionPtr conn, std::string uriTemplate);

}  // namespace lunvo::transport::masque
