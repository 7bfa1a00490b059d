#include "common/base/error.h"

#include <gtest/gtest.h>

namespace lunvo {
namespace {

TEST(Error, WrapKeepsChainAndText) {
  const Error base = Error::New("no such host");
  Error wrapped = Errorf("dns resolve failed: %w", base);
  EXPECT_EQ(wrapped.message(), "dns resolve failed: no such host");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_TRUE(wrapped.wrap("dial").Is(base));
  EXPECT_EQ(wrapped.wrap("dial").message(), "dial: dns resolve failed: no such host");
  EXPECT_FALSE(wrapped.Is(Error::New("no such host")));  // identity, not text
}

TEST(Error, JoinOneLineEachAndSkipsAbsent) {
  const Error a = Error::New("a failed");
  const Error b = Error::New("b failed");
  Error j = Error::Join({a, Error(), b});
  EXPECT_EQ(j.message(), "a failed\nb failed");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  EXPECT_FALSE(static_cast<bool>(Error::Join({Error(), Error()})));
}

TEST(Error, TimeoutSeenThroughWrapping) {
  EXPECT_EQ(errors::DeadlineExceeded().message(), "i/o timeout");
  EXPECT_TRUE(errors::DeadlineExceeded().Timeout());
  EXPECT_TRUE(errors::DeadlineExceeded().wrap("read").Timeout());
  EXPECT_TRUE(Error::Join({Error::New("x"), errors::DeadlineExceeded()}).Timeout());
  EXPECT_FALSE(errors::EOF_().Timeout());
}

TEST(Error, TagsFindFamilies) {
  static const char kTag = 0;
  Error t = Error::Tagged("bad thing", &kTag);
  Error outer = t.wrap("ctx");
  EXPECT_TRUE(outer.FindTag(&kTag).SameAs(t));
  EXPECT_FALSE(static_cast<bool>(Error::New("x").FindTag(&kTag)));
}

TEST(Result, FailHelpers) {
  Result<int> r = Failf("bad {}", 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad 3");
}

}  // namespace
}  // namespace lunvo
