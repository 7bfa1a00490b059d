#pragma once
// The TUIC server inbound: one QUIC listener and TUIC server per listen address; authenticated
// streams and packets go to the dispatcher with the inbound type Tuic.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "listener/config/servers.h"
#include "listener/manager/manager.h"
#include "transport/tuic/server/server.h"

namespace lunvo::listener::tuic {

struct TuicServer {
  bool Enable = false;
  std::string Listen;  // "host:port", several joined by ","
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;  // UUID text to password
  std::string Certificate, PrivateKey;
  // Client certificates: "request", "require-any", "verify-if-given", "require-and-verify";
  // a client CA given with no usable type means "require-and-verify".
  std::string ClientAuthType, ClientAuthCert;
  std::string EchKey;  // refused when set: the QUIC TLS stack has no ECH
  std::string CongestionController;
  int64_t MaxIdleTime = 0;            // ms; 0: 15000
  int64_t AuthenticationTimeout = 0;  // ms; 0: 1000
  std::vector<std::string> ALPN;      // empty: "h3"
  int64_t MaxUdpRelayPacketSize = 0;  // 0: 1500
  int64_t CWND = 0;
  std::string BBRProfile;
  inbound::MuxOption MuxOption;
};

// The datagram frame and the UDP payload size the settings give: frame = overhead + payload size,
// at most 1400; the payload size is then frame - overhead.
struct PacketSizes {
  size_t frame;
  size_t packet;
};
PacketSizes DerivePacketSizes(int64_t maxUdpRelayPacketSize);

class Listener final : public inbound::RunningServer, public listener::ProtocolServer {
public:
  // Without additions: inbound name "DEFAULT-TUIC". A user key that is not a UUID fails, naming
  // the option.
  static Result<std::shared_ptr<Listener>> New(const TuicServer& s, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  std::vector<std::string> AddrList() const override;
  Result<void> Close() override;

private:
  std::vector<transport::tuic::server::ServerPtr> servers_;
  std::vector<std::string> addrs_;
};

// The settings of the top-level "tuic-server" block as this server takes them.
TuicServer FromConfig(const config::TuicServer& c);

// The runner of the "tuic" listener kind and the maker of the top-level TUIC server.
// (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::tuic
