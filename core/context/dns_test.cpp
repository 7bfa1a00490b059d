#include "context/dns.h"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace lunvo::context {
namespace {

using namespace std::chrono_literals;

TEST(DNSContextTest, AnswersThroughTheCallersContext) {
  static const int key = 0;
  auto valued = Context::WithValue(Context::Background(), &key, std::make_shared<int>(42));
  auto [caller, cancel] = Context::WithTimeout(valued, 1h);
  DNSContext ctx = NewDNSContext(caller);

  EXPECT_EQ(ctx.Deadline(), caller.Deadline());
  ASSERT_TRUE(ctx.Value(&key));
  EXPECT_EQ(*std::static_pointer_cast<const int>(ctx.Value(&key)), 42);
  EXPECT_FALSE(ctx.Err());
  EXPECT_FALSE(ctx.IsDone());

  cancel();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err().SameAs(caller.Err()));
  EXPECT_TRUE(ctx.Err().Is(errors::Canceled()));

  // Done completes with the same error the caller's context gives.
  Runtime rt(1);
  Error done = RunSync(rt.executor(), ctx.Done());
  EXPECT_TRUE(done.SameAs(caller.Err()));
}

TEST(DNSContextTest, PassesAsAPlainContext) {
  auto [caller, cancel] = Context::WithCancel(Context::Background());
  DNSContext ctx = NewDNSContext(caller);
  const Context& plain = ctx;  // what a resolver taking a Context sees
  auto [child, cancelChild] = Context::WithCancel(plain);
  cancel();
  EXPECT_TRUE(child.Err().Is(errors::Canceled()));
  cancelChild();
}

TEST(DNSContextTest, PathIsEmptyUntilAHandlerSetsIt) {
  DNSContext ctx = NewDNSContext(Context::Background());
  EXPECT_EQ(ctx.Type(), "");
  ctx.SetType(std::string(DNSTypeFakeIP));
  EXPECT_EQ(ctx.Type(), "fakeip");
  ctx.SetType(std::string(DNSTypeRaw));
  EXPECT_EQ(ctx.Type(), "raw");
}

TEST(DNSContextTest, EachQueryGetsItsOwnVersion4Identifier) {
  DNSContext a = NewDNSContext(Context::Background());
  DNSContext b = NewDNSContext(Context::Background());
  EXPECT_NE(a.ID(), b.ID());
  EXPECT_EQ(a.ID().Version(), 4);
  EXPECT_EQ(a.ID().bytes[8] & 0xC0, 0x80);
  const auto id = a.ID();
  DNSContext moved = std::move(a);
  EXPECT_EQ(moved.ID(), id) << "a move keeps the identity";
}

}  // namespace
}  // namespace lunvo::context
