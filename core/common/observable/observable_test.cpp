/*
 * Exercises Observable through its queues: delivery order, late subscription, a stalled reader,
 * removal, closing, a waiting task and concurrent publishers. The single-threaded cases can empty
 * a queue straight after Publish, because the item is already in it when Publish returns. The last
 * two cases involve another task or threads, so promises or joins fix the order of events before
 * results are compared.
 */
#include "common/observable/observable.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lunvo::common::observable {
namespace {

// Takes every item waiting in the queue without blocking.
std::vector<int> drain(const Subscription<int>& sub) {
  std::vector<int> got;
  // try_receive runs the callback only when an item is waiting and returns false otherwise, so the
  // loop needs no body.
  while (sub->try_receive([&](error_code, int v) { got.push_back(v); })) {
  }
  return got;
}

// Half-open range: iota(0, 3) gives {0, 1, 2}, and from >= to gives an empty vector.
std::vector<int> iota(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(ObservableTest, EverySubscriberReceivesInOrder) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  auto b = obs.Subscribe();
  ASSERT_TRUE(a && b);
  obs.Publish(1);
  obs.Publish(2);
  obs.Publish(3);
  EXPECT_EQ(drain(*a), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(drain(*b), (std::vector<int>{1, 2, 3}));
}

TEST(ObservableTest, SubscriberSeesOnlyItemsPublishedAfterSubscribing) {
  Observable<int> obs;
  obs.Publish(1);
  auto a = obs.Subscribe();
  ASSERT_TRUE(a);
  obs.Publish(2);
  EXPECT_EQ(drain(*a), (std::vector<int>{2}));
}

// A full queue loses items for its own subscriber only; a reading subscriber gets everything,
// and publishing never waits on the stalled one.
TEST(ObservableTest, StalledSubscriberDropsOnlyItsOwnItems) {
  Observable<int> obs;
  auto stalled = obs.Subscribe();
  auto reader = obs.Subscribe();
  ASSERT_TRUE(stalled && reader);
  std::vector<int> read;
  // The reader is emptied after each publish, so its queue holds at most one item. The stalled
  // queue is full after items 0 to 199 and misses the other 800.
  for (int i = 0; i < 1000; ++i) {
    obs.Publish(i);
    for (int v : drain(*reader)) read.push_back(v);
  }
  EXPECT_EQ(read, iota(0, 1000));
  EXPECT_EQ(drain(*stalled), iota(0, static_cast<int>(kSubscriberCapacity)));
  // Once it reads again it receives new items.
  obs.Publish(5000);
  EXPECT_EQ(drain(*stalled), (std::vector<int>{5000}));
}

TEST(ObservableTest, UnSubscribeClosesOnceAndIgnoresUnknownQueues) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  auto b = obs.Subscribe();
  ASSERT_TRUE(a && b);
  obs.UnSubscribe(*a);
  EXPECT_FALSE((*a)->is_open());
  obs.UnSubscribe(*a);  // already removed: nothing happens
  obs.UnSubscribe(nullptr);
  Observable<int> other;
  auto foreign = other.Subscribe();
  ASSERT_TRUE(foreign);
  // Queues are looked up by address in the observable's own table, so one made by another
  // observable is not found and stays open.
  obs.UnSubscribe(*foreign);
  EXPECT_TRUE((*foreign)->is_open());
  obs.Publish(7);
  EXPECT_EQ(drain(*b), (std::vector<int>{7}));
  EXPECT_TRUE(drain(*a).empty());
}

TEST(ObservableTest, CloseEndsSubscriptionsAndRefusesNewOnes) {
  Observable<int> obs;
  auto a = obs.Subscribe();
  ASSERT_TRUE(a);
  obs.Close();
  EXPECT_TRUE(obs.Done());
  EXPECT_FALSE((*a)->is_open());
  auto late = obs.Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "observable is closed");
  obs.UnSubscribe(*a);  // harmless after close
  obs.Publish(1);       // dropped, no crash
}

// A reading task waiting on its queue ends when it is unsubscribed.
TEST(ObservableTest, AsyncReaderEndsOnUnSubscribe) {
  Observable<std::string> obs;
  auto sub = obs.Subscribe();
  ASSERT_TRUE(sub);
  std::promise<void> first;
  std::promise<std::vector<std::string>> ended;
  auto ch = *sub;
  // The promises are captured by reference, which holds because the test blocks on ended before it
  // returns. The queue is captured by value.
  asio::co_spawn(DefaultRuntime().executor(), [&, ch]() -> Task<void> {
    std::vector<std::string> got;
    for (;;) {
      auto [ec, v] = co_await ch->async_receive(use_result);
      // Closing the queue completes the pending receive with an error, the loop's only way out.
      if (ec) break;
      got.push_back(v);
      // A promise can be set only once, hence the check for exactly the first item.
      if (got.size() == 1) first.set_value();
    }
    ended.set_value(std::move(got));
  }, logOnError);
  obs.Publish("a");
  // Without this wait the queue could be closed before the task had received "a".
  first.get_future().wait();
  obs.UnSubscribe(*sub);
  EXPECT_EQ(ended.get_future().get(), (std::vector<std::string>{"a"}));
}

TEST(ObservableTest, ConcurrentPublishersKeepEachPublishersOrder) {
  Observable<int> obs;
  auto sub = obs.Subscribe();
  ASSERT_TRUE(sub);
  std::atomic<bool> stop{false};
  std::vector<int> got;
  std::thread reader([&] {
    // Goes on after stop until the queue is empty, so items sent just before the end are still
    // collected.
    while (!stop.load() || (*sub)->ready()) {
      for (int v : drain(*sub)) got.push_back(v);
    }
  });
  std::vector<std::thread> pubs;
  for (int p = 0; p < 4; ++p) {
    pubs.emplace_back([&, p] {
      // The item encodes its publisher: 2007 is item 7 of publisher 2. Four times 50 makes 200
      // items, as many as the queue has places.
      for (int i = 0; i < 50; ++i) obs.Publish(p * 1000 + i);
    });
  }
  for (auto& t : pubs) t.join();
  // Set only after the publishers are joined; got is read only after the reader is joined, as it
  // has no lock.
  stop = true;
  reader.join();
  // Items may have been dropped if the reader fell behind, but never reordered.
  std::vector<int> last(4, -1);
  for (int v : got) {
    int p = v / 1000, i = v % 1000;
    // Strictly greater also rejects duplicates, while gaps pass. Starting from -1 lets item 0
    // through.
    EXPECT_GT(i, last[p]) << "reordered item " << v;
    last[p] = i;
  }
}

}  // namespace
}  // namespace lunvo::common::observable
