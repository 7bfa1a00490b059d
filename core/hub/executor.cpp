/*
 * Brings a parsed configuration into a running Engine and reads the live settings back out.
 * ApplyConfig holds ExecutorLock() while it suspends the tunnel, installs the settings, and raises
 * the status to Inner and then Running. Provider loads are spawned as separate tasks, which report
 * success through a process-wide hook guarded by its own mutex. updateGeneral serves both that
 * path and the GeneralControl adapter, with GetGeneral as the reading side. The settings
 * themselves live in the engine; this code keeps only the locks and the hook.
 */
#include "hub/executor.h"

#include <cerrno>

#include "adapter/outboundgroup/group_base.h"
#include "constant/safe_file.h"
#include "log/log.h"

namespace lunvo::hub::executor {
namespace {

// A function-local static is built on first use, so the lock works whatever order static objects
// in other sources are initialised in.
std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
// Read or write the slot only while holding HookMu(). An empty function means that no hook is set.
std::function<void(const std::string&)>& HookSlot() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// Copies the hook under the lock and calls it after release, so a hook may itself call
// SetLoadedHook without deadlocking on the non-recursive mutex. A hook replaced in between can
// still receive this one call.
void fireLoaded(const std::string& name) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(HookMu());
    hook = HookSlot();
  }
  if (hook) hook(name);
}

// One provider's initial load, on a task of its own.
Task<void> initialProvider(std::shared_ptr<constant::provider::Provider> provider) {
  // The provider is passed by value, so the coroutine frame holds a share of it and it stays alive
  // across the co_await, even if the configuration that listed it is dropped.
  const std::string name = provider->Name();
  if (provider->VehicleType() == constant::provider::VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider {}", name);
  } else {
    log::Infoln("Start initial provider {}", name);
  }
  auto r = co_await provider->Initial();
  // The hook fires on success only. A failed load ends in a warning and does not affect the tasks
  // of other providers.
  if (r) {
    fireLoaded(name);
    co_return;
  }
  switch (provider->Type()) {
    case constant::provider::ProviderType::Proxy:
      log::Warnln("initial proxy provider {} error: {}", name, r.error().message());
      break;
    case constant::provider::ProviderType::Rule:
      log::Warnln("initial rule provider {} error: {}", name, r.error().message());
      break;
  }
}

// A template because proxy providers and rule providers arrive in differently typed tables; null
// entries are skipped.
template <typename Table>
void loadProvider(Engine& engine, const Table& providers) {
  for (const auto& [name, provider] : providers) {
    if (!provider) continue;
    // Converts to the common base and gives the lambda its own share. Capturing the loop's
    // reference instead would leave the task depending on the table after ApplyConfig has
    // returned.
    std::shared_ptr<constant::provider::Provider> p = provider;
    engine.Spawn([p] { return initialProvider(p); });
  }
}

// Both branches call ReCreateNTP, so a configuration that turns NTP off also reaches the engine.
void updateNTP(Engine& engine, const config::NTP& ntp) {
  if (!ntp.Enable) {
    engine.ReCreateNTP("", 0, "", false);
    return;
  }
  engine.ReCreateNTP(ntpAddress(ntp.Server, ntp.Port), ntp.Interval, ntp.DialerProxy, ntp.WriteToSystem);
}

// Puts remembered choices back by name. Saved names that the configuration no longer has are
// ignored, and so are configured proxies with no saved entry.
void patchSelectGroup(Engine& engine, const config::Config& cfg) {
  auto selected = engine.CachedSelections();
  if (!selected) return;
  for (const auto& [name, proxy] : cfg.Proxies) {
    if (!proxy) continue;
    auto it = selected->find(name);
    if (it == selected->end()) continue;
    // The pointer cast yields null for an adapter that offers no selection, so a plain proxy whose
    // name matches a saved entry is passed over.
    auto* selectable = dynamic_cast<adapter::outboundgroup::SelectAble*>(proxy->Adapter().get());
    if (selectable) selectable->ForceSet(it->second);
  }
}

void updateProfile(Engine& engine, const config::Config& cfg) {
  engine.SetStoreSelected(cfg.Profile.StoreSelected);
  if (cfg.Profile.StoreSelected) patchSelectGroup(engine, cfg);
}

}  // namespace

std::mutex& MainLock() {
  static std::mutex mu;
  return mu;
}

std::mutex& ExecutorLock() {
  static std::mutex mu;
  return mu;
}

void SetLoadedHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lk(HookMu());
  HookSlot() = std::move(hook);
}

// "::1" with port 123 gives "[::1]:123", and "ntp.example" gives "ntp.example:123". The server
// must come without brackets or a port, because any colon in it triggers the bracketing.
std::string ntpAddress(const std::string& server, int64_t port) {
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + std::to_string(port);
  return server + ":" + std::to_string(port);
}

void updateGeneral(Engine& engine, const config::General& g, bool logLines) {
  engine.SetMode(g.Mode);
  engine.SetFindProcessMode(g.FindProcessMode);
  // The configuration says whether IPv6 is on and the engine stores whether it is off; GetGeneral
  // inverts it again.
  engine.SetDisableIPv6(!g.IPv6);

  engine.SetTCPConcurrent(g.TCPConcurrent);
  if (logLines && g.TCPConcurrent) log::Infoln("Use tcp concurrent");

  engine.SetInboundTfo(g.InboundTfo);
  engine.SetInboundMPTCP(g.InboundMPTCP);

  engine.SetKeepAlive(std::chrono::seconds(g.KeepAliveIdle), std::chrono::seconds(g.KeepAliveInterval));
  engine.SetDisableKeepAlive(g.DisableKeepAlive);

  engine.SetUnifiedDelay(g.UnifiedDelay);

  engine.SetInterface(g.Interface);
  engine.SetRoutingMark(g.RoutingMark);
  // Logged in hexadecimal: a mark of 255 appears as 0xff.
  if (logLines && g.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", g.RoutingMark);

  engine.FlushInterfaces();

  // Only "memc" is rewritten, and other loader names pass through as given. The matcher is
  // stricter: anything but "mph" or "hybrid" becomes "succinct". GetGeneral therefore reports
  // these forms, not the configured spelling.
  const std::string loader = g.GeodataLoader == "memc" ? "memconservative" : g.GeodataLoader;
  const std::string matcher = (g.GeositeMatcher == "mph" || g.GeositeMatcher == "hybrid") ? "mph" : "succinct";
  engine.SetGeodata(g.GeodataMode, loader, matcher, g.GeoXUrl);

  engine.SetUA(g.GlobalUA);
  engine.SetETagSupport(g.ETagSupport);

  // This warning does not depend on logLines, so it also appears when settings are applied through
  // GeneralControl. The value still takes effect below.
  if (!g.GlobalClientFingerprint.empty()) {
    log::Warnln(
        "The `global-client-fingerprint` configuration is deprecated, please set `client-fingerprint` directly on "
        "the proxy instead");
  }
  engine.SetGlobalClientFingerprint(g.GlobalClientFingerprint);
}

// Takes only ExecutorLock(), so a caller using MainLock() must already hold it. The mutex is not
// recursive: a thread that already holds ExecutorLock() must not call this.
void ApplyConfig(Engine& engine, const config::Config& cfg) {
  std::lock_guard lk(ExecutorLock());

  engine.SetLogLevel(cfg.General.LogLevel);
  // The tunnel is suspended before the proxy and rule tables are replaced, and leaves that state
  // only once both are in place.
  engine.SetStatus(tunnel::TunnelStatus::Suspend);

  // Starting from a reset keeps certificates of the previous configuration from piling up. One
  // that cannot be added is logged and the rest are still tried.
  engine.ResetCertificate();
  for (const auto& cert : cfg.TLS.CustomTrustCert) {
    if (auto r = engine.AddCertificate(cert); !r) log::Warnln("{}\nadd error: {}", cert, r.error().message());
  }

  if (cfg.Experimental.QUICDisableGSO) engine.SetEnvSwitch(kQuicDisableGSOEnv);
  if (cfg.Experimental.QUICDisableECN) engine.SetEnvSwitch(kQuicDisableECNEnv);
  engine.SetIP4PConvert(cfg.Experimental.IP4PEnable);

  engine.SetUsers(cfg.Users);
  if (!cfg.Users.empty()) log::Infoln("Authentication of local server updated");

  engine.UpdateProxies(cfg.Proxies, cfg.Providers);
  engine.UpdateRules(cfg.Rules, cfg.SubRules, cfg.RuleProviders);

  if (auto r = engine.UpdateSniffer(cfg.Sniffer); !r) log::Warnln("initial sniffer failed, err:{}", r.error().message());
  if (cfg.Sniffer.Enable) {
    log::Infoln("Sniffer is loaded and working");
  } else {
    log::Infoln("Sniffer is closed");
  }

  engine.SetHosts(cfg.Hosts);
  updateGeneral(engine, cfg.General, true);
  updateNTP(engine, cfg.NTP);
  engine.UpdateDNS(cfg.DNS, cfg.General.IPv6);
  engine.PatchTunnel(cfg.Tunnels);

  // This precedes the provider loads because the engine's own downloads bypass the dispatcher
  // while it is suspended; loads started earlier would miss the proxies and rules just installed.
  engine.SetStatus(tunnel::TunnelStatus::Inner);
  engine.HandleInner();

  loadProvider(engine, cfg.Providers);
  // The loads above are only spawned, so saved selections may be restored before a provider has
  // delivered its proxies.
  updateProfile(engine, cfg);
  loadProvider(engine, cfg.RuleProviders);

  engine.FreeMemory();
  engine.SetStatus(tunnel::TunnelStatus::Running);

  engine.SetGeoAutoUpdate(cfg.General.GeoAutoUpdate, cfg.General.GeoUpdateInterval);
  engine.StartUiUpdater(cfg.Controller.ExternalUI, cfg.Controller.ExternalUIURL, cfg.Controller.ExternalUIName);

  engine.ResetConnections();
}

// Combines two separate snapshots, one of the settings and one of the listeners. A field not
// assigned here keeps its default.
config::General GetGeneral(const Engine& engine) {
  const RunningSettings r = engine.Running();
  const ListenerState l = engine.Listeners();
  config::General g;
  g.Port = l.Port;
  g.SocksPort = l.SocksPort;
  g.RedirPort = l.RedirPort;
  g.TProxyPort = l.TProxyPort;
  g.MixedPort = l.MixedPort;
  g.ShadowSocksConfig = l.ShadowSocksConfig;
  g.VmessConfig = l.VmessConfig;
  g.Authentication = l.Authentication;
  g.SkipAuthPrefixes = l.SkipAuthPrefixes;
  g.LanAllowedIPs = l.LanAllowedIPs;
  g.LanDisAllowedIPs = l.LanDisAllowedIPs;
  g.AllowLan = l.AllowLan;
  g.BindAddress = l.BindAddress;
  g.InboundTfo = r.InboundTfo;
  g.InboundMPTCP = r.InboundMPTCP;
  g.Mode = r.Mode;
  g.UnifiedDelay = r.UnifiedDelay;
  g.LogLevel = r.LogLevel;
  g.IPv6 = !r.DisableIPv6;
  g.Interface = r.Interface;
  g.RoutingMark = r.RoutingMark;
  g.GeoXUrl = r.GeoXUrl;
  g.GeoAutoUpdate = r.GeoAutoUpdate;
  g.GeoUpdateInterval = r.GeoUpdateInterval;
  g.GeodataMode = r.GeodataMode;
  g.GeodataLoader = r.GeodataLoader;
  g.GeositeMatcher = r.GeositeMatcher;
  g.TCPConcurrent = r.TCPConcurrent;
  g.FindProcessMode = r.FindProcessMode;
  g.Sniffing = r.Sniffing;
  g.GlobalClientFingerprint = r.GlobalClientFingerprint;
  g.GlobalUA = r.GlobalUA;
  g.ETagSupport = r.ETagSupport;
  // duration_cast drops fractions: 1500 ms would be reported as 1.
  g.KeepAliveIdle = std::chrono::duration_cast<std::chrono::seconds>(r.KeepAliveIdle).count();
  g.KeepAliveInterval = std::chrono::duration_cast<std::chrono::seconds>(r.KeepAliveInterval).count();
  g.DisableKeepAlive = r.DisableKeepAlive;
  return g;
}

namespace {
class EngineGeneral final : public config::GeneralControl {
public:
  explicit EngineGeneral(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  config::General Get() const override { return GetGeneral(*engine_); }
  // Writes back less than Get() returns: ports, log level and the geo update schedule, for
  // example, are not touched by updateGeneral.
  void Apply(const config::General& g) override { updateGeneral(*engine_, g, false); }

private:
  std::shared_ptr<Engine> engine_;
};
}  // namespace

std::shared_ptr<config::GeneralControl> NewGeneralControl(std::shared_ptr<Engine> engine) {
  return std::make_shared<EngineGeneral>(std::move(engine));
}

void Shutdown(Engine& engine) {
  engine.CloseTun();
  engine.StoreFakePoolState();
  log::Warnln("Orvane shutting down");
}

Result<std::unique_ptr<config::Config>> ParseWithPath(const std::string& path, const config::Builders& builders) {
  // Read under the safe-path rule for the file actually reached: a profile path that is a link
  // out of the allowed roots is refused before its target is read (its text would otherwise come
  // back in the parse error).
  auto read = constant::ReadSafeFile(constant::Path(), path);
  if (!read) {
    // Passed on unchanged, so callers can still recognise it with Is().
    if (read.error().Is(constant::ErrNotSafePath())) return Fail(read.error());
    const int code = read.error().Code().value();
    // Other read failures carry their system code; a code of 0 would read as success, so EIO takes
    // its place.
    return Fail(SysError(fmt::format("open {}", path), code != 0 ? code : EIO));
  }
  // Only a file of zero bytes stops here; one holding just whitespace goes on to the parser.
  if (read->empty()) return Failf("configuration file {} is empty", path);
  return config::Parse(*read, builders);
}

}  // namespace lunvo::hub::executor
