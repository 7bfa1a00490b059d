// Text forms, JSON forms and parsers of the enumerations of constant: one table per enumeration,
// numbers included, since other packages and files rely on them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "constant/adapter_type.h"
#include "constant/dns.h"
#include "constant/enum_texts_test.h"
#include "constant/inbound_type.h"
#include "constant/network.h"
#include "constant/rule_type.h"
#include "constant/tun.h"

namespace lunvo::constant {
namespace {

using enum_texts::expectTexts;

// Each row pins a number to its text, so an enumerator inserted in the middle shifts the later
// ones and fails here. 32 is the first number past the table, -1 tests the lower bound and
// INT64_MAX the far end of the underlying type.
TEST(AdapterTypeTest, TextOfEveryValueAndFallback) {
  expectTexts<AdapterType>({
      {0, "Direct"},       {1, "Reject"},       {2, "RejectDrop"},  {3, "Compatible"},
      {4, "Pass"},         {5, "Dns"},          {6, "Relay"},       {7, "Selector"},
      {8, "Fallback"},     {9, "URLTest"},      {10, "LoadBalance"}, {11, "Shadowsocks"},
      {12, "ShadowsocksR"}, {13, "Snell"},      {14, "Socks5"},     {15, "Http"},
      {16, "Vmess"},       {17, "Vless"},       {18, "Trojan"},     {19, "Hysteria"},
      {20, "Hysteria2"},   {21, "WireGuard"},   {22, "Tuic"},       {23, "Ssh"},
      {24, "Mieru"},       {25, "AnyTLS"},      {26, "Sudoku"},     {27, "Masque"},
      {28, "TrustTunnel"}, {29, "OpenVPN"},     {30, "Tailscale"},  {31, "GostRelay"},
      {32, "Unknown"},     {-1, "Unknown"},     {INT64_MAX, "Unknown"},
  });
}

// Pins the rule numbers the same way; a new type added at the end takes 35, so the first fallback
// row has to move up with it.
TEST(RuleTypeTest, TextOfEveryValueAndFallback) {
  expectTexts<RuleType>({
      {0, "Domain"},            {1, "DomainSuffix"},        {2, "DomainKeyword"},
      {3, "DomainRegex"},       {4, "DomainWildcard"},      {5, "GeoSite"},
      {6, "GeoIP"},             {7, "SrcGeoIP"},            {8, "IPASN"},
      {9, "SrcIPASN"},          {10, "IPCIDR"},             {11, "SrcIPCIDR"},
      {12, "IPSuffix"},         {13, "SrcIPSuffix"},        {14, "SrcPort"},
      {15, "DstPort"},          {16, "InPort"},             {17, "DSCP"},
      {18, "InUser"},           {19, "InName"},             {20, "InType"},
      {21, "ProcessName"},      {22, "ProcessPath"},        {23, "ProcessNameRegex"},
      {24, "ProcessPathRegex"}, {25, "ProcessNameWildcard"}, {26, "ProcessPathWildcard"},
      {27, "RuleSet"},          {28, "Network"},            {29, "Uid"},
      {30, "SubRules"},         {31, "Match"},              {32, "AND"},
      {33, "OR"},               {34, "NOT"},                {35, "Unknown"},
      {-1, "Unknown"},
  });
}

// The fallback here is "invalid", not "Unknown". MarshalJSON gives finished JSON, quotes included,
// and must match what the nlohmann conversion dumps.
TEST(NetWorkTest, TextAndJson) {
  expectTexts<NetWork>({{0, "tcp"}, {1, "udp"}, {2, "all"}, {3, "invalid"}, {-1, "invalid"}});
  EXPECT_EQ(MarshalJSON(NetWork::UDP), "\"udp\"");
  EXPECT_EQ(nlohmann::ordered_json(NetWork::UDP).dump(), "\"udp\"");
}

// Type: the text form differs from the payload spelling the parser takes.
struct TypeRow {
  int64_t value;
  std::string_view text;
  // The spelling ParseType takes: all capitals in every row, even where the text form is mixed, as
  // with "SOCKS4" against "Socks4".
  std::string_view payload;
};

// Takes each row both ways: the number must print as text, and payload must parse back to the same
// number. A new inbound type needs a row here, and the fallback check below must move past it.
TEST(InboundTypeTest, TextFormAndParserAgreeOnEveryValue) {
  const std::vector<TypeRow> rows = {
      {0, "HTTP", "HTTP"},           {1, "HTTPS", "HTTPS"},         {2, "Socks4", "SOCKS4"},
      {3, "Socks5", "SOCKS5"},       {4, "ShadowSocks", "SHADOWSOCKS"}, {5, "Vmess", "VMESS"},
      {6, "Vless", "VLESS"},         {7, "Redir", "REDIR"},         {8, "TProxy", "TPROXY"},
      {9, "Trojan", "TROJAN"},       {10, "Tunnel", "TUNNEL"},      {11, "Tun", "TUN"},
      {12, "Tuic", "TUIC"},          {13, "Hysteria2", "HYSTERIA2"}, {14, "AnyTLS", "ANYTLS"},
      {15, "Mieru", "MIERU"},        {16, "Sudoku", "SUDOKU"},      {17, "TrustTunnel", "TRUSTTUNNEL"},
      {18, "Inner", "INNER"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    EXPECT_EQ(String(static_cast<Type>(row.value)), row.text);
    auto parsed = ParseType(row.payload);
    // Must be an ASSERT: it leaves the test before the next line dereferences a result that holds
    // no value.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(static_cast<int64_t>(*parsed), row.value);
  }
  // 19 is the first number after Inner.
  EXPECT_EQ(String(static_cast<Type>(19)), "Unknown");
  EXPECT_EQ(String(static_cast<Type>(-1)), "Unknown");
}

// The rows are near misses: wrong case, an incomplete name, a leading space that must not be
// trimmed, and "Unknown", which is printed as a fallback but must not be read back. The error has
// to repeat the input unchanged.
TEST(InboundTypeTest, ParserIsCaseSensitive) {
  for (std::string_view bad : {"Https", "Http", "tun", "SOCKS", "", " HTTP", "Unknown"}) {
    SCOPED_TRACE(bad);
    auto parsed = ParseType(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), fmt::format("unknown type: {}", bad));
  }
}

// The second check reaches Tun through its number, 11, so both JSON paths are held to the text
// form and not to the number.
TEST(InboundTypeTest, JsonIsTheTextForm) {
  EXPECT_EQ(MarshalJSON(Type::Tun), "\"Tun\"");
  EXPECT_EQ(nlohmann::ordered_json(static_cast<Type>(11)).dump(), "\"Tun\"");
}

// A row of a case-insensitive text parser: nullopt means the parse must fail.
struct ParseRow {
  std::string_view text;
  std::optional<int64_t> want;
};

// Runs UnmarshalText on each row with a variable preset to start, and compares either the parsed
// number or the error text. Only a row that wants a value other than start shows that the parser
// wrote something, so choose start with the rows in mind.
template <typename E>
void expectParses(const std::vector<ParseRow>& rows, E start, std::string_view error) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Preset again for each row, so that one row's result cannot pass for the next one's.
    E value = start;
    auto r = UnmarshalText(value, row.text);
    if (row.want) {
      // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
      // calling test goes on.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(static_cast<int64_t>(value), *row.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), error);
      EXPECT_EQ(value, start) << "a failed parse must leave the value unchanged";
    }
  }
}

// Hosts has a text although the parser refuses it, since the value still has to be printed. 4 and
// 9 both lie past the table.
TEST(DNSModeTest, TextTable) {
  expectTexts<DNSMode>({{0, "normal"}, {1, "fake-ip"}, {2, "redir-host"}, {3, "hosts"}, {4, "unknown"},
                        {-1, "unknown"}});
  EXPECT_EQ(MarshalText(DNSMode::Hosts), "hosts");
  EXPECT_EQ(MarshalText(static_cast<DNSMode>(9)), "unknown");
}

// Starting from Hosts, which no accepted text produces, makes every successful row a visible
// change. "fakeip" fails because only letter case is forgiven, not a missing hyphen.
TEST(DNSModeTest, ParserIgnoresCaseAndRefusesHosts) {
  expectParses<DNSMode>({{"normal", 0}, {"fake-ip", 1}, {"Fake-IP", 1}, {"FAKE-IP", 1}, {"redir-host", 2},
                         {"Redir-Host", 2}, {"hosts", std::nullopt}, {"fakeip", std::nullopt},
                         {"", std::nullopt}},
                        DNSMode::Hosts, "invalid mode");
}

// "dual" appears both as the text of 0 and as the fallback for 5 and -1, so the printed text alone
// does not tell them apart.
TEST(DNSPreferTest, TextTableFallsBackToDual) {
  expectTexts<DNSPrefer>({{0, "dual"}, {1, "ipv4"}, {2, "ipv6"}, {3, "ipv4-prefer"}, {4, "ipv6-prefer"},
                          {5, "dual"}, {-1, "dual"}});
  EXPECT_EQ(MarshalText(DNSPrefer::IPv6Prefer), "ipv6-prefer");
}

// No row holds nullopt, so the helper's failure branch is not reached and the error argument is
// never compared.
TEST(DNSPreferTest, ParserNeverFailsAndMeansDualOnUnknown) {
  // Start from a non-dual value so that a miss visibly resets to dual.
  expectParses<DNSPrefer>({{"dual", 0}, {"ipv4", 1}, {"IPv6", 2}, {"ipv4-prefer", 3}, {"IPV6-PREFER", 4},
                           {"Ipv6-Prefer", 4}, {"both", 0}, {"", 0}, {"ipv4prefer", 0}},
                          DNSPrefer::IPv4Only, "");
}

// "black" must fail: a prefix of an accepted text is not a match. The failing rows also check that
// WhiteList, the start value, is left in place.
TEST(FilterModeTest, TextTableAndParser) {
  expectTexts<FilterMode>({{0, "blacklist"}, {1, "whitelist"}, {2, "rule"}, {3, "unknown"}});
  EXPECT_EQ(MarshalText(FilterMode::Rule), "rule");
  expectParses<FilterMode>({{"blacklist", 0}, {"WhiteList", 1}, {"RULE", 2}, {"black", std::nullopt},
                            {"", std::nullopt}},
                           FilterMode::WhiteList, "invalid mode");
}

// The text form "gVisor" itself contains a capital, so a parser that lowered only its input and
// compared it with the table would miss all three spellings.
TEST(TUNStackTest, TextTableAndParser) {
  expectTexts<TUNStack>({{0, "gVisor"}, {1, "System"}, {2, "Mixed"}, {3, "unknown"}});
  EXPECT_EQ(MarshalText(TUNStack::GVisor), "gVisor");
  expectParses<TUNStack>({{"gvisor", 0}, {"gVisor", 0}, {"GVISOR", 0}, {"system", 1}, {"MiXeD", 2},
                          {"lwip", std::nullopt}, {"", std::nullopt}},
                         TUNStack::Mixed, "invalid tun stack");
}

// By default nlohmann-json writes an enumeration as a number; a matching to_json overload is what
// gives the text here. ordered_json keeps insertion order, which allows the whole dump to be
// compared as one string.
TEST(EnumJsonTest, ConfigurationEnumsWriteTheirTextForm) {
  nlohmann::ordered_json j;
  j["enhanced-mode"] = DNSMode::FakeIP;
  j["ip-version"] = DNSPrefer::IPv4Prefer;
  j["fake-ip-filter-mode"] = FilterMode::WhiteList;
  j["stack"] = TUNStack::GVisor;
  EXPECT_EQ(j.dump(),
            R"({"enhanced-mode":"fake-ip","ip-version":"ipv4-prefer","fake-ip-filter-mode":"whitelist",)"
            R"("stack":"gVisor"})");
}

// 40 lies past the last adapter number, 31, so formatting an unlisted value must print the
// fallback rather than fail.
TEST(EnumFormatTest, LogLinesPrintTheTextForm) {
  EXPECT_EQ(fmt::format("{} {} {} {}", RuleType::DomainSuffix, Type::Inner, AdapterType::Selector,
                        static_cast<AdapterType>(40)),
            "DomainSuffix Inner Selector Unknown");
  // The formatter inherits the string_view format options, so width and alignment work: "tcp" in a
  // field of 6 gets three spaces in front.
  EXPECT_EQ(fmt::format("[{:>6}]", NetWork::TCP), "[   tcp]");
}

}  // namespace
}  // namespace lunvo::constant
