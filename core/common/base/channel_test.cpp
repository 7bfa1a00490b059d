#include "common/base/channel.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

#include "common/base/async.h"

namespace lunvo {
namespace {

using namespace std::chrono_literals;
using common::base::testing::Eventually;
using namespace asio::experimental::awaitable_operators;
namespace chan_error = asio::experimental::error;

class ChannelTest : public ::testing::Test {
protected:
  Runtime rt{4};
};

// Awaits, for about 2 s at most, until pred holds, calling step before each look; gives
// whether pred held. A coroutine function, not a lambda, so that pred and step live in its frame.
// Callers pass callables that own nothing (they capture references or raw pointers): g++ 12 can
// destroy a temporary of a co_await expression twice, which a captured shared_ptr does not survive.
template <typename Pred, typename Step>
Task<bool> awaitUntil(Pred pred, Step step) {
  for (int i = 0; i < 2000; ++i) {
    step();
    if (pred()) co_return true;
    co_await Sleep(1ms);
  }
  co_return pred();
}
template <typename Pred>
Task<bool> awaitUntil(Pred pred) {
  co_return co_await awaitUntil(std::move(pred), [] {});
}

// What a receiver on another io thread got, and whether it has ended: its code is read only
// once ended says so (release and acquire order the two).
struct Received {
  error_code code;
  std::atomic<bool> ended{false};
  bool hasEnded() const { return ended.load(std::memory_order_acquire); }
};
template <typename Ch>
Task<void> receiveInto(Ch& ch, std::shared_ptr<Received> out) {
  auto r = co_await ch.async_receive(use_result);
  out->code = std::get<0>(r);
  out->ended.store(true, std::memory_order_release);
}

// A receive cut short by its awaiter's cancellation must leave the buffer usable: a message
// sent right after it (before any other receive starts) is kept and received next.
TEST_F(ChannelTest, CancelledReceiveKeepsTheBuffer) {
  for (int round = 0; round < 200; ++round) {
    auto body = [](Channel<int>& ch) -> Task<std::pair<bool, int>> {
      co_await OnStrand(ch.async_receive(use_result) || Sleep(1ms));
      bool sent = ch.try_send(error_code{}, 42);  // no receiver waits now
      // Bounded, so that a lost message fails the test instead of hanging it.
      auto r = co_await OnStrand(ch.async_receive(use_result) || Sleep(5s));
      if (r.index() != 0) co_return std::pair{false, 0};
      auto [ec, v] = std::get<0>(r);
      co_return std::pair{sent && !ec, v};
    };
    Channel<int> ch(rt.executor(), 2);
    auto [ok, v] = RunSync(rt.executor(), body(ch));
    ASSERT_TRUE(ok) << "round " << round;
    EXPECT_EQ(v, 42);
  }
}

// The same from other threads: senders on other threads race the cancellation of a receive,
// and no message is ever lost.
TEST_F(ChannelTest, SendsFromOtherThreadsAfterACancelledReceiveArrive) {
  for (int round = 0; round < 100; ++round) {
    auto ch = std::make_shared<Signal>(rt.executor(), 2);
    auto body = [](std::shared_ptr<Signal> ch, Runtime& rt) -> Task<int> {
      co_await OnStrand(ch->async_receive(use_result) || Sleep(1ms));
      for (int i = 0; i < 2; ++i) {
        asio::post(asio::make_strand(rt.executor()), [ch] { EXPECT_TRUE(ch->try_send(error_code{})); });
      }
      int got = 0;
      while (got < 2) {
        auto r = co_await OnStrand(ch->async_receive(use_result) || Sleep(5s));
        if (r.index() != 0 || std::get<0>(std::get<0>(r))) break;
        ++got;
      }
      co_return got;
    };
    ASSERT_EQ(RunSync(rt.executor(), body(ch, rt)), 2) << "round " << round;
  }
}

// A receiver woken by a send from an io thread is a continuation of the sender's step: no
// idle thread is woken to run it while that step goes on (here the step holds its thread for a
// while after the send, which only a test may do). A send from any other thread reaches it too.
TEST_F(ChannelTest, ReceiverWokenFromAnIoThreadRunsAfterTheSendersStep) {
  for (int round = 0; round < 20; ++round) {
    Channel<int> ch(rt.executor(), 0);
    std::atomic<bool> stepEnded{false}, receiving{false};
    auto receiver = [](Channel<int>& ch, std::atomic<bool>& stepEnded, std::atomic<bool>& receiving) -> Task<bool> {
      receiving = true;
      auto [ec, v] = co_await ch.async_receive(use_result);
      co_return !ec && v == 7 && stepEnded.load();
    };
    auto sender = [](Channel<int>& ch, std::atomic<bool>& stepEnded, std::atomic<bool>& receiving) -> Task<void> {
      // The send waits until the receiver's strand has let go of the step that started the
      // receive: a strand still busy with that step's tail would take the woken receiver on
      // its own thread, which is the strand's rule, not the channel's.
      co_await awaitUntil([&receiving] { return receiving.load(); });
      co_await Sleep(10ms);
      // An unbuffered try_send succeeds only once the receiver waits.
      co_await awaitUntil([&ch] { return ch.try_send(error_code{}, 7); });
      std::this_thread::sleep_for(20ms);
      stepEnded = true;
    };
    auto received =
        asio::co_spawn(asio::make_strand(rt.executor()), receiver(ch, stepEnded, receiving), asio::use_future);
    auto sent = asio::co_spawn(asio::make_strand(rt.executor()), sender(ch, stepEnded, receiving), asio::use_future);
    const bool ready = received.wait_for(5s) == std::future_status::ready;
    if (!ready) ch.close();  // ends the receiver, so that nothing outlives this round
    sent.get();
    ASSERT_TRUE(ready) << "round " << round;
    EXPECT_TRUE(received.get()) << "round " << round;
  }
  Channel<int> ch(rt.executor(), 0);
  auto receive = asio::co_spawn(rt.executor(), ch.async_receive(use_result), asio::use_future);
  // An unbuffered try_send succeeds (once) as soon as the receiver waits.
  ASSERT_TRUE(Eventually([&ch] { return ch.try_send(error_code{}, 9); }));
  ASSERT_EQ(receive.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(std::get<1>(receive.get()), 9);
}

TEST_F(ChannelTest, CapacityOrderAndWaitingSenders) {
  auto body = [](Channel<int>& ch) -> Task<std::vector<int>> {
    EXPECT_TRUE(ch.try_send(error_code{}, 1));
    EXPECT_TRUE(ch.try_send(error_code{}, 2));
    EXPECT_FALSE(ch.try_send(error_code{}, 3)) << "full";
    EXPECT_TRUE(ch.ready());
    // A sender that waits for room: its message follows the buffered ones.
    auto ex = co_await asio::this_coro::executor;
    auto sent = std::make_shared<std::atomic<int>>(0);
    asio::co_spawn(ex, [](Channel<int>& ch, std::shared_ptr<std::atomic<int>> sent) -> Task<void> {
      auto [ec] = co_await ch.async_send(error_code{}, 4, use_result);
      if (!ec) *sent = 1;
    }(ch, sent), asio::detached);
    co_await Sleep(5ms);
    EXPECT_EQ(sent->load(), 0) << "no room yet";
    std::vector<int> got;
    for (int i = 0; i < 3; ++i) {
      auto [ec, v] = co_await ch.async_receive(use_result);
      EXPECT_FALSE(ec);
      got.push_back(v);
    }
    co_await Sleep(5ms);
    EXPECT_EQ(sent->load(), 1);
    EXPECT_FALSE(ch.ready());
    co_return got;
  };
  Channel<int> ch(rt.executor(), 2);
  EXPECT_EQ(RunSync(rt.executor(), body(ch)), (std::vector<int>{1, 2, 4}));
}

TEST_F(ChannelTest, UnbufferedSendWaitsForAReceiver) {
  auto body = [](Channel<std::string>& ch) -> Task<std::string> {
    EXPECT_FALSE(ch.try_send(error_code{}, "x")) << "nobody receives";
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](Channel<std::string>& ch) -> Task<void> {
      std::string hello = "hello";
      co_await ch.async_send(error_code{}, std::move(hello), use_result);
    }(ch), asio::detached);
    auto [ec, v] = co_await ch.async_receive(use_result);
    EXPECT_FALSE(ec);
    co_return v;
  };
  Channel<std::string> ch(rt.executor(), 0);
  EXPECT_EQ(RunSync(rt.executor(), body(ch)), "hello");
}

// A cancelled send is not delivered; the channel then works as before.
TEST_F(ChannelTest, CancelledSendIsNotDelivered) {
  auto body = [](Channel<int>& ch) -> Task<int> {
    EXPECT_TRUE(ch.try_send(error_code{}, 1));
    auto r = co_await OnStrand(ch.async_send(error_code{}, 2, use_result) || Sleep(2ms));
    EXPECT_EQ(r.index(), 1u) << "the channel was full";
    int last = 0;
    while (ch.try_receive([&](error_code, int v) { last = v; })) {
    }
    EXPECT_TRUE(ch.try_send(error_code{}, 3));
    auto [ec, v] = co_await ch.async_receive(use_result);
    co_return last * 10 + v;
  };
  Channel<int> ch(rt.executor(), 1);
  EXPECT_EQ(RunSync(rt.executor(), body(ch)), 13);
}

TEST_F(ChannelTest, CloseEndsWaitersAndRefusesSendsResetReopens) {
  auto body = [](Channel<int>& ch) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    asio::co_spawn(ex, receiveInto(ch, got), asio::detached);
    co_await Sleep(2ms);
    ch.close();
    // The receiver runs on another thread: read its result only once it says it has ended.
    const bool ended = co_await awaitUntil([r = got.get()] { return r->hasEnded(); });
    EXPECT_TRUE(ended);
    if (!ended) co_return;
    EXPECT_EQ(got->code, chan_error::channel_closed);
    EXPECT_FALSE(ch.is_open());
    EXPECT_FALSE(ch.try_send(error_code{}, 1));
    auto [sendEc] = co_await ch.async_send(error_code{}, 1, use_result);
    EXPECT_EQ(sendEc, chan_error::channel_closed);
    auto [recvEc, v] = co_await ch.async_receive(use_result);
    EXPECT_EQ(recvEc, chan_error::channel_closed);
    ch.reset();
    EXPECT_TRUE(ch.is_open());
    EXPECT_TRUE(ch.try_send(error_code{}, 7));
    auto [ec2, v2] = co_await ch.async_receive(use_result);
    EXPECT_FALSE(ec2);
    EXPECT_EQ(v2, 7);
  };
  Channel<int> ch(rt.executor(), 1);
  RunSync(rt.executor(), body(ch));
}

TEST_F(ChannelTest, CancelEndsWaitersAndKeepsTheChannelOpen) {
  auto body = [](Signal& ch) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    asio::co_spawn(ex, receiveInto(ch, got), asio::detached);
    // The receiver runs on another thread and may not wait yet when cancel is first called:
    // cancel again until it has ended, and read its result only once it says so.
    const bool ended = co_await awaitUntil([r = got.get()] { return r->hasEnded(); }, [&ch] { ch.cancel(); });
    EXPECT_TRUE(ended);
    if (!ended) co_return;
    EXPECT_EQ(got->code, chan_error::channel_cancelled);
    EXPECT_TRUE(ch.is_open());
    EXPECT_TRUE(ch.try_send(error_code{}));
    auto [ec] = co_await ch.async_receive(use_result);
    EXPECT_FALSE(ec);
  };
  Signal ch(rt.executor(), 1);
  RunSync(rt.executor(), body(ch));
}

// Many threads sending (some waiting for room) and one receiver: every message arrives once.
TEST_F(ChannelTest, ConcurrentSendersLoseNothing) {
  constexpr int kThreads = 4, kEach = 2000;
  Channel<int> ch(rt.executor(), 8);
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int v = t * kEach + i;
        if (i % 2) {
          while (!ch.try_send(error_code{}, v)) std::this_thread::yield();
        } else {
          RunSync(rt.executor(), [](Channel<int>& ch, int v) -> Task<void> {
            co_await ch.async_send(error_code{}, v, use_result);
          }(ch, v));
        }
      }
    });
  }
  auto receive = [](Channel<int>& ch) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < size_t(kThreads * kEach)) {
      auto [ec, v] = co_await ch.async_receive(use_result);
      if (ec) break;
      got.push_back(v);
    }
    co_return got;
  };
  auto got = RunSync(rt.executor(), receive(ch));
  for (auto& s : senders) s.join();
  ASSERT_EQ(got.size(), size_t(kThreads * kEach));
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kThreads * kEach; ++i) ASSERT_EQ(got[i], i);
}

// Destroying a channel ends a waiting receiver instead of leaving it suspended for ever.
TEST_F(ChannelTest, DestroyedChannelEndsItsWaiters) {
  auto code = std::make_shared<std::atomic<int>>(-1);
  // The receiver and the destruction run on one strand, in that order: the receiver's first
  // step, up to its wait, always ends before the channel goes (a sleep did not promise that on
  // a loaded machine, and the receiver then used a channel already gone).
  auto strand = asio::make_strand(rt.executor());
  auto ch = std::make_unique<Signal>(strand, 1);
  asio::co_spawn(strand, [](Signal& ch, std::shared_ptr<std::atomic<int>> code) -> Task<void> {
    auto [ec] = co_await ch.async_receive(use_result);
    *code = ec == chan_error::channel_cancelled ? 1 : 0;
  }(*ch, code), asio::detached);
  std::promise<void> destroyed;
  asio::post(strand, [&] {
    ch.reset();
    destroyed.set_value();
  });
  destroyed.get_future().wait();
  EXPECT_TRUE(Eventually([&] { return code->load() >= 0; }));
  EXPECT_EQ(code->load(), 1);
}

// A runtime that goes takes with it the operations waiting for it, receives and sends alike,
// and the coroutines that await them; a wait whose handler runs on another runtime stays.
TEST_F(ChannelTest, WaitsGoWithTheRuntimeTheirHandlerRunsOn) {
  auto toReceive = std::make_shared<Channel<int>>(rt.executor(), 0);
  auto toSend = std::make_shared<Channel<int>>(rt.executor(), 0);  // unbuffered: a send waits
  struct Mark {
    std::atomic<int>* gone;
    ~Mark() { ++*gone; }
  };
  std::atomic<int> gone{0};
  std::atomic<bool> receiving{false};
  auto receive = [](Channel<int>* ch, std::atomic<int>* gone, std::atomic<bool>* receiving) -> Task<void> {
    Mark m{gone};
    *receiving = true;  // its wait starts in this same step
    (void)co_await ch->async_receive(use_result);
  };
  auto send = [](Channel<int>* ch, std::atomic<int>* gone) -> Task<void> {
    Mark m{gone};
    (void)co_await ch->async_send(error_code{}, 1, use_result);
  };
  // The waiter that stays, on this fixture's runtime: it gets the value sent afterwards.
  std::promise<int> stayed;
  asio::co_spawn(rt.executor(), [](Channel<int>* ch, std::promise<int>* got) -> Task<void> {
    auto [ec, v] = co_await ch->async_receive(use_result);
    got->set_value(ec ? -1 : v);
  }(toReceive.get(), &stayed), asio::detached);
  {
    Runtime dying(2);
    asio::co_spawn(dying.executor(), receive(toReceive.get(), &gone, &receiving), asio::detached);
    asio::co_spawn(asio::make_strand(dying.executor()), send(toSend.get(), &gone), asio::detached);
    ASSERT_TRUE(RunSync(rt.executor(), awaitUntil([&] { return toSend->ready() && receiving.load(); }, [] {})));
    dying.Stop();  // each coroutine has reached its wait: both are suspended now
    EXPECT_EQ(gone.load(), 0);
  }
  ASSERT_EQ(gone.load(), 2) << "a coroutine waiting for a runtime that is gone was left suspended";
  EXPECT_FALSE(toSend->ready()) << "the gone runtime's send is still waiting";
  // Only the waiter that stayed is left to take a value: the gone one would be completed on a
  // runtime that is no more.
  EXPECT_TRUE(toReceive->try_send(error_code{}, 5));
  auto f = stayed.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
  EXPECT_FALSE(toReceive->try_send(error_code{}, 6));
}

// The queue under every channel: first in, first out across the bulk drop of taken items, with
// waiters removed from the middle (a cancelled operation), and empty again after use.
TEST(FifoTest, KeepsOrderThroughCompactionAndErase) {
  detail::Fifo<int> q;
  EXPECT_TRUE(q.empty());
  int next = 0, expect = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 7; ++i) q.push_back(next++);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(q.front(), expect++);
      q.pop_front();
    }
  }
  ASSERT_EQ(q.size(), size_t(next - expect));
  // Removing one from the middle leaves the others in order.
  auto it = q.begin() + 3;
  const int removed = *it;
  q.erase(it);
  std::vector<int> rest;
  while (!q.empty()) {
    rest.push_back(q.front());
    q.pop_front();
  }
  std::vector<int> want;
  for (int v = expect; v < next; ++v)
    if (v != removed) want.push_back(v);
  EXPECT_EQ(rest, want);
  q.push_back(-1);
  q.erase(q.begin());
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.size(), 0u);
}

// A buffered channel filled to capacity gives its messages back in order.
TEST_F(ChannelTest, FullBufferDrainsInOrder) {
  Channel<int> ch(rt.executor(), 100);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.try_send(error_code{}, i));
  EXPECT_FALSE(ch.try_send(error_code{}, 100));
  for (int i = 0; i < 100; ++i) {
    int got = -1;
    ASSERT_TRUE(ch.try_receive([&](error_code, int v) { got = v; }));
    ASSERT_EQ(got, i);
    if (i == 40) ASSERT_TRUE(ch.try_send(error_code{}, 100));  // room again, at the back
  }
  int last = -1;
  ASSERT_TRUE(ch.try_receive([&](error_code, int v) { last = v; }));
  EXPECT_EQ(last, 100);
  EXPECT_FALSE(ch.ready());
}

}  // namespace
}  // namespace lunvo
