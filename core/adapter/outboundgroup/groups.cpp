/*
 * Builds select, fallback and url-test groups, which differ in how they pick the member that
 * carries a connection. Each New fills its group through Init, and each choice starts from
 * GetProxies: the named member, the first live one, or one picked by delay with a tolerance. Dials
 * and packet listens call choose(true), which asks for the providers to be touched, while status
 * reads call choose(false). Set checks that the name is a member and puts it in selected_ before
 * it stores it in the cache file, so a choice takes effect without waiting for the write. Fallback
 * and url-test dials also report failures, which can start a health check.
 */
#include "adapter/outboundgroup/groups.h"

#include <mutex>

#include "component/profile/cachefile/cachefile.h"

namespace lunvo::adapter::outboundgroup {

namespace {

std::mutex gUrlMu;
std::string gDefaultURL = "https://www.gstatic.com/generate_204";  // guarded by gUrlMu

nlohmann::ordered_json names(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  auto a = nlohmann::ordered_json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Ranges parseRanges(const std::string& text) {
  // "*" is handed on as empty text. Text that does not parse gives empty ranges, not an error.
  auto r = common::utils::NewUnsignedRanges<uint16_t>(text == "*" ? "" : text);
  return r ? *r : Ranges{};
}

// The choice is kept across restarts (when the store-selected switch is on).
Task<void> storeSelected(std::string group, std::string name) {
  auto cache = component::cachefile::Cache();
  // The lambda owns copies of both strings, so it does not depend on this coroutine's parameters.
  auto write = [group, name](component::cachefile::CacheFile& c) { c.SetSelected(group, name); };
  co_await cache->Run(std::move(write));
}

GroupBaseOption baseOption(const GroupCommonOption& opt, constant::AdapterType type,
                           std::vector<ProxyProviderPtr> providers) {
  // Values are matched to fields by position, so the order must follow GroupBaseOption. Neighbours
  // share a type there, such as the three filter strings and the two int64_t limits, so a swap
  // could compile unnoticed.
  return GroupBaseOption{opt.Name,        type,        opt.Hidden,          opt.Icon,
                         opt.Filter,      opt.ExcludeFilter, opt.ExcludeType, opt.TestTimeout,
                         opt.MaxFailedTimes, std::move(providers)};
}

bool hasMember(const std::vector<ProxyPtr>& members, const std::string& name) {
  for (const auto& p : members) {
    if (p->Name() == name) return true;
  }
  return false;
}

}  // namespace

std::string DefaultTestURL() {
  // The copy is made under the lock, so no caller holds a reference that SetDefaultTestURL could
  // change.
  std::lock_guard lk(gUrlMu);
  return gDefaultURL;
}
void SetDefaultTestURL(std::string url) {
  std::lock_guard lk(gUrlMu);
  gDefaultURL = std::move(url);
}

bool ChoosingGroup::SupportUDP() const {
  if (disableUDP_) return false;
  // The cast is needed because choose may rebuild the member cache or change the current choice.
  // The answer is that of the member chosen now, so it can change from call to call.
  auto p = const_cast<ChoosingGroup*>(this)->choose(false);
  return p && p->SupportUDP();
}

bool ChoosingGroup::IsL3Protocol(const constant::Metadata& m) const {
  auto p = const_cast<ChoosingGroup*>(this)->choose(false);
  return p && p->IsL3Protocol(m);
}

std::string ChoosingGroup::Now() {
  auto p = choose(false);
  return p ? p->Name() : "";
}

// ---- select ----

Result<std::shared_ptr<Selector>> Selector::New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers) {
  auto g = std::shared_ptr<Selector>(new Selector(opt.Name, constant::AdapterType::Selector));
  // When Init fails, the partly filled group is released here and the caller gets only the error.
  if (auto r = Init(*g, baseOption(opt, constant::AdapterType::Selector, std::move(providers))); !r) return Fail(r.error());
  g->disableUDP_ = opt.DisableUDP;
  g->testUrl_ = opt.URL;
  return g;
}

ProxyPtr Selector::choose(bool touch) {
  auto members = GetProxies(touch);
  if (members.empty()) return nullptr;
  const auto selected = selected_.load();
  // The first member with the selected name wins. When no member has it, the first member is used
  // and selected_ stays as it is, so the choice returns once the name is back in the list.
  for (const auto& p : members) {
    if (p->Name() == *selected) return p;
  }
  return members.front();
}

Task<Result<void>> Selector::Set(std::string name) {
  if (!hasMember(GetProxies(false), name)) co_return Fail("proxy not exist");
  selected_.store(std::make_shared<const std::string>(name));
  co_await storeSelected(Name(), name);
  co_return Result<void>{};
}

Task<Result<constant::ConnPtr>> Selector::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  // Accounting is off: a user's choice is not moved by failures, so no health check callable is
  // needed.
  co_return co_await dialThrough(member, ctx, metadata, false, nullptr);
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  co_return co_await listenThrough(member, ctx, metadata);
}

Result<nlohmann::ordered_json> Selector::MarshalJSON() const {
  auto* self = const_cast<Selector*>(this);
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = self->Now();
  j["all"] = names(self->allNames());
  // The URL is shown as blank when it equals the default at the time of the call.
  j["testUrl"] = testUrl_ == DefaultTestURL() ? "" : testUrl_;
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return j;
}

// ---- fallback ----

Result<std::shared_ptr<Fallback>> Fallback::New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers) {
  auto g = std::shared_ptr<Fallback>(new Fallback(opt.Name, constant::AdapterType::Fallback));
  if (auto r = Init(*g, baseOption(opt, constant::AdapterType::Fallback, std::move(providers))); !r) return Fail(r.error());
  g->disableUDP_ = opt.DisableUDP;
  g->testUrl_ = opt.URL;
  g->expectedStatus_ = opt.ExpectedStatus;
  return g;
}

// Without a fixed name, the first member alive for testUrl_ wins, so list order is priority. With
// members A, B, C and B fixed but dead, B is released and C is tried next; if C is dead too, A is
// returned without a check. Status reads come through here as well and can release a dead fixed
// member.
ProxyPtr Fallback::choose(bool touch) {
  auto members = GetProxies(touch);
  if (members.empty()) return nullptr;
  auto selected = selected_.load();
  bool fixed = !selected->empty();
  for (const auto& p : members) {
    if (fixed) {
      if (p->Name() != *selected) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      // A fixed member that died is forgotten; the search goes on behind it.
      selected_.store(std::make_shared<const std::string>(""));
      fixed = false;
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return members.front();
}

Task<Result<void>> Fallback::Set(std::string name) {
  auto members = GetProxies(false);
  ProxyPtr member;
  for (const auto& p : members) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) co_return Fail("proxy not exist");
  selected_.store(std::make_shared<const std::string>(name));
  co_await storeSelected(Name(), name);
  // choose releases a fixed member that is not alive, so a member in that state is tested at once.
  // The test has 5 seconds, and its result does not change what Set returns.
  if (!member->AliveForTestUrl(testUrl_)) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)co_await member->URLTest(ctx, testUrl_, parseRanges(expectedStatus_));
    cancel();
  }
  co_return Result<void>{};
}

Task<Result<constant::ConnPtr>> Fallback::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  // Accounting is on, so a failed dial counts toward the health check that refreshes the
  // providers.
  co_return co_await dialThrough(member, ctx, metadata, true, ownHealthCheck());
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  co_return co_await listenThrough(member, ctx, metadata);
}

Result<nlohmann::ordered_json> Fallback::MarshalJSON() const {
  auto* self = const_cast<Fallback*>(this);
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  // Now runs choose, which may release a dead fixed member, so it comes before the fixed field is
  // read.
  j["now"] = self->Now();
  j["all"] = names(self->allNames());
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  j["fixed"] = Selected();
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return j;
}

// ---- url-test ----

Result<std::shared_ptr<URLTest>> URLTest::New(const GroupCommonOption& opt, std::vector<ProxyProviderPtr> providers,
                                              std::optional<uint16_t> tolerance) {
  auto g = std::shared_ptr<URLTest>(new URLTest(opt.Name, constant::AdapterType::URLTest));
  if (auto r = Init(*g, baseOption(opt, constant::AdapterType::URLTest, std::move(providers))); !r) return Fail(r.error());
  g->disableUDP_ = opt.DisableUDP;
  g->testUrl_ = opt.URL;
  g->expectedStatus_ = opt.ExpectedStatus;
  // Without a value the member's own default tolerance stays.
  if (tolerance) g->tolerance_ = *tolerance;
  return g;
}

ProxyPtr URLTest::compute(bool touch) {
  auto members = GetProxies(touch);
  if (members.empty()) return nullptr;
  const auto selected = selected_.load();
  // A fixed member is used only while it is alive. Unlike in Fallback, a dead one keeps its name
  // in selected_, so it takes over again when it recovers; until then the choice is made by delay.
  if (!selected->empty()) {
    for (const auto& p : members) {
      if (p->Name() == *selected && p->AliveForTestUrl(testUrl_)) {
        // Kept as the current node too, so that once the fixed name is gone, the comparison by
        // delay starts from it.
        fastNode_.store(p);
        return p;
      }
    }
  }
  auto fast = fastNode_.load();
  ProxyPtr candidate = members.front();
  uint16_t best = candidate->LastDelayForTestUrl(testUrl_);
  bool missing = true;
  for (size_t i = 1; i < members.size(); ++i) {
    const auto& p = members[i];
    if (fast && p->Name() == fast->Name()) missing = false;
    if (!p->AliveForTestUrl(testUrl_)) continue;
    const uint16_t d = p->LastDelayForTestUrl(testUrl_);
    // Strictly less, so on equal delays the earlier member stays the candidate.
    if (d < best) {
      candidate = p;
      best = d;
    }
  }
  // The tolerance stops the choice from jumping between nodes of similar speed. With a tolerance
  // of 50 and a candidate at 80, a current node at 120 is not above 130, so delay alone gives no
  // reason to switch; at 140 it does.
  if (!fast || missing || !fast->AliveForTestUrl(testUrl_) ||
      fast->LastDelayForTestUrl(testUrl_) > uint16_t(candidate->LastDelayForTestUrl(testUrl_) + tolerance_)) {
    fastNode_.store(candidate);
    fast = candidate;
  }
  return fast;
}

ProxyPtr URLTest::choose(bool touch) {
  auto self = std::static_pointer_cast<URLTest>(shared_from_this());
  // Callers share one computed result through fastSingle_. compute yields a member or null and no
  // error, so err is not looked at.
  auto [val, err, shared] = fastSingle_.Do([self, touch]() -> Result<ProxyPtr> { return self->compute(touch); });
  // A shared result may come from a call that did not touch the providers, so a caller that wants
  // the touch does it here.
  if (shared && touch) Touch();
  return val;
}

void URLTest::ForceSet(std::string name) {
  selected_.store(std::make_shared<const std::string>(std::move(name)));
  // Drops the shared result; otherwise the next choose could still return the member picked before
  // the change. Unlike Set, this neither checks the name nor stores it.
  fastSingle_.Reset();
}

Task<Result<void>> URLTest::Set(std::string name) {
  if (!hasMember(GetProxies(false), name)) co_return Fail("proxy not exist");
  selected_.store(std::make_shared<const std::string>(name));
  fastSingle_.Reset();
  co_await storeSelected(Name(), name);
  co_return Result<void>{};
}

Task<void> URLTest::urlTestHealthCheck() {
  // Reset before the check so that choices made while it runs are computed afresh, and again after
  // it so that the new delays count.
  fastSingle_.Reset();
  co_await healthCheck();
  fastSingle_.Reset();
}

Task<Result<constant::ConnPtr>> URLTest::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  auto self = std::static_pointer_cast<URLTest>(shared_from_this());
  // Passes its own check instead of ownHealthCheck, because the plain one would leave the shared
  // result in place.
  HealthCheckFn hc = [self]() { return self->urlTestHealthCheck(); };
  co_return co_await dialThrough(member, ctx, metadata, true, hc);
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  auto member = choose(true);
  if (!member) co_return Fail("no member");
  auto self = std::static_pointer_cast<URLTest>(shared_from_this());
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  // listenThrough does no failure accounting, so the steps are written out here to count failed
  // packet listens as well.
  if (!pc) {
    HealthCheckFn hc = [self]() { return self->urlTestHealthCheck(); };
    onDialFailed(member->Type(), pc.error(), hc);
    co_return Fail(pc.error());
  }
  (*pc)->AppendToChains(*this);
  co_return std::move(*pc);
}

Task<Result<std::map<std::string, uint16_t>>> URLTest::GroupURLTest(Context ctx, std::string, Ranges expected) {
  // The caller's URL is ignored: testUrl_ is the one compute asks about when it compares members.
  co_return co_await GroupBase::GroupURLTest(ctx, testUrl_, expected);
}

Result<nlohmann::ordered_json> URLTest::MarshalJSON() const {
  auto* self = const_cast<URLTest*>(this);
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(Type()));
  j["now"] = self->Now();
  j["all"] = names(self->allNames());
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  j["fixed"] = Selected();
  j["hidden"] = Hidden();
  j["icon"] = Icon();
  return j;
}

}  // namespace lunvo::adapter::outboundgroup
