/*
 * Checks the client's preamble byte for byte against a table of padding schemes, and pins the
 * password digest and the client name to literal values. No connection is made: the tests call the
 * free functions directly. The table's ranges for packet 0 have equal bounds, which makes N exact
 * although sizes are drawn at random.
 */
#include "transport/anytls/client.h"

#include <gtest/gtest.h>

namespace lunvo::transport::anytls {
namespace {

struct PreambleCase {
  std::string name;
  std::string scheme;  // empty: no scheme at all
  size_t padding;      // N
};

class PreambleTest : public ::testing::TestWithParam<PreambleCase> {};

TEST_P(PreambleTest, LayoutMatchesTable) {
  const auto& c = GetParam();
  const auto hash = PasswordHash("pw");
  auto f = c.scheme.empty() ? nullptr : padding::NewPaddingFactory(c.scheme);
  // A mistyped scheme parses to null, which BuildPreamble treats like no scheme, so a case
  // expecting N = 0 would pass for the wrong reason without this check.
  ASSERT_TRUE(c.scheme.empty() || f);
  const auto p = BuildPreamble(hash, f.get());
  ASSERT_EQ(p.size(), 34 + c.padding);
  EXPECT_EQ(std::memcmp(p.data(), hash.data(), 32), 0);
  EXPECT_EQ(size_t(uint8_t(p[32])) << 8 | uint8_t(p[33]), c.padding);
  for (size_t i = 34; i < p.size(); ++i) ASSERT_EQ(p[i], std::byte{0}) << i;
}

// ZeroStartsWithCheck yields the list -1, 10: only the first entry counts, so N is 0 and the 10 is
// not used.
INSTANTIATE_TEST_SUITE_P(
    AnyTLS, PreambleTest,
    ::testing::Values(PreambleCase{"DefaultIs64Bytes", std::string(padding::kDefaultScheme), 30},
                      PreambleCase{"NoLineForZero", "stop=3\n1=10-10", 0},
                      PreambleCase{"ZeroStartsWithCheck", "stop=3\n0=c,10-10", 0},
                      PreambleCase{"NoScheme", "", 0},
                      PreambleCase{"LargestThatFits", "stop=3\n0=16350-16350", 16350},
                      // The whole preamble must leave in one TLS record: N is capped.
                      PreambleCase{"CappedToOneRecord", "stop=3\n0=20000-20000", 16350},
                      PreambleCase{"CapKeepsLengthAndZerosInStep", "stop=3\n0=65535-65535", 16350}),
    [](const auto& info) { return info.param.name; });

TEST(AnyTLSClient, PasswordDigest) {
  auto hex = [](const std::array<uint8_t, 32>& h) {
    std::string s;
    for (auto b : h) s += fmt::format("{:02x}", b);
    return s;
  };
  // sha256sum of nothing and of "pw".
  EXPECT_EQ(hex(PasswordHash("")), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(hex(PasswordHash("pw")), "30c96942605ed3aa4ce1b3fcac496ef268e74660b781a8bd4cd188d47bc45ad9");
}

TEST(AnyTLSClient, ClientNameCarriesEngineVersion) { EXPECT_EQ(ClientName(), "Orvane/1.10.0"); }

}  // namespace
}  // namespace lunvo::transport::anytls
