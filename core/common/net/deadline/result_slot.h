#pragma once
// The result slot of the deadline wrappers: a queue of capacity one holding either the idle
// token (a null item) or one pending result. Taking the idle token is the right to start the
// one background read; the background read puts its result back.

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/experimental/parallel_group.hpp>

#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::common::net::deadline {

template <typename R>
class ResultSlot {
public:
  using Item = std::shared_ptr<R>;  // nullptr: the idle token

  // A buffered Asio channel would be the obvious slot, but Boost 1.81's channels stop buffering
  // after a waiting receive is cancelled (the losing side of a deadline race), so the slot is a
  // locked value plus one-shot wake-up events for the tasks waiting on it.
  explicit ResultSlot(const asio::any_io_executor& ex) : ex_(ex) { Put(nullptr); }

  bool TryTake(Item& out) {
    std::lock_guard lk(mu_);
    if (!full_) return false;
    full_ = false;
    out = std::move(item_);
    return true;
  }
  // The slot is empty whenever someone holds its item, so a put never waits.
  void Put(Item it) {
    std::vector<EventPtr> wake;
    {
      std::lock_guard lk(mu_);
      item_ = std::move(it);
      full_ = true;
      wake.swap(waiters_);
    }
    for (auto& w : wake) w->Set();
  }
  Task<Item> Take() {
    for (;;) {
      Item got;
      EventPtr w = enlistOrTake(got);
      if (!w) co_return std::move(got);
      co_await w->Wait();
    }
  }
  // Waits for the item or for ev; nullopt means ev won (or the wait was cancelled). When both
  // are ready either may be taken; an item once taken is always returned.
  Task<std::optional<Item>> TakeOrSignal(Event& ev) {
    co_await QuietCancellation();
    for (;;) {
      Item got;
      if (TryTake(got)) co_return std::optional<Item>(std::move(got));
      if (ev.IsSet()) co_return std::nullopt;
      EventPtr w = enlistOrTake(got);
      if (!w) co_return std::optional<Item>(std::move(got));
      // The two waits may complete on two threads at once: race them on a strand.
      size_t first = co_await OnStrand(firstOf(w, ev));
      if (first == 1 && !w->IsSet()) {
        delist(w);
        co_return std::nullopt;
      }
    }
  }

private:
  // Which of the two events was set first (0: w, 1: ev).
  static Task<size_t> firstOf(EventPtr w, Event& ev) {
    using namespace asio::experimental;
    co_await QuietCancellation();
    auto [order, ec1, ec2] = co_await make_parallel_group(w->AsyncWait(), ev.AsyncWait())
                                 .async_wait(wait_for_one(), asio::use_awaitable);
    (void)ec1;
    (void)ec2;
    co_return order[0];
  }

  // Takes the item when there is one (and gives nullptr), else gives an event set by the next Put.
  EventPtr enlistOrTake(Item& out) {
    std::lock_guard lk(mu_);
    if (full_) {
      full_ = false;
      out = std::move(item_);
      return nullptr;
    }
    auto w = std::make_shared<Event>(ex_);
    waiters_.push_back(w);
    return w;
  }

  void delist(const EventPtr& w) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

  asio::any_io_executor ex_;
  std::mutex mu_;
  bool full_ = false;              // guarded by mu_
  Item item_;                      // guarded by mu_
  std::vector<EventPtr> waiters_;  // guarded by mu_
};

// The stored read deadline, replaced whole (a TypedValue of a time point).
class AtomicDeadline {
public:
  Deadline Load() const { return Deadline(Deadline::duration(v_.load())); }
  void Store(Deadline t) { v_.store(t.time_since_epoch().count()); }

private:
  std::atomic<Deadline::rep> v_{0};
};

}  // namespace lunvo::common::net::deadline
