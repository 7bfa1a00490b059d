#include "dns/config.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "dns/dhcp.h"
#include "dns/doh.h"
#include "dns/doq.h"
#include "dns/dot.h"
#include "log/log.h"

namespace lunvo::dns {

namespace {

bool paramTrue(const Params& p, std::string_view key) {
  auto it = p.find(std::string(key));
  return it != p.end() && it->second == "true";
}

// Kinds of upstream this build does not carry yet: every exchange reports it.
class UnavailableClient final : public DnsClient {
public:
  UnavailableClient(std::string addr, std::string why) : addr_(std::move(addr)), why_(std::move(why)) {}
  Task<Result<MsgPtr>> ExchangeContext(Context, MsgPtr) override { co_return std::unexpected(Error::New(why_)); }
  std::string Address() const override { return addr_; }
  void ResetConnection() override {}

private:
  std::string addr_, why_;
};

class ClientWithEdns0Subnet final : public DnsClient {
public:
  ClientWithEdns0Subnet(DnsClientPtr inner, Prefix prefix, bool override)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), override_(override) {}
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override {
    auto copy = std::make_shared<Msg>(*query);
    setEdns0Subnet(*copy, prefix_, override_);
    co_return co_await inner_->ExchangeContext(std::move(ctx), std::move(copy));
  }
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }

private:
  DnsClientPtr inner_;
  Prefix prefix_;
  bool override_;
};

class ClientWithDisableTypes final : public DnsClient {
public:
  ClientWithDisableTypes(DnsClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  Task<Result<MsgPtr>> ExchangeContext(Context ctx, MsgPtr query) override {
    for (const auto& q : query->question) {
      if (types_.contains(q.qtype)) co_return std::make_shared<Msg>(HandleMsgWithEmptyAnswer(*query));
    }
    auto r = co_await inner_->ExchangeContext(std::move(ctx), std::move(query));
    if (!r) co_return r;
    auto drop = [this](const RR& rr) { return types_.contains(rr.rrtype); };
    std::erase_if((*r)->answer, drop);
    std::erase_if((*r)->ns, drop);
    std::erase_if((*r)->extra, drop);
    co_return r;
  }
  std::string Address() const override { return inner_->Address(); }
  void ResetConnection() override { inner_->ResetConnection(); }

private:
  DnsClientPtr inner_;
  std::set<uint16_t> types_;
};

DnsClientPtr makeClient(const NameServer& s, const component::resolver::ResolverPtr& r) {
  auto orUnavailable = [&](auto made) -> DnsClientPtr {
    if (made) return *made;
    log::Errorln("[DNS] nameserver {} {}: {}", s.Net, s.Addr, made.error().message());
    return std::make_shared<UnavailableClient>(s.Addr, made.error().message());
  };
  if (s.Net == "tls") return orUnavailable(NewDoTClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "https") {
    return orUnavailable(NewDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName));
  }
  if (s.Net == "quic") {
    return orUnavailable(NewDoQClient(s.Addr, r, s.Params, s.ProxyAdapter, s.ProxyName));
  }
  if (s.Net == "dhcp") return std::make_shared<DhcpClient>(s.Addr);
  if (s.Net == "system") return std::make_shared<SystemClient>();
  if (s.Net == "rcode") return orUnavailable(NewRCodeClient(s.Addr));
  if (s.Net == "tailscale") return std::make_shared<TailscaleDNSClient>(s.Addr);
  return orUnavailable(NewPlainClient(s.Addr, r, s.Net, s.ProxyAdapter, s.ProxyName));
}

// Builds clients through one sharing list: equal nameservers get one client object.
class ClientBuilder {
public:
  explicit ClientBuilder(component::resolver::ResolverPtr r) : r_(std::move(r)) {}
  DnsClients clients(const std::vector<NameServer>& servers) {
    DnsClients out;
    for (const auto& s : servers) {
      DnsClientPtr found;
      for (const auto& [ns, c] : made_) {
        if (ns.Equal(s)) {
          found = c;
          break;
        }
      }
      if (!found) {
        found = transform({s}, r_).front();
        made_.emplace_back(s, found);
      }
      out.push_back(std::move(found));
    }
    return out;
  }
  std::shared_ptr<const std::vector<DnsPolicyPtr>> policies(const std::vector<Policy>& entries) {
    auto list = std::make_shared<std::vector<DnsPolicyPtr>>();
    std::optional<component::trie::DomainTrie<DnsClients>> run;
    auto closeRun = [&] {
      if (!run) return;
      run->Optimize();
      list->push_back(std::make_shared<DomainTriePolicy>(std::move(*run)));
      run.reset();
    };
    for (const auto& e : entries) {
      if (e.Matcher) {
        closeRun();
        list->push_back(std::make_shared<DomainMatcherPolicy>(e.Matcher, clients(e.NameServers)));
        continue;
      }
      if (!run) run.emplace();
      (void)run->Insert(e.Domain, clients(e.NameServers));  // a refused pattern is dropped
    }
    closeRun();
    return list;
  }

private:
  component::resolver::ResolverPtr r_;
  std::vector<std::pair<NameServer, DnsClientPtr>> made_;
};

Duration millis(uint64_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyName == o.ProxyName && ProxyAdapter == o.ProxyAdapter &&
         Params == o.Params && PreferH3 == o.PreferH3;
}

DnsClients transform(const std::vector<NameServer>& servers, component::resolver::ResolverPtr r) {
  DnsClients out;
  for (const auto& s : servers) {
    DnsClientPtr c = makeClient(s, r);
    c = warpClientWithEdns0Subnet(std::move(c), s.Params);
    c = warpClientWithDisableTypes(std::move(c), s.Params);
    out.push_back(std::move(c));
  }
  return out;
}

DnsClientPtr warpClientWithEdns0Subnet(DnsClientPtr client, const Params& params) {
  auto it = params.find("ecs");
  if (it == params.end() || it->second.empty()) return client;
  Prefix prefix;
  if (auto p = Prefix::Parse(it->second)) {
    prefix = *p;
  } else if (auto ip = IpAddr::Parse(it->second)) {
    const IpAddr a = ip->WithZone("");
    prefix = Prefix(a, a.BitLen());
  } else {
    log::Warnln("DNS [{}] config with invalid ecs: {}", client->Address(), it->second);
    return client;
  }
  log::Debugln("DNS [{}] config with ecs: {}", client->Address(), prefix.String());
  return std::make_shared<ClientWithEdns0Subnet>(std::move(client), prefix, paramTrue(params, "ecs-override"));
}

DnsClientPtr warpClientWithDisableTypes(DnsClientPtr client, const Params& params) {
  std::set<uint16_t> types;
  if (paramTrue(params, "disable-ipv4")) types.insert(type::A);
  if (paramTrue(params, "disable-ipv6")) types.insert(type::AAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [k, v] : params) {
    if (!k.starts_with(kPrefix) || v != "true") continue;
    const std::string_view num = std::string_view(k).substr(kPrefix.size());
    uint32_t t = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), t);
    if (ec != std::errc() || end != num.data() + num.size() || num.empty() || t > 0xffff) continue;
    if (KnownType(static_cast<uint16_t>(t))) types.insert(static_cast<uint16_t>(t));
  }
  if (types.empty()) return client;
  return std::make_shared<ClientWithDisableTypes>(std::move(client), std::move(types));
}

bool setEdns0Subnet(Msg& m, const Prefix& prefix, bool override) {
  RR* opt = m.Edns0();
  EdnsOption* existing = nullptr;
  if (opt) {
    if (auto* d = std::get_if<OPTData>(&opt->data)) {
      for (auto& o : d->options) {
        if (o.code == EdnsClientSubnet) {
          existing = &o;
          break;
        }
      }
    }
  }
  if (existing && !override) return false;
  if (!opt) {
    m.extra.push_back(RR{".", type::OPT, 0, 0, OPTData{}});
    opt = &m.extra.back();
  }
  if (!std::holds_alternative<OPTData>(opt->data)) opt->data = OPTData{};
  auto& options = std::get<OPTData>(opt->data).options;
  if (!existing) {
    options.push_back(EdnsOption{EdnsClientSubnet, {}});
    existing = &options.back();
  }
  ClientSubnet s;
  s.family = prefix.Addr().Is4() ? 1 : 2;
  s.source_prefix = static_cast<uint8_t>(prefix.Bits());
  s.scope_prefix = existing->data.size() >= 4 ? existing->data[3] : 0;
  s.address = prefix.Addr();
  auto wire = EncodeClientSubnet(s);
  if (!wire) return false;
  existing->data = std::move(*wire);
  return true;
}

NewResolverResult NewResolver(const Config& c) {
  Resolver::Options def;
  def.main = transform(c.Default, nullptr);
  def.cache = NewCache(c.CacheAlgorithm, c.CacheSize);
  def.ipv6_timeout = millis(c.IPv6Timeout);
  auto defaultResolver = std::make_shared<Resolver>(std::move(def));

  ClientBuilder b(defaultResolver);
  Resolver::Options main;
  main.ipv6 = c.IPv6;
  main.ipv6_timeout = millis(c.IPv6Timeout);
  main.main = b.clients(c.Main);
  main.cache = NewCache(c.CacheAlgorithm, c.CacheSize);
  main.policy = b.policies(c.NameServerPolicy);
  main.default_resolver = defaultResolver;
  auto mainPolicy = main.policy;

  ResolverPtr proxy;
  if (!c.ProxyServer.empty()) {
    Resolver::Options o;
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = millis(c.IPv6Timeout);
    o.main = b.clients(c.ProxyServer);
    o.cache = NewCache(c.CacheAlgorithm, c.CacheSize);
    o.policy = b.policies(c.ProxyServerPolicy);
    proxy = std::make_shared<Resolver>(std::move(o));
  }
  ResolverPtr direct;
  if (!c.DirectServer.empty()) {
    Resolver::Options o;
    o.ipv6 = c.IPv6;
    o.ipv6_timeout = millis(c.IPv6Timeout);
    o.main = b.clients(c.DirectServer);
    o.cache = NewCache(c.CacheAlgorithm, c.CacheSize);
    if (c.DirectFollowPolicy) o.policy = mainPolicy;
    direct = std::make_shared<Resolver>(std::move(o));
  }
  if (!c.Fallback.empty()) {
    main.fallback = b.clients(c.Fallback);
    main.fallback_ip_filters = c.FallbackIPFilter;
    main.fallback_domain_filters = c.FallbackDomainFilter;
  }
  return {std::make_shared<Resolver>(std::move(main)), std::move(proxy), std::move(direct)};
}

std::shared_ptr<Resolvers> NewSystemResolvers(SystemClient::ConfigReader read,
                                              const std::vector<std::string>& default_servers) {
  std::vector<NameServer> defaults;
  for (const auto& a : default_servers) defaults.push_back(NameServer{"", a, nullptr, "", {}, false});
  auto sys = std::make_shared<SystemClient>(std::move(read), transform(defaults, nullptr));
  Config zero;
  auto made = NewResolver(zero);
  Resolver::Options o;
  o.main = {sys};
  o.default_resolver = made.Main->DefaultResolver();
  return std::make_shared<Resolvers>(std::make_shared<Resolver>(std::move(o)), nullptr, nullptr);
}

void InstallSystemResolver(const std::vector<std::string>& default_servers) {
  component::resolver::SetSystemResolver(NewSystemResolvers({}, default_servers));
}

}  // namespace lunvo::dns
