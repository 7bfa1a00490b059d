/*
 * Pins the JSON forms of the protocol records: which keys a reader requires, how it treats absent,
 * null or wrongly typed values, and the exact text a writer gives. The first tests call fromJson()
 * and toJson() directly on hand-picked values. The later ones are table driven: each row holds an
 * input text, an instantiation of readAndWrite() for its record type and the expected output. That
 * helper also checks that the written form reads back equal. No state passes from one test to
 * another.
 */
#include "models/protocol.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

// The parse result is dereferenced without a check, so t must be well-formed JSON. Texts that a
// reader has to reject are therefore valid JSON with unsuitable content, not broken syntax.
Json parsed(std::string_view t) { return *json::parse(t); }

TEST(ProtocolRecords, ActionWritesKeysInOrder) {
  Action a{ActionMethod::initTarvo, "/home", false, "initTarvo#1abc"};
  // Comparing the dumped text makes key order part of the contract: "method" comes before "data",
  // which alphabetical sorting would reverse, so the JSON object has to keep insertion order. The
  // default value false is written out, not dropped.
  EXPECT_EQ(a.toJson().dump(), R"({"method":"initTarvo","data":"/home","default-value":false,"id":"initTarvo#1abc"})");
}

TEST(ProtocolRecords, ActionResultIdOptional) {
  // Without an id the read still succeeds and gives nullopt. The push text below has an empty id,
  // which has to stay "" so that the two cases can be told apart.
  auto r = ActionResult::fromJson(parsed(R"({"method":"getIsInit","data":true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, std::nullopt);
  auto push = ActionResult::fromJson(parsed(R"({"id":"","method":"message","data":"{}"})"));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->id, "");
  // Three ways to fail: no method, an unknown method name, and an id that is a number. The id may
  // be absent, but when present it has to be text.
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":"x","data":1})")));
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":"x","method":"teleport"})")));
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":5,"method":"getIsInit"})")));
}

TEST(ProtocolRecords, AppMessageTypeRequired) {
  EXPECT_TRUE(AppMessage::fromJson(parsed(R"({"type":"loaded","data":"p"})")));
  // There is no fallback for type: data alone makes the read fail.
  EXPECT_FALSE(AppMessage::fromJson(parsed(R"({"data":"p"})")));
  EXPECT_FALSE(AppMessage::fromJson(parsed(R"({"type":"Log"})")));
}

TEST(ProtocolRecords, DelayValueTruncatesOrAbsent) {
  auto d = Delay::fromJson(parsed(R"({"name":"a","url":"u","value":123.9})"));
  ASSERT_TRUE(d);
  // The fraction is cut off, not rounded: 123.9 gives 123, where rounding would give 124.
  EXPECT_EQ(d->value, 123);
  auto none = Delay::fromJson(parsed(R"({"name":"a","url":"u"})"));
  ASSERT_TRUE(none);
  // An absent value stays nullopt instead of turning into 0, so a missing measurement differs from
  // any number.
  EXPECT_EQ(none->value, std::nullopt);
  EXPECT_FALSE(Delay::fromJson(parsed(R"({"url":"u"})")));
  // A negative value goes out unchanged; the writer neither clamps it nor turns it into null.
  EXPECT_EQ(Delay({"a", "u", -1}).toJson().dump(), R"({"name":"a","url":"u","value":-1})");
}

TEST(ProtocolRecords, ExternalProviderReading) {
  // Left without its closing brace so that each use can append more keys. Whoever uses it has to
  // add the brace, or parsed() would dereference a failed parse.
  const char* base = R"({"name":"p","type":"Proxy","count":3.5,"vehicle-type":"HTTP","update-at":"2024-01-02T03:04:05.123456789+08:00")";
  auto p = ExternalProvider::fromJson(parsed(std::string(base) + "}"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->isUpdating);
  // Counts are cut like delays: 3.5 reads as 3.
  EXPECT_EQ(p->count, 3);
  EXPECT_EQ(p->subscriptionInfo, std::nullopt);
  // Microseconds since the epoch. 03:04:05 at +08:00 is 19:04:05 UTC on the day before, which is
  // second 1704135845. Of the nine fraction digits the first six are kept, so .123456789 adds
  // 123456 and the last three are dropped without rounding.
  EXPECT_EQ(p->updateAt.time_since_epoch().count(), 1704135845123456LL);
  auto withInfo = ExternalProvider::fromJson(parsed(std::string(base) + R"(,"subscription-info":{"Total":1073741824}})"));
  ASSERT_TRUE(withInfo) << withInfo.error();
  // Only "Total" is in the text, so the other three numbers read as 0 and the object as a whole
  // still counts as present.
  EXPECT_EQ(withInfo->subscriptionInfo, (SubscriptionInfo{0, 0, 1073741824, 0}));
  auto nullInfo = ExternalProvider::fromJson(parsed(std::string(base) + R"(,"subscription-info":null})"));
  ASSERT_TRUE(nullInfo);
  // An explicit null gives the same result as leaving the key out.
  EXPECT_EQ(nullInfo->subscriptionInfo, std::nullopt);
  // The one key of the base text that is missing here is count, which shows that it is required.
  EXPECT_FALSE(ExternalProvider::fromJson(parsed(R"({"name":"p","type":"Proxy","vehicle-type":"HTTP","update-at":"2024-01-02T03:04:05Z"})")));
  // Written back in the lower-case profile form, and read back by the same reader
  // only through its own keys: the writer exists for symmetry.
  EXPECT_TRUE(withInfo->toJson()["subscription-info"].contains("total"));
}

TEST(ProtocolRecords, PayloadKeys) {
  UpdateConfigParams u;
  u.profileId = "";
  u.params.testUrl = "https://t";
  Json j = u.toJson();
  EXPECT_EQ(j["profile-id"], "");
  // Only testUrl was set. The other members still appear with their defaults, and the empty map is
  // written as {} and not as null.
  EXPECT_EQ(j["params"].dump(), R"({"is-patch":false,"selected-map":{},"override-dns":false,"test-url":"https://t"})");
  EXPECT_EQ((ChangeProxyParams{"G", ""}).toJson().dump(), R"({"group-name":"G","proxy-name":""})");
  EXPECT_EQ((UpdateGeoDataParams{"GeoIp", "GeoIP.dat"}).toJson().dump(), R"({"geo-type":"GeoIp","geo-name":"GeoIP.dat"})");
  CoreState s;
  Json cs = s.toJson();
  std::vector<std::string> keys;
  // items() walks the object by reference, so the JSON is held in the local cs, which outlives the
  // loop.
  for (auto& [k, v] : cs.items()) { keys.push_back(k); }
  // A default state writes exactly these four keys in this order. Adding a member to the writer,
  // or moving one, has to be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"vpn-props", "only-statistics-proxy", "current-profile-name", "bypass-domain"}));
}

}  // namespace
}  // namespace lunvo::app

namespace lunvo::app {
namespace {

// Reads a record, checks that what it writes reads back equal, and gives what it writes.
template <class R>
std::optional<std::string> readAndWrite(const Json& j) {
  auto r = R::fromJson(j);
  if (!r) { return std::nullopt; }
  // The second read starts from the written form, not from the input, so input that gets
  // normalised still passes: 12.7 becomes 12 on the first read and stays 12 on the second.
  auto back = R::fromJson(r->toJson());
  // EXPECT and not ASSERT, because the ASSERT macros return void and cannot be used in a function
  // that returns a value. Testing back first keeps a failed second read from being dereferenced.
  EXPECT_TRUE(back && *back == *r) << "written form does not read back equal: " << r->toJson().dump();
  return r->toJson().dump();
}

// One row of the table. read is a plain function pointer, so rows for different record types fit
// into one parameter type. name becomes part of the test's name, so it has to be unique and made
// of letters, digits and underscores.
struct BridgeCase {
  std::string_view name;
  std::optional<std::string> (*read)(const Json&);
  std::string text;
  std::optional<std::string> written;  // none: the reader must fail
};

class BridgeRecordTest : public testing::TestWithParam<BridgeCase> {};

TEST_P(BridgeRecordTest, ReadsAndWrites) {
  const BridgeCase& c = GetParam();
  // Both sides are optional, so one comparison covers both outcomes: a rejected input gives
  // nullopt and matches a row whose written is nullopt.
  EXPECT_EQ(c.read(*json::parse(c.text)), c.written);
}

// A macro and not a constant, because adjacent string literals are joined at compile time and rows
// can place this text between their own pieces. It is a complete object with its braces.
#define LUNVO_METADATA                                                                                         \
  R"({"uid":10123,"network":"tcp","sourceIP":"10.0.0.2","sourcePort":"40000","destinationIP":"1.1.1.1",)" \
  R"("destinationPort":"443","host":"a.example","process":"","remoteDestination":"1.1.1.1"})"
// Object members without the surrounding braces and without dnsServerAddress. Rows add the braces
// and start further members with a comma; adding only the braces gives the case where the DNS
// address is missing.
#define LUNVO_VPN_REQUIRED                                                                                 \
  R"("enable":true,"port":7890,"allowBypass":false,"systemProxy":true,"bypassDomain":["localhost"],)" \
  R"("ipv4Address":"172.19.0.1/30","ipv6Address":"fdfe:dcba:9876::1/126")"

// The rows show which gaps are filled and which are fatal. Unknown keys such as "extra" vanish on
// writing, and absent data becomes null. For the VPN options an absent accessControl is written as
// null and an absent routeAddress as [], while a missing enable or dnsServerAddress fails the
// read. A partly filled accessControl gains its defaults, such as an empty rejectList and sort
// "none", but an unknown mode in it rejects the whole record.
INSTANTIATE_TEST_SUITE_P(
    ProtocolRecords, BridgeRecordTest,
    testing::Values(
        BridgeCase{"invoke_protect", &readAndWrite<InvokeMessage>, R"({"type":"protect","data":{"id":"s1","value":7}})",
                   R"({"type":"protect","data":{"id":"s1","value":7}})"},
        BridgeCase{"invoke_without_data", &readAndWrite<InvokeMessage>, R"({"type":"process","extra":1})",
                   R"({"type":"process","data":null})"},
        BridgeCase{"invoke_unknown_type", &readAndWrite<InvokeMessage>, R"({"type":"vpn","data":1})", std::nullopt},
        BridgeCase{"invoke_missing_type", &readAndWrite<InvokeMessage>, R"({"data":1})", std::nullopt},
        BridgeCase{"fd", &readAndWrite<Fd>, R"({"id":"s1","value":12})", R"({"id":"s1","value":12})"},
        BridgeCase{"fd_real_value_truncated", &readAndWrite<Fd>, R"({"id":"s1","value":12.7})", R"({"id":"s1","value":12})"},
        BridgeCase{"fd_missing_value", &readAndWrite<Fd>, R"({"id":"s1"})", std::nullopt},
        BridgeCase{"fd_id_not_text", &readAndWrite<Fd>, R"({"id":1,"value":1})", std::nullopt},
        BridgeCase{"process_data", &readAndWrite<ProcessData>, R"({"id":"p1","metadata":)" LUNVO_METADATA "}",
                   R"({"id":"p1","metadata":)" LUNVO_METADATA "}"},
        BridgeCase{"process_data_missing_metadata", &readAndWrite<ProcessData>, R"({"id":"p1"})", std::nullopt},
        BridgeCase{"process_data_bad_metadata", &readAndWrite<ProcessData>, R"({"id":"p1","metadata":{"uid":1}})",
                   std::nullopt},
        BridgeCase{"process_map_item", &readAndWrite<ProcessMapItem>, R"({"id":"p1","value":"org.example.app"})",
                   R"({"id":"p1","value":"org.example.app"})"},
        BridgeCase{"process_map_item_not_found", &readAndWrite<ProcessMapItem>, R"({"id":"p1","value":""})",
                   R"({"id":"p1","value":""})"},
        BridgeCase{"process_map_item_missing_value", &readAndWrite<ProcessMapItem>, R"({"id":"p1"})", std::nullopt},
        BridgeCase{"vpn_options_optional_keys_absent", &readAndWrite<AndroidVpnOptions>,
                   "{" LUNVO_VPN_REQUIRED R"(,"dnsServerAddress":"172.19.0.2"})",
                   R"({"enable":true,"port":7890,"accessControl":null,"allowBypass":false,"systemProxy":true,)"
                   R"("bypassDomain":["localhost"],"ipv4Address":"172.19.0.1/30","ipv6Address":"fdfe:dcba:9876::1/126",)"
                   R"("routeAddress":[],"dnsServerAddress":"172.19.0.2"})"},
        BridgeCase{"vpn_options_full", &readAndWrite<AndroidVpnOptions>,
                   "{" LUNVO_VPN_REQUIRED R"(,"dnsServerAddress":"172.19.0.2","routeAddress":["0.0.0.0/1"],)"
                   R"("accessControl":{"enable":true,"mode":"acceptSelected","acceptList":["a"]}})",
                   R"({"enable":true,"port":7890,"accessControl":{"enable":true,"mode":"acceptSelected",)"
                   R"("acceptList":["a"],"rejectList":[],"sort":"none","isFilterSystemApp":true},"allowBypass":false,)"
                   R"("systemProxy":true,"bypassDomain":["localhost"],"ipv4Address":"172.19.0.1/30",)"
                   R"("ipv6Address":"fdfe:dcba:9876::1/126","routeAddress":["0.0.0.0/1"],"dnsServerAddress":"172.19.0.2"})"},
        BridgeCase{"vpn_options_missing_dns", &readAndWrite<AndroidVpnOptions>, "{" LUNVO_VPN_REQUIRED "}", std::nullopt},
        BridgeCase{"vpn_options_port_as_text", &readAndWrite<AndroidVpnOptions>,
                   R"({"enable":true,"port":"7890","allowBypass":false,"systemProxy":true,"bypassDomain":[],)"
                   R"("ipv4Address":"","ipv6Address":"","dnsServerAddress":""})",
                   std::nullopt},
        BridgeCase{"vpn_options_missing_enable", &readAndWrite<AndroidVpnOptions>,
                   R"({"port":1,"allowBypass":false,"systemProxy":true,"bypassDomain":[],)"
                   R"("ipv4Address":"","ipv6Address":"","dnsServerAddress":""})",
                   std::nullopt},
        BridgeCase{"vpn_options_unknown_access_mode", &readAndWrite<AndroidVpnOptions>,
                   "{" LUNVO_VPN_REQUIRED R"(,"dnsServerAddress":"","accessControl":{"mode":"everything"}})",
                   std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

#undef LUNVO_METADATA
#undef LUNVO_VPN_REQUIRED

}  // namespace
}  // namespace lunvo::app
