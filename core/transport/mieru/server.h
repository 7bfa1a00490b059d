#pragma once
// The mieru server: a stored configuration (port bindings, users, the listener factory its
// caller gives), started and stopped as a whole. While it runs it accepts streams on every port
// of every binding, authenticates each one's first segment and queues the accepted requests
// for Accept. A stopped server can be started again.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "transport/mieru/client.h"
#include "transport/mieru/session.h"

namespace lunvo::transport::mieru {

struct ServerUserConfig {
  std::string name;
  std::string password;
  bool operator==(const ServerUserConfig&) const = default;
};

using ListenFunc = std::function<Result<NetListenerPtr>(std::string network, std::string address)>;
using ListenPacketFunc = std::function<Result<NetPacketConnPtr>(std::string network, std::string address)>;

struct ServerConfig {
  std::vector<PortBinding> port_bindings;
  std::vector<ServerUserConfig> users;
  std::optional<TrafficPattern> traffic_pattern;
  // Present only when set: only clients whose nonce names their user are tried.
  std::optional<bool> user_hint_is_mandatory;
  ListenFunc listen;
  ListenPacketFunc listen_packet;  // for UDP bindings
  // The host every binding listens on; empty: all addresses.
  std::string bind_host;
  // How long an accepted stream has to present its first segment and request.
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
  // What becomes of a stream whose first segment or request is refused (a listener drains it,
  // so a prober sees no close after the bytes the check took); none: it is closed at once.
  std::function<Task<void>(NetConnPtr)> refused;
};

// Accepts from ln until closed() says so or the listener is closed, handing each stream to
// serve; any other accept failure waits before the next try (5 ms doubling to 1 s), so a
// failing socket (descriptor exhaustion) never spins a thread.
Task<void> AcceptLoop(std::shared_ptr<NetListener> ln, std::function<bool()> closed, std::function<void(NetConnPtr)> serve);

class Server : public std::enable_shared_from_this<Server> {
public:
  static std::shared_ptr<Server> Make();
  // "server config has no user", "user name is empty", "password is empty", "server config has
  // no port binding", "invalid transport protocol", the port range's error.
  Result<void> Store(ServerConfig c);
  Result<ServerConfig> Load() const;
  // Opens every port; a failure closes what was opened and gives the listen error.
  Result<void> Start();
  // Closes every listener and ends the queue; the last close error.
  Result<void> Stop();
  bool IsRunning() const;
  std::vector<std::string> AddrList() const;
  // The next authenticated request: "mieru: server is stopped" once stopped.
  Task<Result<Incoming>> Accept();

private:
  Server() = default;
  using Queue = BasicChannel<std::shared_ptr<Incoming>>;
  static Task<void> enqueue(std::shared_ptr<Queue> q, Incoming in);
  static Task<void> handshake(NetConnPtr c, std::shared_ptr<const std::vector<ServerUser>> users, bool hintMandatory,
                       std::chrono::steady_clock::duration timeout, std::shared_ptr<Queue> q,
                       std::shared_ptr<common::replay::WindowFilter> seen,
                       std::function<Task<void>(NetConnPtr)> refused);

  mutable std::mutex mu_;
  std::optional<ServerConfig> config_;                // guarded by mu_
  std::vector<std::shared_ptr<NetListener>> listeners_;  // guarded by mu_
  std::vector<std::shared_ptr<NetPacketConn>> packetConns_;  // guarded by mu_
  std::shared_ptr<Queue> queue_;                      // guarded by mu_
  std::shared_ptr<std::atomic<bool>> stopped_;        // guarded by mu_ (the flag itself is atomic)
  // The nonces of the open requests taken, kept across a stop and a start.
  const std::shared_ptr<common::replay::WindowFilter> seen_ =
      std::make_shared<common::replay::WindowFilter>(kReplayWindowSeconds);
};

}  // namespace lunvo::transport::mieru
