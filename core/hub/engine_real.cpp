// The engine the process runs on: each call goes to the package that owns the setting.

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/inbound/listen.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "component/auth/auth.h"
#include "component/ca/pool.h"
#include "component/dialer/dialer.h"
#include "component/geodata/geodata.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "component/mmdb/mmdb.h"
#include "component/ntp/service.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/profile/profile.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "component/resource/http_request.h"
#include "listener/tun/slot.h"
#include "rules/provider/provider.h"
#include "component/resource/vehicle.h"
#include "component/sniffer/dispatcher.h"
#include "component/tls/client_fingerprint.h"
#include "component/updater/geo.h"
#include "component/updater/ui.h"
#include "constant/path.h"
#include "dns/config.h"
#include "dns/enhancer.h"
#include "dns/resolver.h"
#include "dns/service.h"
#include "hub/engine.h"
#include "listener/auth/auth.h"
#include "listener/inner/inner.h"
#include "listener/manager/manager.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace lunvo::hub {
namespace {

// The controller's starter, installed by the REST controller's package.
std::mutex& starterMu() {
  // A function-local static is built on first use and C++ makes that construction thread-safe, so
  // the lock is ready even if another package installs its starter during static initialisation.
  static std::mutex mu;
  return mu;
}
// Hands out a bare reference without locking. SetControllerStarter writes the slot and
// ReCreateController copies from it, both while holding starterMu(); new code that touches the
// slot has to do the same. Until a starter is installed the slot is an empty function, which the
// caller detects by testing it.
ControllerStarter& starterSlot() {
  static ControllerStarter s;
  return s;
}

// Turns each Engine call into calls on the packages that hold the running state. That state
// belongs to the process, so two RealEngine objects would read and change the same settings; what
// belongs to one object is the group of fields behind mu_. Those fields keep what later calls need
// again: the UI updater, the resolved UI folder, the last controller options and the last inbound
// options. Running() and Listeners() gather the values back for whoever reports them.
class RealEngine final : public Engine {
public:
  void SetLogLevel(log::LogLevel level) override { log::SetLevel(level); }
  void SetStatus(tunnel::TunnelStatus s) override { tunnel::SetStatus(s); }
  void ResetCertificate() override { component::ca::ResetCertificate(); }
  Result<void> AddCertificate(const std::string& pem) override { return component::ca::AddCertificate(pem); }
  // The last argument overwrites an existing value, so a variable that was set to something else
  // also ends up as "true". There is no counterpart here that clears it again.
  void SetEnvSwitch(const std::string& name) override { ::setenv(name.c_str(), "true", 1); }
  void SetIP4PConvert(bool on) override { component::resolver::SetIP4PEnable(on); }
  void SetUsers(const std::vector<component::auth::AuthUser>& users) override {
    // An empty list installs a null authenticator instead of one that knows no users. Listeners()
    // tests for that null and then leaves its Authentication list empty.
    listener::auth::Default()->SetAuthenticator(users.empty() ? nullptr : component::auth::NewAuthenticator(users));
  }
  void UpdateProxies(tunnel::Proxies proxies, tunnel::ProxyProviders providers) override {
    tunnel::UpdateProxies(std::move(proxies), std::move(providers));
  }
  void UpdateRules(std::vector<constant::RulePtr> rules, rules::logic::SubRuleMapPtr subRules,
                   tunnel::RuleProviders ruleProviders) override {
    // The sub-rules arrive through a pointer that may be null, which is taken as an empty map.
    // Otherwise the entries are copied, because the map is shared with the caller and must not be
    // moved from, while the rules and providers are owned here and can be moved on.
    tunnel::SubRules sub = subRules ? tunnel::SubRules(subRules->begin(), subRules->end()) : tunnel::SubRules{};
    tunnel::UpdateRules(std::move(rules), std::move(sub), std::move(ruleProviders));
  }
  Result<void> UpdateSniffer(const component::sniffer::Config& cfg) override {
    auto [dispatcher, err] = component::sniffer::NewDispatcher(cfg);
    if (err) {
      // A configuration that cannot be built also removes the dispatcher that was running, so the
      // tunnel does not go on sniffing by the previous settings after the caller has been told of
      // the error.
      tunnel::UpdateSniffer(nullptr);
      return Fail(err);
    }
    tunnel::UpdateSniffer(dispatcher);
    return {};
  }
  void SetHosts(std::shared_ptr<component::trie::DomainTrie<component::resolver::HostValue>> hosts) override {
    if (!hosts) {
      // Without a table the resolver is given an empty one instead of a null pointer, which also
      // drops the entries of an earlier configuration.
      component::resolver::SetDefaultHosts(std::make_shared<const component::resolver::Hosts>());
      return;
    }
    // The configuration keeps its table; the resolver gets its own copy.
    component::trie::DomainTrie<component::resolver::HostValue> copy;
    // One entry that Insert refuses is logged and left out, and the loop goes on with the rest, so
    // a single bad name does not cost the whole table.
    hosts->Foreach([&](const std::string& domain, const component::resolver::HostValue& v) {
      if (auto r = copy.Insert(domain, v); !r) log::Warnln("hosts entry {}: {}", domain, r.error().message());
    });
    // Optimize comes after the last Insert and before the table is moved into a const object. The
    // resolver is thus handed a finished table and keeps its old one until that moment.
    copy.Optimize();
    component::resolver::SetDefaultHosts(std::make_shared<const component::resolver::Hosts>(std::move(copy)));
  }
  void SetMode(tunnel::TunnelMode m) override { tunnel::SetMode(m); }
  void SetFindProcessMode(component::process::FindProcessMode m) override { tunnel::SetFindProcessMode(m); }
  void SetDisableIPv6(bool d) override { component::resolver::SetDisableIPv6(d); }
  void SetTCPConcurrent(bool on) override { component::dialer::SetTcpConcurrent(on); }
  void SetInboundTfo(bool on) override { adapter::inbound::SetTfo(on); }
  void SetInboundMPTCP(bool on) override { adapter::inbound::SetMPTCP(on); }
  void SetKeepAlive(std::chrono::nanoseconds idle, std::chrono::nanoseconds interval) override {
    component::keepalive::SetKeepAliveIdle(idle);
    component::keepalive::SetKeepAliveInterval(interval);
  }
  void SetDisableKeepAlive(bool d) override {
    // The flag is stored before the callbacks are told, so a subscriber that reads the setting
    // back already finds the new value. The old value is not compared here: setting the same value
    // again emits again.
    component::keepalive::SetDisableKeepAlive(d);
    component::keepalive::KeepAliveSwitchCallback().Emit(d);
  }
  void SetUnifiedDelay(bool on) override { adapter::UnifiedDelay().store(on); }
  void SetInterface(const std::string& name) override { component::dialer::GlobalInterfaceName().Store(name); }
  void SetRoutingMark(int64_t mark) override {
    // The mark is kept in 32 bits. 255 stays 255, while 4294967551 (2^32 + 255) would also be
    // stored as 255, so callers should pass a value that fits.
    component::dialer::GlobalRoutingMark().Store(static_cast<int32_t>(mark));
  }
  void FlushInterfaces() override { component::iface::FlushCache(); }
  // The loader and matcher names are not necessarily read back as they were written: the package
  // keeps its own name for them, so "memc" comes back from Running() as "memconservative". Compare
  // against those names and not against the text of the configuration.
  void SetGeodata(bool mode, const std::string& loader, const std::string& matcher, const config::GeoXUrl& urls) override {
    component::geodata::SetGeodataMode(mode);
    component::geodata::SetLoader(loader);
    component::geodata::SetSiteMatcher(matcher);
    component::geodata::SetGeoIpUrl(urls.GeoIp);
    component::geodata::SetMmdbUrl(urls.Mmdb);
    component::geodata::SetASNUrl(urls.ASN);
    component::geodata::SetGeoSiteUrl(urls.GeoSite);
  }
  void SetUA(const std::string& ua) override { component::resource::SetUA(ua); }
  void SetETagSupport(bool on) override { component::resource::SetETag(on); }
  void SetGlobalClientFingerprint(const std::string& name) override {
    component::tls::SetGlobalClientFingerprint(name);
  }
  void ReCreateNTP(const std::string& server, int64_t interval, const std::string& proxy, bool write) override {
    ntp::ReCreateNTPService(server, static_cast<int>(interval), proxy, write);
  }
  // Builds a complete new set of resolver, enhancer and service from the configuration, installs
  // it in the process-wide slots and then recreates the server. A missing or disabled
  // configuration takes the short way: the slots are cleared and the server is recreated with an
  // empty address and no service.
  void UpdateDNS(const std::shared_ptr<config::DNS>& c, bool generalIPv6) override {
    namespace r = component::resolver;
    if (!c || !c->Enable) {
      r::SetDefaultResolver(nullptr);
      r::SetDefaultEnhancer(nullptr);
      r::SetDefaultService(nullptr);
      r::SetProxyServerResolver(nullptr);
      r::SetDirectResolver(nullptr);
      // The server comes after the slots have been emptied, and it gets a null service so that it
      // no longer refers to the one just removed.
      dns::ReCreateServer("", nullptr);
      return;
    }
    // Both switches must be on: with IPv6 true in the DNS section but false in the general one,
    // the result is false. The same value goes to the resolver and the enhancer, so the two cannot
    // disagree.
    const bool ipv6 = c->IPv6 && generalIPv6;
    dns::Config cfg;
    cfg.Main = c->NameServer;
    cfg.Fallback = c->Fallback;
    cfg.Default = c->DefaultNameserver;
    cfg.ProxyServer = c->ProxyServerNameserver;
    cfg.DirectServer = c->DirectNameServer;
    cfg.DirectFollowPolicy = c->DirectFollowPolicy;
    cfg.IPv6 = ipv6;
    cfg.IPv6Timeout = c->IPv6Timeout;
    cfg.FallbackIPFilter = c->FallbackIPFilter;
    cfg.FallbackDomainFilter = c->FallbackDomainFilter;
    cfg.NameServerPolicy = c->NameServerPolicy;
    cfg.ProxyServerPolicy = c->ProxyServerPolicy;
    cfg.CacheAlgorithm = c->CacheAlgorithm;
    cfg.CacheSize = c->CacheMaxSize;
    // The result holds up to three resolvers. Main is used as it is, while ProxyServer and Direct
    // may be null, which is why they are tested further down.
    auto res = dns::NewResolver(cfg);
    auto enhancer = dns::NewEnhancer(ipv6, c->EnhancedMode, c->FakeIPPool, c->FakeIPPool6, c->FakeIPSkipper,
                                     static_cast<uint32_t>(c->FakeIPTTL), c->UseHosts);
    // The new enhancer takes over state from the one in use, so this must run before
    // SetDefaultEnhancer below replaces it; afterwards the old one could no longer be fetched from
    // the slot. On the first run, or after DNS was switched off, the slot is null, the cast gives
    // null and the new enhancer starts without inherited state.
    if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(r::DefaultEnhancer())) enhancer->PatchFrom(*old);
    // The handler is built on the same main resolver and enhancer that are installed below, so
    // queries through the service and lookups inside the process share them.
    auto service = dns::NewService(dns::NewHandler(res.Main, enhancer));
    // The bundle receives ProxyServer and Direct as they came, null included. The fallback to Main
    // applies to the two separate slots set below.
    r::SetDefaultResolver(std::make_shared<dns::Resolvers>(res.Main, res.ProxyServer, res.Direct));
    r::SetDefaultEnhancer(enhancer);
    r::SetDefaultService(service);
    r::SetUseSystemHosts(c->UseSystemHosts);
    // Without its own name servers, the lookup of proxy server names uses the main resolver, so
    // the slot is not left null by a configuration that names only main servers. The direct
    // resolver on the next line follows the same rule.
    r::SetProxyServerResolver(res.ProxyServer ? res.ProxyServer : res.Main);
    r::SetDirectResolver(res.Direct ? res.Direct : res.Main);
    // Last on purpose: by the time the server is recreated with the new service, the slots already
    // hold the resolvers and the enhancer that go with it.
    dns::ReCreateServer(c->Listen, service);
  }
  void PatchTunnel(const std::vector<listener::config::Tunnel>& t) override {
    listener::PatchTunnel(t, *tunnel::DefaultTunnel());
  }
  // One call is enough. The condition given to the dialer reads the tunnel status when it is
  // evaluated, so a later SetStatus changes the way of the following downloads without coming back
  // here.
  void HandleInner() override {
    listener::inner::SetTunnel(tunnel::DefaultTunnel());
    // The engine's own downloads (providers, geodata, updates) enter the dispatcher from now
    // on; while it is suspended they go direct.
    component::resource::SetInnerDialer(component::resource::NewTunnelInnerDialer(
        tunnel::DefaultTunnel(), [] { return tunnel::Status() != tunnel::TunnelStatus::Suspend; }));
  }
  // Starts the task on the runtime's executor and returns without waiting for it. The caller
  // learns nothing of the outcome; the completion goes to logOnError.
  void Spawn(std::function<Task<void>()> task) override {
    asio::co_spawn(DefaultRuntime().executor(), task(), logOnError);
  }
  void SetStoreSelected(bool on) override { component::profile::StoreSelected().store(on); }
  // Nullopt means that there is no cache at all, while an empty map means that a cache exists but
  // holds no selections. Callers can tell the two apart.
  std::optional<std::map<std::string, std::string>> CachedSelections() override {
    auto cache = component::cachefile::Cache();
    if (!cache) return std::nullopt;
    return cache->SelectedMap();
  }
  // Asks the C library to hand free heap memory back to the system, with 0 bytes of spare room
  // kept at the top of the heap. Memory still in use is not touched.
  void FreeMemory() override { ::malloc_trim(0); }
  void SetGeoAutoUpdate(bool on, int64_t hours) override {
    component::updater::SetGeoAutoUpdate(on);
    component::updater::SetGeoUpdateInterval(static_cast<int>(hours));
  }
  // The updater is stored even when it is null, so a configuration without one replaces an earlier
  // updater and UpdateUI() then reports an error.
  void StartUiUpdater(const std::string& ui, const std::string& url, const std::string& name) override {
    auto updater = component::updater::NewUiUpdater(ui, url, name);
    {
      std::lock_guard lk(mu_);
      uiUpdater_ = updater;
    }
    // Called after the lock is released, so the other methods that need mu_ do not wait for it.
    // The local pointer keeps this updater alive should another call replace the stored one
    // meanwhile.
    if (updater) updater->AutoDownloadUI();
  }
  // Copies the shared pointer under the lock and downloads outside it. A StartUiUpdater() during
  // the download can swap the field, while this call finishes on the updater it took.
  Result<void> UpdateUI() override {
    std::shared_ptr<component::updater::UIUpdater> updater;
    {
      std::lock_guard lk(mu_);
      updater = uiUpdater_;
    }
    if (!updater) return std::unexpected(Error::New("external UI is not configured"));
    return updater->DownloadUI();
  }
  void ResetConnections() override { component::resolver::ResetConnection(); }

  // The REST controller follows the configuration once it exists; until then its settings
  // are only kept.
  void SetExternalUI(const std::string& folder) override {
    std::lock_guard lk(mu_);
    // The folder is resolved now, against the home directory of this moment; a later SetHomeDir()
    // does not move it. ReCreateController() passes on the stored value, so the folder has to be
    // set before that call to take effect in it.
    uiFolder_ = constant::Path().Resolve(folder);
  }
  // Once a secret guards the controller, it stays until a profile sets another: a profile
  // that could not be read is replaced by the defaults under the application's own settings,
  // which name the controller's address but no secret, and must not open it to everyone.
  void ReCreateController(const ControllerOptions& o) override {
    std::string ui;
    ControllerOptions applied = o;
    {
      std::lock_guard lk(mu_);
      // The old secret must be read before controller_ is overwritten. After a call with secret
      // "x", a call with an empty one is applied with "x" and also stored with "x", so a third
      // empty call still finds it.
      if (applied.Secret.empty()) applied.Secret = controller_.Secret;
      controller_ = applied;
      ui = uiFolder_;
    }
    // The starter is copied under its own lock, taken after mu_ has been released. The two locks
    // are not nested, so no order between them has to be kept, and the starter itself runs with
    // neither held and can call back into the engine.
    ControllerStarter starter;
    {
      std::lock_guard lk(starterMu());
      starter = starterSlot();
    }
    if (starter) starter(applied, ui);
  }

  // Reads the values one after another from their packages, with no lock across them. Settings
  // changed meanwhile can therefore appear half old and half new; it is a report, not a snapshot.
  RunningSettings Running() const override {
    RunningSettings r;
    r.Mode = tunnel::Mode();
    r.FindProcessMode = tunnel::FindProcessMode();
    r.DisableIPv6 = component::resolver::DisableIPv6();
    r.TCPConcurrent = component::dialer::GetTcpConcurrent();
    r.InboundTfo = adapter::inbound::Tfo();
    r.InboundMPTCP = adapter::inbound::MPTCP();
    r.KeepAliveIdle = component::keepalive::KeepAliveIdle();
    r.KeepAliveInterval = component::keepalive::KeepAliveInterval();
    r.DisableKeepAlive = component::keepalive::DisableKeepAlive();
    r.UnifiedDelay = adapter::UnifiedDelay().load();
    r.Interface = component::dialer::GlobalInterfaceName().Load();
    r.RoutingMark = component::dialer::GlobalRoutingMark().Load();
    r.GeodataMode = component::geodata::GeodataMode();
    r.GeodataLoader = component::geodata::LoaderName();
    r.GeositeMatcher = component::geodata::SiteMatcher();
    // Filled by position, so the order GeoIp, Mmdb, ASN, GeoSite has to follow the declaration of
    // the struct's members. They are alike enough that a swap would not be noticed by the
    // compiler.
    r.GeoXUrl = {component::geodata::GeoIpUrl(), component::geodata::MmdbUrl(), component::geodata::ASNUrl(),
                 component::geodata::GeoSiteUrl()};
    r.GlobalUA = component::resource::UA();
    r.ETagSupport = component::resource::ETag();
    r.GlobalClientFingerprint = component::tls::GlobalClientFingerprint();
    r.LogLevel = log::Level();
    r.Sniffing = tunnel::IsSniffing();
    r.GeoAutoUpdate = component::updater::GeoAutoUpdate();
    r.GeoUpdateInterval = component::updater::GeoUpdateInterval();
    return r;
  }
  // Combines two sources: ports, server configurations and users are asked from the listener
  // packages, while the LAN and bind options come from the copy that SetInboundOptions() keeps.
  ListenerState Listeners() const override {
    ListenerState l;
    auto ports = listener::GetPorts();
    l.Port = ports.Port;
    l.SocksPort = ports.SocksPort;
    l.RedirPort = ports.RedirPort;
    l.TProxyPort = ports.TProxyPort;
    l.MixedPort = ports.MixedPort;
    l.ShadowSocksConfig = ports.ShadowSocksConfig;
    l.VmessConfig = ports.VmessConfig;
    // The listener package returns the settings under a more general type. The cast succeeds for
    // the record that ReCreateTun() wraps around its configuration; for null or another type, Tun
    // keeps its default.
    if (auto tun = std::dynamic_pointer_cast<const listener::tun::TunSettingsRecord>(listener::GetTunConf())) l.Tun = tun->Tun();
    l.TuicServer = listener::GetTuicConf();
    if (auto a = listener::auth::Default()->Authenticator()) l.Authentication = a->Users();
    // The lock is taken only now, because the fields below are the ones read from this object.
    // Before the first SetInboundOptions() they hold the defaults of GeneralConfig.
    std::lock_guard lk(mu_);
    l.SkipAuthPrefixes = inbound_.SkipAuthPrefixes;
    l.LanAllowedIPs = inbound_.LanAllowedIPs;
    l.LanDisAllowedIPs = inbound_.LanDisAllowedIPs;
    l.AllowLan = inbound_.AllowLan;
    l.BindAddress = inbound_.BindAddress;
    return l;
  }
  void CloseTun() override { listener::Cleanup(); }
  void StoreFakePoolState() override {
    // With DNS switched off the slot is null, the cast gives null and there is nothing to store.
    if (auto e = std::dynamic_pointer_cast<dns::ResolverEnhancer>(component::resolver::DefaultEnhancer())) {
      e->StoreFakePoolState();
    }
  }
  void StopListener() override { listener::StopListener(); }
  void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& l) override {
    listener::PatchInboundListeners(l, *tunnel::DefaultTunnel(), true);
  }
  void SetInboundOptions(const config::GeneralConfig& g) override {
    listener::SetAllowLan(g.AllowLan);
    adapter::inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
    adapter::inbound::SetAllowedIPs(g.LanAllowedIPs);
    adapter::inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
    listener::SetBindAddress(g.BindAddress);
    std::lock_guard lk(mu_);
    // The whole configuration is kept after its parts have been handed to the packages, so that
    // Listeners() can report them. An option that is added above and should be reported needs a
    // line there too.
    inbound_ = g;
  }
  void ReCreateHTTP(int64_t port) override { listener::ReCreateHTTP(static_cast<int>(port), *tunnel::DefaultTunnel()); }
  void ReCreateSocks(int64_t port) override { listener::ReCreateSocks(static_cast<int>(port), *tunnel::DefaultTunnel()); }
  void ReCreateRedir(int64_t port) override { listener::ReCreateRedir(static_cast<int>(port), *tunnel::DefaultTunnel()); }
  void ReCreateTProxy(int64_t port) override {
    listener::ReCreateTProxy(static_cast<int>(port), *tunnel::DefaultTunnel());
  }
  void ReCreateMixed(int64_t port) override { listener::ReCreateMixed(static_cast<int>(port), *tunnel::DefaultTunnel()); }
  void ReCreateShadowSocks(const std::string& c) override { listener::ReCreateShadowSocks(c, *tunnel::DefaultTunnel()); }
  void ReCreateVmess(const std::string& c) override { listener::ReCreateVmess(c, *tunnel::DefaultTunnel()); }
  void ReCreateTuic(const listener::config::TuicServer& c) override { listener::ReCreateTuic(c, *tunnel::DefaultTunnel()); }
  void ReCreateTun(const listener::config::Tun& c) override {
    // The wrapper type matters beyond this call: Listeners() casts back to exactly this record to
    // report the settings.
    listener::ReCreateTun(listener::tun::TunSettingsRecord(c), *tunnel::DefaultTunnel());
  }
  tunnel::Proxies AllProxies() const override { return tunnel::AllProxies(); }
  // Returns a copy of the map, so the caller can walk it while a later update installs another
  // one. The same holds for the rule providers below.
  tunnel::ProxyProviders ProxyProviders() const override { return *tunnel::CurrentConfig()->providers; }
  tunnel::RuleProviders RuleProviders() const override { return *tunnel::CurrentConfig()->ruleProviders; }
  void SetSniffing(bool on) override { tunnel::SetSniffing(on); }

  void SetHomeDir(const std::string& dir) override { constant::Path().SetHomeDir(dir); }
  std::string HomeDir() const override { return constant::Path().HomeDir(); }
  // The check is made on the resolved path and not on the text given. With the home directory /h,
  // "a.dat" becomes /h/a.dat and passes, while "../b.dat" looks relative but resolves outside and
  // is refused with an error naming the resolved path.
  Result<std::string> SafeResolve(const std::string& p) const override {
    auto& path = constant::Path();
    const std::string resolved = path.Resolve(p);
    if (!path.IsSafePath(resolved)) return Fail(path.ErrNotSafePath(resolved));
    return resolved;
  }
  void SetDefaultTestURL(const std::string& url) override { adapter::outboundgroup::SetDefaultTestURL(url); }
  std::string DefaultTestURL() const override { return adapter::outboundgroup::DefaultTestURL(); }
  // The concrete type decides: first a rule set, then a proxy set. Anything else, a null pointer
  // included, fails both casts and yields nullopt, which tells the caller that this is not an
  // external provider.
  std::optional<ExternalProviderInfo> DescribeProvider(
      const std::shared_ptr<constant::provider::Provider>& p) const override {
    if (auto ruleSet = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
      ExternalProviderInfo info;
      info.Type = "Rule";
      info.Count = ruleSet->Count();
      info.Path = ruleSet->Fetcher()->Vehicle()->Path();
      info.UpdatedAt = ruleSet->Fetcher()->UpdatedAt();
      return info;
    }
    auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(p);
    if (!set) return std::nullopt;
    ExternalProviderInfo info;
    info.Type = "Proxy";
    info.Count = set->Count();
    info.Path = set->Fetcher()->Vehicle()->Path();
    info.UpdatedAt = set->Fetcher()->UpdatedAt();
    if (auto s = set->GetSubscriptionInfo()) {
      // Filled by position in the order upload, download, total, expire. Without subscription data
      // the optional stays empty, which differs from four zeros.
      info.SubscriptionInfo = ExternalProviderInfo::Subscription{static_cast<int64_t>(s->Upload),
                                                                 static_cast<int64_t>(s->Download),
                                                                 static_cast<int64_t>(s->Total),
                                                                 static_cast<int64_t>(s->Expire)};
    }
    return info;
  }
  // The bool tells whether the provider is of a kind that can be loaded, the Result how the
  // loading went. For an unknown kind the pair is {false, success}, so the bool has to be looked
  // at first. Both parameters are taken by value, so they live in the coroutine and outlast its
  // suspensions.
  Task<std::pair<bool, Result<void>>> SideLoad(std::shared_ptr<constant::provider::Provider> p,
                                               std::string data) override {
    if (auto ruleSet = std::dynamic_pointer_cast<rules::provider::RuleSetProvider>(p)) {
      auto r = co_await ruleSet->SideUpdate(std::vector<uint8_t>(data.begin(), data.end()));
      if (!r) co_return std::pair<bool, Result<void>>{true, Fail(r.error())};
      co_return std::pair<bool, Result<void>>{true, {}};
    }
    auto set = std::dynamic_pointer_cast<adapter::provider::ProxySetProvider>(p);
    if (!set) co_return std::pair<bool, Result<void>>{false, {}};
    std::vector<uint8_t> bytes(data.begin(), data.end());
    auto r = co_await set->Fetcher()->SideUpdate(std::move(bytes));
    if (!r) co_return std::pair<bool, Result<void>>{true, Fail(r.error())};
    co_return std::pair<bool, Result<void>>{true, {}};
  }
  Result<void> UpdateGeo(GeoKind kind, const std::string& path) override {
    switch (kind) {
      case GeoKind::MMDB: return component::updater::UpdateMMDBWithPath(path);
      case GeoKind::ASN: return component::updater::UpdateASNWithPath(path);
      case GeoKind::GeoIp: return component::updater::UpdateGeoIpWithPath(path);
      case GeoKind::GeoSite: return component::updater::UpdateGeoSiteWithPath(path);
    }
    // Reached only by a value outside the four kinds; it updates nothing and reports success. A
    // new kind needs its own case above.
    return {};
  }
  std::string CountryCode(const std::string& ip) override {
    // The country database ends the process when it cannot open: look first.
    const std::string file = constant::Path().MMDB();
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // missing and gives the empty answer.
    if (!std::filesystem::exists(file, ec)) return "";
    // Existing is not enough, since a damaged file exists too. This trial opening has to succeed
    // before the shared reader is asked for, because that is the step which would end the process.
    if (!component::mmdb::Database::Open(file)) return "";
    auto reader = component::mmdb::IPInstance();
    if (!reader) return "";
    // An unparsable text is looked up as no address (the zero address).
    auto addr = IpAddr::Parse(ip);
    auto codes = reader->LookupCode(addr ? *addr : IpAddr{});
    // An address can have several codes, of which the first is reported; with none the answer is
    // the empty string, as when there is no database.
    return codes.empty() ? std::string() : codes.front();
  }
  uint64_t Memory() override { return tunnel::TrafficManager().Memory(); }

private:
  // Guards the four fields below. It is mutable because Listeners() is const and still has to
  // lock. It is not held during UI downloads or while the controller's starter runs.
  mutable std::mutex mu_;
  std::shared_ptr<component::updater::UIUpdater> uiUpdater_;
  std::string uiFolder_;
  // The options as last applied, with the kept secret already filled in, and the source from which
  // ReCreateController() takes it.
  ControllerOptions controller_;
  config::GeneralConfig inbound_;
};

}  // namespace

std::shared_ptr<Engine> NewRealEngine() { return std::make_shared<RealEngine>(); }

// Replaces the starter without running it. Options that were kept before this point reach the new
// starter with the next ReCreateController(), not by this call.
void SetControllerStarter(ControllerStarter starter) {
  std::lock_guard lk(starterMu());
  starterSlot() = std::move(starter);
}

}  // namespace lunvo::hub
