#pragma once
// Callback<T>: a list of functions called with a value whenever it changes (the keep-alive
// switch, rule-set updates). Emit starts one task per registered function and returns without
// waiting, so the functions run concurrently with each other and with the emitter, in any order;
// they run outside the list's lock and may Register, Close or Emit themselves. They run on the
// engine's io threads and must not block for long.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::common::callback {

template <typename T>
class Callback;

namespace callback_detail {
template <typename T>
struct List {
  std::shared_mutex mutex;  // write side: Register and Close; read side: Emit
  std::list<std::function<void(T)>> list;  // guarded by mutex
};
}  // namespace callback_detail

// Unregisters one function. Copies share the registration: only the first Close of any of them
// acts, and closing after the Callback itself is gone is harmless.
template <typename T>
class callbackCloser {
public:
  callbackCloser() = default;

  Result<void> Close() {
    if (!state_) return {};
    std::call_once(state_->once, [this] {
      auto owner = state_->callback.lock();
      if (!owner) return;
      std::unique_lock lk(owner->mutex);
      owner->list.erase(state_->element);
    });
    return {};
  }

private:
  friend class Callback<T>;
  struct State {
    std::once_flag once;
    typename std::list<std::function<void(T)>>::iterator element;
    std::weak_ptr<callback_detail::List<T>> callback;
  };
  std::shared_ptr<State> state_;
};

template <typename T>
class Callback {
public:
  // The functions spread over the process-wide runtime's io threads, one each in turn.
  Callback() = default;
  explicit Callback(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Appends fn; the closer removes it again.
  callbackCloser<T> Register(std::function<void(T)> fn) {
    callbackCloser<T> closer;
    closer.state_ = std::make_shared<typename callbackCloser<T>::State>();
    std::unique_lock lk(shared_->mutex);
    shared_->list.push_back(std::move(fn));
    closer.state_->element = std::prev(shared_->list.end());
    closer.state_->callback = shared_;
    return closer;
  }

  // Starts one task per registered function, in list order, each with its own copy of value.
  void Emit(const T& value) {
    std::shared_lock lk(shared_->mutex);
    size_t i = 0;
    for (const auto& fn : shared_->list) {
      asio::any_io_executor ex = ex_;
      if (!ex) {
        const auto& ios = DefaultRuntime().IoExecutors();
        ex = ios[i++ % ios.size()];
      }
      asio::post(ex, [fn, value] { fn(value); });
    }
  }

private:
  asio::any_io_executor ex_;
  std::shared_ptr<callback_detail::List<T>> shared_ = std::make_shared<callback_detail::List<T>>();
};

}  // namespace lunvo::common::callback
