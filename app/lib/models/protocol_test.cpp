#include "models/protocol.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

Json parsed(std::string_view t) { return *json::parse(t); }

TEST(ProtocolRecords, ActionWritesKeysInOrder) {
  Action a{ActionMethod::initTarvo, "/home", false, "initTarvo#1abc"};
  EXPECT_EQ(a.toJson().dump(), R"({"method":"initTarvo","data":"/home","default-value":false,"id":"initTarvo#1abc"})");
}

TEST(ProtocolRecords, ActionResultIdOptional) {
  auto r = ActionResult::fromJson(parsed(R"({"method":"getIsInit","data":true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, std::nullopt);
  auto push = ActionResult::fromJson(parsed(R"({"id":"","method":"message","data":"{}"})"));
  ASSERT_TRUE(push);
  EXPECT_EQ(push->id, "");
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":"x","data":1})")));
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":"x","method":"teleport"})")));
  EXPECT_FALSE(ActionResult::fromJson(parsed(R"({"id":5,"method":"getIsInit"})")));
}

TEST(ProtocolRecords, AppMessageTypeRequired) {
  EXPECT_TRUE(AppMessage::fromJson(parsed(R"({"type":"loaded","data":"p"})")));
  EXPECT_FALSE(AppMessage::fromJson(parsed(R"({"data":"p"})")));
  EXPECT_FALSE(AppMessage::fromJson(parsed(R"({"type":"Log"})")));
}

TEST(ProtocolRecords, DelayValueTruncatesOrAbsent) {
  auto d = Delay::fromJson(parsed(R"({"name":"a","url":"u","value":123.9})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 123);
  auto none = Delay::fromJson(parsed(R"({"name":"a","url":"u"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->value, std::nullopt);
  EXPECT_FALSE(Delay::fromJson(parsed(R"({"url":"u"})")));
  EXPECT_EQ(Delay({"a", "u", -1}).toJson().dump(), R"({"name":"a","url":"u","value":-1})");
}

TEST(ProtocolRecords, ExternalProviderReading) {
  const char* base = R"({"name":"p","type":"Proxy","count":3.5,"vehicle-type":"HTTP","update-at":"2024-01-02T03:04:05.123456789+08:00")";
  auto p = ExternalProvider::fromJson(parsed(std::string(base) + "}"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->isUpdating);
  EXPECT_EQ(p->count, 3);
  EXPECT_EQ(p->subscriptionInfo, std::nullopt);
  EXPECT_EQ(p->updateAt.time_since_epoch().count(), 1704135845123456LL);
  auto withInfo = ExternalProvider::fromJson(parsed(std::string(base) + R"(,"subscription-info":{"Total":1073741824}})"));
  ASSERT_TRUE(withInfo) << withInfo.error();
  EXPECT_EQ(withInfo->subscriptionInfo, (SubscriptionInfo{0, 0, 1073741824, 0}));
  auto nullInfo = ExternalProvider::fromJson(parsed(std::string(base) + R"(,"subscription-info":null})"));
  ASSERT_TRUE(nullInfo);
  EXPECT_EQ(nullInfo->subscriptionInfo, std::nullopt);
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
  EXPECT_EQ(j["params"].dump(), R"({"is-patch":false,"selected-map":{},"override-dns":false,"test-url":"https://t"})");
  EXPECT_EQ((ChangeProxyParams{"G", ""}).toJson().dump(), R"({"group-name":"G","proxy-name":""})");
  EXPECT_EQ((UpdateGeoDataParams{"GeoIp", "GeoIP.dat"}).toJson().dump(), R"({"geo-type":"GeoIp","geo-name":"GeoIP.dat"})");
  CoreState s;
  Json cs = s.toJson();
  std::vector<std::string> keys;
  for (auto& [k, v] : cs.items()) { keys.push_back(k); }
  EXPECT_EQ(keys, (std::vector<std::string>{"vpn-props", "only-statistics-proxy", "current-profile-name", "bypass-domain"}));
}

}  // namespace
}  // namespace lunvo::app
