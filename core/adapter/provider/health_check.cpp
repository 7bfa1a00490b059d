/*
 * Tests the URLs of one provider's proxies, once at start and then on a timer. The loop in
 * process() and direct callers both go through check(), which merges them into one pass(); there
 * execute() turns URLs and proxies into jobs for RunBounded. The proxy list and the registered
 * URLs are shared under a mutex and a pass works on snapshots of them, so a list replaced
 * meanwhile counts from the next pass. The constructor's context is the parent of each test's
 * timeout.
 */
#include "adapter/provider/health_check.h"

#include "common/regex/regex.h"
#include "common/utils/uuid.h"
#include "log/log.h"

namespace lunvo::adapter::provider {

namespace {

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

int64_t monoNow() { return ProcessClock().Mono().time_since_epoch().count(); }

// One worker takes jobs off the shared index until none is left.
Task<void> worker(std::shared_ptr<std::vector<std::function<Task<void>()>>> jobs,
                  std::shared_ptr<std::atomic<size_t>> next) {
  for (;;) {
    const size_t i = next->fetch_add(1);
    if (i >= jobs->size()) co_return;
    co_await (*jobs)[i]();
  }
}

}  // namespace

// Starts min(limit, jobs) workers instead of one task per job: 50 jobs with limit 10 give ten
// workers, 3 jobs give three. Jobs and index are shared with the workers, which may still need
// them if the wait below ends early.
Task<void> RunBounded(std::vector<std::function<Task<void>()>> jobs, size_t limit) {
  if (jobs.empty()) co_return;
  const size_t workers = std::min(limit, jobs.size());
  auto shared = std::make_shared<std::vector<std::function<Task<void>()>>>(std::move(jobs));
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<Signal>(ex, workers);
  for (size_t w = 0; w < workers; ++w) {
    // The handler also runs when a worker ends by an exception, so that worker is still counted
    // and the wait below can finish.
    asio::co_spawn(ex, worker(shared, next), [done](std::exception_ptr e) {
      if (e) LogSpawnError(e);
      done->try_send(error_code{});
    });
  }
  for (size_t w = 0; w < workers; ++w) {
    auto [ec] = co_await done->async_receive(use_result);
    if (ec) co_return;
  }
}

void splitAndAddFiltersToExtra(std::string_view filter, HealthCheck::ExtraOption& option) {
  filter = trim(filter);
  if (filter.empty()) return;
  size_t start = 0;
  // The piece after the last back-quote is added before the break, so a filter without back-quotes
  // is one piece. " x ` ` y " yields x and y.
  for (;;) {
    auto end = filter.find('`', start);
    auto piece = trim(filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!piece.empty()) option.filters.emplace(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

std::shared_ptr<HealthCheck> HealthCheck::New(ProxyList proxies, std::string url, uint32_t timeoutMs,
                                              uint32_t intervalSec, bool lazy, Ranges expectedStatus,
                                              component::resource::WaitFunc wait) {
  Duration interval = std::chrono::seconds(intervalSec);
  // Interval 0 also leaves registerHealthCheckTask free to take over the interval of a group.
  if (url.empty()) {
    interval = Duration::zero();
    expectedStatus.clear();
  }
  if (timeoutMs == 0) timeoutMs = 5000;
  return std::shared_ptr<HealthCheck>(new HealthCheck(std::move(proxies), std::move(url),
                                                      std::chrono::milliseconds(timeoutMs), interval, lazy,
                                                      std::move(expectedStatus), std::move(wait)));
}

HealthCheck::HealthCheck(ProxyList proxies, std::string url, Duration timeout, Duration interval, bool lazy,
                         Ranges expected, component::resource::WaitFunc wait)
    : url_(std::move(url)), proxies_(std::make_shared<const ProxyList>(std::move(proxies))),
      interval_(interval.count()), lazy_(lazy), expectedStatus_(std::move(expected)), timeout_(timeout),
      wait_(std::move(wait)) {
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

std::map<std::string, HealthCheck::ExtraOption> HealthCheck::extra() const {
  std::lock_guard lk(mu_);
  return extra_;
}

std::shared_ptr<const ProxyList> HealthCheck::proxies() const {
  std::lock_guard lk(mu_);
  return proxies_;
}

void HealthCheck::setProxies(ProxyList proxies) {
  auto p = std::make_shared<const ProxyList>(std::move(proxies));
  std::lock_guard lk(mu_);
  proxies_ = std::move(p);
}

void HealthCheck::touch() { lastTouch_.store(monoNow()); }

Task<void> HealthCheck::process() {
  // Keeps the object alive while the loop runs, so the loop must be ended by close() or by a wait
  // that returns false.
  auto self = shared_from_this();
  // Takes hc as a parameter because the coroutine frame keeps its parameters, while captures would
  // be gone with the lambda.
  auto first = [](std::shared_ptr<HealthCheck> hc) -> Task<void> { co_await hc->check(); };
  // The first pass ignores lazy_ and runs as its own task, so the first wait does not start late.
  asio::co_spawn(co_await asio::this_coro::executor, first(self), logOnError);
  for (;;) {
    const Duration iv = interval();
    const bool ticked = co_await wait_(iv, ctx_);
    if (!ticked || ctx_.IsDone()) co_return;
    const int64_t last = lastTouch_.load();
    // INT64_MIN is tested apart because subtracting it from the clock would overflow. With a 60 s
    // interval, a touch 59 s ago lets the tick run, and one exactly 60 s ago skips it.
    const bool never = last == INT64_MIN;
    if (lazy_ && (never || Duration(monoNow() - last) >= iv)) {
      log::Debugln("Skip once health check because we are lazy");
      continue;
    }
    co_await check();
  }
}

void HealthCheck::registerHealthCheckTask(std::string url, Ranges expected, std::string filter,
                                          uint32_t intervalSec) {
  url = std::string(trim(url));
  // pass() tests the own URL anyway. The return comes before the interval is set, so an ignored
  // call changes nothing.
  if (url.empty() || url == url_) {
    log::Debugln("ignore invalid health check url: {}", url);
    return;
  }
  std::lock_guard lk(mu_);
  // Done under the lock so that two registrations can't both find 0 and overwrite each other.
  if (interval_.load() == 0) interval_.store(Duration(std::chrono::seconds(intervalSec)).count());
  if (auto it = extra_.find(url); it != extra_.end()) {
    if (!filter.empty()) splitAndAddFiltersToExtra(filter, it->second);
    log::Debugln("health check url: {} exists", url);
    return;
  }
  ExtraOption option{std::move(expected), {}};
  splitAndAddFiltersToExtra(filter, option);
  extra_.emplace(std::move(url), std::move(option));
}

Task<void> HealthCheck::check() {
  // Returns before singleDo_, so an empty list does not count as a recent pass and hold back a
  // check made right after setProxies.
  if (proxies()->empty()) co_return;
  auto self = shared_from_this();
  auto run = [self]() { return self->pass(); };
  co_await singleDo_.DoAsync(run);
}

Task<Result<bool>> HealthCheck::pass() {
  const std::string id = common::utils::NewUUIDV4().String();
  log::Debugln("Start New Health Checking {{{}}}", id);
  auto list = proxies();
  std::vector<std::function<Task<void>()>> jobs;
  execute(jobs, url_, id, ExtraOption{expectedStatus_, {}}, list);
  for (const auto& [url, option] : extra()) execute(jobs, url, id, option, list);
  co_await RunBounded(std::move(jobs), kMaxConcurrentTests);
  log::Debugln("Finish A Health Checking {{{}}}", id);
  co_return true;
}

namespace {
// Arguments come by value so the coroutine owns them. The timeout starts when a worker takes the
// job, so time spent in the queue does not use it up.
Task<void> testOne(Context parent, Duration timeout, constant::ProxyPtr proxy, std::string url, Ranges expected,
                   std::string id) {
  auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
  const std::string name = proxy->Name();
  log::Debugln("Health Checking, proxy: {}, url: {}, id: {{{}}}", name, url, id);
  (void)co_await proxy->URLTest(ctx, url, expected);
  log::Debugln("Health Checked, proxy: {}, url: {}, alive: {}, delay: {} ms uid: {{{}}}", name, url,
               proxy->AliveForTestUrl(url), proxy->LastDelayForTestUrl(url), id);
  cancel();
}
}  // namespace

void HealthCheck::execute(std::vector<std::function<Task<void>()>>& jobs, const std::string& rawUrl,
                          const std::string& id, const ExtraOption& option,
                          const std::shared_ptr<const ProxyList>& proxies) {
  const std::string url(trim(rawUrl));
  if (url.empty()) {
    log::Debugln("Health Check has been skipped due to testUrl is empty, {{{}}}", id);
    return;
  }
  std::optional<common::regex::Regexp> filter;
  if (!option.filters.empty()) {
    std::string joined;
    // Joins the patterns as alternatives: HK and JP become HK|JP, and a name needs to match just
    // one.
    for (const auto& f : option.filters) joined += (joined.empty() ? "" : "|") + f;
    auto re = common::regex::Regexp::Compile(joined);
    if (!re) {
      // A pattern that doesn't compile costs only this URL its tests; the pass goes on with the
      // others.
      log::Warnln("Health Check of {} skipped: bad filter: {}", url, re.error().message());
      return;
    }
    filter = std::move(*re);
  }
  for (const auto& p : *proxies) {
    if (filter && !filter->MatchString(p->Name())) continue;
    Context ctx = ctx_;
    Duration timeout = timeout_;
    Ranges expected = option.expectedStatus;
    jobs.push_back([ctx, timeout, p, url, expected, id]() { return testOne(ctx, timeout, p, url, expected, id); });
  }
}

}  // namespace lunvo::adapter::provider
