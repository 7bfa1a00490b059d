#pragma once
// The "wireguard" outbound's option record, construction checks and engine configuration:
// keys turned to hexadecimal, the configuration text for a first start and for the periodic
// refresh of peer addresses, the once-only start and the refresh, against an engine interface.
// Dialing through the user-space stack device is not part of this file.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/base/channel.h"
#include "common/base/netip.h"

namespace lunvo::transport::wireguard {
class Device;
}

namespace lunvo::adapter::outbound {

struct WireGuardPeerOption {
  std::string Server;
  int64_t Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;
};
LUNVO_DESCRIBE(WireGuardPeerOption, "proxy", LUNVO_FIELD(Server, "server"), LUNVO_FIELD(Port, "port"),
               LUNVO_FIELD(PublicKey, "public-key,omitempty"), LUNVO_FIELD(PreSharedKey, "pre-shared-key,omitempty"),
               LUNVO_FIELD(Reserved, "reserved,omitempty"), LUNVO_FIELD(AllowedIPs, "allowed-ips,omitempty"))

struct AmneziaWGOption {
  int64_t JC = 0, JMin = 0, JMax = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0;
  std::string H1, H2, H3, H4, I1, I2, I3, I4, I5, J1, J2, J3;
  int64_t Itime = 0;
};
LUNVO_DESCRIBE(AmneziaWGOption, "proxy", LUNVO_FIELD(JC, "jc,omitempty"), LUNVO_FIELD(JMin, "jmin,omitempty"),
               LUNVO_FIELD(JMax, "jmax,omitempty"), LUNVO_FIELD(S1, "s1,omitempty"), LUNVO_FIELD(S2, "s2,omitempty"),
               LUNVO_FIELD(S3, "s3,omitempty"), LUNVO_FIELD(S4, "s4,omitempty"), LUNVO_FIELD(H1, "h1,omitempty"),
               LUNVO_FIELD(H2, "h2,omitempty"), LUNVO_FIELD(H3, "h3,omitempty"), LUNVO_FIELD(H4, "h4,omitempty"),
               LUNVO_FIELD(I1, "i1,omitempty"), LUNVO_FIELD(I2, "i2,omitempty"), LUNVO_FIELD(I3, "i3,omitempty"),
               LUNVO_FIELD(I4, "i4,omitempty"), LUNVO_FIELD(I5, "i5,omitempty"), LUNVO_FIELD(J1, "j1,omitempty"),
               LUNVO_FIELD(J2, "j2,omitempty"), LUNVO_FIELD(J3, "j3,omitempty"), LUNVO_FIELD(Itime, "itime,omitempty"))

struct WireGuardOption : BasicOption {
  std::string Name;
  // The single top-level peer.
  std::string Server;
  int64_t Port = 0;
  std::string PublicKey;
  std::string PreSharedKey;
  std::vector<uint8_t> Reserved;
  std::vector<std::string> AllowedIPs;

  std::string Ip;
  std::string Ipv6;
  std::string PrivateKey;
  int64_t Workers = 0;
  int64_t MTU = 0;
  bool UDP = false;
  int64_t PersistentKeepalive = 0;
  std::optional<outbound::AmneziaWGOption> AmneziaWG;
  std::vector<WireGuardPeerOption> Peers;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  int64_t RefreshServerIPInterval = 0;
};
LUNVO_DESCRIBE(WireGuardOption, "proxy", LUNVO_EMBED(BasicOption), LUNVO_FIELD(Name, "name"),
               LUNVO_FIELD(Server, "server,omitempty"), LUNVO_FIELD(Port, "port,omitempty"),
               LUNVO_FIELD(PublicKey, "public-key,omitempty"), LUNVO_FIELD(PreSharedKey, "pre-shared-key,omitempty"),
               LUNVO_FIELD(Reserved, "reserved,omitempty"), LUNVO_FIELD(AllowedIPs, "allowed-ips,omitempty"),
               LUNVO_FIELD(Ip, "ip,omitempty"), LUNVO_FIELD(Ipv6, "ipv6,omitempty"),
               LUNVO_FIELD(PrivateKey, "private-key"), LUNVO_FIELD(Workers, "workers,omitempty"),
               LUNVO_FIELD(MTU, "mtu,omitempty"), LUNVO_FIELD(UDP, "udp,omitempty"),
               LUNVO_FIELD(PersistentKeepalive, "persistent-keepalive,omitempty"),
               LUNVO_FIELD(AmneziaWG, "amnezia-wg-option,omitempty"), LUNVO_FIELD(Peers, "peers,omitempty"),
               LUNVO_FIELD(RemoteDnsResolve, "remote-dns-resolve,omitempty"), LUNVO_FIELD(Dns, "dns,omitempty"),
               LUNVO_FIELD(RefreshServerIPInterval, "refresh-server-ip-interval,omitempty"))

// The engine as the outbound drives it.
class WireGuardEngine {
public:
  virtual ~WireGuardEngine() = default;
  virtual Result<> IpcSet(std::string_view text) = 0;
  virtual void Close() = 0;
  // The client bind's settings.
  virtual void SetConnectAddr(const AddrPort& ap) = 0;
  virtual void SetReserved(const AddrPort& ap, std::array<uint8_t, 3> bytes) = 0;
  virtual void ClearReserved() = 0;
};

// Our engine device behind that interface.
std::shared_ptr<WireGuardEngine> EngineOf(std::shared_ptr<lunvo::transport::wireguard::Device> device);

// The outbound's configuration side: built by NewWireGuardConfig, started by Init.
class WireGuardConfig {
public:
  using Resolver = std::function<Task<Result<AddrPort>>(Context, std::string host, uint16_t port)>;
  using StartStack = std::function<Result<>()>;

  // The engine, the stack start and the resolver of domain names (default: the proxy-server
  // resolver under the adapter's IP-version preference).
  void Attach(std::shared_ptr<WireGuardEngine> engine, StartStack start_stack, Resolver resolver = {});

  Task<Result<std::string>> GenIpcConf(Context ctx, bool update_only);
  Task<Result<AddrPort>> Resolve(Context ctx, const std::string& host, uint16_t port);
  // The once-only start, then the refresh.
  Task<Result<>> Init(Context ctx);
  Task<Result<>> Init0(Context ctx);
  Task<void> UpdateServerAddr(Context ctx);
  void Close();

  const WireGuardOption& Option() const { return option_; }
  const std::vector<Prefix>& LocalPrefixes() const { return local_prefixes_; }
  int Mtu() const { return option_.MTU == 0 ? 1408 : int(option_.MTU); }
  bool Connected() const { return option_.Peers.size() < 2; }
  bool Amnezia() const { return option_.AmneziaWG.has_value(); }
  // The top-level "reserved" bytes: the bind's default.
  std::optional<std::array<uint8_t, 3>> DefaultReserved() const;
  // The time source of the refresh (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

private:
  friend Result<std::unique_ptr<WireGuardConfig>> NewWireGuardConfig(const WireGuardOption& option);
  WireGuardConfig();

  WireGuardOption option_;  // keys already in hexadecimal
  std::string connect_host_;
  uint16_t connect_port_ = 0;
  std::vector<Prefix> local_prefixes_;
  std::shared_ptr<WireGuardEngine> engine_;
  StartStack start_stack_;
  Resolver resolver_;
  std::map<std::string, AddrPort> server_addr_map_;
  std::atomic<int64_t> server_addr_time_{0};  // steady ticks of the last applied text
  std::atomic<bool> init_ok_{false};
  Error init_err_;
  std::unique_ptr<Channel<int>> init_slot_;     // a one-token semaphore: the wait spans co_awaits
  std::unique_ptr<Channel<int>> refresh_slot_;  // taken without waiting
};

// Steps of the constructor that need no stack device: the option checks, key decoding, local
// prefixes and the connect address.
Result<std::unique_ptr<WireGuardConfig>> NewWireGuardConfig(const WireGuardOption& option);

}  // namespace lunvo::adapter::outbound
