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

TEST(Error, ErrorfFormatsItsArgumentsAndPlacesTheWrappedText) {
  const Error base = Error::New("no such host");
  struct Row {
    const char* name;
    Error got;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"verb_only", Errorf("dns resolve failed: %w", base), "dns resolve failed: no such host"},
      {"verb_first", Errorf("%w to: {}", base, "1.2.3.4:80"), "no such host to: 1.2.3.4:80"},
      {"arguments_before", Errorf("dial {} {}: %w", base, "tcp", "example.com:443"),
       "dial tcp example.com:443: no such host"},
      {"arguments_around", Errorf("{}: %w (try {})", base, "lookup", 3), "lookup: no such host (try 3)"},
      // An argument holding the verb's text stays as it is.
      {"verb_in_argument", Errorf("dial {} {}: %w", base, "tcp", "a%wb:80"), "dial tcp a%wb:80: no such host"},
      {"escaped_braces", Errorf("{{{}}} %w", base, "x"), "{x} no such host"},
      {"format_spec", Errorf("[{:>4}] %w", base, "ab"), "[  ab] no such host"},
      {"nested_width", Errorf("[{:>{}}] %w", base, "ab", 3), "[ ab] no such host"},
      {"no_verb", Errorf("lookup {} failed", base, "example.com"), "lookup example.com failed"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.message(), r.text) << r.name;
    EXPECT_TRUE(r.got.Is(base)) << r.name;
  }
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
