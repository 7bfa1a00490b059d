/*
 * Covers the address parsing through tables of texts, and the shut-down through small fake
 * transports that record which steps were called.
 */
#include "common/httputils/httputils.h"

#include <gtest/gtest.h>

#include <vector>

namespace lunvo::common::httputils {
namespace {

// Each case starts from an empty NetAddr, so "<nil>" shows that the text left the remote unset.
TEST(SetAddrFromRequest, RemoteTexts) {
  struct Case {
    std::string remote;
    std::string want;  // "<nil>" = left absent
  } cases[] = {
      {"[::ffff:192.0.2.7]:443", "192.0.2.7:443"},
      {"198.51.100.1:8080", "198.51.100.1:8080"},
      {"[2001:db8::5]:1", "[2001:db8::5]:1"},
      {"10.0.0.1:notaport", "10.0.0.1:0"},
      {"", "<nil>"},
      {"no-port-here", "<nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    NetAddr a;
    SetAddrFromRequest(a, {c.remote, std::nullopt});
    EXPECT_EQ(a.RemoteAddr().String(), c.want);
    EXPECT_FALSE(a.LocalAddr().IsValid());
  }
  // Kept out of the table because a host name yields a valid address without an IP, so its parts
  // are checked one by one.
  NetAddr named;
  SetAddrFromRequest(named, {"example.com:80", std::nullopt});
  ASSERT_TRUE(named.RemoteAddr().IsValid());
  EXPECT_FALSE(named.RemoteAddr().Ip().IsValid()) << "a name gives an address without IP";
  EXPECT_EQ(named.RemoteAddr().Port(), 80);
}

// Unsplittable text must not wipe a remote set earlier, nor keep the local address from being
// stored.
TEST(SetAddrFromRequest, LocalAddressAndUnchangedRemote) {
  NetAddr a;
  a.SetRemote(Addr::Socks("1.1.1.1", 1));
  const Addr local = Addr::Socks("127.0.0.1", 9000);
  SetAddrFromRequest(a, {"garbage", local});
  EXPECT_EQ(a.RemoteAddr().String(), "1.1.1.1:1");
  EXPECT_EQ(a.LocalAddr(), local);
}

// Offers all three steps and logs their order; its Close fails to show that CloseTransport drops
// the error.
struct Recorder : RoundTripper, IdleCloser, Http2Closer, Closer {
  std::vector<std::string> calls;
  void CloseIdleConnections() override { calls.push_back("idle"); }
  void CloseHttp2Connections() override { calls.push_back("h2"); }
  Result<void> Close() override {
    calls.push_back("close");
    return Fail("ignored");
  }
};
// Offers one step, so the other two casts must come back null.
struct OnlyIdle : RoundTripper, IdleCloser {
  int n = 0;
  void CloseIdleConnections() override { ++n; }
};

TEST(CloseTransport, RunsOfferedStepsInOrder) {
  Recorder r;
  CloseTransport(r);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"idle", "h2", "close"}));
  OnlyIdle o;
  CloseTransport(o);
  EXPECT_EQ(o.n, 1);
  RoundTripper none;
  CloseTransport(none);  // offers nothing: nothing to do, nothing breaks
}

}  // namespace
}  // namespace lunvo::common::httputils
