#pragma once
// Keeps the process's inbounds in line with the configuration: the top-level port listeners
// (HTTP, SOCKS, redirect, TProxy, mixed), the port forwards of the "tunnels" list and the named
// "listeners" entries. Each group is brought in line by its own operation, which keeps what is
// unchanged, closes what changed or went away and starts what is new; failures are logged, never
// returned (except by ParseListener).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "constant/listener.h"
#include "constant/tunnel.h"
#include "listener/config/auth_server.h"
#include "listener/inbound/base.h"
#include "listener/config/servers.h"

namespace lunvo::listener {

void SetAllowLan(bool allow);
bool AllowLan();
void SetBindAddress(std::string host);
std::string BindAddress();

// The listen address of the port-based top-level listeners: ":port" (allow-lan, "*"),
// "bind:port" (allow-lan), "127.0.0.1:port" (no allow-lan).
std::string genAddr(const std::string& bindAddress, int port, bool allowLan);

void ReCreateHTTP(int port, constant::Tunnel& tunnel);
void ReCreateSocks(int port, constant::Tunnel& tunnel);
void ReCreateRedir(int port, constant::Tunnel& tunnel);
void ReCreateTProxy(int port, constant::Tunnel& tunnel);
void ReCreateMixed(int port, constant::Tunnel& tunnel);

void PatchTunnel(const std::vector<config::Tunnel>& tunnels, constant::Tunnel& tunnel);
void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners,
                           constant::Tunnel& tunnel, bool dropOld);
// Makes one named entry from one "listeners" map (not started): the kind its "type" names in
// the listener registry reads it; "unsupport proxy type: <type>" for a type nobody registered.
Result<constant::InboundListenerPtr> ParseListener(const YAML::Node& mapping);
// Registers every listener kind of the build (once; ParseListener calls it before its first
// look-up, so a kind registered earlier under a built-in type keeps it).
void RegisterListenerKinds();

// ---- the TUN slot ----
// The TUN settings record and the TUN inbound are defined with the TUN inbound itself; the slot
// needs only this much of them.
class TunSettings {
public:
  virtual ~TunSettings() = default;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool on) = 0;
  // Puts the lists in the order the comparison expects.
  virtual void Sort() = 0;
  // True when a running inbound may keep running (and reload) under other.
  virtual bool Equal(const TunSettings& other) const = 0;
  virtual std::shared_ptr<TunSettings> Clone() const = 0;
};
using TunSettingsPtr = std::shared_ptr<const TunSettings>;

class TunInbound {
public:
  virtual ~TunInbound() = default;
  virtual Result<void> Close() = 0;
  // Picks up what changed without a restart.
  virtual void OnReload() = 0;
  virtual std::string Address() const = 0;
};
using TunFactory = std::function<Result<std::shared_ptr<TunInbound>>(const TunSettings&, constant::Tunnel&)>;
// Installs the maker of TUN inbounds; without one, starting fails with a clear error.
void SetTunFactory(TunFactory factory);

// "tun" entries of the listeners list: made by the TUN inbound's package once it registers.
// The manager has read the common keys (base) and the entry's options as compared on reload
// (config); the maker reads the rest of the map. Without a maker, such an entry's Listen fails
// with "tun inbound server is not available in this build".
using TunEntryMaker = std::function<Result<constant::InboundListenerPtr>(
    const YAML::Node& mapping, std::shared_ptr<inbound::BaseOption> base, constant::InboundConfigPtr config)>;
void SetTunEntryMaker(TunEntryMaker maker);

// Brings the TUN slot in line; the (sorted) settings become the last applied ones, with Enable
// cleared when the start failed.
void ReCreateTun(const TunSettings& settings, constant::Tunnel& tunnel);
// The running inbound's settings, else the last applied ones (null before any).
TunSettingsPtr GetTunConf();
// Closes the TUN inbound only.
void Cleanup();

// ---- the protocol-server slots ("ss-config", "vmess-config", "tuic-server") ----
// A running protocol server as the slots see it.
class ProtocolServer {
public:
  virtual ~ProtocolServer() = default;
  virtual Result<void> Close() = 0;
  // The local addresses of its listening sockets, one per socket.
  virtual std::vector<std::string> AddrList() const = 0;
};
using ProtocolServerPtr = std::shared_ptr<ProtocolServer>;
template <typename Record>
using ServerFactory = std::function<Result<ProtocolServerPtr>(const Record&, constant::Tunnel&)>;
// Install the makers of the servers; without one, a start fails with
// "<kind> inbound server is not available in this build".
void SetShadowsocksServerFactory(ServerFactory<config::ShadowsocksServer> factory);
void SetVmessServerFactory(ServerFactory<config::VmessServer> factory);
void SetTuicServerFactory(ServerFactory<config::TuicServer> factory);

// The host (with port), user name and password of a server URL ("ss://cipher:password@:8388");
// a URL without user part gives empty texts.
struct ServerURL {
  std::string Host;
  std::string Username;
  std::string Password;
};
Result<ServerURL> ParseSSURL(std::string_view text);
Result<ServerURL> ParseVmessURL(std::string_view text);

// A text that does not parse acts as an empty one (no server).
void ReCreateShadowSocks(const std::string& shadowSocksConfig, constant::Tunnel& tunnel);
void ReCreateVmess(const std::string& vmessConfig, constant::Tunnel& tunnel);
// The given record becomes the last applied TUIC settings, whatever happens.
void ReCreateTuic(config::TuicServer tuicConf, constant::Tunnel& tunnel);
// The running server's settings; an all-zero record when none runs.
config::TuicServer GetTuicConf();
// The record of the last ReCreateTuic, what the settings patch edits.
config::TuicServer LastTuicConf();

// Closes every top-level listener (port forwards and named entries stay).
void StopListener();

struct Ports {
  int Port = 0;
  int SocksPort = 0;
  int RedirPort = 0;
  int TProxyPort = 0;
  int MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  nlohmann::ordered_json ToJSON() const;
};
Ports GetPorts();

// For tests: the running named entries and forwarders.
std::map<std::string, constant::InboundListenerPtr> RunningEntriesForTest();
std::vector<std::string> RunningForwardersForTest();  // "tcp:addr/target/proxy", sorted

}  // namespace lunvo::listener
