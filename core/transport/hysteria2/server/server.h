#pragma once
// The Hysteria 2 server: a QUIC listener (ALPN "h3", Salamander optional) that is an HTTP/3 web
// server for everybody until a client authenticates with POST /auth at authority "hysteria" and a
// password of the user table. An authenticated connection gets status 233, its congestion
// controller (Brutal at the client's receive rate capped by our send rate, or the BBR hook), and
// its proxy traffic: bidirectional streams that start with the TCP request 0x401, and UDP
// sessions in QUIC DATAGRAM frames, fragmented to fit. Every other request, and every request of a
// client that gave a wrong password, is served by the masquerade handler (none: a plain 404).
//
// A connection runs on its QUIC connection's executor; the handlers are called from there and
// replies to UDP packets may come from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "transport/quic/h3/session.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::hysteria2 {

// One UDP packet a client sent in one of its sessions; replies go back through that session.
class UdpPacket {
public:
  virtual ~UdpPacket() = default;
  virtual std::span<const std::byte> Data() const = 0;
  virtual void Drop() = 0;
  // Sends data to the client as coming from `from` ("host:port" in the message), fragmented when
  // it does not fit one datagram. Fails once the session was forgotten (idle) or the connection
  // ended, and for a packet too large to send.
  virtual Result<size_t> WriteBack(std::span<const std::byte> data, const Addr& from) = 0;
  // The same for every packet of one session of one connection: network "hysteria2", text
  // "hysteria2-<connection uuid>-<session id>", the client's address as raw address.
  virtual Addr LocalAddr() const = 0;
  // The server's address the client reached.
  virtual Addr InAddr() const = 0;
};
using UdpPacketPtr = std::shared_ptr<UdpPacket>;

using MasqueradeHandler = std::function<Task<void>(quic::h3::StreamPtr)>;

// The stream of one proxied TCP connection (the response OK already written), its "host:port"
// target and the user name.
using TcpHandler = std::function<Task<void>(NetConnPtr, std::string, std::string)>;
// One whole UDP packet (fragments joined), its "host:port" target and the user name.
using UdpHandler = std::function<void(std::string, UdpPacketPtr, std::string)>;
// Installs a congestion controller of the caller's choice on a connection (the server runs one
// for what it sends when the client gave no rate, or when the server ignores it).
using CongestionHook = std::function<Task<void>(quic::ConnectionPtr)>;

inline constexpr size_t kDefaultUdpMTU = 1197;
inline constexpr std::chrono::seconds kDefaultUdpIdleTimeout{300};
// UDP sessions one connection keeps; a new one past it replaces the longest idle.
inline constexpr size_t kMaxUdpSessions = 1024;

struct ServiceOptions {
  // What we send at most, bytes per second: the cap on the client's announced receive rate (0:
  // the client's rate as it is).
  uint64_t SendBps = 0;
  // What we receive at most, told to clients as their send rate (0: no limit).
  uint64_t RecvBps = 0;
  // Clients' rates are not used: the server runs the congestion hook, and tells clients "auto".
  bool IgnoreClientBandwidth = false;
  // Salamander's key; empty: no obfuscation.
  std::string SalamanderPassword;
  // Must hold a certificate; empty NextProtos means "h3".
  component::tls::Config Tls;
  // Receive windows, time-outs and stream limits; datagrams are turned on when UDP is.
  quic::Config Quic;
  bool UDP = true;
  std::chrono::steady_clock::duration UdpIdleTimeout = kDefaultUdpIdleTimeout;
  // The largest datagram payload sent (0: kDefaultUdpMTU); smaller when the client takes less.
  size_t UdpMTU = kDefaultUdpMTU;
  TcpHandler HandleTcp;
  UdpHandler HandleUdp;
  MasqueradeHandler Masquerade;  // absent: a plain 404
  CongestionHook BBR;            // absent: the QUIC stack's own controller
};

class Server;
using ServerPtr = std::shared_ptr<Server>;

// Settings, the user table and the handlers, shared by the servers of every listen address.
class Service : public std::enable_shared_from_this<Service> {
public:
  // Fails without a certificate, or with a Salamander key it cannot use.
  static Result<std::shared_ptr<Service>> New(ServiceOptions opt);
  // Password to user name; replaces the table every server of this service reads.
  void UpdateUsers(std::map<std::string, std::string> passwordToUser);
  // A QUIC listener on pc (which it owns from here on, closed at once on a failure); Serve runs it.
  Result<ServerPtr> Listen(NetPacketConnPtr pc);

  struct State;
  explicit Service(std::shared_ptr<State> st) : st_(std::move(st)) {}

private:
  std::shared_ptr<State> st_;
};
using ServicePtr = std::shared_ptr<Service>;

class Server {
public:
  virtual ~Server() = default;
  // Accepts until closed; gives the accept error.
  virtual Task<Error> Serve() = 0;
  // Closes the listener, every connection and the socket.
  virtual Result<void> Close() = 0;
  virtual Addr ListenAddr() const = 0;
  // UDP sessions the open connections keep now.
  virtual size_t UdpSessionsForTest() const = 0;
};

// What an authentication request gets: the answer's fields and the rate Brutal sends at (0: the
// congestion hook runs instead): the client's receive rate capped by SendBps, unless the client
// gave none or the server ignores clients' rates.
struct Negotiation {
  uint64_t brutalBps = 0;
  bool udp = false;
  uint64_t rx = 0;
  bool rxAuto = false;
};
Negotiation Negotiate(uint64_t clientRx, const ServiceOptions& opt);

// The proxied-TCP stream once its request ID was read: the rest of the request, the response,
// then the handler. A request that does not read, or a handler that is missing, closes the stream.
Task<void> ServeTcpStream(NetConnPtr stream, std::string user, TcpHandler handler);

// The plain 404 every request gets when there is no masquerade handler.
Task<void> NotFound(quic::h3::StreamPtr s);

}  // namespace lunvo::transport::hysteria2
