#include "component/ntp/service.h"

#include <time.h>

#include <cerrno>
#include <mutex>

#include "log/log.h"
#include "ntp/clock.h"

namespace lunvo::ntp {

namespace {

struct Hooks {
  std::mutex mu;
  SystemTimeSetter setter;
  ProxyExchangeLookup proxies;
  Exchange direct;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(5);
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

Result<void> defaultSetter(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return Fail(SysError("clock_settime", errno));
  return {};
}

struct Service {
  std::string server;
  std::string proxy;
  std::chrono::minutes interval{0};
  bool syncSystemTime = false;
  Context ctx;
  Context::CancelFunc cancel;
};

// The offset is written under serviceMu and only by the running service: a stopped loop that
// is still finishing an exchange on its io thread can no longer move the clock, so stopping
// needs no wait for it (and never blocks the caller, often an io thread).
std::mutex serviceMu;
std::shared_ptr<Service> running;  // guarded by serviceMu

// Sets the offset unless s was stopped meanwhile.
bool setOffsetIfRunning(const Service& s, Duration offset) {
  std::lock_guard lk(serviceMu);
  if (running.get() != &s) return false;
  SetOffset(offset);
  return true;
}

Result<Exchange> exchangeFor(const Service& s) {
  std::lock_guard lk(hooks().mu);
  if (!s.proxy.empty()) {
    std::optional<Exchange> e;
    if (hooks().proxies) e = hooks().proxies(s.proxy);
    if (!e) return Failf("proxyName[{}] not found", s.proxy);
    return *e;
  }
  return hooks().direct ? hooks().direct : DirectExchange();
}

std::string localTimeText(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

Task<Result<void>> syncOnce(Service& s) {
  co_await QuietCancellation();
  Error last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (s.ctx.IsDone()) co_return Result<void>{};
    auto ex = exchangeFor(s);
    if (!ex) {
      last = ex.error();
      continue;
    }
    std::chrono::steady_clock::duration timeout;
    {
      std::lock_guard lk(hooks().mu);
      timeout = hooks().timeout;
    }
    auto r = co_await WithContext(s.ctx, QuerySntp(*ex, s.server, timeout));
    if (!r) {
      last = r.error();
      continue;
    }
    if (s.ctx.IsDone()) co_return Result<void>{};
    if (r->Offset > Duration::zero()) {
      log::Infoln("System clock is behind NTP time by {}", FormatDuration(r->Offset));
    } else if (r->Offset < Duration::zero()) {
      log::Infoln("System clock is ahead of NTP time by {}", FormatDuration(-r->Offset));
    }
    if (!setOffsetIfRunning(s, r->Offset)) co_return Result<void>{};
    if (s.syncSystemTime) {
      SystemTimeSetter setter;
      {
        std::lock_guard lk(hooks().mu);
        setter = hooks().setter;
      }
      auto w = setter ? setter(r->Transmit) : defaultSetter(r->Transmit);
      if (!w) {
        log::Errorln("Write time to system: {}", w.error().message());
        s.syncSystemTime = false;
      } else {
        log::Infoln("Sync system time success: {}", localTimeText(r->Transmit));
      }
    }
    co_return Result<void>{};
  }
  if (s.ctx.IsDone()) co_return Result<void>{};
  co_return Fail(last);
}

Task<void> loop(std::shared_ptr<Service> s) {
  co_await QuietCancellation();
  for (;;) {
    auto r = co_await syncOnce(*s);
    if (!r) log::Warnln("Sync time failed: {}", r.error().message());
    if (s->ctx.IsDone()) break;
    auto wait = [](std::chrono::minutes d) -> Task<Result<void>> {
      co_await Sleep(d);
      co_return Result<void>{};
    };
    co_await WithContext(s->ctx, wait(s->interval));
    if (s->ctx.IsDone()) break;
  }
  (void)setOffsetIfRunning(*s, Duration::zero());
}

}  // namespace

void ReCreateNTPService(std::string server, int intervalMinutes, std::string dialerProxy,
                        bool writeToSystem) {
  std::lock_guard lk(serviceMu);
  if (running) {
    log::Infoln("NTP service stop");
    running->cancel();
    running.reset();
    SetOffset(Duration::zero());  // the old loop can no longer set one: see setOffsetIfRunning
  }
  if (server.empty() || intervalMinutes <= 0) return;
  auto s = std::make_shared<Service>();
  s->server = std::move(server);
  s->proxy = std::move(dialerProxy);
  s->interval = std::chrono::minutes(intervalMinutes);
  s->syncSystemTime = writeToSystem;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  s->ctx = ctx;
  s->cancel = std::move(cancel);
  running = s;
  log::Infoln("NTP service start, sync system time is {}", writeToSystem);
  asio::co_spawn(DefaultRuntime().executor(), loop(s), logOnError);
}

void SetSystemTimeSetter(SystemTimeSetter s) {
  std::lock_guard lk(hooks().mu);
  hooks().setter = std::move(s);
}
void SetProxyExchangeLookup(ProxyExchangeLookup l) {
  std::lock_guard lk(hooks().mu);
  hooks().proxies = std::move(l);
}
void SetDirectExchange(Exchange e) {
  std::lock_guard lk(hooks().mu);
  hooks().direct = std::move(e);
}
void SetAttemptTimeout(std::chrono::steady_clock::duration d) {
  std::lock_guard lk(hooks().mu);
  hooks().timeout = d;
}

}  // namespace lunvo::ntp
