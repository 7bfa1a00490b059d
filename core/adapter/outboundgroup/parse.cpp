#include "adapter/outboundgroup/groups.h"

#include "adapter/provider/provider.h"
#include "log/log.h"

namespace lunvo::adapter::outboundgroup {

// Ties the option fields to the keys of a group's config map. The "group" tag is the one
// ParseProxyGroup gives the decoder.
LUNVO_DESCRIBE(GroupCommonOption, "group", LUNVO_FIELD(Name, "name"), LUNVO_FIELD(Type, "type"),
               LUNVO_FIELD(Proxies, "proxies,omitempty"), LUNVO_FIELD(Use, "use,omitempty"),
               LUNVO_FIELD(URL, "url,omitempty"), LUNVO_FIELD(Interval, "interval,omitempty"),
               LUNVO_FIELD(TestTimeout, "timeout,omitempty"), LUNVO_FIELD(MaxFailedTimes, "max-failed-times,omitempty"),
               LUNVO_FIELD(Lazy, "lazy,omitempty"), LUNVO_FIELD(DisableUDP, "disable-udp,omitempty"),
               LUNVO_FIELD(Filter, "filter,omitempty"), LUNVO_FIELD(ExcludeFilter, "exclude-filter,omitempty"),
               LUNVO_FIELD(ExcludeType, "exclude-type,omitempty"),
               LUNVO_FIELD(ExpectedStatus, "expected-status,omitempty"), LUNVO_FIELD(IncludeAll, "include-all,omitempty"),
               LUNVO_FIELD(IncludeAllProxies, "include-all-proxies,omitempty"),
               LUNVO_FIELD(IncludeAllProviders, "include-all-providers,omitempty"),
               LUNVO_FIELD(Hidden, "hidden,omitempty"), LUNVO_FIELD(Icon, "icon,omitempty"))

namespace {

// Strips white space at both ends; for " 200 " b is 1, the last kept position is 3, and three
// characters remain. Text of white space only gives "".
std::string trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Puts the group name in front of the error and keeps the error itself wrapped, so callers can
// still match it.
Error named(const std::string& group, const Error& err) { return Errorf("{}: %w", err, group); }

// Keeps the order and the repeats of the list, and stops at the first name that is not in the
// table.
Result<std::vector<ProxyPtr>> getProxies(const std::map<std::string, ProxyPtr>& table,
                                         const std::vector<std::string>& list) {
  std::vector<ProxyPtr> out;
  for (const auto& name : list) {
    auto it = table.find(name);
    if (it == table.end()) return Failf("'{}' not found", name);
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> getProviders(const std::map<std::string, ProxyProviderPtr>& table,
                                                   const std::vector<std::string>& list) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& name : list) {
    auto it = table.find(name);
    if (it == table.end()) return Failf("'{}' not found", name);
    // The table also holds the providers made for groups from their own proxies. Those of the
    // Compatible kind are refused, so `use` cannot name them.
    if (it->second->VehicleType() == constant::provider::VehicleType::Compatible) {
      return Failf("proxy group {} can't contains in `use`", name);
    }
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProxyProviderPtr>& providers, const std::string& url,
                           const Ranges& expected, const std::string& filter, uint64_t interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expected, filter, interval);
}

// ---- the group types, by name ----

using GroupMaker = Result<constant::ProxyAdapterPtr> (*)(const GroupCommonOption& opt,
                                                         const std::vector<ProxyProviderPtr>& providers,
                                                         const YAML::Node& config);

Result<constant::ProxyAdapterPtr> makeSelect(const GroupCommonOption& opt, const std::vector<ProxyProviderPtr>& providers,
                                             const YAML::Node&) {
  auto g = Selector::New(opt, providers);
  if (!g) return Fail(named(opt.Name, g.error()));
  return constant::ProxyAdapterPtr(*g);
}

Result<constant::ProxyAdapterPtr> makeFallback(const GroupCommonOption& opt, const std::vector<ProxyProviderPtr>& providers,
                                               const YAML::Node&) {
  auto g = Fallback::New(opt, providers);
  if (!g) return Fail(named(opt.Name, g.error()));
  return constant::ProxyAdapterPtr(*g);
}

Result<constant::ProxyAdapterPtr> makeURLTest(const GroupCommonOption& opt, const std::vector<ProxyProviderPtr>& providers,
                                              const YAML::Node& config) {
  std::optional<uint16_t> tolerance;
  if (YAML::Node t = config["tolerance"]; t && t.IsScalar() && !provider::IsTextScalar(t)) {
    try {
      tolerance = uint16_t(t.as<int64_t>());
    } catch (const YAML::Exception&) {
    }
  }
  auto g = URLTest::New(opt, providers, tolerance);
  if (!g) return Fail(named(opt.Name, g.error()));
  return constant::ProxyAdapterPtr(*g);
}

Result<constant::ProxyAdapterPtr> makeLoadBalance(const GroupCommonOption& opt,
                                                  const std::vector<ProxyProviderPtr>& providers,
                                                  const YAML::Node& config) {
  std::string strategy = "consistent-hashing";
  if (YAML::Node s = config["strategy"]; s && provider::IsTextScalar(s)) strategy = s.Scalar();
  auto g = LoadBalance::New(opt, providers, strategy);
  if (!g) return Fail(g.error());
  return constant::ProxyAdapterPtr(*g);
}

// A type that is gone keeps its name here so that its error tells what to use instead.
Result<constant::ProxyAdapterPtr> makeRelay(const GroupCommonOption& opt, const std::vector<ProxyProviderPtr>&,
                                            const YAML::Node&) {
  return Fail(Errorf("%w: The group [{}] with relay type was removed, please using dialer-proxy instead",
                     Error::New("unsupported type"), opt.Name));
}

struct GroupType {
  std::string_view name;
  GroupMaker make;
};
constexpr GroupType kGroupTypes[] = {
    {"select", &makeSelect},
    {"fallback", &makeFallback},
    {"url-test", &makeURLTest},
    {"load-balance", &makeLoadBalance},
    {"relay", &makeRelay},
};

GroupMaker findGroupType(std::string_view type) {
  for (const auto& t : kGroupTypes) {
    if (t.name == type) return t.make;
  }
  return nullptr;
}

}  // namespace

Result<constant::ProxyAdapterPtr> ParseProxyGroup(const YAML::Node& config,
                                                  const std::map<std::string, ProxyPtr>& proxyMap,
                                                  std::map<std::string, ProxyProviderPtr>& providersMap,
                                                  const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders) {
  GroupCommonOption opt;
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "group", .WeakTyping = true});
  if (auto r = decoder.Decode(config, &opt); !r || opt.Type.empty() || opt.Name.empty()) {
    return Fail("format error");
  }
  const std::string& groupName = opt.Name;
  if (config["routing-mark"]) {
    log::Errorln("The group [{}] with routing-mark configuration was removed, please set it directly on the proxy instead",
                 groupName);
  }
  if (config["interface-name"]) {
    log::Errorln(
        "The group [{}] with interface-name configuration was removed, please set it directly on the proxy instead",
        groupName);
  }
  if (config["dialer-proxy"]) {
    log::Errorln("The group [{}] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead",
                 groupName);
  }
  if (opt.IncludeAll) {
    opt.IncludeAllProxies = true;
    opt.IncludeAllProviders = true;
  }
  if (opt.IncludeAllProviders) opt.Use = allProviders;
  if (opt.IncludeAllProxies) {
    if (!opt.Filter.empty()) {
      std::vector<common::regex::Regexp> regs;
      for (const auto& piece : splitAll(opt.Filter, '`')) {
        auto re = common::regex::Regexp::Compile(piece);
        if (!re) return Fail(named(groupName, Errorf("invalid filter `{}`: %w", re.error(), piece)));
        regs.push_back(std::move(*re));
      }
      for (const auto& name : allProxies) {
        for (const auto& re : regs) {
          if (re.MatchString(name)) opt.Proxies.push_back(name);
        }
      }
    } else {
      opt.Proxies.insert(opt.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    if (opt.Proxies.empty() && opt.Use.empty()) opt.Proxies = {"COMPATIBLE"};
  }
  if (opt.Proxies.empty() && opt.Use.empty()) return Fail(named(groupName, Error::New("`use` or `proxies` missing")));
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(opt.ExpectedStatus);
  if (!expected) return Fail(named(groupName, expected.error()));
  opt.ExpectedStatus = trim(opt.ExpectedStatus);
  if (opt.ExpectedStatus.empty()) opt.ExpectedStatus = "*";

  std::vector<ProxyProviderPtr> providers;
  if (!opt.Use.empty()) {
    auto ps = getProviders(providersMap, opt.Use);
    if (!ps) return Fail(named(groupName, ps.error()));
    providers = std::move(*ps);
    if (opt.URL.empty()) {
      for (const auto& p : providers) {
        if (auto u = p->HealthCheckURL(); !u.empty()) {
          opt.URL = u;
          break;
        }
      }
      if (opt.URL.empty()) opt.URL = DefaultTestURL();
    } else {
      addTestUrlToProviders(providers, opt.URL, *expected, opt.Filter, uint64_t(opt.Interval));
    }
  }
  if (!opt.Proxies.empty()) {
    auto ps = getProxies(proxyMap, opt.Proxies);
    if (!ps) return Fail(named(groupName, ps.error()));
    if (providersMap.contains(groupName)) return Fail(named(groupName, Error::New("duplicate provider name")));
    if (opt.URL.empty()) opt.URL = DefaultTestURL();
    if (opt.Type != "select" && opt.Type != "relay" && opt.Interval == 0) opt.Interval = 300;
    auto hc = provider::HealthCheck::New(*ps, opt.URL, uint32_t(opt.TestTimeout), uint32_t(opt.Interval), opt.Lazy,
                                         *expected);
    auto cp = provider::CompatibleProvider::New(groupName, *ps, hc);
    if (!cp) return Fail(named(groupName, cp.error()));
    providers.insert(providers.begin(), *cp);
    providersMap[groupName] = *cp;
  }
  auto maker = findGroupType(opt.Type);
  if (!maker) return Fail(Errorf("%w: {}", Error::New("unsupported type"), opt.Type));
  return maker(opt, providers, config);
}

std::vector<std::string> GroupTypes() {
  std::vector<std::string> names;
  for (const auto& t : kGroupTypes) names.emplace_back(t.name);
  return names;
}

}  // namespace lunvo::adapter::outboundgroup
