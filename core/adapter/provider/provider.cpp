#include "adapter/provider/provider.h"

#include <charconv>
#include <cmath>

#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "constant/proxy_state.h"
#include "log/log.h"
#include "statistic/statistic.h"

namespace lunvo::adapter::provider {

namespace pv = constant::provider;

namespace schema {

struct HealthCheckSchema {
  bool Enable = false;
  std::string URL;
  int64_t Interval = 0;
  int64_t TestTimeout = 0;
  bool Lazy = true;
  std::string ExpectedStatus;
};

// "type" is the one key here without omitempty, and the decoder refuses an entry that lacks it.
// Payload stays as raw nodes because its proxy maps are read later by the list parser, not by this
// schema.
struct ProxyProviderSchema {
  std::string Type;
  std::string Path;
  std::string URL;
  std::string Proxy;
  int64_t Interval = 0;
  std::string Filter;
  std::string ExcludeFilter;
  std::string ExcludeType;
  std::string DialerProxy;
  int64_t SizeLimit = 0;
  std::vector<YAML::Node> Payload;
  HealthCheckSchema HealthCheck;
  std::optional<OverrideSchema> Override;
  std::map<std::string, std::vector<std::string>> Header;
};

LUNVO_DESCRIBE(HealthCheckSchema, "provider", LUNVO_FIELD(Enable, "enable"), LUNVO_FIELD(URL, "url,omitempty"),
               LUNVO_FIELD(Interval, "interval,omitempty"), LUNVO_FIELD(TestTimeout, "timeout,omitempty"),
               LUNVO_FIELD(Lazy, "lazy,omitempty"), LUNVO_FIELD(ExpectedStatus, "expected-status,omitempty"))
LUNVO_DESCRIBE(ProxyProviderSchema, "provider", LUNVO_FIELD(Type, "type"), LUNVO_FIELD(Path, "path,omitempty"),
               LUNVO_FIELD(URL, "url,omitempty"), LUNVO_FIELD(Proxy, "proxy,omitempty"),
               LUNVO_FIELD(Interval, "interval,omitempty"), LUNVO_FIELD(Filter, "filter,omitempty"),
               LUNVO_FIELD(ExcludeFilter, "exclude-filter,omitempty"),
               LUNVO_FIELD(ExcludeType, "exclude-type,omitempty"), LUNVO_FIELD(DialerProxy, "dialer-proxy,omitempty"),
               LUNVO_FIELD(SizeLimit, "size-limit,omitempty"), LUNVO_FIELD(Payload, "payload,omitempty"),
               LUNVO_FIELD(HealthCheck, "health-check,omitempty"), LUNVO_FIELD(Override, "override,omitempty"),
               LUNVO_FIELD(Header, "header,omitempty"))

}  // namespace schema

using schema::ProxyProviderSchema;

namespace {

// The parser takes bytes, so the inline maps are written out as a YAML document with a "proxies"
// list and read back. Payload proxies thus meet the same filters, overrides and errors as a loaded
// list.
std::string payloadDocument(const std::vector<YAML::Node>& payload) {
  YAML::Node root(YAML::NodeType::Map);
  YAML::Node list(YAML::NodeType::Sequence);
  for (const auto& p : payload) list.push_back(p);
  root["proxies"] = list;
  YAML::Emitter e;
  e << root;
  return e.c_str();
}

Result<std::vector<constant::ProxyPtr>> parsePayload(const std::vector<YAML::Node>& payload,
                                                     const ProxiesParser& parser) {
  // The span passed on is a view into doc, so doc has to stay alive until the parser returns.
  const std::string doc = payloadDocument(payload);
  return parser(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
}

// Whole integers take the exact path; other decimal forms go through strtod and are cut toward
// zero: "2.9" gives 2, "-3.7" gives -3, "1e3" gives 1000. Text left over after the number gives
// nullopt, as does an empty value.
std::optional<int64_t> parseValue(std::string_view v) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
  if (ec == std::errc() && p == v.data() + v.size()) return i;
  std::string s(v);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  // strtod also reads hexadecimal, "inf" and "nan"; the letter search and isfinite keep those out,
  // so "0x10" is not taken as 16.
  if (!s.empty() && end == s.c_str() + s.size() && errno == 0 && std::isfinite(d) &&
      s.find_first_of("xXpP") == std::string::npos) {
    return int64_t(std::trunc(d));
  }
  return std::nullopt;
}

}  // namespace

// Spaces go and letters are lowered before splitting, so "Total = 10" is read as "total=10".
// Pieces without '=' are passed over silently, unknown keys have no effect, a repeated key keeps
// its last readable value, and a key that is missing stays 0.
SubscriptionInfo NewSubscriptionInfo(std::string_view header) {
  std::string text;
  for (char c : header) {
    if (c != ' ') text.push_back(char(std::tolower((unsigned char)c)));
  }
  SubscriptionInfo info;
  for (const auto& piece : SplitAll(text, ';')) {
    auto eq = piece.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = piece.substr(0, eq), value = piece.substr(eq + 1);
    auto v = parseValue(value);
    if (!v) {
      log::Warnln("[Provider] failed to parse value '{}'", value);
      continue;
    }
    if (key == "upload") info.Upload = *v;
    if (key == "download") info.Download = *v;
    if (key == "total") info.Total = *v;
    if (key == "expire") info.Expire = *v;
  }
  return info;
}

// Returns a copy, so callers walk the list without holding mu_ while a refresh swaps it.
std::vector<constant::ProxyPtr> BaseProvider::Proxies() const {
  std::shared_lock lk(mu_);
  return proxies_;
}
int64_t BaseProvider::Count() const {
  std::shared_lock lk(mu_);
  return int64_t(proxies_.size());
}
// Version and Proxies lock separately, so a list change can fall between the two calls. Reading
// the version first errs on the side of one rebuild too many.
uint32_t BaseProvider::Version() const {
  std::shared_lock lk(mu_);
  return version_;
}

// The list, the version and the health check's list change under one exclusive lock. The health
// check's setProxies therefore must not call back into methods that take mu_, which is not
// recursive.
void BaseProvider::setProxies(std::vector<constant::ProxyPtr> proxies) {
  {
    std::unique_lock lk(mu_);
    proxies_ = proxies;
    ++version_;
    healthCheck_->setProxies(std::move(proxies));
  }
  if (healthCheck_->auto_()) {
    // The lambda captures nothing because the closure dies before the coroutine ends; the health
    // check goes in as an argument, and the coroutine's own copy keeps it alive even if the
    // provider is released meanwhile.
    auto run = [](HealthCheckPtr hc) -> Task<void> { co_await hc->check(); };
    asio::co_spawn(DefaultRuntime().executor(), run(healthCheck_), logOnError);
  }
}

void BaseProvider::startHealthCheck() {
  if (!healthCheck_->auto_()) return;
  auto run = [](HealthCheckPtr hc) -> Task<void> { co_await hc->process(); };
  asio::co_spawn(DefaultRuntime().executor(), run(healthCheck_), logOnError);
}

// VehicleType is virtual and for a proxy set asks the fetcher, so this needs a fully built
// provider. The text "*" stands in for an empty expected status.
nlohmann::ordered_json BaseProvider::baseJSON(WallTime updatedAt) const {
  nlohmann::ordered_json j;
  j["name"] = name_;
  j["type"] = "Proxy";
  j["vehicleType"] = std::string(pv::String(VehicleType()));
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : Proxies()) {
    auto pj = p->MarshalJSON();
    // A proxy that fails to marshal leaves a null in its place, so the array keeps the list's
    // length and order.
    list.push_back(pj ? *pj : nlohmann::ordered_json());
  }
  j["proxies"] = std::move(list);
  j["testUrl"] = healthCheck_->url();
  const std::string es = healthCheck_->expectedStatus().String();
  j["expectedStatus"] = es.empty() ? "*" : es;
  j["updatedAt"] = constant::FormatRFC3339NanoLocal(updatedAt);
  return j;
}

// The object is made before its fetcher because the callbacks need a weak reference to it.
Result<std::shared_ptr<ProxySetProvider>> ProxySetProvider::New(std::string name, Duration interval,
                                                                std::vector<YAML::Node> payload, ProxiesParser parser,
                                                                pv::VehiclePtr vehicle, HealthCheckPtr hc,
                                                                component::resource::WaitFunc wait) {
  auto p = std::shared_ptr<ProxySetProvider>(new ProxySetProvider(name, hc));
  // An empty payload is skipped, since the parser reports a list without proxies as an error.
  // Nobody else holds the object yet, so the list is written without the lock, and the version
  // stays 0.
  if (!payload.empty()) {
    auto list = parsePayload(payload, parser);
    if (!list) return Fail(list.error());
    p->proxies_ = *list;
    hc->setProxies(std::move(*list));
  }
  // The provider owns the fetcher and the fetcher owns this callback; a strong reference here
  // would form a cycle and the provider would never be released.
  std::weak_ptr<ProxySetProvider> weak = p;
  auto onUpdate = [weak](const std::vector<constant::ProxyPtr>& list) {
    if (auto self = weak.lock()) self->setProxies(list);
  };
  p->fetcher_ = FetcherT::New(name, interval, vehicle, std::move(parser), std::move(onUpdate), std::move(wait));
  // Only an HTTP vehicle has response headers. The raw text is stored under the provider's name,
  // for Initial to read back, before the parsed form is published.
  if (auto* http = dynamic_cast<component::resource::HTTPVehicle*>(vehicle.get())) {
    http->SetInRead([weak, name](const component::http::Response& resp) {
      const std::string info = resp.Get("subscription-userinfo");
      if (info.empty()) return;
      component::cachefile::Cache()->SetSubscriptionInfo(name, info);
      if (auto self = weak.lock()) {
        self->subscriptionInfo_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(info)));
      }
    });
  }
  return p;
}

Task<Result<void>> ProxySetProvider::Initial() {
  auto self = shared_from_this();
  startHealthCheck();
  auto r = co_await fetcher_->Initial();
  if (!r) co_return Fail(r.error());
  auto cache = component::cachefile::Cache();
  std::string name = name_;
  auto read = [name](component::cachefile::CacheFile& c) { return c.GetSubscriptionInfo(name); };
  const std::string stored = co_await cache->Run(std::move(read));
  if (!stored.empty()) subscriptionInfo_.store(std::make_shared<const SubscriptionInfo>(NewSubscriptionInfo(stored)));
  // Connections through this provider's previous proxies belong to the old list.
  statistic::ActiveManager().Range([&](const statistic::TrackerPtr& t) {
    for (const auto& pc : t->ProviderChains()) {
      if (pc == name_) {
        (void)t->Close();
        break;
      }
    }
    return true;
  });
  co_return Result<void>{};
}

// The new list does not come back through the result: it arrives through the update callback and
// setProxies. A failed update leaves the list and version as they were.
Task<Result<void>> ProxySetProvider::Update() {
  auto self = shared_from_this();
  auto r = co_await fetcher_->Update();
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Result<nlohmann::ordered_json> ProxySetProvider::MarshalJSON() const {
  auto j = baseJSON(fetcher_->UpdatedAt());
  if (auto info = GetSubscriptionInfo()) {
    j["subscriptionInfo"] = {
        {"Upload", info->Upload}, {"Download", info->Download}, {"Total", info->Total}, {"Expire", info->Expire}};
  }
  return j;
}

// Both the destructor and explicit callers end up here, hence the once flag. The fetcher is still
// null when New gave up on a bad payload and dropped the half-built object.
void ProxySetProvider::Close() {
  std::call_once(closed_, [this] {
    healthCheck_->close();
    if (fetcher_) fetcher_->Close();
  });
}

Result<std::shared_ptr<InlineProvider>> InlineProvider::New(std::string name, std::vector<YAML::Node> payload,
                                                            const ProxiesParser& parser, HealthCheckPtr hc) {
  auto list = parsePayload(payload, parser);
  if (!list) return Fail(list.error());
  // The health check gets a copy first, because the next statement moves the list into the
  // provider.
  hc->setProxies(*list);
  auto p = std::shared_ptr<InlineProvider>(new InlineProvider(std::move(name), std::move(*list), std::move(hc)));
  p->updateAt_.store(ProcessClock().Wall().time_since_epoch().count());
  return p;
}

Task<Result<void>> InlineProvider::Initial() {
  startHealthCheck();
  co_return Result<void>{};
}

// The list is fixed by the profile, so an update just renews the timestamp shown as "updatedAt";
// the version does not move.
Task<Result<void>> InlineProvider::Update() {
  updateAt_.store(ProcessClock().Wall().time_since_epoch().count());
  co_return Result<void>{};
}

Result<nlohmann::ordered_json> InlineProvider::MarshalJSON() const {
  return baseJSON(WallTime(WallTime::duration(updateAt_.load())));
}

// Unlike InlineProvider::New, this does not hand the list to the health check.
Result<std::shared_ptr<CompatibleProvider>> CompatibleProvider::New(std::string name,
                                                                    std::vector<constant::ProxyPtr> proxies,
                                                                    HealthCheckPtr hc) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  return std::shared_ptr<CompatibleProvider>(new CompatibleProvider(std::move(name), std::move(proxies), std::move(hc)));
}

Task<Result<void>> CompatibleProvider::Initial() {
  startHealthCheck();
  co_return Result<void>{};
}

Result<nlohmann::ordered_json> CompatibleProvider::MarshalJSON() const { return baseJSON(WallTime{}); }

// MarshalJSON is not virtual in these classes, so the kind is found by casting; a new kind needs
// its own branch here or ends in the error.
Result<nlohmann::ordered_json> ProviderJSON(const pv::ProxyProvider& p) {
  if (auto* s = dynamic_cast<const ProxySetProvider*>(&p)) return s->MarshalJSON();
  if (auto* i = dynamic_cast<const InlineProvider*>(&p)) return i->MarshalJSON();
  if (auto* c = dynamic_cast<const CompatibleProvider*>(&p)) return c->MarshalJSON();
  return Fail("unknown provider kind");
}

// Errors come in a fixed order: decoding, expected status, filters and overrides, then the type.
// An entry with both a bad filter and an unknown type thus reports the filter.
Result<pv::ProxyProviderPtr> ParseProxyProvider(std::string name, const YAML::Node& mapping,
                                                std::shared_ptr<constant::Tunnel> tunnel,
                                                component::resource::WaitFunc wait) {
  ProxyProviderSchema schema;
  common::structure::Decoder decoder(common::structure::DecoderOption{.Tag = "provider", .WeakTyping = true});
  if (auto r = decoder.Decode(mapping, &schema); !r) return Fail(r.error());
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(schema.HealthCheck.ExpectedStatus);
  if (!expected) return Fail(expected.error());
  uint32_t hcInterval = 0;
  // Disabled gives 0 whatever the entry's interval, so no periodic check runs; enabled without an
  // interval gives 300 seconds. For example, enable false with interval 60 yields 0.
  if (schema.HealthCheck.Enable) {
    hcInterval = schema.HealthCheck.Interval == 0 ? 300 : uint32_t(schema.HealthCheck.Interval);
  }
  auto hc = HealthCheck::New({}, schema.HealthCheck.URL, uint32_t(schema.HealthCheck.TestTimeout), hcInterval,
                             schema.HealthCheck.Lazy, std::move(*expected));
  auto parser = NewProxiesParser(name, tunnel, schema.Filter, schema.ExcludeFilter, schema.ExcludeType,
                                 schema.DialerProxy, schema.Override);
  if (!parser) return Fail(parser.error());
  const Duration interval = std::chrono::seconds(schema.Interval);
  if (schema.Type == "file" || schema.Type == "http") {
    auto vehicle = component::resource::NewVehicle({.Type = schema.Type,
                                                    .Path = schema.Path,
                                                    .URL = schema.URL,
                                                    .Proxy = schema.Proxy,
                                                    .Header = schema.Header,
                                                    .SizeLimit = schema.SizeLimit,
                                                    .HashFolder = "proxies"});
    if (!vehicle) return Fail(vehicle.error());
    auto p = ProxySetProvider::New(name, interval, schema.Payload, std::move(*parser), *vehicle, hc, std::move(wait));
    if (!p) return Fail(p.error());
    return pv::ProxyProviderPtr(*p);
  }
  if (schema.Type == "inline") {
    auto p = InlineProvider::New(name, schema.Payload, *parser, hc);
    if (!p) return Fail(p.error());
    return pv::ProxyProviderPtr(*p);
  }
  return Fail(Errorf("%w: {}", Error::New("unsupport vehicle type"), schema.Type));
}

}  // namespace lunvo::adapter::provider
