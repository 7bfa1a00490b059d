#pragma once
// Generic fan-out: every published item is offered to every current subscriber's queue.
//
// Publishing never waits. The fan-out runs in the publishing task under a short lock and uses
// a non-blocking send into each subscriber's bounded queue; a subscriber whose queue is full
// misses that item, and only that subscriber does. A subscriber that stops reading therefore
// never stalls the publishers (for the log: every task of the engine), and what a subscriber
// does receive keeps the publishing order, since deliveries are serialised by the lock.

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/base/async.h"
#include "common/base/error.h"

namespace lunvo::common::observable {

// Places in a subscriber's queue.
inline constexpr std::size_t kSubscriberCapacity = 200;

// A subscriber's queue. Read it with async_receive (or try_receive); it is closed when the
// subscription is removed or the observable ends, which ends the reading loop.
template <typename T>
using Subscription = std::shared_ptr<Channel<T>>;

template <typename T>
class Subscriber {
public:
  explicit Subscriber(asio::any_io_executor ex)
      : buffer_(std::make_shared<Channel<T>>(std::move(ex), kSubscriberCapacity)) {}

  const Subscription<T>& Out() const { return buffer_; }
  // Non-blocking: false when the queue is full or closed.
  bool Emit(const T& item) { return buffer_->try_send(error_code{}, item); }
  void Close() {
    std::call_once(once_, [this] { buffer_->close(); });
  }

private:
  Subscription<T> buffer_;
  std::once_flag once_;
};

template <typename T>
class Observable {
public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;
  ~Observable() { Close(); }

  // Offers item to every subscriber. Never waits; see the file comment.
  void Publish(const T& item) {
    std::lock_guard lk(mu_);
    if (done_) return;
    for (auto& [key, sub] : listener_) sub->Emit(item);
  }

  // The source has ended: every subscriber's queue is closed and Subscribe fails from now on.
  void Close() {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    for (auto& [key, sub] : listener_) sub->Close();
    listener_.clear();
  }

  // A new queue that receives every item published from now on. The queue's completions run
  // on the receiving task's executor; ex only owns the queue itself.
  [[nodiscard]] Result<Subscription<T>> Subscribe(
      asio::any_io_executor ex = DefaultRuntime().executor()) {
    std::lock_guard lk(mu_);
    if (done_) return Fail("observable is closed");
    auto sub = std::make_unique<Subscriber<T>>(std::move(ex));
    Subscription<T> out = sub->Out();
    listener_.emplace(out.get(), std::move(sub));
    return out;
  }

  // Removes the subscription and closes its queue (once). Unknown queues are ignored.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard lk(mu_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end()) return;
    it->second->Close();
    listener_.erase(it);
  }

  bool Done() const {
    std::lock_guard lk(mu_);
    return done_;
  }

private:
  mutable std::mutex mu_;
  std::unordered_map<const Channel<T>*, std::unique_ptr<Subscriber<T>>> listener_;  // guarded by mu_
  bool done_ = false;                                                                // guarded by mu_
};

template <typename T>
std::unique_ptr<Observable<T>> NewObservable() {
  return std::make_unique<Observable<T>>();
}

}  // namespace lunvo::common::observable
