#pragma once
// The Hysteria 2 client: one QUIC connection to the server at a time, authenticated by one HTTP/3
// request, carrying every proxied TCP connection on a raw bidirectional stream of its own and
// every UDP session in DATAGRAM frames. The connection is made on first use and made again when
// it was lost; the new one is in place before the one it replaces is closed. The client sends at
// the negotiated rate with Brutal, or under the BBR hook when there is no rate to hold. Datagrams
// may be obfuscated with Salamander, and go to a port of the server's list that changes at every
// hop interval. Thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/netconn.h"
#include "component/tls/config.h"
#include "transport/hysteria/hop.h"
#include "transport/hysteria2/realm/client.h"
#include "transport/quic/dial_quic.h"
#include "transport/quic/quic.h"

namespace lunvo::transport::hysteria2 {

// Dials the QUIC connection to address ("host:port") over the sockets packetDialer gives.
using QuicDialFunc = std::function<Task<Result<quic::ConnectionPtr>>(
    Context ctx, std::string address, std::shared_ptr<quic::PacketDialer> packetDialer, component::tls::Config tls,
    quic::Config quic, bool early)>;
// Puts the engine's BBR controller on a connection.
using CongestionHookFunc = std::function<Task<void>(quic::ConnectionPtr conn)>;

// A server behind NAT found through a realm rendezvous service: before every dial the client
// learns its own public addresses by STUN on the socket QUIC will use, asks the service to
// connect, and dials the first address the server answers with over that socket.
struct RealmConfig {
  realm::ClientPtr Client;
  // "host:port" (":3478" when left out).
  std::vector<std::string> StunServers;
  // A STUN server's host name to an address (none given: only IP literals are used).
  std::function<Task<Result<IpAddr>>(Context, std::string host)> Resolve;
};

// The largest UDP message the client sends in one datagram unless told otherwise.
inline constexpr size_t kDefaultUdpMtu = 1197;

struct ClientConfig {
  QuicDialFunc QuicDial;
  // Where the client's sockets come from (the outbound's dialer).
  std::shared_ptr<quic::PacketDialer> PacketDialer;
  // "host:port" of the server; with a port list the port is only the first one tried.
  std::string ServerAddress;
  // Port hopping: the server's ports (none: no hopping) and the bounds of the interval drawn
  // afresh for every hop.
  std::vector<uint16_t> ServerPorts;
  std::chrono::seconds HopIntervalMin{30};
  std::chrono::seconds HopIntervalMax{30};
  // Bytes per second; 0: unknown (send: the client runs BBR; receive: the server runs its own).
  uint64_t SendBps = 0;
  uint64_t ReceiveBps = 0;
  // Salamander's key; empty: no obfuscation.
  std::string SalamanderPassword;
  std::string Password;
  component::tls::Config Tls;  // without ALPN, "h3" is offered
  quic::Config Quic;           // datagrams are always enabled
  bool Udp = true;
  CongestionHookFunc Bbr;
  size_t UdpMtu = kDefaultUdpMtu;
  // With a realm the server's address comes from the rendezvous (ServerAddress and the port list
  // are not used).
  std::optional<RealmConfig> Realm;
  // Tests: the hop task's clock and look.
  hysteria::HopTimers HopTimers;
};

// "hysteria2: client closed"
const Error& ErrClientClosed();
// "hysteria2: UDP not enabled by the server"
const Error& ErrUdpDisabled();

class Client {
public:
  struct State;

  // Checks the configuration; connects on first use.
  static Result<std::shared_ptr<Client>> New(ClientConfig cfg);
  explicit Client(std::shared_ptr<State> s);
  // Closes as Close does.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A stream to address ("host:port") once the server accepted it; a refusal fails with the
  // server's message.
  Task<Result<NetConnPtr>> DialTCP(Context ctx, std::string address);
  // A UDP session: each write goes to its own destination; reads give the source. Read deadlines
  // work.
  Task<Result<NetPacketConnPtr>> ListenUDP(Context ctx);
  // Closes the connection (code 0, reason's text) and every session on it; later calls fail with
  // ErrClientClosed().
  Result<void> Close(Error reason);

  // The connection in use (none before the first and after Close).
  quic::ConnectionPtr Connection() const;
  // Connections made and authenticated so far.
  uint64_t Connects() const;
  // The send rate Brutal holds on the current connection (0: BBR or the stack's own controller).
  uint64_t BrutalRate() const;

private:
  std::shared_ptr<State> s_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace lunvo::transport::hysteria2
