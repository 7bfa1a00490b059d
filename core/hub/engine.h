#pragma once
// The engine services a configuration apply and the command methods touch, one call per
// operation. The ordered apply and the methods only decide order and values; the engine (the
// real one, or a recording fake in tests) does the work.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"
#include "config/parse.h"

namespace lunvo::hub {

// The REST controller's settings, as the apply hands them to the controller.
struct ControllerOptions {
  std::string Addr, TLSAddr, UnixAddr, PipeAddr, Secret;
  std::string Certificate, PrivateKey, ClientAuthType, ClientAuthCert, EchKey;
  std::string DohServer;
  bool IsDebug = false;
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
  friend bool operator==(const ControllerOptions&, const ControllerOptions&) = default;
};

// The settings the general step writes, read back from where they live.
struct RunningSettings {
  tunnel::TunnelMode Mode = tunnel::TunnelMode::Rule;
  component::process::FindProcessMode FindProcessMode = component::process::FindProcessMode::Strict;
  bool DisableIPv6 = false;
  bool TCPConcurrent = false;
  bool InboundTfo = false, InboundMPTCP = false;
  std::chrono::nanoseconds KeepAliveIdle{0}, KeepAliveInterval{0};
  bool DisableKeepAlive = false;
  bool UnifiedDelay = false;
  std::string Interface;
  int64_t RoutingMark = 0;
  bool GeodataMode = false;
  std::string GeodataLoader, GeositeMatcher;
  config::GeoXUrl GeoXUrl;
  std::string GlobalUA;
  bool ETagSupport = false;
  std::string GlobalClientFingerprint;
  log::LogLevel LogLevel = log::LogLevel::Info;
  bool Sniffing = false;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 0;
};

// The listeners' side of the running settings.
struct ListenerState {
  int64_t Port = 0, SocksPort = 0, RedirPort = 0, TProxyPort = 0, MixedPort = 0;
  std::string ShadowSocksConfig, VmessConfig;
  listener::config::Tun Tun;
  listener::config::TuicServer TuicServer;
  std::vector<std::string> Authentication;
  std::vector<Prefix> SkipAuthPrefixes, LanAllowedIPs, LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
};

// What the application's provider list shows of a proxy-set or rule-set provider.
struct ExternalProviderInfo {
  std::string Type;  // "Proxy" or "Rule"
  int64_t Count = 0;
  std::string Path;
  WallTime UpdatedAt{};
  struct Subscription {
    int64_t Upload = 0, Download = 0, Total = 0, Expire = 0;
  };
  std::optional<Subscription> SubscriptionInfo;
};

enum class GeoKind { MMDB, ASN, GeoIp, GeoSite };

class Engine {
public:
  virtual ~Engine() = default;

  // ---- ordered apply steps ----
  virtual void SetLogLevel(log::LogLevel level) = 0;
  virtual void SetStatus(tunnel::TunnelStatus status) = 0;
  virtual void ResetCertificate() = 0;
  virtual Result<void> AddCertificate(const std::string& pem) = 0;
  // A process-wide switch the QUIC stack reads, set to "true".
  virtual void SetEnvSwitch(const std::string& name) = 0;
  virtual void SetIP4PConvert(bool on) = 0;
  // Installs an authenticator of these users; an empty list installs none.
  virtual void SetUsers(const std::vector<component::auth::AuthUser>& users) = 0;
  virtual void UpdateProxies(tunnel::Proxies proxies, tunnel::ProxyProviders providers) = 0;
  virtual void UpdateRules(std::vector<constant::RulePtr> rules, rules::logic::SubRuleMapPtr subRules,
                           tunnel::RuleProviders ruleProviders) = 0;
  // Builds and installs a sniffing dispatcher; on a build failure installs none and returns it.
  virtual Result<void> UpdateSniffer(const component::sniffer::Config& sniffer) = 0;
  virtual void SetHosts(std::shared_ptr<component::trie::DomainTrie<component::resolver::HostValue>> hosts) = 0;

  // General step, in the order the step writes them.
  virtual void SetMode(tunnel::TunnelMode mode) = 0;
  virtual void SetFindProcessMode(component::process::FindProcessMode mode) = 0;
  virtual void SetDisableIPv6(bool disabled) = 0;
  virtual void SetTCPConcurrent(bool on) = 0;
  virtual void SetInboundTfo(bool on) = 0;
  virtual void SetInboundMPTCP(bool on) = 0;
  virtual void SetKeepAlive(std::chrono::nanoseconds idle, std::chrono::nanoseconds interval) = 0;
  // Stores the switch and calls every function registered for it.
  virtual void SetDisableKeepAlive(bool disable) = 0;
  virtual void SetUnifiedDelay(bool on) = 0;
  virtual void SetInterface(const std::string& name) = 0;
  virtual void SetRoutingMark(int64_t mark) = 0;
  virtual void FlushInterfaces() = 0;
  virtual void SetGeodata(bool mode, const std::string& loader, const std::string& matcher,
                          const config::GeoXUrl& urls) = 0;
  virtual void SetUA(const std::string& ua) = 0;
  virtual void SetETagSupport(bool on) = 0;
  virtual void SetGlobalClientFingerprint(const std::string& name) = 0;

  // An empty server stops the time service.
  virtual void ReCreateNTP(const std::string& server, int64_t intervalMinutes, const std::string& dialerProxy,
                           bool writeToSystem) = 0;
  // Disabled DNS (null or !Enable) clears every resolver slot and stops the DNS server.
  virtual void UpdateDNS(const std::shared_ptr<config::DNS>& dns, bool generalIPv6) = 0;
  virtual void PatchTunnel(const std::vector<listener::config::Tunnel>& tunnels) = 0;
  virtual void HandleInner() = 0;
  // Runs a provider load on a task of its own; the apply does not wait.
  virtual void Spawn(std::function<Task<void>()> task) = 0;
  virtual void SetStoreSelected(bool on) = 0;
  // The cache file's group-to-member table; none when it has none.
  virtual std::optional<std::map<std::string, std::string>> CachedSelections() = 0;
  // Hands memory no longer referenced back to the system.
  virtual void FreeMemory() = 0;
  virtual void SetGeoAutoUpdate(bool on, int64_t intervalHours) = 0;
  virtual void StartUiUpdater(const std::string& externalUI, const std::string& url, const std::string& name) = 0;
  // Downloads the external UI archive into the UI folder now; fails when no UI is configured.
  virtual Result<void> UpdateUI() = 0;
  virtual void ResetConnections() = 0;

  // ---- route step ----
  virtual void SetExternalUI(const std::string& folder) = 0;
  virtual void ReCreateController(const ControllerOptions& options) = 0;

  // ---- reading back ----
  virtual RunningSettings Running() const = 0;
  virtual ListenerState Listeners() const = 0;

  // ---- shutdown ----
  virtual void CloseTun() = 0;
  virtual void StoreFakePoolState() = 0;

  // ---- listeners ----
  virtual void StopListener() = 0;
  virtual void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& listeners) = 0;
  virtual void SetInboundOptions(const config::GeneralConfig& general) = 0;
  virtual void ReCreateHTTP(int64_t port) = 0;
  virtual void ReCreateSocks(int64_t port) = 0;
  virtual void ReCreateRedir(int64_t port) = 0;
  virtual void ReCreateTProxy(int64_t port) = 0;
  virtual void ReCreateMixed(int64_t port) = 0;
  virtual void ReCreateShadowSocks(const std::string& config) = 0;
  virtual void ReCreateVmess(const std::string& config) = 0;
  virtual void ReCreateTuic(const listener::config::TuicServer& config) = 0;
  virtual void ReCreateTun(const listener::config::Tun& config) = 0;

  // ---- tables ----
  // Configured proxies and groups plus every provider proxy.
  virtual tunnel::Proxies AllProxies() const = 0;
  virtual tunnel::ProxyProviders ProxyProviders() const = 0;
  virtual tunnel::RuleProviders RuleProviders() const = 0;
  // Sets the sniffing switch (only while a sniffer is installed and enabled).
  virtual void SetSniffing(bool on) = 0;

  // ---- queries and controls ----
  virtual void SetHomeDir(const std::string& dir) = 0;
  virtual std::string HomeDir() const = 0;
  // A relative path joined under home; refused (the safe-path error) outside home and the
  // safe roots.
  virtual Result<std::string> SafeResolve(const std::string& path) const = 0;
  virtual void SetDefaultTestURL(const std::string& url) = 0;
  virtual std::string DefaultTestURL() const = 0;
  // None for a provider that is neither a proxy-set nor a rule-set provider.
  virtual std::optional<ExternalProviderInfo> DescribeProvider(
      const std::shared_ptr<constant::provider::Provider>& provider) const = 0;
  // Gives a proxy-set or rule-set provider new content; false in the first member for another kind.
  virtual Task<std::pair<bool, Result<void>>> SideLoad(std::shared_ptr<constant::provider::Provider> provider,
                                                       std::string data) = 0;
  virtual Result<void> UpdateGeo(GeoKind kind, const std::string& path) = 0;
  // The first country code of ip; "" when none or when no country database opens.
  virtual std::string CountryCode(const std::string& ip) = 0;
  virtual uint64_t Memory() = 0;
};

// The engine the process runs on: every call goes to the engine's packages.
std::shared_ptr<Engine> NewRealEngine();

// What the real engine's controller step runs: the process installs the REST controller here
// (with the settings and the UI folder set last); until then the settings are only kept.
using ControllerStarter = std::function<void(const ControllerOptions&, const std::string& uiFolder)>;
void SetControllerStarter(ControllerStarter starter);

}  // namespace lunvo::hub
