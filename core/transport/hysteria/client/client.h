#pragma once
// The Hysteria v1 client: one QUIC connection to the server at a time, opened on the first dial.
// Its first stream is the control stream, which carries the hello (protocol version, the
// client's send and receive rates, the authentication bytes) and the server's answer, then stays
// open for the connection's life. Every proxied TCP connection is one further stream that starts
// with a request naming the target; every UDP session is one further stream (its lifeline) plus
// QUIC datagrams that carry the session id, the remote address and the payload, fragmented when
// a payload does not fit one datagram. After the server's answer the send rate the server granted
// is enforced by the congestion controller the factory makes (Brutal, from the outbound).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/base/async_lock.h"
#include "common/base/channel.h"
#include "transport/hysteria/client/transport.h"
#include "transport/hysteria/protocol.h"
#include "transport/quic/congestion.h"

namespace lunvo::transport::hysteria {

// From the rate the server grants to the client's sending (bytes per second) to the controller
// that holds the connection to it.
using CongestionFactory = std::function<std::unique_ptr<quic::CongestionControl>(uint64_t bps)>;

// Closing codes the client sends.
inline constexpr uint64_t kCloseProtocolError = 1;  // reason "protocol error"
inline constexpr uint64_t kCloseAuthError = 2;      // reason "auth error"
// UDP messages a session queues for its reader; more are dropped.
inline constexpr size_t kUdpQueueCapacity = 1024;

struct ClientOptions {
  ClientTransport Transport;
  std::string ServerAddr;   // host:port, an IPv6 host in brackets
  std::string ServerPorts;  // port list to hop over; empty: no hopping
  std::string Protocol;     // "udp" (or empty) or "wechat-video"
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  Bytes Auth;
  CongestionFactory Congestion;  // none: the stack's own controller stays
  std::shared_ptr<const Obfuscator> Obfs;
  component::tls::Config TLS;
  quic::Config QUIC;
  Duration HopInterval = std::chrono::seconds(10);
  // TCP connections are handed out before the server's answer; their first read reads it.
  bool FastOpen = false;
  // The control stream must open, and the server's hello must come, within this time each: a
  // server that takes the connection and never answers would otherwise hold every dial, which
  // waits for the connect, for as long as keep-alives hold the connection open.
  Duration HelloTimeout = std::chrono::seconds(10);
};

// "closed": every open after Close.
const Error& ErrClientClosed();

// One UDP session as the outbound sees it: payloads with "host:port" texts.
class UDPConn {
public:
  virtual ~UDPConn() = default;
  struct Message {
    std::span<const std::byte> Data;  // valid while `keep` lives
    std::shared_ptr<const void> keep;
    std::string Addr;                 // the source, host:port ([host]:port for IPv6)
  };
  // The next message; waits until one comes or the session ends ("closed" once the queue is
  // empty after the end).
  virtual Task<Result<Message>> ReadFrom() = 0;
  // One payload to destination ("host:port"), fragmented when it does not fit one datagram.
  virtual Task<Result<void>> WriteTo(std::span<const std::byte> payload, std::string destination) = 0;
  virtual Result<void> Close() = 0;
  virtual Addr LocalAddr() const = 0;
  // On the session's stream: a read deadline that passes ends the session.
  virtual Result<void> SetDeadline(Deadline t) = 0;
  virtual Result<void> SetReadDeadline(Deadline t) = 0;
  virtual Result<void> SetWriteDeadline(Deadline t) = 0;
  virtual asio::any_io_executor GetExecutor() const = 0;
};
using UDPConnPtr = std::unique_ptr<UDPConn>;

class Client : public std::enable_shared_from_this<Client> {
public:
  struct State;
  static std::shared_ptr<Client> New(ClientOptions opt);
  explicit Client(ClientOptions opt);
  ~Client();

  // A stream to host:port (host: the target's name, else its IP literal).
  Task<Result<NetConnPtr>> DialTCP(std::string host, uint16_t port, std::shared_ptr<PacketDialer> dialer);
  Task<Result<UDPConnPtr>> DialUDP(std::shared_ptr<PacketDialer> dialer);
  // Closes the current connection (code 0) for good: every later dial fails with "closed".
  Result<void> Close();

  // The current QUIC connection (none before the first dial).
  quic::ConnectionPtr Session() const;
  const ClientOptions& Options() const { return opt_; }

  struct Opened {
    quic::ConnectionPtr conn;
    std::unique_ptr<quic::Stream> stream;
  };
  // The current connection (connecting when there is none) and a new stream on it; a stream that
  // cannot be opened for another reason than the peer's stream limit replaces the connection.
  Task<Result<Opened>> openStreamWithReconnect(std::shared_ptr<PacketDialer> dialer);

private:
  Task<Result<quic::ConnectionPtr>> connectToServer(std::shared_ptr<PacketDialer> dialer);

  ClientOptions opt_;
  std::shared_ptr<State> s_;
};

}  // namespace lunvo::transport::hysteria
