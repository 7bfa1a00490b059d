/*
 * Checks the outbound from configuration text to dial errors, without a real server. A shared
 * helper decodes a YAML map the way a proxy entry is written and builds the adapter. The table
 * test then compares the adapter's settings with the expected ones, and two dial tests check which
 * error comes back from a closed adapter and from an unreachable server.
 */
#include "adapter/outbound/anytls/anytls.h"

#include <gtest/gtest.h>

#include "common/structure/structure.h"

namespace lunvo::adapter::outbound {
namespace {

using namespace std::chrono_literals;

Result<std::shared_ptr<AnyTLS>> build(const std::string& extra) {
  // Weak typing and the key normalizer make the decoder lenient about value types and about
  // underscores in keys.
  common::structure::Decoder decoder(common::structure::DecoderOption{
      .Tag = "proxy", .WeakTyping = true, .KeyNormalizer = common::structure::UnderscoreToDash});
  AnyTLSOption o;
  // The extra keys come first: the first of two equal keys is the one read.
  auto node = YAML::Load(fmt::format("{{{}name: a, server: a.example, port: 8443, password: pw}}",
                                     extra.empty() ? "" : extra + ", "));
  if (auto r = decoder.Decode(node, &o); !r) return Fail(r.error());
  return NewAnyTLS(o);
}

struct BuildCase {
  std::string name;
  std::string extra;
  std::string error;  // non-empty: construction fails with exactly this text
  std::string sni = "a.example";
  // Rows that leave the timers out expect 30 seconds, although the option fields themselves
  // default to 0.
  std::chrono::seconds interval = 30s, timeout = 30s;
  bool udp = false;
  std::string addr = "a.example:8443";
};

class AnyTLSBuildTest : public ::testing::TestWithParam<BuildCase> {};

TEST_P(AnyTLSBuildTest, MatchesTable) {
  const auto& c = GetParam();
  auto a = build(c.extra);
  // A row with an error text checks the failure and returns, since there is no adapter to inspect.
  if (!c.error.empty()) {
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Addr(), c.addr);
  EXPECT_EQ((*a)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_EQ((*a)->TLSSettings().Host, c.sni);
  EXPECT_EQ((*a)->Client().Pool().CheckInterval(), c.interval);
  EXPECT_EQ((*a)->Client().Pool().IdleTimeout(), c.timeout);
  EXPECT_EQ((*a)->SupportUDP(), c.udp);
  EXPECT_TRUE((*a)->SupportUOT());
  EXPECT_EQ((*a)->Client().Padding()->Load()->RawScheme, transport::anytls::padding::kDefaultScheme);
}

// The two timer rows pin the boundary: 5 seconds is replaced by 30, while 6 and 7 are kept. The
// IPv6 row shows that the joined address gets brackets, [2001:db8::1]:8443, while the TLS host
// stays bare.
INSTANTIATE_TEST_SUITE_P(
    AnyTLS, AnyTLSBuildTest,
    ::testing::Values(BuildCase{"Defaults", "", ""}, BuildCase{"Sni", "sni: s.example", "", "s.example"},
                      BuildCase{"FiveSecondsIsThirty", "idle-session-timeout: 5, idle-session-check-interval: 5", ""},
                      BuildCase{"SixSecondsStays", "idle-session-timeout: 6, idle-session-check-interval: 7", "",
                                "a.example", 7s, 6s},
                      BuildCase{"Udp", "udp: true", "", "a.example", 30s, 30s, true},
                      BuildCase{"Ipv6Server", "server: '2001:db8::1'", "", "2001:db8::1", 30s, 30s, false,
                                "[2001:db8::1]:8443"},
                      BuildCase{"BadEch", "ech-opts: {enable: true, config: '%%%'}",
                                "base64 decode ech config string failed: illegal base64 data"}),
    [](const auto& info) { return info.param.name; });

TEST(AnyTLSDial, ClosedAdapterRefusesDials) {
  auto a = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(a);
  EXPECT_TRUE((*a)->Close());
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*a)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  // The exact text shows that the closed client refused the dial, as an attempted connection would
  // report a session failure instead.
  EXPECT_EQ(c.error().message(), "io: read/write on closed pipe");
}

// Relies on nothing listening on loopback port 1, so that the kernel refuses the connection at
// once.
TEST(AnyTLSDial, DialFailureIsReported) {
  auto a = build("server: 127.0.0.1, port: 1");
  ASSERT_TRUE(a);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";
  m->DstPort = 80;
  auto c = RunSync(DefaultRuntime().executor(), (*a)->DialContext(Context::Background(), m));
  ASSERT_FALSE(c);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(c.error().message().rfind("failed to create session: ", 0), 0u) << c.error().message();
  // The system error code has to survive the wrapping that adds the prefix.
  EXPECT_TRUE(c.error().HasCode(std::errc::connection_refused)) << c.error().message();
}

}  // namespace
}  // namespace lunvo::adapter::outbound
