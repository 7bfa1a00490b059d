// The controller's handlers for proxies, groups, providers, configuration, rules and
// connections.

#include <charconv>
#include <limits>

#include "adapter/adapter.h"
#include "adapter/outboundgroup/group_base.h"
#include "adapter/outboundgroup/groups.h"
#include "adapter/provider/provider.h"
#include "adapter/proxy_json.h"
#include "common/utils/ranges.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path.h"
#include "constant/proxy_state.h"
#include "hub/executor.h"
#include "hub/route/internal.h"
#include "rules/provider/provider.h"
#include "log/log.h"
#include "statistic/statistic.h"
#include "tunnel/tunnel.h"

namespace lunvo::hub::route {
namespace {

using Json = nlohmann::ordered_json;
using ExPtr = std::shared_ptr<Exchange>;
namespace og = adapter::outboundgroup;

// Serves the control requests against the running tunnel: a handler finds its target by path
// parameter, acts on it and fills the exchange with a result, an error or an empty reply. The find
// helpers write the 404 themselves and return null, so their callers must return without replying
// again. Proxies, providers and rules are fetched from the tunnel anew for each request. A changed
// group choice is also written to the cache file through storeSelected. AddControlRoutes ties the
// handlers to methods and patterns.
constexpr std::string_view kBodyInvalid = "Body invalid";
constexpr std::string_view kNotFound = "Resource not found";

// Path parameters are stored raw, so "a%20b" becomes "a b" here. Text that does not decode is used
// as it stands, and a missing parameter gives an empty string.
std::string escParam(const Exchange& ex, const std::string& name) {
  auto it = ex.params.find(name);
  if (it == ex.params.end()) return {};
  return UnescapePathSegment(it->second).value_or(it->second);
}

template <typename T>
std::optional<T> parseInt(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  const char* b = s.data();
  // std::from_chars takes no plus sign, so one is stepped over and "+5" gives 5.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // The whole text must be used up and fit in T: "12a" is refused, and so is "40000" for an
  // int16_t.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Json> parseBody(const Exchange& ex) {
  // With exceptions off, bad text yields a discarded value. An empty body counts as bad text too.
  auto j = Json::parse(ex.req.body(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// About what one proxy takes in the body of GET /proxies, so the body is reserved once.
constexpr size_t kProxyBodyBytes = 384;

Json proxyJSON(const constant::ProxyPtr& p) {
  auto j = p->MarshalJSON();
  return j ? *j : Json{{"name", p->Name()}};
}

// Top-level proxies and groups, then every provider proxy (which wins on a shared name).
tunnel::Proxies proxyView() {
  tunnel::Proxies view;
  // The table is copied, so the provider proxies merged in below do not change the tunnel's own.
  if (auto table = tunnel::ProxiesTable()) view = *table;
  auto cfg = tunnel::CurrentConfig();
  for (const auto& [name, provider] : *cfg->providers)
    for (const auto& p : provider->Proxies()) view[p->Name()] = p;
  return view;
}

// Null means that the adapter cannot be given a fixed choice. The raw pointer owns nothing, so
// callers keep p alive for as long as they use it.
og::SelectAble* selectable(const constant::ProxyPtr& p) {
  return p ? dynamic_cast<og::SelectAble*>(p->Adapter().get()) : nullptr;
}
og::GroupBase* groupOf(const constant::ProxyPtr& p) {
  return p ? dynamic_cast<og::GroupBase*>(p->Adapter().get()) : nullptr;
}

// The cache file's calls block on LMDB: the write runs on the blocking pool through its Run,
// never on the io thread serving the request. The caller's strings outlive the await.
Task<void> storeSelected(const std::string& group, const std::string& member) {
  auto cache = component::cachefile::Cache();
  // Without a cache file the choice still holds in memory and is just not stored.
  if (!cache) co_return;
  // The strings are captured by copy, so the job on the other thread carries its own.
  auto write = [group, member](component::cachefile::CacheFile& c) {
    c.SetSelected(group, member);
    return true;
  };
  co_await cache->Run(std::move(write));
}

// Looks in the merged view, so a provider's proxy is found by its plain name and hides a top-level
// one of the same name. The returned pointer outlives the view, which is dropped on return.
constant::ProxyPtr findProxy(ExPtr ex) {
  auto name = escParam(*ex, "name");
  auto view = proxyView();
  auto it = view.find(name);
  if (it == view.end()) {
    ex->Error(http::status::not_found, kNotFound);
    return nullptr;
  }
  return it->second;
}

constant::provider::ProxyProviderPtr findProvider(ExPtr ex) {
  auto name = escParam(*ex, "providerName");
  auto cfg = tunnel::CurrentConfig();
  auto it = cfg->providers->find(name);
  if (it == cfg->providers->end()) {
    ex->Error(http::status::not_found, kNotFound);
    return nullptr;
  }
  return it->second;
}

// A null provider means that findProvider has already written the 404. The search then walks the
// provider's proxies and takes the first with the name.
constant::ProxyPtr findProviderProxy(ExPtr ex) {
  auto provider = findProvider(ex);
  if (!provider) return nullptr;
  auto name = escParam(*ex, "name");
  for (const auto& p : provider->Proxies())
    if (p->Name() == name) return p;
  ex->Error(http::status::not_found, kNotFound);
  return nullptr;
}

// ---- proxies ----

Task<void> getProxies(ExPtr ex) {
  // Tens of thousands of proxies take a while to encode: that work stays off the io threads,
  // and each proxy is written straight into the body, as EncodeJSON would write its tree.
  auto encode = [] {
    // The view is built inside the job as well, so the merge also runs off the io threads. The job
    // captures nothing of the exchange, which is touched only after the await.
    const tunnel::Proxies view = proxyView();
    std::string body = "{\"proxies\":{";
    // The reservation is an estimate and longer records just make the body grow. The 4 bytes at
    // the end leave room for the closing braces and the newline.
    body.reserve(body.size() + view.size() * kProxyBodyBytes + 4);
    adapter::JsonText w(body, {.HTMLSafe = true});
    bool first = true;
    for (const auto& [name, p] : view) {
      if (!first) w.Punct(',');
      first = false;
      w.Key(name);
      // WriteProxyJSON is used for adapter::Proxy objects only; any other kind is first turned
      // into a JSON tree by proxyJSON.
      if (dynamic_cast<const adapter::Proxy*>(p.get())) {
        adapter::WriteProxyJSON(*p, w);
      } else {
        w.Value(proxyJSON(p), false);
      }
    }
    body += "}}\n";
    return body;
  };
  std::string body = co_await RunBlocking(std::move(encode));
  ex->res.result(http::status::ok);
  // The body is already encoded, so the reply is filled by hand, including the replied flag that
  // Exchange::JSON would set.
  ex->res.set(http::field::content_type, "application/json");
  ex->res.body() = std::move(body);
  ex->replied = true;
}

Task<void> getProxy(ExPtr ex) {
  if (auto p = findProxy(ex)) ex->JSON(http::status::ok, proxyJSON(p));
  co_return;
}

Task<void> getProviderProxy(ExPtr ex) {
  if (auto p = findProviderProxy(ex)) ex->JSON(http::status::ok, proxyJSON(p));
  co_return;
}

Task<void> proxyDelay(ExPtr ex, constant::ProxyPtr p) {
  // The int16_t bounds the timeout at 32767 milliseconds. A missing timeout is refused like a
  // malformed one.
  auto timeout = parseInt<int16_t>(ex->Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(ex->Query("expected"));
  if (!timeout || !expected) {
    ex->Error(http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // The test runs under its own deadline, not the request's.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(*timeout));
  auto r = co_await p->URLTest(ctx, ex->Query("url"), *expected);
  // The deadline is looked at before the result, so a test that ends after its time is reported as
  // 504 even if it brought a delay.
  if (ctx.IsDone()) {
    ex->Error(http::status::gateway_timeout, "Timeout");
  } else if (!r || *r == 0) {
    ex->Error(http::status::service_unavailable, "An error occurred in the delay test");
  } else {
    ex->JSON(http::status::ok, Json{{"delay", *r}});
  }
}

Task<void> getProxyDelay(ExPtr ex) {
  auto p = findProxy(ex);
  if (!p) co_return;
  co_await proxyDelay(ex, p);
}

Task<void> getProviderProxyDelay(ExPtr ex) {
  auto p = findProviderProxy(ex);
  if (!p) co_return;
  co_await proxyDelay(ex, p);
}

Task<void> updateProxy(ExPtr ex) {
  auto p = findProxy(ex);
  if (!p) co_return;
  auto body = parseBody(*ex);
  std::string name;
  // A body without "name" passes this check and hands an empty name to Set, while a name that is
  // not a string is refused here.
  if (!body || !body->is_object() || (body->contains("name") && !(*body)["name"].is_string())) {
    ex->Error(http::status::bad_request, kBodyInvalid);
    co_return;
  }
  if (body->contains("name")) name = (*body)["name"].get<std::string>();
  auto* s = selectable(p);
  if (!s) {
    ex->Error(http::status::bad_request, "Must be a Selector");
    co_return;
  }
  // Storing comes after Set has succeeded, so a member that the group refuses never reaches the
  // cache file.
  auto r = co_await s->Set(name);
  if (!r) {
    ex->Error(http::status::bad_request, fmt::format("Selector update error: {}", r.error().message()));
    co_return;
  }
  const std::string group = p->Name();
  co_await storeSelected(group, name);
  ex->NoContent();
}

Task<void> unfixedProxy(ExPtr ex) {
  auto p = findProxy(ex);
  if (!p) co_return;
  auto* s = selectable(p);
  // Only selectable groups other than a Selector can be released. Their forced member is emptied
  // in memory and then in the cache file, while a Selector or a plain proxy gets a 400.
  if (s && p->Type() != constant::AdapterType::Selector) {
    s->ForceSet("");
    // storeSelected takes references and suspends, so both strings are named locals that live in
    // this coroutine until it is done.
    const std::string group = p->Name(), none;
    co_await storeSelected(group, none);
    ex->NoContent();
    co_return;
  }
  ex->Error(http::status::bad_request, kBodyInvalid);
}

// ---- groups ----

Task<void> getGroups(ExPtr ex) {
  // Starts as an array so that a table without groups is sent as [] and not null. Only the
  // top-level table is walked, so groups found solely through a provider are not listed.
  Json list = Json::array();
  if (auto table = tunnel::ProxiesTable())
    for (const auto& [name, p] : *table)
      if (groupOf(p)) list.push_back(proxyJSON(p));
  ex->JSON(http::status::ok, Json{{"proxies", std::move(list)}});
  co_return;
}

Task<void> getGroup(ExPtr ex) {
  auto p = findProxy(ex);
  if (!p) co_return;
  if (!groupOf(p)) {
    ex->Error(http::status::not_found, kNotFound);
    co_return;
  }
  ex->JSON(http::status::ok, proxyJSON(p));
}

Task<void> getGroupDelay(ExPtr ex) {
  auto p = findProxy(ex);
  if (!p) co_return;
  auto* g = groupOf(p);
  if (!g) {
    ex->Error(http::status::not_found, kNotFound);
    co_return;
  }
  // Testing a group other than a Selector also drops its forced member, in memory and in the cache
  // file, just as unfixedProxy does.
  if (auto* s = selectable(p); s && p->Type() != constant::AdapterType::Selector) {
    s->ForceSet("");
    const std::string group = p->Name(), none;
    co_await storeSelected(group, none);
  }
  // Unlike the delay test of a single proxy, this takes an int32_t: a timeout of 60000 is accepted
  // here and refused there.
  auto timeout = parseInt<int32_t>(ex->Query("timeout"));
  auto expected = common::utils::NewUnsignedRanges<uint16_t>(ex->Query("expected"));
  if (!timeout || !expected) {
    ex->Error(http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // Under the request's context: a client that leaves stops the tests.
  auto [ctx, cancel] = Context::WithTimeout(ex->ctx, std::chrono::milliseconds(*timeout));
  Result<std::map<std::string, uint16_t>> r;
  // A URLTest group is called through its own class and the others through GroupBase. Folding the
  // two calls into one is right only if GroupURLTest is virtual.
  if (auto* u = dynamic_cast<og::URLTest*>(p->Adapter().get()))
    r = co_await u->GroupURLTest(ctx, ex->Query("url"), *expected);
  else
    r = co_await g->GroupURLTest(ctx, ex->Query("url"), *expected);
  // Whatever made the group test fail, the client gets a 504 with the error's own message.
  if (!r) {
    ex->Error(http::status::gateway_timeout, r.error().message());
    co_return;
  }
  // Made an object up front, so an empty result is sent as {} and not null.
  Json out = Json::object();
  for (const auto& [k, v] : *r) out[k] = v;
  ex->JSON(http::status::ok, out);
}

// ---- providers ----

Json providerJSON(const constant::provider::ProxyProvider& p) {
  // A provider whose record cannot be built is still listed, by its name alone.
  auto j = adapter::provider::ProviderJSON(p);
  return j ? *j : Json{{"name", p.Name()}};
}

Task<void> getProviders(ExPtr ex) {
  Json all = Json::object();
  auto cfg = tunnel::CurrentConfig();
  for (const auto& [name, p] : *cfg->providers) all[name] = providerJSON(*p);
  ex->JSON(http::status::ok, Json{{"providers", std::move(all)}});
  co_return;
}

Task<void> getProvider(ExPtr ex) {
  if (auto p = findProvider(ex)) ex->JSON(http::status::ok, providerJSON(*p));
  co_return;
}

Task<void> updateProvider(ExPtr ex) {
  auto p = findProvider(ex);
  if (!p) co_return;
  // The update is awaited before the reply, so a 204 means that it has finished and a failure
  // reaches the client as a 503.
  auto r = co_await p->Update();
  if (!r) {
    ex->Error(http::status::service_unavailable, r.error().message());
    co_return;
  }
  ex->NoContent();
}

Task<void> healthCheckProvider(ExPtr ex) {
  auto p = findProvider(ex);
  if (!p) co_return;
  // The reply says only that the check has run; the outcome for each proxy is not part of it.
  co_await p->HealthCheck();
  ex->NoContent();
}

Json ruleProviderJSON(const constant::provider::RuleProvider& p) {
  if (auto j = rules::provider::RuleProviderJSON(p)) return *j;
  // A provider kind without a record of its own: what every provider can tell.
  return Json{{"behavior", constant::provider::String(p.Behavior())},
              {"name", p.Name()},
              {"ruleCount", p.Count()},
              {"type", constant::provider::String(p.Type())},
              {"vehicleType", constant::provider::String(p.VehicleType())}};
}

Task<void> getRuleProviders(ExPtr ex) {
  Json all = Json::object();
  auto cfg = tunnel::CurrentConfig();
  for (const auto& [name, p] : *cfg->ruleProviders) all[name] = ruleProviderJSON(*p);
  ex->JSON(http::status::ok, Json{{"providers", std::move(all)}});
  co_return;
}

Task<void> updateRuleProvider(ExPtr ex) {
  auto name = escParam(*ex, "name");
  auto cfg = tunnel::CurrentConfig();
  auto it = cfg->ruleProviders->find(name);
  if (it == cfg->ruleProviders->end()) {
    ex->Error(http::status::not_found, kNotFound);
    co_return;
  }
  // The iterator points into the map reached through cfg, so cfg has to stay in scope until the
  // await is over.
  auto r = co_await it->second->Update();
  if (!r) {
    ex->Error(http::status::service_unavailable, r.error().message());
    co_return;
  }
  ex->NoContent();
}

// ---- rules ----

Task<void> getRules(ExPtr ex) {
  Json list = Json::array();
  auto rules = tunnel::Rules();
  // The index is the rule's position in tunnel::Rules(), the same number that disableRules expects
  // as a key.
  int64_t index = 0;
  for (const auto& rule : *rules) {
    Json r{{"index", index++},
           {"type", constant::String(rule->RuleType())},
           {"payload", rule->Payload()},
           {"proxy", rule->Adapter()},
           {"size", -1}};
    // Stays the rule itself unless a wrapper is found, so the size check below works on wrapped
    // and bare rules alike.
    constant::RulePtr inner = rule;
    if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(rule)) {
      r["extra"] = Json{{"disabled", w->IsDisabled()},
                        {"hitCount", w->HitCount()},
                        {"hitAt", constant::FormatRFC3339NanoLocal(w->HitAt())},
                        {"missCount", w->MissCount()},
                        {"missAt", constant::FormatRFC3339NanoLocal(w->MissAt())}};
      inner = w->Unwrap();
    }
    // Only GeoSite and GeoIP rules that are also a RuleGroup report a size; the others keep the -1
    // set above. The test needs the unwrapped rule, since the cast is made on inner.
    if (inner && (inner->RuleType() == constant::RuleType::GeoSite || inner->RuleType() == constant::RuleType::GeoIP))
      if (auto g = std::dynamic_pointer_cast<constant::RuleGroup>(inner)) r["size"] = g->GetRecodeSize();
    list.push_back(std::move(r));
  }
  ex->JSON(http::status::ok, Json{{"rules", std::move(list)}});
  co_return;
}

Task<void> disableRules(ExPtr ex) {
  auto body = parseBody(*ex);
  if (!body || !body->is_object()) {
    ex->Error(http::status::bad_request, kBodyInvalid);
    co_return;
  }
  // Changes are gathered first and applied after the whole body has been checked. With {"0": true,
  // "x": false} the key "x" brings a 400 and rule 0 stays as it was.
  std::vector<std::pair<int64_t, bool>> changes;
  for (const auto& [k, v] : body->items()) {
    auto idx = parseInt<int64_t>(k);
    if (!idx || !v.is_boolean()) {
      ex->Error(http::status::bad_request, kBodyInvalid);
      co_return;
    }
    changes.emplace_back(*idx, v.get<bool>());
  }
  auto rules = tunnel::Rules();
  for (auto [idx, off] : changes) {
    // An index outside the list is skipped without an error: with three rules, "3" changes nothing
    // and the reply is still 204. The lower bound matters because keys are parsed as signed
    // numbers.
    if (idx < 0 || idx >= static_cast<int64_t>(rules->size())) continue;
    // The switch lives in the wrapper, so a rule without one is passed over.
    if (auto w = std::dynamic_pointer_cast<constant::RuleWrapper>((*rules)[idx])) w->SetDisabled(off);
  }
  ex->NoContent();
}

// ---- connections ----

Task<void> closeAllConnections(ExPtr ex) {
  std::vector<statistic::TrackerPtr> all;
  tunnel::TrafficManager().Range([&](const statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) (void)t->Close();
  ex->NoContent();
  co_return;
}

// Closing an unknown id also answers 204, so a connection that has just ended by itself is no
// error. The id is used raw, without percent decoding.
Task<void> closeConnection(ExPtr ex) {
  auto it = ex->params.find("id");
  if (it != ex->params.end())
    if (auto t = tunnel::TrafficManager().Get(it->second)) (void)t->Close();
  ex->NoContent();
  co_return;
}

}  // namespace

void AddConfigRoutes(std::vector<RouteEntry>& routes);
void AddStreamRoutes(std::vector<RouteEntry>& routes);
void AddMiscRoutes(std::vector<RouteEntry>& routes);

void AddControlRoutes(std::vector<RouteEntry>& r, const Config&) {
  AddStreamRoutes(r);
  r.push_back({"DELETE", "/connections", closeAllConnections});
  r.push_back({"DELETE", "/connections/{id}", closeConnection});
  AddConfigRoutes(r);
  r.push_back({"GET", "/proxies", getProxies});
  r.push_back({"GET", "/proxies/{name}", getProxy});
  r.push_back({"GET", "/proxies/{name}/delay", getProxyDelay});
  r.push_back({"PUT", "/proxies/{name}", updateProxy});
  r.push_back({"DELETE", "/proxies/{name}", unfixedProxy});
  r.push_back({"GET", "/group", getGroups});
  r.push_back({"GET", "/group/{name}", getGroup});
  r.push_back({"GET", "/group/{name}/delay", getGroupDelay});
  r.push_back({"GET", "/providers/proxies", getProviders});
  r.push_back({"GET", "/providers/proxies/{providerName}", getProvider});
  r.push_back({"PUT", "/providers/proxies/{providerName}", updateProvider});
  // A path such as /providers/proxies/a/healthcheck fits both this pattern and the next, where it
  // would name a proxy, so keep the literal entry ahead of the "{name}" one.
  r.push_back({"GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider});
  r.push_back({"GET", "/providers/proxies/{providerName}/{name}", getProviderProxy});
  // For a single proxy the health check is a delay test that replies with the measured delay, so
  // it needs the same timeout query as /proxies/{name}/delay.
  r.push_back({"GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay});
  r.push_back({"GET", "/providers/rules", getRuleProviders});
  r.push_back({"PUT", "/providers/rules/{name}", updateRuleProvider});
  r.push_back({"GET", "/rules", getRules});
  r.push_back({"PATCH", "/rules/disable", disableRules});
  AddMiscRoutes(r);
}

}  // namespace lunvo::hub::route
