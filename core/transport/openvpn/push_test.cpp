/*
 * Feeds whole push messages to ParsePushReply and compares the resulting fields, or the exact
 * error text. The accepted replies cover both readings of ifconfig, options in an unusual order,
 * and options that are skipped or repeated. SplitPushOptions and ParseIPv4Ifconfig are also called
 * directly for edge cases that are easier to see alone.
 */
#include "transport/openvpn/push.h"

#include <gtest/gtest.h>

namespace lunvo::transport::openvpn {
namespace {

// Only for literals known to parse, since the result is dereferenced with no check.
Prefix P(std::string_view s) { return *Prefix::Parse(s); }
IpAddr A(std::string_view s) { return *IpAddr::Parse(s); }

constexpr std::string_view kSubnet =
    "PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,ifconfig 10.8.0.2 "
    "255.255.255.0,peer-id 3,cipher AES-256-GCM";

TEST(OpenVPNPush, SubnetReply) {
  std::string withZeros(kSubnet);
  withZeros.append(2, '\0');
  // The same reply with and without trailing zero bytes must give equal results. That includes
  // raw, which is stored after the zeros are stripped.
  for (std::string_view text : {kSubnet, std::string_view(withZeros)}) {
    auto r = ParsePushReply(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->raw, kSubnet);
    EXPECT_EQ(r->topology, "subnet");
    EXPECT_EQ(r->prefixes, std::vector<Prefix>{P("10.8.0.2/24")});  // host bits kept
    EXPECT_FALSE(r->peerAddress.IsValid());
    EXPECT_EQ(r->peerID, 3u);
    EXPECT_EQ(r->cipher, "AES-256-GCM");
    EXPECT_EQ(r->routeGateway, A("10.8.0.1"));
    EXPECT_EQ(r->ping, 10);
    EXPECT_EQ(r->pingRestart, 60);
    EXPECT_TRUE(r->dns.empty());
    EXPECT_FALSE(r->redirect);
    EXPECT_FALSE(r->blockIPv6);
  }
}

TEST(OpenVPNPush, Net30ReplyIsPointToPoint) {
  // openvpn 2.6's net30 reply: the route to the server's subnet, then local and remote ends.
  auto r = ParsePushReply(
      "PUSH_REPLY,route 10.9.0.1,topology net30,ping 10,ping-restart 120,ifconfig 10.9.0.6 10.9.0.5,"
      "peer-id 1,cipher CHACHA20-POLY1305");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->prefixes, std::vector<Prefix>{P("10.9.0.6/32")});
  EXPECT_EQ(r->peerAddress, A("10.9.0.5"));
  EXPECT_EQ(r->routes, (std::vector<PushRoute>{{P("10.9.0.1/32"), {}}}));
  EXPECT_EQ(r->cipher, "CHACHA20-POLY1305");
  // No topology named: net30 is the default.
  auto d = ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->prefixes, std::vector<Prefix>{P("10.8.0.6/32")});
  // The topology option may follow ifconfig.
  auto late = ParsePushReply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.0.0,topology subnet");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->prefixes, std::vector<Prefix>{P("10.8.0.2/16")});
}

// Mixes good options with ones that must be passed over without an error: a route that is no
// address, a DNS entry that is no address, "dns" in lower case and a DOMAIN option.
TEST(OpenVPNPush, RoutesDNSAndFlags) {
  auto r = ParsePushReply(
      "PUSH_REPLY,topology subnet,ifconfig 10.8.0.2 255.255.255.0,ifconfig-ipv6 fd00::2/64 fd00::1,"
      "route 192.168.10.7 255.255.255.0,route 172.16.0.0 255.240.0.0 10.8.0.1,route bogus,"
      "route-ipv6 2001:db8::/32,dhcp-option DNS 192.0.2.53,dhcp-option dns 192.0.2.54,"
      "dhcp-option DNS nope,dhcp-option DNS 2001:db8::53,dhcp-option DOMAIN example,"
      "redirect-gateway def1 bypass-dhcp,block-ipv6,peer-id 7,peer-id 9");
  ASSERT_TRUE(r) << r.error().message();
  // The second address after ifconfig-ipv6 is ignored; only the prefix is taken.
  EXPECT_EQ(r->prefixes, (std::vector<Prefix>{P("10.8.0.2/24"), P("fd00::2/64")}));
  EXPECT_EQ(r->routes, (std::vector<PushRoute>{{P("192.168.10.0/24"), {}},
                                               {P("172.16.0.0/12"), A("10.8.0.1")},
                                               {P("2001:db8::/32"), {}}}));
  EXPECT_EQ(r->dns, (std::vector<IpAddr>{A("192.0.2.53"), A("2001:db8::53")}));
  EXPECT_TRUE(r->redirect);
  EXPECT_TRUE(r->blockIPv6);
  // Of the two peer-id options, the later one wins.
  EXPECT_EQ(r->peerID, 9u);
}

// name becomes the test's suffix; error is compared in full, so a change of wording in the parser
// has to be made here too.
struct PushErrorCase {
  std::string name;
  std::string text;
  std::string error;
};

class PushErrorTest : public ::testing::TestWithParam<PushErrorCase> {};

TEST_P(PushErrorTest, Fails) {
  auto r = ParsePushReply(GetParam().text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), GetParam().error);
}

// 16777216 is one above 0xFFFFFF, the largest peer id. PeerIDNotNumber has no ifconfig either, but
// the bad number is met first, as the missing address is noticed only after all options are read.
// The mapped address does parse, so it gets the message about the address family and not the one
// about parsing.
INSTANTIATE_TEST_SUITE_P(
    OpenVPN, PushErrorTest,
    ::testing::Values(
        PushErrorCase{"AuthFailed", "AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
        PushErrorCase{"OnlyRoute", "PUSH_REPLY,route 10.0.0.0 255.0.0.0", "openvpn push reply missing ifconfig address"},
        PushErrorCase{"PeerIDTooBig", "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 16777216",
                      "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
        PushErrorCase{"PeerIDNotNumber", "PUSH_REPLY,peer-id x",
                      "parse pushed peer-id \"x\": strconv.ParseUint: parsing \"x\": invalid syntax"},
        PushErrorCase{"MappedIPv4", "PUSH_REPLY,topology subnet,ifconfig ::ffff:10.8.0.2 255.255.255.0",
                      "openvpn ifconfig requires ipv4 address and mask"},
        PushErrorCase{"BadAddress", "PUSH_REPLY,ifconfig 10.8.0.300 255.255.255.0",
                      "parse pushed ipv4 address \"10.8.0.300\": ParseAddr(\"10.8.0.300\"): unable to parse IP"},
        PushErrorCase{"BadMask", "PUSH_REPLY,ifconfig 10.8.0.3 mask",
                      "parse pushed ipv4 mask \"mask\": ParseAddr(\"mask\"): unable to parse IP"},
        PushErrorCase{"IPv6NoLength", "PUSH_REPLY,ifconfig-ipv6 fd00::2",
                      "parse pushed ipv6 address \"fd00::2\": netip.ParsePrefix: no '/'"}),
    [](const auto& info) { return info.param.name; });

TEST(OpenVPNPush, SkippedOptionsAndSplit) {
  // "peer-id" has no value and "ifconfig" only one, so neither has the words its branch asks for
  // and both are skipped.
  auto r = ParsePushReply("PUSH_REPLY,peer-id,ifconfig 10.8.0.6,ifconfig-ipv6 fd00::2/64");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->peerID, 0xFFFFFFu);
  EXPECT_EQ(r->prefixes, std::vector<Prefix>{P("fd00::2/64")});  // IPv6 only is accepted
  // The explicit length of 20 keeps the zero byte in the view: 19 characters of text and the zero.
  // The blank piece between the two commas disappears, while the space inside "a b" stays.
  EXPECT_EQ(SplitPushOptions(std::string_view("PUSH_REPLY, a b ,,c\0", 20)), (std::vector<std::string>{"a b", "c"}));
  auto mask = ParseIPv4Ifconfig("10.0.0.1", "255.0.255.0", true);
  ASSERT_TRUE(mask);
  EXPECT_EQ(mask->Bits(), 8);  // only the leading run of ones counts
}

}  // namespace
}  // namespace lunvo::transport::openvpn
