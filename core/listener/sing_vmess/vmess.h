#pragma once
// The VMess server: users authenticated by their UUIDs (the AEAD request header), each stream,
// UDP association or Mux.Cool session handed to the shared inbound handler with the user's
// name, over the shared server front (TCP, TLS, REALITY, WebSocket, gRPC).

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/servers.h"
#include "listener/handler/handler.h"
#include "listener/inbound/server_runner.h"
#include "listener/manager/manager.h"
#include "listener/sing_vmess/server_front.h"
#include "listener/sing_vmess/vmess_request.h"

namespace lunvo::listener::sing_vmess {

// What every accepted stream needs: the users, the replay filter, the shared handler and the
// listener's additions.
struct Service {
  std::vector<UserKey> Users;
  ReplayFilter Replay;
  LegacyAuth Legacy;
  bool HasLegacy = false;  // some user has an alterId above 0
  handler::ListenerHandlerPtr Handler;
  adapter::inbound::Additions Additions;
};
using ServicePtr = std::shared_ptr<Service>;

// Reads and authenticates one request and hands its stream on; a failure closes the stream
// without a word to the client and without a log line.
Task<void> HandleConn(ServicePtr service, NetConnPtr conn);

class Listener final : public inbound::RunningServer, public listener::ProtocolServer {
public:
  // Without additions: inbound name "DEFAULT-VMESS" and empty special rules. A failure closes
  // every socket opened so far.
  static Result<std::shared_ptr<Listener>> New(const config::VmessServer& settings, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;
  // The settings' JSON text.
  std::string Config() const { return settings_.String(); }

private:
  Listener() = default;
  config::VmessServer settings_;
  ServicePtr service_;
  std::shared_ptr<ServerFront> front_;
};

// The "vmess" listener kind and the top-level "vmess-config" inbound.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::sing_vmess
