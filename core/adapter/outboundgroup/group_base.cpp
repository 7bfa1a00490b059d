/*
 * Builds the member list of a proxy group from its providers, dials through a chosen member and
 * turns repeated dial failures into a health check. Init must succeed first, since it sets the
 * patterns, the limits and the mutex the other methods use. GetProxies filters, orders and caches
 * the members. dialThrough reports failures to onDialFailed, which spawns failedTask to count
 * them, and the count, its start time and the testing flag are shared with onDialSuccess and
 * healthCheck.
 */
#include "adapter/outboundgroup/group_base.h"

#include <unordered_set>

#include "adapter/provider/health_check.h"
#include "callback/callback_conn.h"
#include "common/net/helpers.h"
#include "constant/errors.h"
#include "log/log.h"
#include "constant/provider/dispatcher.h"

namespace lunvo::adapter::outboundgroup {

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which a non-ASCII byte can
    // be.
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  }
  return true;
}
// Raw ticks, which failedTask compares with a nanosecond count, so the clock must tick in
// nanoseconds.
int64_t monoNow() { return ProcessClock().Mono().time_since_epoch().count(); }
// A group has a name and a kind, and no server address.
outbound::BaseOption baseOf(std::string name, constant::AdapterType type) {
  outbound::BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  return o;
}
}  // namespace

// Keeps empty pieces: "a||b" gives "a", "" and "b", and an empty input gives one empty piece,
// which is why Init tests for empty text before splitting.
std::vector<std::string> splitAll(std::string_view s, char c) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    auto end = s.find(c, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

GroupBase::GroupBase(std::string name, constant::AdapterType type)
    : outbound::Base(baseOf(std::move(name), type)) {}

// Type names are split at '|' but patterns at a backquote, because '|' is alternation inside a
// regular expression. On a bad pattern it returns early, with the limits and the mutex not yet
// set.
Result<void> GroupBase::Init(GroupBase& g, const GroupBaseOption& opt) {
  if (!opt.ExcludeType.empty()) g.excludeTypeArray_ = splitAll(opt.ExcludeType, '|');
  auto compile = [&](const std::string& text, std::vector<common::regex::Regexp>& out,
                     const char* what) -> Result<void> {
    if (text.empty()) return {};
    for (const auto& piece : splitAll(text, '`')) {
      auto re = common::regex::Regexp::Compile(piece);
      if (!re) return Fail(Errorf("invalid {} `{}`: %w", re.error(), what, piece));
      out.push_back(std::move(*re));
    }
    return {};
  };
  if (auto r = compile(opt.ExcludeFilter, g.excludeFilterRegs_, "exclude-filter"); !r) return r;
  if (auto r = compile(opt.Filter, g.filterRegs_, "filter"); !r) return r;
  g.hidden_ = opt.Hidden;
  g.icon_ = opt.Icon;
  g.providers_ = opt.Providers;
  // Milliseconds; 0 means the default of 5000, as 0 means 5 failures below.
  g.testTimeout_ = opt.TestTimeout == 0 ? 5000 : opt.TestTimeout;
  g.maxFailedTimes_ = opt.MaxFailedTimes == 0 ? 5 : opt.MaxFailedTimes;
  g.failedTestMux_ = std::make_shared<AsyncMutex>(DefaultRuntime().executor());
  return {};
}

void GroupBase::Touch() {
  for (const auto& p : providers_) p->Touch();
}

std::vector<ProxyPtr> GroupBase::GetProxies(bool touch) {
  // Versions are read before the proxies: if a provider updates in between, the older version is
  // stored with the newer list, and the next call sees a mismatch and rebuilds.
  std::vector<uint32_t> versions;
  versions.reserve(providers_.size());
  for (const auto& p : providers_) {
    if (touch) p->Touch();
    versions.push_back(p->Version());
  }
  std::lock_guard lk(getProxiesMutex_);
  if (cached_ && versions == providerVersions_) return providerProxies_;
  std::vector<ProxyPtr> list;
  if (filterRegs_.empty()) {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      list.insert(list.end(), ps.begin(), ps.end());
    }
  } else {
    for (const auto& p : providers_) {
      auto ps = p->Proxies();
      // Members of a Compatible provider bypass the filter, though both exclusions below still
      // apply to them.
      if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
        list.insert(list.end(), ps.begin(), ps.end());
        continue;
      }
      std::unordered_set<std::string> taken;
      // Patterns form the outer loop, so their order decides the members' order: patterns jp, us
      // over us1, jp1 give jp1, us1. A name matching both is taken once.
      for (const auto& re : filterRegs_) {
        for (const auto& proxy : ps) {
          const std::string name = proxy->Name();
          if (re.MatchString(name) && taken.insert(name).second) list.push_back(proxy);
        }
      }
    }
  }
  // The loop above orders within one provider only. With patterns jp, us, two providers give jp1,
  // us1, jp2, us2, which becomes jp1, jp2, us1, us2. This pass also drops later members with a
  // repeated name.
  if (providers_.size() >= 2 && filterRegs_.size() >= 2) {
    std::vector<ProxyPtr> ordered;
    std::unordered_set<std::string> taken;
    for (const auto& re : filterRegs_) {
      for (const auto& proxy : list) {
        const std::string name = proxy->Name();
        if (re.MatchString(name) && taken.insert(name).second) ordered.push_back(proxy);
      }
    }
    // What no pattern matched came from Compatible providers and goes last.
    for (const auto& proxy : list) {
      if (taken.insert(proxy->Name()).second) ordered.push_back(proxy);
    }
    list = std::move(ordered);
  }
  if (!excludeFilterRegs_.empty()) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      const std::string name = p->Name();
      for (const auto& re : excludeFilterRegs_) {
        if (re.MatchString(name)) return true;
      }
      return false;
    });
  }
  if (excludeTypeArray_) {
    std::erase_if(list, [&](const ProxyPtr& p) {
      const auto text = constant::String(p->Type());
      for (const auto& t : *excludeTypeArray_) {
        if (iequals(t, text)) return true;
      }
      return false;
    });
  }
  // The fallback returns before the cache fields are written, so it is not stored as the group's
  // list.
  if (list.empty()) {
    auto table = constant::provider::CurrentDispatcher().Proxies();
    auto it = table->find("COMPATIBLE");
    if (it != table->end()) return {it->second};
    return {};
  }
  providerVersions_ = std::move(versions);
  providerProxies_ = list;
  cached_ = true;
  return list;
}

std::vector<std::string> GroupBase::allNames() {
  std::vector<std::string> out;
  for (const auto& p : GetProxies(false)) out.push_back(p->Name());
  return out;
}

namespace {
Task<void> delayOne(ProxyPtr p, Context ctx, std::string url, Ranges expected,
                    std::shared_ptr<std::pair<std::mutex, std::map<std::string, uint16_t>>> out) {
  // A member that fails the test leaves no entry in the map.
  auto d = co_await p->URLTest(ctx, url, expected);
  if (d) {
    std::lock_guard lk(out->first);
    out->second[p->Name()] = *d;
  }
}
}  // namespace

Task<Result<std::map<std::string, uint16_t>>> GroupBase::GroupURLTest(Context ctx, std::string url,
                                                                      Ranges expected) {
  auto members = GetProxies(false);
  auto out = std::make_shared<std::pair<std::mutex, std::map<std::string, uint16_t>>>();
  std::vector<std::function<Task<void>()>> jobs;
  for (const auto& p : members) {
    // The lambda is no coroutine itself: delayOne copies its arguments into its own frame, so a
    // running job does not depend on the captures.
    jobs.push_back([p, ctx, url, expected, out]() { return delayOne(p, ctx, url, expected, out); });
  }
  // The bound equals the member count, so no member waits for another, and is at least 1 for an
  // empty group.
  co_await provider::RunBounded(std::move(jobs), std::max<size_t>(members.size(), 1));
  std::map<std::string, uint16_t> result;
  {
    std::lock_guard lk(out->first);
    result = out->second;
  }
  if (result.empty()) co_return Fail("get delay: all proxies timeout");
  co_return result;
}

// These types and unsupported operations say nothing about a server's health, so they are not
// counted.
void GroupBase::onDialFailed(constant::AdapterType type, const Error& err, HealthCheckFn hc) {
  using AT = constant::AdapterType;
  if (type == AT::Direct || type == AT::Reject || type == AT::RejectDrop || type == AT::Compatible ||
      type == AT::Pass) {
    return;
  }
  if (err.Is(constant::ErrNoSupport())) return;
  failedTasksStarted_.fetch_add(1);
  asio::co_spawn(DefaultRuntime().executor(), failedTask(type, err.message(), std::move(hc)), logOnError);
}

Task<void> GroupBase::failedTask(constant::AdapterType, std::string text, HealthCheckFn hc) {
  // The destructor counts the task as ended on every return path, matching the increment before
  // the spawn.
  struct Ended {
    std::atomic<int64_t>& n;
    ~Ended() { n.fetch_add(1); }
  } ended{failedTasksEnded_};
  // A refused connection triggers the check at once, without touching the counter.
  if (text.find("connection refused") != std::string::npos) {
    co_await hc();
    co_return;
  }
  auto mux = failedTestMux_;
  auto unlock = co_await mux->Scoped();
  if (!unlock) co_return;
  // With the defaults, failures at 0, 1, 2, 3 and 4 s reach 5 and start the check. If the second
  // comes at 6 s instead, it only resets the count, and the next failure opens a new window.
  const int64_t n = ++failedTimes_;
  if (n == 1) {
    log::Debugln("ProxyGroup: {} first failed", Name());
    failedTime_.store(monoNow());
    co_return;
  }
  if (monoNow() - failedTime_.load() > std::chrono::nanoseconds(std::chrono::milliseconds(testTimeout_)).count()) {
    failedTimes_.store(0);
    co_return;
  }
  log::Debugln("ProxyGroup: {} failed count: {}", Name(), n);
  if (n >= maxFailedTimes_) {
    log::Warnln("because {} failed multiple times, activate health check", Name());
    // Awaited with the mutex held, so failures arriving meanwhile queue and are counted after the
    // check.
    co_await hc();
  }
}

void GroupBase::onDialSuccess() {
  if (!failedTesting_.load()) failedTimes_.store(0);
}

Task<void> GroupBase::healthCheck() {
  // Only one check runs at a time; a second caller returns immediately without waiting for it.
  if (failedTesting_.exchange(true)) co_return;
  std::vector<std::function<Task<void>()>> jobs;
  for (const auto& p : providers_) {
    ProxyProviderPtr pp = p;
    jobs.push_back([pp]() { return pp->HealthCheck(); });
  }
  co_await provider::RunBounded(std::move(jobs), std::max<size_t>(providers_.size(), 1));
  failedTesting_.store(false);
  failedTimes_.store(0);
}

// The function owns a reference to the group, keeping it alive while a spawned failedTask holds
// it.
GroupBase::HealthCheckFn GroupBase::ownHealthCheck() {
  auto self = std::static_pointer_cast<GroupBase>(shared_from_this());
  return [self]() { return self->healthCheck(); };
}

Task<Result<constant::ConnPtr>> GroupBase::dialThrough(ProxyPtr member, Context ctx, constant::MetadataPtr metadata,
                                                       bool accounting, HealthCheckFn hc) {
  // Keeps the group alive across the suspension, as members are used afterwards.
  auto self = shared_from_this();
  auto c = co_await member->DialContext(ctx, metadata);
  if (!c) {
    if (accounting) onDialFailed(member->Type(), c.error(), hc);
    co_return Fail(c.error());
  }
  (*c)->AppendToChains(*this);
  // Here a successful dial does not yet prove the server answers, so the verdict waits for the
  // first write: an error counts as a failed dial, none clears the count.
  if (accounting && common::net::NeedHandshake(**c)) {
    std::weak_ptr<outbound::ProxyAdapter> weak = self;
    const auto type = member->Type();
    auto cb = [weak, type, hc](Error err) {
      auto s = weak.lock();
      if (!s) return;
      auto* g = static_cast<GroupBase*>(s.get());
      if (err) {
        g->onDialFailed(type, err, hc);
      } else {
        g->onDialSuccess();
      }
    };
    co_return common::callback::NewFirstWriteCallBackConn(std::move(*c), std::move(cb));
  }
  co_return std::move(*c);
}

// Unlike dialThrough, failures here are returned without being counted.
Task<Result<constant::PacketConnPtr>> GroupBase::listenThrough(ProxyPtr member, Context ctx,
                                                               constant::MetadataPtr metadata) {
  auto self = shared_from_this();
  auto pc = co_await member->ListenPacketContext(ctx, metadata);
  if (!pc) co_return Fail(pc.error());
  (*pc)->AppendToChains(*this);
  co_return std::move(*pc);
}

}  // namespace lunvo::adapter::outboundgroup
