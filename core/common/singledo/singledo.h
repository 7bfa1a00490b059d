#pragma once
// Single: one shared call with a result lifetime. Callers arriving while the call runs wait
// for it; a finished result (value or error) is served to later callers until `wait` has
// passed since it ended. With a wait of 0 nothing is served from the cache, but concurrent
// callers still share one run.
//
// A fault (exception) raised by the function is delivered to every caller as a panic error
// (singleflight::IsPanicError) and cached like any other error; it never ends the process.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <cxxabi.h>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/singleflight/singleflight.h"
#include "common/xsync/latch.h"

namespace lunvo::common::singledo {

// The last finished result and when it ended (monotonic).
template <typename T>
struct Result {
  T Val{};
  Error Err;
  MonoTime Time;
};

template <typename T>
class Single {
public:
  using Fn = std::function<lunvo::Result<T>()>;
  using AsyncFn = std::function<Task<lunvo::Result<T>>()>;

  // clock: where "now" comes from; the process clock when absent.
  explicit Single(Duration wait, std::shared_ptr<const Clock> clock = nullptr)
      : wait_(wait), clock_(std::move(clock)) {}

  // (value, error, shared). Runs fn in the calling thread, or blocks for the call in flight.
  // Never call it from an io thread.
  std::tuple<T, Error, bool> Do(const Fn& fn) {
    auto [c, first, served] = begin();
    if (served) return *served;
    if (!first) {
      c->done.Wait();
      return {c->val, c->err, true};
    }
    Finisher fin{this, c};
    try {
      fin.finish(fn());
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      fin.finish(std::unexpected(singleflight::NewPanicError(std::current_exception())));
    }
    return {c->val, c->err, false};
  }

  // The coroutine form of Do. A joined caller whose wait is cancelled gets errors::Canceled().
  Task<std::tuple<T, Error, bool>> DoAsync(AsyncFn fn) {
    auto [c, first, served] = begin();
    if (served) co_return *served;
    if (!first) {
      if (!co_await c->done.AsyncWait()) co_return std::tuple<T, Error, bool>{T{}, errors::Canceled(), true};
      co_return std::tuple<T, Error, bool>{c->val, c->err, true};
    }
    Finisher fin{this, c};
    lunvo::Result<T> r = std::unexpected(singleflight::ErrTaskExited());
    std::exception_ptr fault;
    try {
      r = co_await fn();
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) r = std::unexpected(singleflight::NewPanicError(fault));
    fin.finish(std::move(r));
    co_return std::tuple<T, Error, bool>{c->val, c->err, false};
  }

  // Drops the cached result. A call in flight goes on; its result is cached when it ends.
  // How many callers have joined the call in flight (0 when none is): the moment a caller is
  // counted it is sure to get that call's result.
  int Joined() const {
    std::lock_guard lk(mux_);
    return call_ ? call_->joined : 0;
  }

  void Reset() {
    std::lock_guard lk(mux_);
    result_.reset();
  }

private:
  struct Call {
    xsync::Latch done;
    T val{};
    Error err;
    int joined = 0;  // guarded by Single::mux_
  };

  struct Finisher {
    Single* s;
    std::shared_ptr<Call> c;
    bool finished = false;
    void finish(lunvo::Result<T> r) {
      finished = true;
      s->complete(c, std::move(r));
    }
    ~Finisher() {
      if (!finished) s->complete(c, std::unexpected(singleflight::ErrTaskExited()));
    }
  };

  const Clock& clock() const { return clock_ ? *clock_ : ProcessClock(); }

  struct Begin {
    std::shared_ptr<Call> call;
    bool first = false;  // this caller runs the function
    std::optional<std::tuple<T, Error, bool>> served;
  };

  // The call to run or join, or a cached answer.
  Begin begin() {
    std::lock_guard lk(mux_);
    if (result_ && clock().Mono() - result_->Time < wait_) {
      return {nullptr, false, std::tuple<T, Error, bool>{result_->Val, result_->Err, true}};
    }
    result_.reset();
    if (call_) {
      ++call_->joined;
      return {call_, false, std::nullopt};
    }
    call_ = std::make_shared<Call>();
    return {call_, true, std::nullopt};
  }

  void complete(const std::shared_ptr<Call>& c, lunvo::Result<T> r) {
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
    c->done.Open();
    std::lock_guard lk(mux_);
    if (call_ == c) {
      call_.reset();
      result_ = Result<T>{c->val, c->err, clock().Mono()};
    }
  }

  mutable std::mutex mux_;
  const Duration wait_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Call> call_;         // guarded by mux_
  std::optional<Result<T>> result_;    // guarded by mux_
};

// A Single with the given result lifetime and nothing cached.
template <typename T>
std::unique_ptr<Single<T>> NewSingle(Duration wait) {
  return std::make_unique<Single<T>>(wait);
}

}  // namespace lunvo::common::singledo
