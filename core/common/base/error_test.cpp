#include "common/base/error.h"

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/async.h"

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

namespace lunvo {
namespace {

namespace sys = boost::system;

// Errors made from codes keep them through every way of adding context, and are found by kind
// (category and value, or an equivalent condition), never by their text.
TEST(Error, CodesSurviveWrappingAndAreFoundByKind) {
  const sys::error_code refused(ECONNREFUSED, sys::system_category());
  const sys::error_code reset(ECONNRESET, sys::system_category());
  const Error base = Error::FromCode("connect: connection refused", refused);
  const Error other = Error::FromCode("read: connection reset by peer", reset);
  static const char kTagA = 0;
  struct Row {
    const char* name;
    Error err;
    sys::error_code code;  // what Code() gives
  };
  const std::vector<Row> rows = {
      {"made_from_code", base, refused},
      {"wrap", base.wrap("dial tcp 127.0.0.1:1"), refused},
      {"errorf", Errorf("dns resolve failed: %w", base), refused},
      {"errorf_of_wrap", Errorf("outer: %w", base.wrap("inner")), refused},
      {"tagged_around", Error::Tagged("tagged", &kTagA, base), refused},
      {"code_around_code", Error::FromCode("outer", reset, base), reset},
      {"joined", Error::Join({Error::New("plain"), base}), refused},
      {"from_errno", SysError("connect", ECONNREFUSED), refused},
      {"from_asio", FromErrorCode(boost::asio::error::connection_refused), refused},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.err.Code(), r.code);
    EXPECT_TRUE(r.err.HasCode(refused));
    EXPECT_TRUE(r.err.HasCode(std::errc::connection_refused));
    EXPECT_TRUE(r.err.HasCode(sys::errc::make_error_condition(sys::errc::connection_refused)));
    EXPECT_TRUE(r.err.HasCode(boost::asio::error::connection_refused));
    EXPECT_FALSE(r.err.HasCode(std::errc::timed_out));
  }
  EXPECT_TRUE(Error::FromCode("outer", reset, base).HasCode(std::errc::connection_reset));
  EXPECT_TRUE(other.wrap("x").HasCode(reset));
  EXPECT_FALSE(other.HasCode(refused));
}

// Errors with no code, or with a text that only looks like one, carry none.
TEST(Error, TextIsNotAKind) {
  const sys::error_code refused(ECONNREFUSED, sys::system_category());
  const std::vector<Error> rows = {
      Error::New("connect: connection refused"),
      Error::New(refused.message()),
      Errorf("dial: %w", Error::New("Connection refused")),
      Error::NewTimeout("i/o timeout"),
      Error(),
  };
  for (const auto& e : rows) {
    SCOPED_TRACE(e ? e.message() : "<nil>");
    EXPECT_FALSE(e.Code());
    EXPECT_FALSE(e.HasCode(refused));
    EXPECT_FALSE(e.HasCode(std::errc::connection_refused));
  }
  EXPECT_FALSE(Error::FromCode("x", refused).HasCode(sys::error_code())) << "the empty code is no kind";
}

// A value an error carries beside its text comes back as it went in; other nodes carry none.
TEST(Error, TaggedDetail) {
  static const char kTag = 0;
  const Error e = Error::Tagged("need 70000", &kTag, Error::New("inner"), std::make_shared<const size_t>(70000));
  ASSERT_TRUE(e.Detail());
  EXPECT_EQ(*static_cast<const size_t*>(e.Detail().get()), 70000u);
  EXPECT_EQ(e.message(), "need 70000");
  EXPECT_EQ(e.Unwrap().message(), "inner");
  EXPECT_FALSE(e.wrap("ctx").Detail()) << "a detail belongs to its own node";
  EXPECT_FALSE(Error::Tagged("t", &kTag).Detail());
}

// A failed write that had moved bytes says how many, and is otherwise its cause: same text, same
// kind. Wrapping it in a message of another layer drops the count (another unit of bytes).
TEST(Error, MovedBytesRideOnTheCause) {
  const Error reset = SysError("write", ECONNRESET);
  const Error e = errors::WithMoved(reset, 1234);
  EXPECT_EQ(errors::MovedBefore(e), 1234u);
  EXPECT_EQ(e.message(), "write: connection reset by peer");
  EXPECT_TRUE(e.Is(reset));
  EXPECT_TRUE(e.HasCode(std::errc::connection_reset));
  EXPECT_TRUE(errors::WithMoved(errors::DeadlineExceeded(), 5).Timeout());
  EXPECT_EQ(errors::MovedBefore(reset), 0u);
  EXPECT_EQ(errors::MovedBefore(Error()), 0u);
  EXPECT_TRUE(errors::WithMoved(reset, 0).SameAs(reset)) << "nothing moved: the cause as it was";
  EXPECT_EQ(errors::MovedBefore(e.wrap("tls write")), 0u);
}

// The system's text is kept as it was: "<op>: <strerror, first letter lower-cased>".
TEST(Error, SysErrorText) {
  EXPECT_EQ(SysError("connect", ECONNREFUSED).message(), "connect: connection refused");
  EXPECT_EQ(SysError("bind", EADDRINUSE).message(), "bind: address already in use");
}

// FromErrorCode keeps the fixed errors callers test with Is, and the code for every other one.
TEST(Error, FromErrorCodeKeepsFixedErrorsAndCodes) {
  EXPECT_FALSE(FromErrorCode(sys::error_code()));
  EXPECT_TRUE(FromErrorCode(boost::asio::error::operation_aborted).Is(errors::Canceled()));
  EXPECT_TRUE(FromErrorCode(boost::asio::error::timed_out).Is(errors::DeadlineExceeded()));
  EXPECT_TRUE(FromErrorCode(boost::asio::error::eof).Is(errors::EOF_()));
  const sys::error_code unreachable = boost::asio::error::network_unreachable;
  const Error e = FromErrorCode(unreachable);
  EXPECT_EQ(e.message(), unreachable.message());
  EXPECT_TRUE(e.HasCode(std::errc::network_unreachable));
  EXPECT_EQ(e.Code(), unreachable);
}

}  // namespace
}  // namespace lunvo
