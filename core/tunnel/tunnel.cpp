#include "tunnel/tunnel.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "common/base/atomic_shared_ptr.h"
#include "constant/provider/dispatcher.h"
#include "common/base/strings.h"
#include "component/loopback/detector.h"
#include "component/resolver/hosts.h"
#include "component/resolver/resolver.h"
#include "log/log.h"

namespace lunvo::tunnel {

namespace resolver = component::resolver;
namespace process = component::process;

// ---- enumerations ----

std::string_view String(TunnelMode m) {
  switch (m) {
    case TunnelMode::Global: return "global";
    case TunnelMode::Rule: return "rule";
    case TunnelMode::Direct: return "direct";
  }
  // Reached only by a value outside the enumeration; UnmarshalText does not accept this word back.
  return "Unknown";
}

std::string MarshalText(TunnelMode m) { return std::string(String(m)); }

// Matches without regard to ASCII case, so "Rule" and "RULE" both give TunnelMode::Rule. On
// failure m keeps its old value.
Result<void> UnmarshalText(TunnelMode& m, std::string_view text) {
  const std::string lower = AsciiLower(text);
  static const std::map<std::string, TunnelMode> table = {
      {"global", TunnelMode::Global}, {"rule", TunnelMode::Rule}, {"direct", TunnelMode::Direct}};
  auto it = table.find(lower);
  if (it == table.end()) return Fail("invalid mode");
  m = it->second;
  return {};
}

std::string_view String(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Suspend: return "suspend";
    case TunnelStatus::Inner: return "inner";
    case TunnelStatus::Running: return "running";
  }
  return "Unknown";
}

// ---- state ----

namespace {

// Status, mode and process mode are separate atomics, so a reader may see a new mode beside an old
// configuration. Until SetStatus is called the status is Suspend, and HandleTCPConnAsync closes
// what arrives.
struct State {
  std::atomic<TunnelStatus> status{TunnelStatus::Suspend};
  std::atomic<TunnelMode> mode{TunnelMode::Rule};
  std::atomic<process::FindProcessMode> findProcessMode{process::FindProcessMode::Strict};
  std::mutex writeMu;  // serialises the setters; readers never take it
  AtomicSharedPtr<const Config> config{std::make_shared<const Config>()};
  common::callback::Callback<constant::provider::RuleProviderPtr> ruleUpdate;
  component::nat::Table natTable;
};

State& state() {
  static State* s = new State();  // process-wide, never destroyed: tasks may outlive main
  return *s;
}

// Replaces the configuration with a changed copy, under the setters' lock.
template <typename F>
void updateConfig(F&& change) {
  auto& s = state();
  // Held across load, change and store. Without it, two setters could copy the same old
  // configuration and the later store would drop the other's change.
  std::lock_guard lk(s.writeMu);
  // A shallow copy: the tables are shared pointers to const objects, so only the pointers are
  // copied and a table that is not replaced stays shared with the old snapshot.
  auto next = std::make_shared<Config>(*s.config.load());
  change(*next);
  s.config.store(std::move(next));
}

}  // namespace

// Load once per operation and keep the pointer: two calls may return different configurations, so
// proxies from one could be paired with rules from the other.
ConfigPtr CurrentConfig() { return state().config.load(); }

namespace {
std::atomic<uint64_t> ruleProvidersVersion{1};
}  // namespace

// Swaps the three tables in one store, so no snapshot mixes new rules with old sub-rules. Empty
// arguments still become objects, because readers dereference these pointers without a null test.
void UpdateRules(RuleList rules, SubRules subRules, RuleProviders ruleProviders) {
  updateConfig([&](Config& c) {
    c.rules = std::make_shared<const RuleList>(std::move(rules));
    c.subRules = std::make_shared<const SubRules>(std::move(subRules));
    c.ruleProviders = std::make_shared<const RuleProviders>(std::move(ruleProviders));
  });
  // After the store: a reader that sees the new number finds the new map.
  ruleProvidersVersion.fetch_add(1);
}

uint64_t RuleProvidersVersion() { return ruleProvidersVersion.load(); }

void UpdateProxies(Proxies proxies, ProxyProviders providers) {
  updateConfig([&](Config& c) {
    c.proxies = std::make_shared<const Proxies>(std::move(proxies));
    c.providers = std::make_shared<const ProxyProviders>(std::move(providers));
  });
}

void UpdateSniffer(std::shared_ptr<component::sniffer::Dispatcher> dispatcher) {
  updateConfig([&](Config& c) {
    // Must come before the move on the next line, which leaves dispatcher null.
    c.sniffing = dispatcher && dispatcher->Enable();
    c.sniffer = std::move(dispatcher);
  });
}

void SetSniffing(bool on) {
  auto cur = CurrentConfig();
  if (!cur->sniffer || !cur->sniffer->Enable()) return;
  updateConfig([&](Config& c) {
    // Tested again under the lock, since UpdateSniffer may have replaced the sniffer after the
    // first test. That first test only saves copying the configuration for nothing.
    if (c.sniffer && c.sniffer->Enable()) c.sniffing = on;
  });
}

bool IsSniffing() { return CurrentConfig()->sniffing; }

TunnelStatus Status() { return state().status.load(); }
void SetStatus(TunnelStatus s) { state().status.store(s); }
TunnelMode Mode() { return state().mode.load(); }
void SetMode(TunnelMode m) { state().mode.store(m); }
process::FindProcessMode FindProcessMode() { return state().findProcessMode.load(); }
void SetFindProcessMode(process::FindProcessMode m) { state().findProcessMode.store(m); }

std::shared_ptr<const Proxies> ProxiesTable() { return CurrentConfig()->proxies; }
std::shared_ptr<const RuleList> Rules() { return CurrentConfig()->rules; }

// Merges into a copy, so the shared table stays untouched. A provider's proxy replaces a
// configured one of the same name, and among providers the last one visited wins.
Proxies AllProxies() {
  auto cfg = CurrentConfig();
  Proxies out = *cfg->proxies;
  for (const auto& [name, p] : *cfg->providers) {
    for (auto& proxy : p->Proxies()) out[proxy->Name()] = proxy;
  }
  return out;
}

statistic::Manager& TrafficManager() { return statistic::ActiveManager(); }
void SetTrafficManagerForTest(statistic::Manager* m) { statistic::SetActiveManager(m); }

// ---- the dispatcher as the packages below it see it ----

namespace {

class dispatcherView final : public constant::provider::Dispatcher {
public:
  std::shared_ptr<const constant::provider::ProxyTable> Proxies() const override { return ProxiesTable(); }
  // The namespace qualifier is needed: the bare name would find this member again and recurse
  // without end.
  uint64_t RuleProvidersVersion() const override { return tunnel::RuleProvidersVersion(); }
  std::shared_ptr<const constant::provider::RuleProviderMap> RuleProviders() const override {
    return CurrentConfig()->ruleProviders;
  }
  std::shared_ptr<constant::provider::Tunnel> ProviderView() const override { return DefaultTunnel(); }
};

// Installed while the program starts whenever the dispatcher is part of it: every function of
// the dispatcher's state is in this file, so a program that uses any of them installs it.
[[maybe_unused]] const bool dispatcherInstalled = [] {
  static const auto* view = new dispatcherView();  // never destroyed: read from io threads
  constant::provider::SetDispatcher(view);
  return true;
}();

}  // namespace

// ---- the dispatcher value ----

constant::NatTable& Tunnel::NatTable() { return state().natTable; }
// Returns a copy, because the snapshot it reads from may be released as soon as this statement
// ends.
std::map<std::string, constant::provider::ProxyProviderPtr> Tunnel::Providers() const {
  return *CurrentConfig()->providers;
}
std::map<std::string, constant::provider::RuleProviderPtr> Tunnel::RuleProviders() const {
  return *CurrentConfig()->ruleProviders;
}
common::callback::Callback<constant::provider::RuleProviderPtr>& Tunnel::RuleUpdateCallback() {
  return state().ruleUpdate;
}
std::shared_ptr<Tunnel> DefaultTunnel() {
  // Never destroyed, like the state: an entry's reply task may still end (and reach the NAT
  // table through here) on an io thread while the process runs its static destructors.
  static auto* t = new std::shared_ptr<Tunnel>(std::make_shared<Tunnel>());
  return *t;
}

// ---- matching ----

std::shared_ptr<const RuleList> getRules(const Config& cfg, const constant::Metadata& metadata) {
  // A name without an entry in the sub-rule map is no error: the connection falls back to the main
  // list.
  if (auto it = cfg.subRules->find(metadata.SpecialRules); it != cfg.subRules->end()) {
    log::Debugln("[Rule] use {} rules", metadata.SpecialRules);
    // The aliasing constructor points at one list but shares ownership of the whole sub-rule map,
    // so the list stays alive while the caller walks it, even after a configuration swap.
    return std::shared_ptr<const RuleList>(cfg.subRules, &it->second);
  }
  log::Debugln("[Rule] use default rules");
  return cfg.rules;
}

// Returns the first rule whose target can be used, or DIRECT with a null rule when none can. The
// lookups must write to the same metadata object that is passed here, since the repeated Match
// reads their results from it.
Task<MatchResult> match(const Config& cfg, constant::Metadata& metadata, const MatchLookups& lookups) {
  auto rules = getRules(cfg, metadata);
  // A lookup that was not supplied counts as done, so it can never be requested.
  bool resolveDone = !lookups.ResolveIP, processDone = !lookups.FindProcess;
  bool wantResolve = false, wantProcess = false;
  constant::RuleMatchHelper helper;
  if (lookups.ResolveIP) {
    // Match is a plain function and cannot suspend, so the callback only raises a flag; the loop
    // below does the waiting.
    helper.ResolveIP = [&] {
      if (!resolveDone) wantResolve = true;
    };
  }
  if (lookups.FindProcess) {
    helper.FindProcess = [&] {
      if (!processDone) wantProcess = true;
    };
  }
  helper.Repeat = [&] { return wantResolve || wantProcess; };
  for (size_t i = 0; i < rules->size();) {
    const auto& rule = (*rules)[i];
    auto [matched, target] = rule->Match(metadata, helper);
    if (wantResolve || wantProcess) {
      // The rule needed a fact: fetch it and ask the same rule again.
      if (wantResolve) {
        // Marked done before the lookup runs, so even a failed lookup is not requested again. If
        // rule 3 asks for an address, i stays 3, the address is fetched and rule 3 is asked once
        // more; this time the callback leaves the flag down and the walk moves on.
        wantResolve = false;
        resolveDone = true;
        co_await lookups.ResolveIP();
      }
      if (wantProcess) {
        wantProcess = false;
        processDone = true;
        co_await lookups.FindProcess();
      }
      // Skips the increment and drops the answer just given, as it was made without the fact the
      // rule wanted.
      continue;
    }
    ++i;
    if (!matched) continue;
    auto it = cfg.proxies->find(target);
    // A target missing from the proxy table is passed over, and the next rule gets its turn.
    if (it == cfg.proxies->end()) continue;
    const constant::ProxyPtr& adapter = it->second;
    // Follows the current choice inside nested groups until a Pass adapter or the end of the
    // chain. Ending on Pass means the rule counts as not matched, so later rules decide.
    constant::ProxyPtr walk = adapter;
    while (walk && walk->Type() != constant::AdapterType::Pass) walk = walk->Unwrap(metadata, false);
    if (walk && walk->Type() == constant::AdapterType::Pass) {
      log::Debugln("{} match Pass rule", adapter->Name());
      continue;
    }
    if (metadata.NetWork == constant::NetWork::UDP && !adapter->SupportUDP()) {
      log::Debugln("{} UDP is not supported", adapter->Name());
      continue;
    }
    co_return MatchResult{adapter, rule};
  }
  constant::ProxyPtr direct;
  // Without a DIRECT entry the result holds a null proxy, which the caller must test for, as
  // openRoad does.
  if (auto it = cfg.proxies->find("DIRECT"); it != cfg.proxies->end()) direct = it->second;
  co_return MatchResult{direct, nullptr};
}

// ---- metadata ----

void fixMetadata(constant::Metadata& m) {
  if (m.DstIP.IsValid()) m.DstIP = m.DstIP.Unmap();
  if (auto ip = IpAddr::Parse(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

bool needLookupIP(const constant::Metadata& m) {
  return resolver::MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

// With only an address known, recovers the host name recorded for it; with a name known, applies a
// domain alias from the hosts table. The only error is a fake address without a record, and
// openRoad may still go on if sniffing then finds a domain.
Result<void> preHandleMetadata(constant::Metadata& m) {
  auto hosts = resolver::DefaultHosts();
  if (needLookupIP(m)) {
    auto host = resolver::FindHostByIP(m.DstIP);
    if (host) {
      m.Host = *host;
      m.DNSMode = constant::DNSMode::Mapping;
      if (resolver::IsFakeIP(m.DstIP)) {
        // A fake address cannot be dialled, so it is cleared and the name alone carries the
        // destination.
        m.DstIP = IpAddr();
        m.DNSMode = constant::DNSMode::FakeIP;
      } else if (hosts) {
        auto [value, ok] = hosts->Search(m.Host, false);
        if (ok && value) {
          // The recovered name has its own address in the hosts table, which takes precedence over
          // the one the client dialled.
          if (auto ip = value->RandIP()) m.DstIP = *ip;
        } else if (value && value->IsDomain) {
          m.Host = value->Domain;
        }
      }
    } else if (resolver::IsFakeIP(m.DstIP)) {
      return Failf("fake DNS record {} missing", m.DstIP.String());
    }
  } else if (hosts && !m.Host.empty()) {
    auto [value, ok] = hosts->Search(m.Host, true);
    if (ok && value) m.Host = value->Domain;
  }
  return {};
}

namespace {

// Fills DstIP from Host at most once per connection. A failure is only logged and leaves DstIP
// invalid, so the rule walk continues without an address. The flag lives in resolveMetadata's
// frame, which must outlast this task.
Task<void> resolveHostIP(constant::MetadataPtr m, bool* resolved) {
  if (*resolved || m->Host.empty() || m->DstIP.IsValid()) co_return;
  *resolved = true;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver());
  cancel();
  if (!ip) {
    log::Debugln("[DNS] resolve {} error: {}", m->Host, ip.error().message());
  } else {
    log::Debugln("[DNS] {} --> {}", m->Host, ip->String());
    m->DstIP = *ip;
  }
}

Task<void> findProcess(constant::MetadataPtr m, bool* pending) {
  if (!*pending) co_return;
  *pending = false;
  std::string network(constant::String(m->NetWork));
  IpAddr src = m->SrcIP;
  // The inbound's own address is the remote end of the program's socket: with it the kernel
  // finds that socket directly.
  std::optional<AddrPort> peer;
  // Passed only when both address and port are known; otherwise the search has just the source
  // address and port.
  if (m->InIP.IsValid() && m->InPort != 0) peer = AddrPort(m->InIP, m->InPort);
  auto info = co_await process::FindProcessNameAsync(std::move(network), std::move(src), m->SrcPort, std::move(peer));
  if (!info) {
    log::Debugln("[Process] find process error for {}: {}", m->String(), info.error().message());
    co_return;
  }
  // Keeps the last path component, so "/usr/bin/curl" gives "curl"; a package name, where one is
  // found, replaces it below.
  m->Process = std::filesystem::path(info->Path).filename().string();
  m->ProcessPath = info->Path;
  m->Uid = info->Uid;
  if (auto pkg = process::FindPackageName(*m)) m->Process = *pkg;
}

}  // namespace

// A forced proxy is taken first, without hosts, process or rule lookups, and an unknown name is an
// error rather than a fallback. In the other cases the returned proxy may be null without an
// error.
Task<Result<MatchResult>> resolveMetadata(constant::MetadataPtr metadata) {
  auto cfg = CurrentConfig();
  if (!metadata->SpecialProxy.empty()) {
    auto it = cfg->proxies->find(metadata->SpecialProxy);
    if (it == cfg->proxies->end()) co_return Failf("proxy {} not found", metadata->SpecialProxy);
    co_return MatchResult{it->second, nullptr};
  }
  bool resolved = false;
  // Inner connections start with nothing pending, so findProcess returns at once for them in every
  // mode.
  bool processPending = metadata->Type != constant::Type::Inner;
  if (!metadata->Host.empty()) {
    if (auto hosts = resolver::DefaultHosts()) {
      auto [value, ok] = hosts->Search(metadata->Host, false);
      if (ok && value) {
        if (auto ip = value->RandIP()) {
          metadata->DstIP = *ip;
          // Stops resolveHostIP from querying DNS when a rule asks for the address, as the hosts
          // table already gave it.
          resolved = true;
        }
      }
    }
  }
  MatchLookups lookups;
  // Captures a reference to a local, which is sound because match is awaited below and this frame
  // stays alive until it finishes.
  lookups.ResolveIP = [metadata, &resolved]() { return resolveHostIP(metadata, &resolved); };
  switch (FindProcessMode()) {
    // Runs before the mode is looked at, so Global and Direct connections get their process too.
    // FindProcess stays unset here, so match does not ask again; with the default setting the
    // search waits until a rule wants it.
    case process::FindProcessMode::Always: co_await findProcess(metadata, &processPending); break;
    case process::FindProcessMode::Off: break;
    default:
      lookups.FindProcess = [metadata, &processPending]() { return findProcess(metadata, &processPending); };
      break;
  }
  auto find = [&cfg](const char* name) -> constant::ProxyPtr {
    auto it = cfg->proxies->find(name);
    return it == cfg->proxies->end() ? nullptr : it->second;
  };
  switch (Mode()) {
    case TunnelMode::Global: co_return MatchResult{find("GLOBAL"), nullptr};
    case TunnelMode::Direct: co_return MatchResult{find("DIRECT"), nullptr};
    default: co_return co_await match(*cfg, *metadata, lookups);
  }
}

// Names the dial errors that a further attempt would only meet again: no usable address, an
// address family that is ruled out, or a rejected loop.
bool shouldStopRetry(const Error& err) {
  return err.Is(resolver::ErrIPNotFound()) || err.Is(resolver::ErrIPVersion()) ||
         err.Is(resolver::ErrIPv6Disabled()) || err.Is(component::loopback::ErrReject());
}

namespace {
std::string upperNetwork(const constant::Metadata& m) {
  std::string s(constant::String(m.NetWork));
  // The cast matters: toupper is undefined for negative values, which a plain char may hold.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// A null rule has several causes, so the order of the tests counts: a forced proxy comes first,
// then a matched rule, then the mode, and what remains is the DIRECT fallback of match.
void logMetadata(const constant::Metadata& m, const constant::Rule* rule, const constant::Connection& conn) {
  const std::string net = upperNetwork(m);
  const std::string src = m.SourceDetail();
  const std::string dst = m.RemoteAddress();
  const std::string chain = conn.Chains().String();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", net, src, dst, chain);
  } else if (rule) {
    std::string ruleText(constant::String(rule->RuleType()));
    // The payload is added in brackets only when there is one; otherwise the rule type stands
    // alone.
    if (auto payload = rule->Payload(); !payload.empty()) ruleText = fmt::format("{}({})", ruleText, payload);
    log::Infoln("[{}] {} --> {} match {} using {}", net, src, dst, ruleText, chain);
  } else if (Mode() == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", net, src, dst);
  } else if (Mode() == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", net, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using {}", net, src, dst, chain);
  }
}

void logMetadataErr(const constant::Metadata& m, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", upperNetwork(m), proxy.Name(),
                constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                err.message());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", upperNetwork(m), proxy.Name(), m.SourceDetail(),
                m.RemoteAddress(), err.message());
  }
}

}  // namespace lunvo::tunnel
