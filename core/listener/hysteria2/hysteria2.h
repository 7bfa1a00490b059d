#pragma once
// The Hysteria2 server inbound: one UDP socket and one server of a shared Hysteria2 service per
// listen address; authenticated streams and UDP flows go to the dispatcher with the inbound type
// Hysteria2 and the user's name, everything else is served by the masquerade.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/inbound/server_entries.h"
#include "listener/inbound/server_runner.h"
#include "transport/hysteria2/server/server.h"

namespace lunvo::listener::hysteria2 {

struct Hysteria2Server {
  bool Enable = false;
  std::string Listen;                        // "host:port", several joined by ","
  std::map<std::string, std::string> Users;  // user name to password
  std::string Obfs, ObfsPassword;            // Obfs: empty or "salamander"
  std::string Certificate, PrivateKey;       // both empty: a fresh self-signed pair
  // Client certificates: "request", "require-any", "verify-if-given", "require-and-verify";
  // a client CA given with no usable type means "require-and-verify".
  std::string ClientAuthType, ClientAuthCert;
  std::string EchKey;  // refused when set: the QUIC TLS stack has no ECH
  // Kept in the settings; connections keep the QUIC layer's idle time-out.
  int64_t MaxIdleTime = 0;
  std::vector<std::string> ALPN;  // empty: "h3"
  std::string Up, Down;           // bandwidths ("100 Mbps"); empty or unreadable: 0
  bool IgnoreClientBandwidth = false;
  // "file:///folder", "http://site" or "https://site"; empty: the server's plain 404.
  std::string Masquerade;
  int64_t CWND = 0;  // BBR's first window in packets (0: 32)
  std::string BBRProfile;
  int64_t UdpMTU = 0;  // 0: 1197
  inbound::MuxOption MuxOption;
  inbound::Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0, InitialConnectionReceiveWindow = 0,
           MaxConnectionReceiveWindow = 0;  // 0: the QUIC layer's
};

// The masquerade a URL text names, before its handler is made: the scheme ("file", "http" or
// "https"), and the folder (file) or the site's URL (http, https). An empty text is none.
struct MasqueradeTarget {
  std::string scheme;
  std::string target;
};
// Fails with "parse masquerade URL: <error>" for a text that is no URL and with "unknown
// masquerade URL scheme: <scheme>" for another scheme.
Result<MasqueradeTarget> ParseMasquerade(std::string_view text);

// The user table the service is given: password to user name (one of the names when two users
// share a password).
std::map<std::string, std::string> PasswordTable(const std::map<std::string, std::string>& users);

class Listener final : public inbound::RunningServer {
public:
  // Without additions: inbound name "DEFAULT-HYSTERIA2". A failure closes every socket opened
  // before it.
  static Result<std::shared_ptr<Listener>> New(const Hysteria2Server& s, constant::Tunnel& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener() override;
  // The UDP sockets' addresses, in listen order.
  std::vector<std::string> AddrList() const override;
  // Closes every server, then every socket; gives the last error.
  Result<void> Close() override;
  const Hysteria2Server& Settings() const { return settings_; }

private:
  Hysteria2Server settings_;
  std::vector<transport::hysteria2::ServerPtr> servers_;
  std::vector<std::string> addrs_;
  bool closed_ = false;
};

// The settings of a "hysteria2" listener entry as this server takes them.
Hysteria2Server FromOption(const inbound::Hysteria2Option& o, std::string listen);

// The runner of the "hysteria2" listener kind (`listener/servers` enters it in LunvoCore's table).
inbound::ServerRegistration Server();
// Registers Server() alone (a test of this package).
void Register();

}  // namespace lunvo::listener::hysteria2
