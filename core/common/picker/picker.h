#pragma once
// Picker: races several attempts and keeps the first success. The first success cancels the
// picker's context so the other attempts can stop; Wait still waits for every attempt to end.
// The first failure is kept for Error. Used for one race only.
//
// A fault (exception) inside an attempt counts as that attempt's failure, so Wait never hangs
// on an attempt that died.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "common/base/async.h"
#include "common/base/clock.h"
#include "common/base/error.h"
#include "common/xsync/latch.h"

namespace lunvo::common::picker {

template <typename T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
public:
  using Attempt = std::function<Task<lunvo::Result<T>>()>;

  // A picker running its attempts on ex, and its context, which ends after timeout, when the
  // parent ends or at the first success. Attempts must watch that context (captured).
  static std::pair<std::shared_ptr<Picker>, Context> WithTimeout(asio::any_io_executor ex,
                                                                 const Context& parent,
                                                                 Duration timeout) {
    auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
    auto p = std::shared_ptr<Picker>(new Picker(std::move(ex), ctx, std::move(cancel)));
    return {p, ctx};
  }

  // Starts f on its own task.
  void Go(Attempt f) {
    wg_.Add(1);
    auto self = this->shared_from_this();
    asio::co_spawn(ex_, [self, f = std::move(f)]() -> Task<void> {
      lunvo::Result<T> r = std::unexpected(errors::Canceled());
      std::exception_ptr fault;
      try {
        r = co_await f();
      } catch (...) {
        fault = std::current_exception();
      }
      if (fault) r = std::unexpected(faultError(fault));
      self->record(std::move(r));
      self->wg_.Done();
    }, logOnError);
  }

  // Waits until every started attempt has ended, ends the context, and returns the first
  // success (T{} when none succeeded).
  Task<T> Wait() {
    co_await wg_.AsyncWait();
    cancelContext();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first failure; absent when none failed.
  lunvo::Error Error() const {
    std::lock_guard lk(mu_);
    return err_;
  }

  // Ends the context. Always succeeds.
  lunvo::Error Close() {
    cancelContext();
    return {};
  }

private:
  Picker(asio::any_io_executor ex, Context ctx, Context::CancelFunc cancel)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  static lunvo::Error faultError(std::exception_ptr fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      return lunvo::Error::New(std::string("attempt failed with a fault: ") + e.what());
    } catch (...) {
      return lunvo::Error::New("attempt failed with a fault");
    }
  }

  void record(lunvo::Result<T> r) {
    Context::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      if (!r) {
        if (!errSet_) {
          errSet_ = true;
          err_ = std::move(r.error());
        }
        return;
      }
      if (decided_) return;
      decided_ = true;
      result_ = std::move(*r);
      cancel = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

  void cancelContext() {
    Context::CancelFunc cancel;
    {
      std::lock_guard lk(mu_);
      cancel = std::move(cancel_);
      cancel_ = nullptr;
    }
    if (cancel) cancel();
  }

  asio::any_io_executor ex_;
  Context ctx_;
  xsync::WaitGroup wg_;
  mutable std::mutex mu_;
  Context::CancelFunc cancel_;  // guarded by mu_; cleared after its first use
  bool decided_ = false;        // guarded by mu_
  bool errSet_ = false;         // guarded by mu_
  T result_{};                  // guarded by mu_
  lunvo::Error err_;            // guarded by mu_
};

}  // namespace lunvo::common::picker
