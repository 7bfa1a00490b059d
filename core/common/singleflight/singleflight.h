#pragma once
// Group: calls shared by text key. While a call for a key runs, later callers of that key wait
// for it and receive its result instead of running their own (the resolver joins identical
// queries in flight; the geodata loaders share a load by name and keep finished results).
//
// A fault (exception) raised by the shared function is caught and delivered to the first
// caller and to every waiter as a panic error (IsPanicError); it never ends the process. A
// call whose task ends without a result (its coroutine destroyed, its thread unwound) gives
// its waiters ErrTaskExited().

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <cxxabi.h>

#include "common/base/async.h"
#include "common/base/error.h"
#include "common/xsync/latch.h"

namespace lunvo::common::singleflight {

// The outcome of a shared call: value, error, and whether more than one caller received it.
template <typename T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;
};

// Text: the fault's value, an empty line, then the stack at the point the fault was caught,
// without its first line. Keeps a thrown lunvo::Error attached.
Error NewPanicError(std::exception_ptr fault);
bool IsPanicError(const Error& err);
// The error of a call whose task ended without returning and without a fault.
const Error& ErrTaskExited();

template <typename T>
class Group {
public:
  using Fn = std::function<lunvo::Result<T>()>;
  using AsyncFn = std::function<Task<lunvo::Result<T>>()>;
  using Chan = Channel<Result<T>>;

  // When set, a finished call stays under its key until Forget or Reset. Set before first use.
  bool StoreResult = false;

  // Runs fn in the calling thread unless a call for key is in flight (or stored), in which case
  // it blocks for that call's result. Never call it from an io thread.
  Result<T> Do(const std::string& key, const Fn& fn) {
    auto [c, joined] = join(key);
    if (joined) {
      c->done.Wait();
      return {c->val, c->err, true};
    }
    Finisher fin{this, c, key};
    try {
      fin.finish(fn());
    } catch (abi::__forced_unwind&) {
      throw;  // the thread is being torn down: the finisher reports ErrTaskExited
    } catch (...) {
      fin.finish(std::unexpected(NewPanicError(std::current_exception())));
    }
    return {c->val, c->err, fin.shared};
  }

  // The coroutine form of Do: fn runs in the calling coroutine; joined callers suspend without
  // blocking their thread. A joined caller whose wait is cancelled gets errors::Canceled().
  Task<Result<T>> DoAsync(std::string key, AsyncFn fn) {
    auto [c, joined] = join(key);
    if (joined) {
      if (!co_await c->done.AsyncWait()) co_return Result<T>{T{}, errors::Canceled(), true};
      co_return Result<T>{c->val, c->err, true};
    }
    co_return co_await run(c, std::move(key), std::move(fn));
  }

  // Starts fn on a new task on ex unless a call for key is in flight, and returns a channel
  // from which this caller reads the one result.
  std::shared_ptr<Chan> DoChan(asio::any_io_executor ex, std::string key, AsyncFn fn) {
    auto ch = std::make_shared<Chan>(ex, 1);
    std::shared_ptr<Call> c;
    {
      std::lock_guard lk(mu_);
      auto& slot = m_[key];
      if (slot) {
        ++slot->dups;
        slot->chans.push_back(ch);
        return ch;
      }
      slot = c = std::make_shared<Call>();
      c->chans.push_back(ch);
    }
    asio::co_spawn(ex, run(c, std::move(key), std::move(fn)),
                   [](std::exception_ptr e, const Result<T>&) { LogSpawnError(e); });
    return ch;
  }

  // Drops key: waiters of its call still get the result; the next call runs fn again.
  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
  }

  // Drops every key; calls in flight finish normally but their results are not kept.
  void Reset() {
    std::lock_guard lk(mu_);
    m_ = {};
  }

  // How many callers have joined the call under key (0 when none is in flight or stored): the
  // moment a caller is counted it is sure to get that call's result.
  int Joined(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it == m_.end() ? 0 : it->second->dups;
  }

private:
  struct Call {
    xsync::Latch done;
    T val{};
    Error err;
    int dups = 0;                             // guarded by Group::mu_
    std::vector<std::shared_ptr<Chan>> chans;  // guarded by Group::mu_
  };

  // Completes a call exactly once; a call left unfinished when this goes away (its task ended
  // without a result) completes with ErrTaskExited().
  struct Finisher {
    Group* g;
    std::shared_ptr<Call> c;
    std::string key;
    bool finished = false;
    bool shared = false;
    void finish(lunvo::Result<T> r) {
      finished = true;
      shared = g->complete(c, key, std::move(r));
    }
    ~Finisher() {
      if (!finished) g->complete(c, key, std::unexpected(ErrTaskExited()));
    }
  };

  std::pair<std::shared_ptr<Call>, bool> join(const std::string& key) {
    std::lock_guard lk(mu_);
    auto& slot = m_[key];
    if (slot) {
      ++slot->dups;
      return {slot, true};
    }
    slot = std::make_shared<Call>();
    return {slot, false};
  }

  Task<Result<T>> run(std::shared_ptr<Call> c, std::string key, AsyncFn fn) {
    Finisher fin{this, c, std::move(key)};
    lunvo::Result<T> r = std::unexpected(ErrTaskExited());
    std::exception_ptr fault;
    try {
      r = co_await fn();
    } catch (...) {
      fault = std::current_exception();
    }
    if (fault) r = std::unexpected(NewPanicError(fault));
    fin.finish(std::move(r));
    co_return Result<T>{c->val, c->err, fin.shared};
  }

  // Stores the outcome, opens the latch, drops the key unless results are kept, and feeds the
  // channels in the order their callers joined. Returns whether others joined.
  bool complete(const std::shared_ptr<Call>& c, const std::string& key, lunvo::Result<T> r) {
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = std::move(r.error());
    }
    std::lock_guard lk(mu_);
    c->done.Open();
    if (!StoreResult) {
      if (auto it = m_.find(key); it != m_.end() && it->second == c) m_.erase(it);
    }
    const bool shared = c->dups > 0;
    for (auto& ch : c->chans) ch->try_send(error_code{}, Result<T>{c->val, c->err, shared});
    return shared;
  }

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> m_;  // guarded by mu_
};

}  // namespace lunvo::common::singleflight
