#pragma once
// The VLESS server: users named by their UUIDs, each with the flow it may ask for (none or
// xtls-rprx-vision); every request's stream, UDP stream or multiplexed session goes to the
// shared inbound handler with the user's name, over the shared server front (TCP with TLS or
// REALITY, WebSocket, gRPC) or the XHTTP handler on HTTP/1.1 and HTTP/2, optionally under the
// VLESS encryption layer ("decryption", which also serves plain TCP on its own). A request that
// fails any check is closed without a byte back.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/servers.h"
#include "listener/handler/handler.h"
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "listener/sing_vmess/server_front.h"
#include "transport/vless/encryption/instance.h"
#include "transport/xhttp/server.h"

namespace lunvo::listener::sing_vless {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
};
// The "xhttp-config" of the server: the XHTTP settings its handler serves.
// The XHTTP settings of the server, as the listener entry holds them.
using XHTTPSettings = inbound::XHTTPConfig;
struct VlessServer {
  bool Enable = false;
  std::string Listen;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  XHTTPSettings XHTTPConfig;
  std::string GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  std::string String() const;
};

// What every accepted stream needs: users by UUID, each name's flow, the shared handler.
struct Service {
  std::map<std::array<uint8_t, 16>, std::string> Users;
  std::map<std::string, std::string> Flows;
  handler::ListenerHandlerPtr Handler;
  // Later entries with the same UUID or name replace earlier ones (so users that share a name
  // share the flow of the last of them).
  void UpdateUsers(const std::vector<VlessUser>& users);
};
using ServicePtr = std::shared_ptr<Service>;

// Reads one request and serves it; the error says why a stream was refused (the caller closes
// it). Exposed for the tests.
Task<Result<void>> NewConnection(const Service& service, NetConnPtr& stream);
// Serves one accepted stream to its end, after the decryption handshake when there is a
// decryption instance; a refused one is closed.
Task<void> HandleConn(ServicePtr service, transport::vless::encryption::ServerInstancePtr decryption, NetConnPtr conn);
// The XHTTP handler whose connections go to HandleConn (through the decryption layer when there
// is one); fails with its settings' range errors.
Result<std::shared_ptr<transport::xhttp::RequestHandler>> NewXHTTPHandler(
    const XHTTPSettings& x, ServicePtr service, transport::vless::encryption::ServerInstancePtr decryption);

class Listener final : public inbound::RunningServer {
public:
  // Without additions: inbound name "DEFAULT-VLESS" and empty special rules. A failure closes
  // every socket opened so far, and the decryption instance.
  static Result<std::shared_ptr<Listener>> New(const VlessServer& settings, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  // Closes the listeners (the last failure is the result), then the decryption instance.
  Result<void> Close() override;
  std::string Config() const { return settings_.String(); }

private:
  Listener() = default;
  VlessServer settings_;
  ServicePtr service_;
  std::shared_ptr<sing_vmess::ServerFront> front_;
  transport::vless::encryption::ServerInstancePtr decryption_;  // closed by Close
};

// The "vless" listener kind.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::sing_vless
