#pragma once
// An engine that records every call in order and keeps the settings it is given, so the
// apply's order and values can be read back.

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/engine.h"

namespace lunvo::hub::testing {

class RecordingEngine : public Engine {
public:
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The calls whose text starts with prefix.
  std::vector<std::string> CallsStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& c : Calls())
      if (c.starts_with(prefix)) out.push_back(c);
    return out;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Runs the tasks Spawn collected, in order, to their end.
  void RunSpawned() {
    std::vector<std::function<Task<void>()>> tasks;
    {
      std::lock_guard lk(mu_);
      tasks.swap(spawned_);
    }
    asio::io_context io;
    for (auto& t : tasks) asio::co_spawn(io, t(), logOnError);
    io.run();
  }
  size_t SpawnedCount() const {
    std::lock_guard lk(mu_);
    return spawned_.size();
  }

  void SetLogLevel(log::LogLevel level) override {
    {
      std::lock_guard lk(mu_);
      running_.LogLevel = level;
    }
    rec(fmt::format("SetLogLevel({})", log::String(level)));
  }
  void SetStatus(tunnel::TunnelStatus s) override { rec(fmt::format("SetStatus({})", tunnel::String(s))); }
  void ResetCertificate() override { rec("ResetCertificate"); }
  Result<void> AddCertificate(const std::string& pem) override {
    rec("AddCertificate(" + pem + ")");
    if (pem.find("BAD") != std::string::npos) return Fail("not a certificate");
    return {};
  }
  void SetEnvSwitch(const std::string& name) override { rec("SetEnvSwitch(" + name + ")"); }
  void SetIP4PConvert(bool on) override { rec(fmt::format("SetIP4PConvert({})", on)); }
  void SetUsers(const std::vector<component::auth::AuthUser>& users) override {
    std::string names;
    for (auto& u : users) names += (names.empty() ? "" : ",") + u.User;
    {
      std::lock_guard lk(mu_);
      listeners_.Authentication.clear();
    }
    {
      std::lock_guard lk(mu_);
      for (auto& u : users) listeners_.Authentication.push_back(u.User);
    }
    rec("SetUsers(" + names + ")");
  }
  void UpdateProxies(tunnel::Proxies proxies, tunnel::ProxyProviders providers) override {
    {
      std::lock_guard lk(mu_);
      proxies_ = proxies;
    }
    {
      std::lock_guard lk(mu_);
      providers_ = providers;
    }
    rec(fmt::format("UpdateProxies({},{})", proxies.size(), providers.size()));
  }
  void UpdateRules(std::vector<constant::RulePtr> rules, rules::logic::SubRuleMapPtr, tunnel::RuleProviders rp) override {
    {
      std::lock_guard lk(mu_);
      ruleProviders_ = rp;
    }
    rec(fmt::format("UpdateRules({},{})", rules.size(), rp.size()));
  }
  Result<void> UpdateSniffer(const component::sniffer::Config& s) override {
    rec(fmt::format("UpdateSniffer({})", s.Enable));
    if (FailSniffer) return Fail("bad sniffer");
    return {};
  }
  void SetHosts(std::shared_ptr<component::trie::DomainTrie<component::resolver::HostValue>>) override {
    rec("SetHosts");
  }
  void SetMode(tunnel::TunnelMode m) override {
    {
      std::lock_guard lk(mu_);
      running_.Mode = m;
    }
    rec(fmt::format("SetMode({})", tunnel::String(m)));
  }
  void SetFindProcessMode(component::process::FindProcessMode m) override {
    {
      std::lock_guard lk(mu_);
      running_.FindProcessMode = m;
    }
    rec("SetFindProcessMode");
  }
  void SetDisableIPv6(bool d) override {
    running_.DisableIPv6 = d;
    rec(fmt::format("SetDisableIPv6({})", d));
  }
  void SetTCPConcurrent(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.TCPConcurrent = on;
    }
    rec(fmt::format("SetTCPConcurrent({})", on));
  }
  void SetInboundTfo(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.InboundTfo = on;
    }
    rec("SetInboundTfo");
  }
  void SetInboundMPTCP(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.InboundMPTCP = on;
    }
    rec("SetInboundMPTCP");
  }
  void SetKeepAlive(std::chrono::nanoseconds idle, std::chrono::nanoseconds interval) override {
    {
      std::lock_guard lk(mu_);
      running_.KeepAliveIdle = idle;
    }
    {
      std::lock_guard lk(mu_);
      running_.KeepAliveInterval = interval;
    }
    rec(fmt::format("SetKeepAlive({}ns,{}ns)", idle.count(), interval.count()));
  }
  void SetDisableKeepAlive(bool d) override {
    {
      std::lock_guard lk(mu_);
      running_.DisableKeepAlive = d;
    }
    rec(fmt::format("SetDisableKeepAlive({})", d));
  }
  void SetUnifiedDelay(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.UnifiedDelay = on;
    }
    rec("SetUnifiedDelay");
  }
  void SetInterface(const std::string& name) override {
    {
      std::lock_guard lk(mu_);
      running_.Interface = name;
    }
    rec("SetInterface(" + name + ")");
  }
  void SetRoutingMark(int64_t mark) override {
    {
      std::lock_guard lk(mu_);
      running_.RoutingMark = mark;
    }
    rec(fmt::format("SetRoutingMark({})", mark));
  }
  void FlushInterfaces() override { rec("FlushInterfaces"); }
  void SetGeodata(bool mode, const std::string& loader, const std::string& matcher, const config::GeoXUrl& urls) override {
    {
      std::lock_guard lk(mu_);
      running_.GeodataMode = mode;
    }
    {
      std::lock_guard lk(mu_);
      running_.GeodataLoader = loader;
    }
    {
      std::lock_guard lk(mu_);
      running_.GeositeMatcher = matcher;
    }
    {
      std::lock_guard lk(mu_);
      running_.GeoXUrl = urls;
    }
    rec("SetGeodata(" + loader + "," + matcher + ")");
  }
  void SetUA(const std::string& ua) override {
    {
      std::lock_guard lk(mu_);
      running_.GlobalUA = ua;
    }
    rec("SetUA(" + ua + ")");
  }
  void SetETagSupport(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.ETagSupport = on;
    }
    rec("SetETagSupport");
  }
  void SetGlobalClientFingerprint(const std::string& name) override {
    {
      std::lock_guard lk(mu_);
      running_.GlobalClientFingerprint = name;
    }
    rec("SetGlobalClientFingerprint(" + name + ")");
  }
  void ReCreateNTP(const std::string& server, int64_t interval, const std::string& proxy, bool write) override {
    rec(fmt::format("ReCreateNTP({},{},{},{})", server, interval, proxy, write));
  }
  void UpdateDNS(const std::shared_ptr<config::DNS>& dns, bool ipv6) override {
    rec(fmt::format("UpdateDNS({},{})", dns && dns->Enable, ipv6));
  }
  void PatchTunnel(const std::vector<listener::config::Tunnel>& t) override { rec(fmt::format("PatchTunnel({})", t.size())); }
  void HandleInner() override { rec("HandleInner"); }
  void Spawn(std::function<Task<void>()> task) override {
    {
      std::lock_guard lk(mu_);
      spawned_.push_back(std::move(task));
    }
    rec("Spawn");
  }
  void SetStoreSelected(bool on) override { rec(fmt::format("SetStoreSelected({})", on)); }
  std::optional<std::map<std::string, std::string>> CachedSelections() override {
    rec("CachedSelections");
    return Cached;
  }
  void FreeMemory() override { rec("FreeMemory"); }
  void SetGeoAutoUpdate(bool on, int64_t hours) override {
    {
      std::lock_guard lk(mu_);
      running_.GeoAutoUpdate = on;
    }
    {
      std::lock_guard lk(mu_);
      running_.GeoUpdateInterval = hours;
    }
    rec(fmt::format("SetGeoAutoUpdate({},{})", on, hours));
  }
  Result<void> UpdateUI() override {
    rec("UpdateUI()");
    return {};
  }
  void StartUiUpdater(const std::string& ui, const std::string& url, const std::string& name) override {
    rec("StartUiUpdater(" + ui + "," + url + "," + name + ")");
  }
  void ResetConnections() override { rec("ResetConnections"); }
  void SetExternalUI(const std::string& folder) override { rec("SetExternalUI(" + folder + ")"); }
  void ReCreateController(const ControllerOptions& o) override {
    {
      std::lock_guard lk(mu_);
      controller_ = o;
    }
    rec(fmt::format("ReCreateController({},{})", o.Addr, o.IsDebug));
  }
  RunningSettings Running() const override {
    std::lock_guard lk(mu_);
    return running_;
  }
  ListenerState Listeners() const override {
    std::lock_guard lk(mu_);
    return listeners_;
  }
  void CloseTun() override { rec("CloseTun"); }
  void StoreFakePoolState() override { rec("StoreFakePoolState"); }
  void StopListener() override {
    {
      std::lock_guard lk(mu_);
      listeners_.Port = listeners_.SocksPort = listeners_.MixedPort = 0;
    }
    rec("StopListener");
  }
  void PatchInboundListeners(const std::map<std::string, constant::InboundListenerPtr>& l) override {
    rec(fmt::format("PatchInboundListeners({})", l.size()));
  }
  void SetInboundOptions(const config::GeneralConfig& g) override {
    {
      std::lock_guard lk(mu_);
      listeners_.AllowLan = g.AllowLan;
    }
    {
      std::lock_guard lk(mu_);
      listeners_.BindAddress = g.BindAddress;
    }
    rec(fmt::format("SetInboundOptions({})", g.AllowLan));
  }
  void ReCreateHTTP(int64_t port) override { rec(fmt::format("ReCreateHTTP({})", port)); }
  void ReCreateSocks(int64_t port) override { rec(fmt::format("ReCreateSocks({})", port)); }
  void ReCreateRedir(int64_t port) override { rec(fmt::format("ReCreateRedir({})", port)); }
  void ReCreateTProxy(int64_t port) override { rec(fmt::format("ReCreateTProxy({})", port)); }
  // A port "another program holds": the mixed listener then opens nothing, as a failed bind.
  void HoldPort(int64_t port) {
    std::lock_guard lk(mu_);
    heldPort_ = port;
  }
  void ReCreateMixed(int64_t port) override {
    {
      std::lock_guard lk(mu_);
      listeners_.MixedPort = port != 0 && port == heldPort_ ? 0 : port;
    }
    rec(fmt::format("ReCreateMixed({})", port));
  }
  void ReCreateShadowSocks(const std::string& c) override { rec("ReCreateShadowSocks(" + c + ")"); }
  void ReCreateVmess(const std::string& c) override { rec("ReCreateVmess(" + c + ")"); }
  void ReCreateTuic(const listener::config::TuicServer&) override { rec("ReCreateTuic"); }
  void ReCreateTun(const listener::config::Tun&) override { rec("ReCreateTun"); }
  tunnel::Proxies AllProxies() const override {
    std::lock_guard lk(mu_);
    return proxies_;
  }
  tunnel::ProxyProviders ProxyProviders() const override {
    std::lock_guard lk(mu_);
    return providers_;
  }
  tunnel::RuleProviders RuleProviders() const override {
    std::lock_guard lk(mu_);
    return ruleProviders_;
  }
  void SetSniffing(bool on) override {
    {
      std::lock_guard lk(mu_);
      running_.Sniffing = on;
    }
    rec(fmt::format("SetSniffing({})", on));
  }

  void SetHomeDir(const std::string& dir) override {
    {
      std::lock_guard lk(mu_);
      home_ = dir;
    }
    rec("SetHomeDir(" + dir + ")");
  }
  std::string HomeDir() const override {
    std::lock_guard lk(mu_);
    return home_;
  }
  Result<std::string> SafeResolve(const std::string& path) const override {
    std::string home = HomeDir();
    std::string resolved = path.starts_with("/") ? path : home + "/" + path;
    if (!resolved.starts_with(home + "/")) return Fail("path is not subpath of home directory: " + resolved);
    return resolved;
  }
  void SetDefaultTestURL(const std::string& url) override {
    std::lock_guard lk(mu_);
    testURL_ = url;
  }
  std::string DefaultTestURL() const override {
    std::lock_guard lk(mu_);
    return testURL_;
  }
  std::optional<ExternalProviderInfo> DescribeProvider(
      const std::shared_ptr<constant::provider::Provider>& p) const override {
    std::lock_guard lk(mu_);
    auto it = Described.find(p->Name());
    if (it == Described.end()) return std::nullopt;
    return it->second;
  }
  Task<std::pair<bool, Result<void>>> SideLoad(std::shared_ptr<constant::provider::Provider> p, std::string data) override {
    rec("SideLoad(" + p->Name() + "," + data + ")");
    co_return std::pair<bool, Result<void>>{Described.contains(p->Name()), {}};
  }
  Result<void> UpdateGeo(GeoKind kind, const std::string& path) override {
    static const char* names[] = {"MMDB", "ASN", "GeoIp", "GeoSite"};
    rec(fmt::format("UpdateGeo({},{})", names[static_cast<int>(kind)], path));
    return {};
  }
  std::string CountryCode(const std::string& ip) override { return ip == "1.2.3.4" ? "au" : ""; }
  uint64_t Memory() override { return 4242; }
  void SetProxies(tunnel::Proxies p) {
    std::lock_guard lk(mu_);
    proxies_ = std::move(p);
  }
  void SetProviders(tunnel::ProxyProviders p, tunnel::RuleProviders r) {
    std::lock_guard lk(mu_);
    providers_ = std::move(p);
    ruleProviders_ = std::move(r);
  }

  std::map<std::string, ExternalProviderInfo> Described;
  bool FailSniffer = false;
  std::optional<std::map<std::string, std::string>> Cached;
  ControllerOptions controller_;

protected:
  void rec(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::function<Task<void>()>> spawned_;
  RunningSettings running_;
  ListenerState listeners_;
  int64_t heldPort_ = 0;
  tunnel::Proxies proxies_;
  tunnel::ProxyProviders providers_;
  tunnel::RuleProviders ruleProviders_;
  std::string home_;
  std::string testURL_ = "http://default.test/";
};

}  // namespace lunvo::hub::testing
