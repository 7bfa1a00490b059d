#pragma once
// The AnyTLS server: TLS connections whose first read holds the whole preamble (the SHA-256 of
// a user's password, a 2-byte padding length and that much padding), then the server side of an
// AnyTLS session; every stream names its destination in SOCKS form and goes to the shared
// handler (UDP over TCP by its reserved name). A bad or short preamble or an unknown password
// closes the connection without a byte sent back.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/handler/handler.h"
#include "listener/inbound/server_runner.h"
#include "listener/sing_vmess/server_front.h"
#include "transport/anytls/padding/padding.h"

namespace lunvo::listener::anytls {

struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;  // addresses separated by ","
  std::map<std::string, std::string> Users;  // name → password
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string PaddingScheme;  // empty: the built-in scheme
  // The record as JSON (keys as in a profile; users, client-auth and padding-scheme left out
  // when empty).
  std::string String() const;
};

// What every accepted connection needs.
struct Service {
  std::map<std::array<uint8_t, 32>, std::string> Users;  // password digest → user name
  transport::anytls::padding::HolderPtr Padding;
  handler::ListenerHandlerPtr Handler;
};
using ServicePtr = std::shared_ptr<Service>;

// Serves one accepted TLS connection to its end and closes it.
Task<void> HandleConn(ServicePtr service, NetConnPtr conn);

class Listener final : public inbound::RunningServer {
public:
  // Without additions: inbound name "DEFAULT-ANYTLS" and empty special rules. A failure leaves
  // no listener open.
  static Result<std::shared_ptr<Listener>> New(const AnyTLSServer& settings, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;
  std::string Config() const { return settings_.String(); }
  const ServicePtr& GetService() const { return service_; }

private:
  Listener() = default;
  AnyTLSServer settings_;
  ServicePtr service_;
  std::shared_ptr<sing_vmess::ServerFront> front_;
};

// The "anytls" listener kind.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::anytls
