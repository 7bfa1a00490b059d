#include "common/callback/callback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/testing/testing.h"

namespace lunvo::common::callback {
namespace {

using namespace std::chrono_literals;
using lunvo::common::base::testing::Eventually;

// Collects calls from callback tasks; waits (bounded) until n have arrived.
class Recorder {
public:
  void Add(int v) {
    std::lock_guard lk(mu_);
    got_.push_back(v);
    cv_.notify_all();
  }
  std::vector<int> WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return got_.size() >= n; });
    std::vector<int> out = got_;
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return got_.size();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> got_;
};

// Each function gets its own task: all three are running at once while Emit has long returned.
TEST(CallbackTest, EmitStartsOneTaskPerFunctionAndDoesNotWait) {
  Callback<int> cb;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  Recorder rec;
  for (int i = 0; i < 3; ++i) {
    cb.Register([&, open, i](int v) {
      ++started;
      open.wait();
      rec.Add(v * 10 + i);
    });
  }
  cb.Emit(7);  // returns although no function can finish before the gate opens
  EXPECT_EQ(rec.Size(), 0u);
  EXPECT_TRUE(Eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(started.load(), 3) << "functions must run concurrently";
  gate.set_value();
  EXPECT_EQ(rec.WaitFor(3), (std::vector<int>{70, 71, 72}));
}

TEST(CallbackTest, CloseUnregistersOnceAndCopiesShareIt) {
  Callback<int> cb;
  Recorder rec;
  auto a = cb.Register([&](int v) { rec.Add(v); });
  auto b = cb.Register([&](int v) { rec.Add(v + 100); });
  auto a2 = a;
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(a.Close());   // second close does nothing
  EXPECT_TRUE(a2.Close());  // nor does a copy's
  cb.Emit(1);
  EXPECT_EQ(rec.WaitFor(1), (std::vector<int>{101}));
  EXPECT_TRUE(b.Close());
  cb.Emit(2);
  // Nothing is registered: a later function proves the emit above delivered nothing.
  auto c = cb.Register([&](int v) { rec.Add(v + 200); });
  cb.Emit(3);
  EXPECT_EQ(rec.WaitFor(2), (std::vector<int>{101, 203}));
  (void)c;
}

TEST(CallbackTest, CloseAfterCallbackIsGoneIsHarmless) {
  callbackCloser<int> closer;
  {
    Callback<int> cb;
    closer = cb.Register([](int) {});
  }
  EXPECT_TRUE(closer.Close());
  callbackCloser<int> never_registered;
  EXPECT_TRUE(never_registered.Close());
}

// Functions may add and remove registrations while an emit is delivering: the emit delivers to
// the list as it was, the next emit sees the changes, and nothing deadlocks.
TEST(CallbackTest, RegisterAndCloseFromInsideAFunction) {
  Callback<int> cb;
  Recorder rec;
  std::mutex mu;
  callbackCloser<int> self;
  std::promise<void> done;
  {
    std::lock_guard lk(mu);
    self = cb.Register([&](int v) {
      rec.Add(v);
      cb.Register([&](int w) { rec.Add(w + 1000); });
      std::lock_guard lk2(mu);
      (void)self.Close();
      done.set_value();
    });
  }
  cb.Emit(1);
  done.get_future().wait();
  EXPECT_EQ(rec.WaitFor(1), (std::vector<int>{1}));
  cb.Emit(2);
  EXPECT_EQ(rec.WaitFor(2), (std::vector<int>{1, 1002}));
}

TEST(CallbackTest, EmitFromInsideAFunction) {
  Callback<int> cb;
  Recorder rec;
  cb.Register([&](int v) {
    if (v < 3) cb.Emit(v + 1);
    rec.Add(v);  // last, so the test ends only after every nested Emit returned
  });
  cb.Emit(1);
  EXPECT_EQ(rec.WaitFor(3), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace lunvo::common::callback
