#include "component/dialer/strategy.h"

#include <mutex>

#include <boost/asio/strand.hpp>

#include "component/dialer/dialer.h"

// g++ 12 sees Asio's coroutine frame allocation (aligned_alloc) and its matching frame delete as
// a mismatched pair for one of the coroutines below; the pair is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lunvo::component::dialer {

namespace {

struct dialResult {
  IpAddr ip;
  NetConnPtr Conn;
  Error error;
  bool isPrimary = false;
};

struct Msg {
  bool tick = false;
  dialResult result;
};

// What racing tasks and the deciding coroutine share. Tasks hand results over the channel; once
// the decision is made (returned), a task closes its own connection instead, and whatever is
// still buffered is closed by the decider, so no connection outlives the race unseen.
// The race owns its attempts: each dials under the race's own child context, which ends as soon
// as the decision is made, so a losing attempt stops at once instead of running to the
// kernel's connect time-out with a socket held.
struct Race {
  Race(asio::any_io_executor ex, size_t results, const Context& parent)
      : serial(IsSerial(ex) ? ex : asio::any_io_executor(asio::make_strand(ex))), ch(ex, results + 1), ticker(serial) {
    std::tie(ctx, cancelAttempts) = Context::WithCancel(parent);
  }
  // The ticker's executor: the dial's own when one thread runs it (an io thread's), else a
  // strand of it.
  asio::any_io_executor serial;
  Context ctx;
  Context::CancelFunc cancelAttempts;  // used by the deciding coroutine only
  Channel<Msg> ch;
  asio::steady_timer ticker;  // used on serial only

  std::mutex mu;
  bool returned = false;     // guarded by mu
  bool tickPending = false;  // guarded by mu; at most one tick in the channel

  void deliver(dialResult r) {
    std::unique_lock lk(mu);
    if (returned) {
      lk.unlock();
      if (r.Conn) (void)r.Conn->Close();
      return;
    }
    // The channel holds one slot per task plus one tick, so this never fails.
    ch.try_send(error_code{}, Msg{false, std::move(r)});
  }
  void deliverTick() {
    std::lock_guard lk(mu);
    if (returned || tickPending) return;
    tickPending = ch.try_send(error_code{}, Msg{true, {}});
  }
  void tookTick() {
    std::lock_guard lk(mu);
    tickPending = false;
  }
};

void finishRace(const std::shared_ptr<Race>& race) {
  {
    std::lock_guard lk(race->mu);
    race->returned = true;
  }
  race->cancelAttempts();
  while (race->ch.try_receive([](error_code, Msg m) {
    if (m.result.Conn) (void)m.result.Conn->Close();
  })) {
  }
  asio::post(race->serial, [race] { race->ticker.cancel(); });
}

// Ends the race on every way out of the deciding coroutine, also when it is destroyed.
struct Finish {
  std::shared_ptr<Race> race;
  ~Finish() { finishRace(race); }
};

Task<void> runTicker(std::shared_ptr<Race> race, std::chrono::nanoseconds period) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    race->ticker.expires_at(next);
    auto [ec] = co_await race->ticker.async_wait(use_result);
    if (ec) co_return;
    {
      std::lock_guard lk(race->mu);
      if (race->returned) co_return;
    }
    race->deliverTick();
  }
}

Task<void> raceFamily(std::shared_ptr<Race> race, dialFunc dialFn, Context ctx, std::string network, IpList ips,
                      std::string port, option opt, bool primary) {
  auto r = co_await dialFn(ctx, network, ips, port, opt);
  dialResult res;
  res.ip = ips.front();
  res.isPrimary = primary;
  if (r) res.Conn = std::move(*r); else res.error = r.error();
  race->deliver(std::move(res));
}

Task<void> raceAddress(std::shared_ptr<Race> race, Context ctx, std::string network, IpAddr ip, std::string port,
                       option opt) {
  auto r = co_await dialContext(ctx, network, ip, port, opt);
  dialResult res;
  res.ip = ip;
  if (r) res.Conn = std::move(*r); else res.error = r.error();
  race->deliver(std::move(res));
}

}  // namespace

Task<Result<NetConnPtr>> dualStackDialContext(Context ctx, dialFunc dialFn, std::string network, IpList ips,
                                              std::string port, option opt, std::chrono::nanoseconds tick) {
  co_await QuietCancellation();
  IpList v4, v6;
  for (auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress());
  if (v4.empty()) co_return co_await dialFn(ctx, network, std::move(v6), port, opt);
  if (v6.empty()) co_return co_await dialFn(ctx, network, std::move(v4), port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, 2, ctx);
  Finish finish{race};
  asio::co_spawn(race->serial, runTicker(race, tick), logOnError);
  asio::co_spawn(ex, raceFamily(race, dialFn, race->ctx, network, std::move(v4), port, opt, opt.prefer != 6), logOnError);
  asio::co_spawn(ex, raceFamily(race, dialFn, race->ctx, network, std::move(v6), port, opt, opt.prefer != 4), logOnError);

  NetConnPtr fallback;
  std::vector<Error> errs;
  for (int received = 0; received < 2;) {
    auto [ec, m] = co_await race->ch.async_receive(use_result);
    if (ec) co_return Fail(FromErrorCode(ec));
    if (m.tick) {
      race->tookTick();
      if (fallback) co_return std::move(fallback);
      continue;
    }
    ++received;
    auto& r = m.result;
    if (r.Conn) {
      if (!r.isPrimary) {
        fallback = std::move(r.Conn);
        continue;
      }
      if (fallback) (void)fallback->Close();
      co_return std::move(r.Conn);
    }
    auto e = Errorf("connect failed: %w", r.error);
    if (r.isPrimary) errs.insert(errs.begin(), e); else errs.push_back(e);
  }
  if (fallback) co_return std::move(fallback);
  co_return Fail(Error::Join(std::move(errs)));
}

Task<Result<NetConnPtr>> parallelDialContext(Context ctx, std::string network, IpList ips, std::string port,
                                             option opt) {
  co_await QuietCancellation();
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips.front(), port, opt);

  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex, ips.size(), ctx);
  Finish finish{race};
  for (const auto& ip : ips) asio::co_spawn(ex, raceAddress(race, race->ctx, network, ip, port, opt), logOnError);

  std::vector<Error> errs;
  for (size_t received = 0; received < ips.size(); ++received) {
    auto [ec, m] = co_await race->ch.async_receive(use_result);
    if (ec) co_return Fail(FromErrorCode(ec));
    if (m.result.Conn) co_return std::move(m.result.Conn);
    errs.push_back(m.result.error);
  }
  co_return Fail(Error::Join(std::move(errs)));
}

Task<Result<NetConnPtr>> serialDialContext(Context ctx, std::string network, IpList ips, std::string port,
                                           option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return std::move(*r);
    errs.push_back(r.error());
  }
  co_return Fail(Error::Join(std::move(errs)));
}

}  // namespace lunvo::component::dialer
