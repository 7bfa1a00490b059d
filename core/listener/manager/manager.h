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
// Makes one named entry from one "listeners" map (not started).
Result<constant::InboundListenerPtr> ParseListener(const YAML::Node& mapping);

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

// Brings the TUN slot in line; the (sorted) settings become the last applied ones, with Enable
// cleared when the start failed.
void ReCreateTun(const TunSettings& settings, constant::Tunnel& tunnel);
// The running inbound's settings, else the last applied ones (null before any).
TunSettingsPtr GetTunConf();
// Closes the TUN inbound only.
void Cleanup();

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
