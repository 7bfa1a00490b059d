#pragma once
// The TUIC server of both versions: on every accepted QUIC connection it authenticates the
// client (version 4 by token, version 5 by UUID and an exported token), then hands Connect
// streams and UDP packets to the callbacks. Streams and packets that arrive before the decision
// wait for it; a connection that does not authenticate within the timeout (and within the
// handshake deadline) is closed.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "transport/quic/quic.h"

namespace lunvo::transport::tuic::server {

// One received UDP packet of an association; replies go back the way it came.
class UdpPacket {
public:
  virtual ~UdpPacket() = default;
  virtual std::span<const uint8_t> Data() const = 0;
  // Sends a reply from `from`; gives the payload length.
  virtual Result<size_t> WriteBack(std::span<const uint8_t> data, const Addr& from) = 0;
  virtual void Drop() = 0;
  // The same for every packet of one association of one connection: network "tuic", text
  // "tuic-<connection uuid>-<association id>", the QUIC peer's address as raw address.
  virtual Addr LocalAddr() const = 0;
  virtual Addr InAddr() const = 0;
};
using UdpPacketPtr = std::shared_ptr<UdpPacket>;

struct ServerOption {
  // conn, the destination (an IP or a name with its port; unset for an address type that names
  // none), the authenticated version-5 user ("" for v4).
  std::function<Task<Result<void>>(NetConnPtr, Addr, std::string)> HandleTcpFn;
  std::function<void(Addr, UdpPacketPtr, std::string)> HandleUdpFn;
  std::vector<std::array<uint8_t, 32>> Tokens;                 // version 4 on when not empty
  std::map<std::array<uint8_t, 16>, std::string> Users;        // version 5 on when not empty
  std::chrono::milliseconds AuthenticationTimeout{1000};
  // The handshake deadline, from the client's first packet: a client that has not authenticated
  // by then is closed as at the end of AuthenticationTimeout, whichever comes first.
  std::chrono::steady_clock::duration HandshakeTimeout = std::chrono::seconds(30);
  size_t MaxUdpRelayPacketSize = 1373;
  std::string CongestionController;
  int CWND = 32;
  std::string BBRProfile;
};

class Server {
public:
  // Fails when the options give neither tokens nor users: no client could ever authenticate.
  static Result<std::shared_ptr<Server>> New(ServerOption opt, quic::ListenerPtr listener);
  virtual ~Server() = default;
  // Accepts until the listener is closed; gives the accept error.
  virtual Task<Error> Serve() = 0;
  virtual Result<void> Close() = 0;
  virtual Addr ListenAddr() const = 0;
};
using ServerPtr = std::shared_ptr<Server>;

// Application error codes the server closes connections with.
inline constexpr uint64_t kAuthenticationFailed = 0xFFFFFFF1;
inline constexpr uint64_t kAuthenticationTimeout = 0xFFFFFFF2;

// Equal contents compared in time that does not depend on where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace lunvo::transport::tuic::server
