#pragma once
// The tailnet node as the "tailscale" outbound drives it. The node (coordination, WireGuard,
// relays, NAT traversal, its own DNS and preference store) is a platform component; this is
// the whole of what the adapter gives it and asks of it: the settings it is made with, its
// start and close, preference edits, the notification watch with its backend states, the
// full status and the exit-node look-up in it, the route query, DNS questions, its tailnet
// addresses, and dial and packet listen inside the tailnet.
//
// The product links NewUnavailableNode: no node library exists on this platform, so its start
// fails and every dial of a tailscale proxy returns that error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/base/netconn.h"
#include "common/base/netip.h"
#include "component/tls/cert_pool.h"

namespace lunvo::adapter::outbound::tailscale {

// The node's own outgoing sockets (coordination, relays, peers' endpoints) go through these,
// so they obey the adapter's interface binding, routing mark and dialer proxy.
using NodeDial = std::function<Task<Result<NetConnPtr>>(Context ctx, std::string network, std::string address)>;
using NodeListenPacket =
    std::function<Task<Result<NetPacketConnPtr>>(Context ctx, std::string network, std::string address)>;
// How the node finds the addresses of its coordination and relay servers.
using NodeLookup = std::function<Task<Result<std::vector<IpAddr>>>(Context ctx, std::string host)>;
using NodeLog = std::function<void(const std::string& message)>;

struct NodeSettings {
  std::string Dir;         // the node's state folder, resolved
  std::string Hostname;    // empty: the node's default
  std::string AuthKey;     // empty: the node waits for an interactive login
  std::string ControlURL;  // empty: the node's default coordination server
  bool Ephemeral = false;
  NodeLog UserLog;     // messages meant for the user
  NodeLog LibraryLog;  // the library's own tracing
  NodeDial Dial;
  NodeListenPacket ListenPacket;
  component::tls::CertPoolPtr RootCAs;  // trusted in addition to the system's roots
  NodeLookup Lookup;
};

// The node's life as its notifications tell it.
enum class BackendState { NoState, NeedsLogin, NeedsMachineAuth, Stopped, Starting, Running };

struct Notification {
  std::optional<BackendState> State;  // absent: the notification tells something else
};

// An open notification watch. Next gives the notifications in order; it ends with an error
// when the watch's context ends or the node stops.
class NotificationWatch {
public:
  virtual ~NotificationWatch() = default;
  virtual Task<Result<Notification>> Next() = 0;
  virtual void Close() = 0;
};
using NotificationWatchPtr = std::unique_ptr<NotificationWatch>;

// One device of the tailnet as the node's status lists it.
struct PeerStatus {
  std::string ID;        // the node's stable id
  std::string HostName;  // short name
  std::string DNSName;   // full name in the tailnet, with the final dot
  std::vector<IpAddr> TailscaleIPs;
  std::vector<Prefix> PrimaryRoutes;  // the subnets the peer advertises and serves
  bool ExitNodeOption = false;        // the peer offers itself as exit node
};

struct Status {
  std::string BackendState;
  std::vector<IpAddr> SelfIPs;
  std::vector<PeerStatus> Peers;
};

// The exit node chosen by name or address: exactly one of the two is set.
struct ExitNodeChoice {
  std::string ID;
  IpAddr IP;
};

// A preference edit: only the fields that hold a value change.
struct MaskedPrefs {
  std::optional<bool> RouteAll;                      // accept advertised subnet routes
  std::optional<std::string> AutoExitNode;           // automatic exit-node expression
  std::optional<ExitNodeChoice> ExitNode;            // a fixed exit node
  std::optional<bool> ExitNodeAllowLANAccess;
  bool Empty() const { return !RouteAll && !AutoExitNode && !ExitNode && !ExitNodeAllowLANAccess; }
};

class Node {
public:
  virtual ~Node() = default;
  // Brings the node up (state, coordination, the tunnel); it may come to run later, which the
  // notifications tell.
  virtual Task<Result<void>> Start() = 0;
  // Synchronous and idempotent; gives the error of the shutdown.
  virtual Result<void> Close() = 0;

  // The local client's operations.
  virtual Task<Result<void>> EditPrefs(Context ctx, MaskedPrefs prefs) = 0;
  // With initialState the first notification carries the current state.
  virtual Task<Result<NotificationWatchPtr>> WatchNotifications(Context ctx, bool initialState) = 0;
  virtual Task<Result<Status>> GetStatus(Context ctx) = 0;
  // The exit node that text (a tailnet IP, a host or DNS name, or a stable id) names in st;
  // the library's error when it names none.
  virtual Result<ExitNodeChoice> ResolveExitNode(const std::string& text, const Status& st) const = 0;
  // Whether the node would carry traffic to the destination: a peer's address, an accepted
  // subnet route or, with an exit node in use, anywhere.
  virtual Task<Result<bool>> Routes(Context ctx, std::string network, AddrPort destination) = 0;
  // The node's own DNS answers one question (type by its mnemonic) in wire form.
  virtual Task<Result<std::vector<uint8_t>>> QueryDNS(Context ctx, std::string name, std::string type) = 0;

  // The node's tailnet addresses (either may be unset).
  virtual std::pair<IpAddr, IpAddr> TailscaleIPs() const = 0;
  // Connections and packet sockets inside the tailnet; address is "ip:port".
  virtual Task<Result<NetConnPtr>> Dial(Context ctx, std::string network, std::string address) = 0;
  virtual Task<Result<NetPacketConnPtr>> ListenPacket(std::string network, std::string address) = 0;
};
using NodePtr = std::shared_ptr<Node>;
using NodeMaker = std::function<Result<NodePtr>(NodeSettings settings)>;

// "tailscale node is not available in this build"
const Error& ErrNodeUnavailable();
// The node this build links: made without fault, it fails at start with ErrNodeUnavailable and
// has nothing to offer.
Result<NodePtr> NewUnavailableNode(NodeSettings settings);

}  // namespace lunvo::adapter::outbound::tailscale
