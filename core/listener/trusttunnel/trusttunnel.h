#pragma once
// The TrustTunnel server inbound: one TrustTunnel service per listen address, serving HTTP/1.1 and
// HTTP/2 over TLS on TCP and/or HTTP/3 on UDP as "network" says; every authorised tunnel goes to
// the dispatcher through the shared handler with the inbound type TrustTunnel and its user.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/inbound/server_runner.h"
#include "transport/trusttunnel/server.h"

namespace lunvo::listener::trusttunnel {

struct TrustTunnelServer {
  bool Enable = false;
  std::string Listen;                        // "host:port", several joined by ","
  std::map<std::string, std::string> Users;  // user name to password
  std::string Certificate, PrivateKey;       // both required
  // "request", "require-any", "verify-if-given", "require-and-verify"; a client CA given with no
  // type means "require-and-verify".
  std::string ClientAuthType, ClientAuthCert;
  std::string EchKey;
  // Entries beginning with "tcp" serve TCP, with "udp" UDP (any letter case); empty: TCP only.
  std::vector<std::string> Network;
  std::string CongestionController;
  int64_t CWND = 0;
  std::string BBRProfile;
  // The record as JSON (keys as in a profile; empty fields left out as the entry leaves them).
  std::string String() const;
};

class Listener final : public inbound::RunningServer {
public:
  // Without additions: inbound name "DEFAULT-TRUSTTUNNEL" and empty special rules. Refuses a
  // record without certificate and key ("disallow using TrustTunnel without certificates
  // config"); a failure closes whatever it had opened.
  static Result<std::shared_ptr<Listener>> New(const TrustTunnelServer& s, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  // The TCP listeners' addresses, then the UDP sockets', in listen order.
  std::vector<std::string> AddrList() const override;
  // Closes every service (with its listeners and sockets); gives the last error met.
  Result<void> Close() override;
  std::string Config() const { return config_.String(); }

private:
  Listener() = default;
  TrustTunnelServer config_;
  std::vector<transport::trusttunnel::ServicePtr> services_;
  std::vector<std::string> tcpAddrs_, udpAddrs_;
};

// The runner of the "trusttunnel" listener kind (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::trusttunnel
