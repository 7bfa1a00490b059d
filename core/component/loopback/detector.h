#pragma once
// Breaks loops through the engine's own listeners: a direct outbound that connects to one of
// them gets its own connection back as a new incoming one. The detector remembers the local
// endpoints of every connection and socket a direct outbound opened and refuses a new request
// whose source is one of them.
//
// Each direct outbound owns one Detector. A Detector made while DISABLE_LOOPBACK_DETECTOR is
// true (read once per process) is empty: it passes connections through and refuses no loop.
//
// Every detector, empty or not, also refuses dials to the engine's own service ports on this
// machine: the ports its controller and listeners are bound to (registered with
// RegisterOwnPort while they listen) and the helper's port on loopback, so the engine's proxy
// cannot be used to reach its own control interfaces.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/base/error.h"
#include "constant/conn.h"
#include "constant/metadata.h"

namespace lunvo::component::loopback {

// "reject loopback connection", wrapped by every refusal as "%w to: <destination>".
const Error& ErrReject();

// The truth value of the switch's text: "1", "t", "T", "TRUE", "true", "True" turn the
// detector off; anything else (unset, empty, "0", "yes", ...) leaves it on.
bool parseDisableSwitch(const char* value);

// The helper service's port on loopback.
inline constexpr uint16_t kHelperPort = 53725;

// Registers a TCP port the engine listens on, with the address it is bound to (unspecified:
// every address of this machine). It stays registered until the handle is destroyed.
[[nodiscard]] std::shared_ptr<void> RegisterOwnPort(AddrPort bound);
// The refusal ("reject loopback connection to: <shown>") of a dial to ip:port that reaches a
// registered port (on loopback or on an address of this machine) or the helper's port on
// loopback.
Result<void> CheckOwnPort(IpAddr ip, uint16_t port, std::string_view shown);
// True when a connection from peer to local is one of the engine's own direct connections
// seen from its other end: a request relayed by the engine's proxy.
bool IsOwnConnection(AddrPort peer, AddrPort local);

class Detector {
public:
  Detector() = default;  // empty: passes everything through
  // Follows DISABLE_LOOPBACK_DETECTOR.
  static Detector New();
  // An empty detector when disabled, a working one otherwise.
  static Detector New(bool disabled);

  bool Enabled() const { return impl_ != nullptr; }

  // Records the connection's local endpoint until the returned connection is closed (or
  // destroyed, which closes it).
  constant::ConnPtr NewConn(constant::ConnPtr&& conn) const;
  // Records the socket's local port until the returned socket is closed or destroyed.
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr&& conn) const;
  // Refuses a TCP request to one of the engine's own ports (CheckOwnPort; a destination named
  // "localhost" counts as loopback), and one whose source endpoint is recorded, unless the
  // request came to a listener other than where that connection goes and the kernel holds a
  // connection from the source to that listener: a client sharing its port with one of our
  // connections elsewhere.
  Result<void> CheckConn(const constant::Metadata& metadata) const;
  // Refuses a connection that reached one of the engine's own ports after its destination was
  // resolved (a name that resolves to this machine).
  Result<void> CheckDialed(const Addr& remote) const;
  // Refuses a UDP request from an address of this machine (or loopback) whose source port is
  // recorded. A failure of the local-address query is returned as it is.
  Result<void> CheckPacketConn(const constant::Metadata& metadata) const;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lunvo::component::loopback
