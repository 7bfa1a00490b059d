#pragma once
// The mieru client: a stored profile (with the dialers and resolver its caller gives), started
// and stopped as a whole; each dial opens one session over a new stream to the server.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/netconn.h"
#include "transport/mieru/pattern.h"

namespace lunvo::transport::mieru {

enum class TransportProtocol : int32_t { Unknown = 0, UDP = 1, TCP = 2 };
// Profile values, in the order of their option names.
enum class MultiplexingLevel : int32_t { Default = 0, Off = 1, Low = 2, Middle = 3, High = 4 };
enum class HandshakeMode : int32_t { Default = 0, Standard = 1, NoWait = 2 };

struct PortBinding {
  std::optional<int32_t> port;
  std::string port_range;  // "begin-end"; used when set
  TransportProtocol protocol = TransportProtocol::Unknown;
  bool operator==(const PortBinding&) const = default;
};
struct ServerEndpoint {
  std::string ip_address;  // one of the two
  std::string domain_name;
  std::vector<PortBinding> port_bindings;
  bool operator==(const ServerEndpoint&) const = default;
};
struct ClientProfile {
  std::string profile_name;
  std::string user_name;
  std::string password;
  std::vector<ServerEndpoint> servers;
  std::optional<MultiplexingLevel> multiplexing;
  std::optional<HandshakeMode> handshake_mode;
  std::optional<TrafficPattern> traffic_pattern;
  bool operator==(const ClientProfile&) const = default;
};

using StreamDialer = std::function<Task<Result<NetConnPtr>>(Context, std::string network, std::string address)>;
using PacketDialer = std::function<Task<Result<NetPacketConnPtr>>(Context, std::string network, std::string local,
                                                                   std::string remote)>;
using DNSResolver = std::function<Task<Result<std::vector<IpAddr>>>(Context, std::string network, std::string host)>;

struct ClientConfig {
  ClientProfile profile;
  StreamDialer dialer;
  PacketDialer packet_dialer;
  DNSResolver resolver;
  // Names are resolved through resolver, never by the dialer.
  bool bypass_dialer_dns = false;
};

// A destination: a name (fqdn) or an IP of 4 or 16 bytes, the port, and "tcp", "udp", "all"
// (any other text: "invalid").
struct NetAddrSpec {
  std::string fqdn;
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  std::string network;
  std::string String() const;  // "host:port"
};

// "begin-end" read as two decimal numbers: "invalid port range %q".
Result<std::pair<int, int>> ParsePortRange(std::string_view s);

class Client {
public:
  // Checks what a start needs of the profile: "client config has no user name", "... no
  // password", "... no server", "server has neither IP address nor domain name", "server has no
  // port binding", the port range's error, "port %d is out of range".
  Result<void> Store(ClientConfig c);
  Result<ClientConfig> Load() const;  // "no client config is stored"
  // "client is already running", "no stream dialer", "no packet dialer" (for a UDP binding).
  Result<void> Start();
  Result<void> Stop();
  bool IsRunning() const;
  // One session to dst: "client is not running", the resolver's or dialer's error, the open's.
  Task<Result<NetConnPtr>> DialContext(Context ctx, NetAddrSpec dst);

private:
  mutable std::mutex mu_;
  std::optional<ClientConfig> config_;  // guarded by mu_
  bool running_ = false;               // guarded by mu_
};

}  // namespace lunvo::transport::mieru
