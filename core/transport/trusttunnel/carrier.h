#pragma once
// What a TrustTunnel client and server need of the HTTP version beneath them: CONNECT streams on
// one long-lived HTTP/2 (over TLS) or HTTP/3 (over QUIC) connection. The client's carrier dials
// its server when it has no usable connection and opens every request on the one it has; the
// server's side is a request handed in by the HTTP session.

#include <atomic>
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

// A CONNECT exchange on one stream of an HTTP/2 or HTTP/3 session, whose stream types offer the
// same calls. A client's stream reads its status from the response head; a server's stream was
// answered by the service already.
template <class StreamPtr>
class HttpConnectStream final : public ConnectStream {
public:
  HttpConnectStream(StreamPtr s, Addr local, Addr remote, bool client)
      : s_(std::move(s)), local_(std::move(local)), remote_(std::move(remote)), client_(client) {}
  Task<Result<int>> Status() override {
    if (!client_) co_return 200;
    auto head = co_await s_->Head();
    if (!head) co_return std::unexpected(head.error());
    std::string_view status;
    for (const auto& [name, value] : *head) {
      if (name == ":status") {
        status = value;
        break;
      }
    }
    co_return ParseStatus(status);
  }
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    auto n = co_await s_->Read(b);
    if (!n && n.error().Is(errors::EOF_())) ended_ = true;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return s_->Write(b); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Reset() override { s_->Reset(); }
  bool PeerEnded() const override { return ended_; }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }

private:
  StreamPtr s_;
  Addr local_, remote_;
  bool client_;
  std::atomic<bool> ended_{false};
};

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
