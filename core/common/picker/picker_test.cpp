/*
 * Races small sets of attempts on a Runtime and checks what Wait returns, which failure Error
 * keeps and when the picker's context ends. Where the order of results matters, later attempts
 * poll Error() until the first failure is in. Locals written by attempts are read only after
 * RunSync has finished Wait, which returns once every attempt has recorded its result.
 */
#include "common/picker/picker.h"

#include <chrono>

#include <gtest/gtest.h>

namespace lunvo::common::picker {
namespace {

using namespace std::chrono_literals;

// An attempt that waits until the picker's context ends, then fails with its error.
Task<lunvo::Result<int>> waitForEnd(Context ctx) {
  auto e = co_await ctx.Done();
  // The fallback keeps the failure non-empty, since an empty Error tests false and would read as
  // no failure.
  co_return std::unexpected(e ? e : errors::Canceled());
}

// Waits until the picker has recorded a failure. A signal from inside the failing attempt would
// not do: its result is recorded only after it returns, so a later attempt woken by the signal
// could be recorded first.
Task<void> untilFailureRecorded(const Picker<int>* p) {
  while (!p->Error()) co_await Sleep(1ms);
}

TEST(PickerTest, FirstSuccessWinsAndWaitCoversAllAttempts) {
  Runtime rt(4);
  auto [p, ctx] = Picker<int>::WithTimeout(rt.executor(), Context::Background(), 10s);
  const Picker<int>* picker = p.get();
  p->Go([&]() -> Task<lunvo::Result<int>> {
    co_return lunvo::Result<int>(std::unexpected(Error::New("first failure")));
  });
  p->Go([&]() -> Task<lunvo::Result<int>> {
    co_await untilFailureRecorded(picker);
    co_return 2;
  });
  bool thirdSawCancel = false;
  // This attempt ends only through its context, so it is the second attempt's success, not the 10s
  // timeout, that lets Wait finish early.
  p->Go([&, c = ctx]() -> Task<lunvo::Result<int>> {
    auto r = co_await waitForEnd(c);
    thirdSawCancel = r.error().Is(errors::Canceled());
    co_return r;
  });
  EXPECT_EQ(RunSync(rt.executor(), p->Wait()), 2);
  EXPECT_TRUE(thirdSawCancel) << "the success ends the context the others watch";
  EXPECT_TRUE(ctx.IsDone());
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error().message(), "first failure");
}

TEST(PickerTest, AllFailGivesZeroValueAndFirstError) {
  Runtime rt(2);
  auto [p, ctx] = Picker<int>::WithTimeout(rt.executor(), Context::Background(), 10s);
  const Picker<int>* picker = p.get();
  p->Go([&]() -> Task<lunvo::Result<int>> {
    co_return lunvo::Result<int>(std::unexpected(Error::New("a")));
  });
  p->Go([&]() -> Task<lunvo::Result<int>> {
    co_await untilFailureRecorded(picker);
    co_return lunvo::Result<int>(std::unexpected(Error::New("b")));
  });
  p->Go([&]() -> Task<lunvo::Result<int>> {
    co_await untilFailureRecorded(picker);
    // Go catches the fault and records it as a failure, but "a" is already kept, so Error stays
    // the same.
    throw std::runtime_error("fault");
  });
  EXPECT_EQ(RunSync(rt.executor(), p->Wait()), 0);
  ASSERT_TRUE(p->Error());
  EXPECT_EQ(p->Error().message(), "a");
  EXPECT_TRUE(ctx.IsDone()) << "Wait ends the context";
}

TEST(PickerTest, TimeoutEndsAttemptsThatWatchTheContext) {
  Runtime rt(2);
  auto [p, ctx] = Picker<int>::WithTimeout(rt.executor(), Context::Background(), 20ms);
  p->Go([c = ctx]() { return waitForEnd(c); });
  p->Go([c = ctx]() { return waitForEnd(c); });
  // Neither attempt succeeds, so Wait gives int{}, which is 0, once the 20ms deadline has released
  // both.
  EXPECT_EQ(RunSync(rt.executor(), p->Wait()), 0);
  ASSERT_TRUE(p->Error());
  EXPECT_TRUE(p->Error().Is(errors::ContextDeadline()));
}

TEST(PickerTest, CloseEndsTheContext) {
  Runtime rt(1);
  auto [p, ctx] = Picker<int>::WithTimeout(rt.executor(), Context::Background(), 10s);
  EXPECT_FALSE(ctx.IsDone());
  EXPECT_FALSE(p->Close());
  EXPECT_TRUE(ctx.IsDone());
  // The first Close moved the cancel function out, so this call finds none to run and still
  // returns an empty Error.
  EXPECT_FALSE(p->Close()) << "closing twice is harmless";
}

}  // namespace
}  // namespace lunvo::common::picker
