#pragma once
// The result slot of the deadline wrappers: a queue of capacity one holding either the idle
// token (a null item) or one pending result. Taking the idle token is the right to start the
// one background read; the background read puts its result back.

#include <memory>
#include <optional>

#include <boost/asio/experimental/parallel_group.hpp>

#include "common/net/deadline/pipe_deadline.h"

namespace lunvo::common::net::deadline {

template <typename R>
class ResultSlot {
public:
  using Item = std::shared_ptr<R>;  // nullptr: the idle token

  explicit ResultSlot(const asio::any_io_executor& ex) : ch_(ex, 1) { Put(nullptr); }

  bool TryTake(Item& out) {
    return ch_.try_receive([&out](error_code, Item it) { out = std::move(it); });
  }
  // The slot is empty whenever someone holds its item, so this never has to wait.
  void Put(Item it) { (void)ch_.try_send(error_code{}, std::move(it)); }
  Task<Item> Take() {
    auto [ec, it] = co_await ch_.async_receive(use_result);
    co_return std::move(it);
  }
  // Waits for the item or for ev; nullopt means ev won (or the wait was cancelled). An item
  // that arrived together with the signal is never dropped: it is returned.
  Task<std::optional<Item>> TakeOrSignal(Event& ev) {
    using namespace asio::experimental;
    Item got;
    if (TryTake(got)) co_return std::optional<Item>(std::move(got));
    if (ev.IsSet()) co_return std::nullopt;
    auto [order, ec1, it, ec2] =
        co_await make_parallel_group(ch_.async_receive(asio::deferred), ev.AsyncWait())
            .async_wait(wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)ec2;
    if (!ec1) co_return std::optional<Item>(std::move(it));
    co_return std::nullopt;
  }

private:
  Channel<Item> ch_;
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
