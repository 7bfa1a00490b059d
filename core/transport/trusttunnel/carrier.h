#pragma once
// What a TrustTunnel client and server need of the HTTP version beneath them: CONNECT streams on
// one long-lived HTTP/2 (over TLS) or HTTP/3 (over QUIC) connection. The client's carrier dials
// its server when it has no usable connection and opens every request on the one it has; the
// server's side is a request handed in by the HTTP session.

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/base/netconn.h"

namespace lunvo::transport::trusttunnel {

// One CONNECT exchange: its body bytes both ways.
class ConnectStream {
public:
  virtual ~ConnectStream() = default;
  // Client: waits for the response head and gives its status.
  virtual Task<Result<int>> Status() = 0;
  // Body bytes of the peer; errors::EOF_() once the peer ended its side.
  virtual Task<Result<size_t>> Read(std::span<std::byte> b) = 0;
  // Returns once the session took every byte (flow control may hold it back).
  virtual Task<Result<size_t>> Write(std::span<const std::byte> b) = 0;
  // Ends our side of the body once what was written is sent.
  virtual void CloseWrite() = 0;
  // Abandons the stream both ways, unless both sides already ended.
  virtual void Reset() = 0;
  // Whether the peer ended its body and we read it all.
  virtual bool PeerEnded() const = 0;
  // The addresses of the connection that carries the stream.
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
};
using ConnectStreamPtr = std::shared_ptr<ConnectStream>;

// The status of a response head's ":status" field.
Result<int> ParseStatus(std::string_view status);

// A CONNECT request: the target as ":authority" and the two fields every request carries.
struct ConnectRequest {
  std::string Authority;  // "host:port", or one of the pseudo-hosts "_udp2", "_check"
  std::string UserAgent;
  std::string ProxyAuthorization;
  bool HasBody = true;  // false: the request ends with its head (the health check)
};

// The client's HTTP transport: one connection to its server, dialled on demand.
class Carrier {
public:
  virtual ~Carrier() = default;
  // Opens the request on the current connection, dialling a new one when there is none or it can
  // take no more requests. Honours ctx and the awaiter's cancellation.
  virtual Task<Result<ConnectStreamPtr>> Open(Context ctx, ConnectRequest req) = 0;
  // Refuses later requests (errors::NetClosed()) and closes the connection when it carries no
  // stream; tunnels already open run on to their own end, and their connection closes once it
  // has been idle for the carrier's idle time.
  virtual void Close() = 0;
};
using CarrierPtr = std::shared_ptr<Carrier>;

// Dials the server and secures the connection (TLS with ALPN "h2"); the carrier speaks HTTP/2 on
// what it gives without negotiating anything.
using SecureDialFunc = std::function<Task<Result<NetConnPtr>>(Context ctx)>;

// HTTP/2 with prior knowledge over connections from dial; a connection without open streams for
// idleTimeout is closed (the next request dials again).
CarrierPtr NewH2Carrier(SecureDialFunc dial, std::chrono::steady_clock::duration idleTimeout);

}  // namespace lunvo::transport::trusttunnel
