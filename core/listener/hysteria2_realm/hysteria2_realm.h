#pragma once
// The "hysteria2-realm" listener kind: the rendezvous service Hysteria2 servers behind NAT and
// their clients meet at (HTTP, or HTTPS when a certificate is given), one TCP listener per listen
// address, with the expiry sweep of its sessions. It hands no traffic to the dispatcher.

#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/hysteria2_realm/service.h"
#include "listener/inbound/server_runner.h"

namespace lunvo::listener::hysteria2_realm {

struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;  // "host:port", several joined by ","
  std::string Token;
  int64_t MaxRealms = 65536;
  int64_t MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = std::string(kDefaultRealmNamePattern);
  // HTTPS when both are set.
  std::string Certificate, PrivateKey;
  std::string ClientAuthType, ClientAuthCert, EchKey;
  // Kept (and shown by Config) but not offered in the handshake.
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
};

// True when a listener on address would be reachable from other hosts (any address that is not
// a loopback one, the unspecified addresses and names other than "localhost" included).
bool ExposedBeyondLoopback(std::string_view address);

class Listener final : public inbound::RunningServer {
public:
  // The tunnel and additions are not used: the service hands nothing to the dispatcher. A listen
  // address beyond loopback without TLS is served, with a warning in the log.
  static Result<std::shared_ptr<Listener>> New(const Hysteria2RealmServer& s, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {}, Timing timing = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  // Closes the listeners and stops the sweep; requests being served (an event stream, a waiting
  // connect) go on. The last listener error.
  Result<void> Close() override;
  // The settings as JSON text.
  std::string Config() const;
  const std::shared_ptr<Service>& ServiceForTest() const { return service_; }

private:
  Listener() = default;
  Hysteria2RealmServer settings_;
  std::shared_ptr<Service> service_;
  std::vector<std::shared_ptr<NetListener>> listeners_;
  std::vector<std::string> addrs_;
  Context::CancelFunc stopSweep_;
  bool closed_ = false;
};

// The runner of the "hysteria2-realm" listener kind (`listener/servers` enters it in LunvoCore's
// table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::hysteria2_realm
