/*
 * Wraps a protocol adapter with its health: it runs delay tests through the adapter and remembers
 * the results. URLTest sends a HEAD request over one connection dialled by the adapter, and record
 * then stores the outcome twice, once for the proxy as a whole and once for the tested URL. The
 * alive and last-delay queries read what record stored. The switch for unified delay and the hook
 * called on each result are shared by all proxies in the process.
 */
#include "adapter/adapter.h"

#include <nlohmann/json.hpp>

#include "adapter/proxy_json.h"
#include "common/base/atomic_shared_ptr.h"
#include "component/ca/config.h"
#include "component/http/client.h"
#include "log/log.h"

namespace lunvo::adapter {

// A static inside the function is built at first use, so static objects elsewhere can call this
// during start-up.
std::atomic<bool>& UnifiedDelay() {
  static std::atomic<bool> v{false};
  return v;
}

namespace {
AtomicSharedPtr<const DelayHookFunc>& delayHook() {
  static AtomicSharedPtr<const DelayHookFunc> h;
  return h;
}
}  // namespace

void SetDelayHook(DelayHookFunc hook) {
  // An empty function is stored as null, which record checks before calling. A caller that has
  // loaded the old hook shares its ownership, so replacing it during a call is fine.
  delayHook().store(hook ? std::make_shared<const DelayHookFunc>(std::move(hook)) : nullptr);
}

// Kept below 65535 because LastDelayForTestUrl returns 0xffff for no usable delay. So 70000 gives
// 65534, and a negative time gives 0.
uint16_t DelayFromMillis(int64_t ms) {
  if (ms < 0) return 0;
  if (ms >= 65535) return 65534;
  return uint16_t(ms);
}

void Proxy::History::put(constant::DelayHistory h) {
  std::lock_guard lk(mu);
  // Leaves the newest kDelayHistorySize - 1 entries, so the push below brings the list to its
  // limit and never past it.
  if (items.size() >= kDelayHistorySize) items.erase(items.begin(), items.end() - (kDelayHistorySize - 1));
  items.push_back(h);
}

std::vector<constant::DelayHistory> Proxy::History::copy() const {
  std::lock_guard lk(mu);
  return {items.begin(), items.end()};
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

bool Proxy::AliveForTestUrl(const std::string& url) const {
  auto [s, ok] = extra_.Load(url);
  // A URL that has not been tested yet has no state of its own and takes that of the whole proxy.
  return ok ? s->alive.load() : alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&out](const std::string& url, const std::shared_ptr<State>& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.copy()};
    // Returning true keeps Range going to the next URL.
    return true;
  });
  return out;
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto [s, ok] = extra_.Load(url);
  if (!ok || !s->alive.load()) return 0xffff;
  auto h = s->history.copy();
  // Failed tests are stored as 0, so a zero must not be passed on as the fastest delay.
  if (h.empty() || h.back().Delay == 0) return 0xffff;
  return h.back().Delay;
}

// A reply with an unexpected status still proves that the proxy works. With alive true, satisfied
// false and 120 ms, the proxy stays alive with 120 in its history, while the URL is marked as not
// alive with 0.
void Proxy::record(const std::string& url, bool alive, bool satisfied, uint16_t delay) {
  if (auto hook = delayHook().load()) (*hook)(url, Name(), delay);
  const WallTime now = ProcessClock().Wall();
  alive_.store(alive);
  history_.put({now, alive ? delay : uint16_t(0)});
  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<State>(); });
  state->alive.store(alive && satisfied);
  state->history.put({now, satisfied ? (alive ? delay : uint16_t(0)) : uint16_t(0)});
}

namespace {

struct TestOutcome {
  uint16_t delay = 0;
  bool satisfied = false;
};

// The single connection the test's client may use: handed out once.
struct OneConn {
  std::mutex mu;
  NetConnPtr conn;
};

// Taking the holder by value keeps it alive in the coroutine's frame. A second dial fails, so the
// client cannot quietly open a connection outside the adapter.
Task<Result<NetConnPtr>> handOut(std::shared_ptr<OneConn> one) {
  std::lock_guard lk(one->mu);
  if (!one->conn) co_return Fail("the test connection was already used");
  co_return std::move(one->conn);
}

// The arguments are taken by value because they must last across the suspensions.
Task<Result<TestOutcome>> runTest(constant::ProxyAdapterPtr adapter, std::string name, Context ctx, std::string url,
                                  common::utils::IntRanges<uint16_t> expected, bool unified) {
  auto u = component::http::ParseURL(url);
  if (!u) co_return Fail(u.error());
  std::string port = component::http::DefaultPort(*u);
  if (port.empty()) co_return Failf("{} scheme not Support", url);
  // An IPv6 host needs brackets before the port is added: ::1 and 443 become [::1]:443.
  std::string host = u->Host.find(':') != std::string::npos ? "[" + u->Host + "]" : u->Host;
  auto md = std::make_shared<constant::Metadata>();
  if (auto r = md->SetRemoteAddress(host + ":" + port); !r) co_return Fail(r.error());

  // Taken before the dial, so a plain test counts connecting, the TLS handshake and the first
  // reply.
  auto start = std::chrono::steady_clock::now();
  auto conn = co_await adapter->DialContext(ctx, md);
  if (!conn) co_return Fail(conn.error());
  auto one = std::make_shared<OneConn>();
  one->conn = std::move(*conn);

  auto tlsCfg = component::ca::GetTLSConfig(component::ca::Option{});
  if (!tlsCfg) co_return Fail(tlsCfg.error());
  component::http::ClientOptions opts;
  opts.Dial = [one](Context, std::string, std::string) { return handOut(one); };
  opts.TLS = std::move(*tlsCfg);
  opts.FollowRedirects = false;
  opts.Timeout = std::chrono::seconds(30);
  opts.MaxIdleConns = 100;
  opts.IdleConnTimeout = std::chrono::seconds(90);
  opts.TLSHandshakeTimeout = std::chrono::seconds(10);
  component::http::Client client(std::move(opts));

  component::http::Request req;
  req.Method = "HEAD";
  req.Url = *u;
  auto resp = co_await client.Do(ctx, req);
  if (!resp) co_return Fail(resp.error());
  if (unified) {
    auto second = std::chrono::steady_clock::now();
    auto again = co_await client.Do(ctx, req);
    if (again) {
      resp = std::move(again);
      // In unified mode the clock starts again at the second request, which leaves out the set-up
      // time and makes protocols comparable. If that request fails, the first reply and its start
      // time stand and the test still succeeds.
      start = second;
    } else if (url.starts_with("http://")) {
      log::Errorln("{} failed to get the second response from {}: {}", name, url, again.error().message());
      log::Warnln(
          "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
          "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
          "requests, using HTTP may result in failed tests.");
    }
  }
  client.CloseIdleConnections();
  TestOutcome out;
  // An empty set of ranges accepts any status.
  out.satisfied = expected.empty() || expected.Check(uint16_t(resp->StatusCode));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  out.delay = DelayFromMillis(ms);
  co_return out;
}

}  // namespace

Task<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url, common::utils::IntRanges<uint16_t> expected) {
  // Read once, so changing the switch does not affect a test already under way.
  const bool unified = UnifiedDelay().load();
  auto r = co_await runTest(adapter_, Name(), std::move(ctx), url, std::move(expected), unified);
  if (!r) {
    // A failure is recorded before it is returned, so the queries see the proxy as down.
    record(url, false, false, 0);
    co_return Fail(r.error());
  }
  record(url, true, r->satisfied, r->delay);
  co_return r->delay;
}

Result<nlohmann::ordered_json> Proxy::MarshalJSON() const {
  std::string text;
  JsonText w(text);
  WriteProxyJSON(*this, w);
  // The text from the shared writer is parsed back, and ordered_json keeps the keys in the order
  // they were written.
  return nlohmann::ordered_json::parse(text);
}

}  // namespace lunvo::adapter
