#include "transport/hysteria2/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "transport/hysteria2/padding.h"

namespace lunvo::transport::hysteria2 {
namespace {

std::string value(const AuthHeaders& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(Hysteria2AuthTest, RequestCarriesTheFieldsAndParsesBack) {
  const auto h = BuildAuthRequest({"s3cret", 12500000}, "pad");
  EXPECT_EQ(value(h, ":method"), "POST");
  EXPECT_EQ(value(h, ":path"), "/auth");
  EXPECT_EQ(value(h, ":authority"), "hysteria");
  EXPECT_EQ(value(h, "hysteria-auth"), "s3cret");
  EXPECT_EQ(value(h, "hysteria-cc-rx"), "12500000");
  EXPECT_EQ(value(h, "hysteria-padding"), "pad");
  EXPECT_TRUE(h.front().first.starts_with(":"));
  const auto back = ParseAuthRequest(h);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->auth, "s3cret");
  EXPECT_EQ(back->rx, 12500000u);
}

TEST(Hysteria2AuthTest, OnlyTheAuthenticationRequestIsOne) {
  const AuthHeaders base = BuildAuthRequest({"pw", 0}, "");
  struct Case {
    std::string_view name;
    std::string_view field;
    std::string_view value;  // "" removes the field
    bool is_auth;
    uint64_t rx;
  };
  for (const auto& c : {Case{"as_built", "", "", true, 0}, Case{"get", ":method", "GET", false, 0},
                        Case{"other_path", ":path", "/", false, 0}, Case{"path_with_query", ":path", "/auth?x", false, 0},
                        Case{"other_authority", ":authority", "example.com", false, 0},
                        Case{"no_authority", ":authority", "", false, 0}, Case{"rate_text", "hysteria-cc-rx", "12x", true, 0},
                        Case{"rate_negative", "hysteria-cc-rx", "-5", true, 0},
                        Case{"rate_over_64_bits", "hysteria-cc-rx", "18446744073709551616", true, 0},
                        Case{"rate_largest", "hysteria-cc-rx", "18446744073709551615", true, ~uint64_t{0}},
                        Case{"no_rate", "hysteria-cc-rx", "", true, 0}}) {
    AuthHeaders h;
    for (const auto& [k, v] : base) {
      if (k != c.field) h.emplace_back(k, v);
      else if (!c.value.empty()) h.emplace_back(k, std::string(c.value));
    }
    const auto got = ParseAuthRequest(h);
    ASSERT_EQ(got.has_value(), c.is_auth) << c.name;
    if (got) {
      EXPECT_EQ(got->rx, c.rx) << c.name;
      EXPECT_EQ(got->auth, "pw") << c.name;
    }
  }
}

TEST(Hysteria2AuthTest, ResponseFieldsAndTheirReading) {
  const auto ok = BuildAuthResponse({true, 1000, false}, "xyz");
  EXPECT_EQ(value(ok, ":status"), "233");
  EXPECT_EQ(value(ok, "hysteria-udp"), "true");
  EXPECT_EQ(value(ok, "hysteria-cc-rx"), "1000");
  EXPECT_EQ(value(ok, "hysteria-padding"), "xyz");
  EXPECT_EQ(value(BuildAuthResponse({false, 0, true}, ""), "hysteria-cc-rx"), "auto");
  EXPECT_EQ(value(BuildAuthResponse({false, 0, true}, ""), "hysteria-udp"), "false");

  struct Case {
    std::string_view name;
    AuthHeaders headers;
    std::optional<AuthResponse> want;  // nothing: a failed authentication
  };
  const Case cases[] = {
      {"rate", ok, AuthResponse{true, 1000, false}},
      {"unlimited", {{":status", "233"}, {"hysteria-udp", "false"}, {"hysteria-cc-rx", "0"}}, AuthResponse{false, 0, false}},
      {"auto", {{":status", "233"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "auto"}}, AuthResponse{true, 0, true}},
      {"rate_absent", {{":status", "233"}}, AuthResponse{false, 0, true}},
      {"rate_unreadable", {{":status", "233"}, {"hysteria-cc-rx", "fast"}}, AuthResponse{false, 0, true}},
      {"udp_not_exactly_true", {{":status", "233"}, {"hysteria-udp", "TRUE"}, {"hysteria-cc-rx", "5"}}, AuthResponse{false, 5, false}},
      {"ok_is_not_enough", {{":status", "200"}, {"hysteria-udp", "true"}, {"hysteria-cc-rx", "0"}}, std::nullopt},
      {"not_found", {{":status", "404"}}, std::nullopt},
      {"no_status", {{"hysteria-udp", "true"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseAuthResponse(c.headers);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->udp, c.want->udp) << c.name;
    EXPECT_EQ(got->rx, c.want->rx) << c.name;
    EXPECT_EQ(got->rx_auto, c.want->rx_auto) << c.name;
  }
  EXPECT_EQ(ParseAuthResponse({{":status", "404"}}).error().message(), "hysteria2: authentication failed, status 404");
  EXPECT_EQ(ParseAuthResponse({}).error().message(), "hysteria2: authentication failed, status missing");
}

TEST(Hysteria2PaddingTest, LengthsStayInTheirRangeAndVary) {
  std::set<size_t> lengths;
  for (int i = 0; i < 200; ++i) {
    const auto t = RandomPaddingText(kAuthRequestPadding);
    ASSERT_GE(t.size(), kAuthRequestPadding.min);
    ASSERT_LT(t.size(), kAuthRequestPadding.max);
    for (char ch : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << int(ch);
    const auto b = RandomPaddingBytes(kTcpRequestPadding);
    ASSERT_GE(b.size(), kTcpRequestPadding.min);
    ASSERT_LT(b.size(), kTcpRequestPadding.max);
    lengths.insert(b.size());
  }
  EXPECT_GT(lengths.size(), 50u);
}

}  // namespace
}  // namespace lunvo::transport::hysteria2
