#pragma once
// The Trojan server: the 56-character key names the user (compared in constant time against
// every user's), then one request (connect, UDP associate, or the multiplex command 0x7F, whose
// smux streams each carry one more request), over the shared server front, optionally with a
// Shadowsocks AEAD layer directly below the request. A client that fails any step is closed
// without a byte sent back.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/config/servers.h"
#include "listener/handler/handler.h"
#include "listener/inbound/server_runner.h"
#include "listener/sing_vmess/server_front.h"
#include "transport/shadowsocks/core/cipher.h"

namespace lunvo::listener::trojan {

struct TrojanUser {
  std::string Username;
  std::string Password;
};
struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
};
struct TrojanServer {
  bool Enable = false;
  std::string Listen;
  std::vector<TrojanUser> Users;
  std::string WsPath, GrpcServiceName, Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  reality::Config RealityConfig;
  config::MuxOption MuxOption;
  trojan::TrojanSSOption TrojanSSOption;
  std::string String() const;
};

inline constexpr uint8_t kCommandMux = 0x7f;

// What every accepted stream needs.
struct Service {
  std::vector<std::pair<std::string, std::string>> Users;  // key (56 hex characters), name
  transport::shadowsocks::core::CipherPtr Cipher;          // none without the Shadowsocks layer
  handler::ListenerHandlerPtr Handler;
};
using ServicePtr = std::shared_ptr<Service>;

// Serves one accepted stream to its end and closes it.
Task<void> HandleConn(ServicePtr service, NetConnPtr conn);

class Listener final : public inbound::RunningServer {
public:
  // Without additions: inbound name "DEFAULT-TROJAN" and empty special rules.
  static Result<std::shared_ptr<Listener>> New(const TrojanServer& settings, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const { return settings_.String(); }

private:
  Listener() = default;
  TrojanServer settings_;
  ServicePtr service_;
  std::shared_ptr<sing_vmess::ServerFront> front_;
};

// The "trojan" listener kind.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::trojan
