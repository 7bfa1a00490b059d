/*
 * Checks how Config is read from stored JSON and written back. The read helper parses a text and
 * hands it to Config::compatibleFromJson with a fake SecretBox; the tests then look at the
 * resulting fields, or at the output of toJson made with the same box. The ConfigRead table covers
 * damaged, partial and older input, and separates values that fall back to a default from values
 * that make the whole read fail.
 */
#include "models/config.h"

#include <gtest/gtest.h>

namespace lunvo::app {
namespace {

// Reversible and visibly not the clear text, enough to see that the writer protects.
class FakeBox final : public SecretBox {
public:
  std::string protect(const std::string& plain) const override { return "P:" + plain; }
  // Only text that begins with the "P:" mark is accepted, and the mark is cut off: "P:abc" gives
  // "abc", while "abc" gives nullopt. A password stored as plain text takes the nullopt branch.
  std::optional<std::string> unprotect(const std::string& stored) const override {
    if (stored.rfind("P:", 0) != 0) { return std::nullopt; }
    return stored.substr(2);
  }
};
const FakeBox kBox;

// The parse result is dereferenced directly, so text must be well-formed JSON; the failing rows
// are wrong in content, not in syntax.
Result<Config> read(std::string_view text) { return Config::compatibleFromJson(*json::parse(text), kBox); }

TEST(Config, EmptyObjectEqualsStartUpDefault) {
  auto c = read("{}");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, Config{});
  EXPECT_EQ(c->themeProps, defaultThemeProps());
  EXPECT_EQ(c->toJson(kBox).dump(), Config{}.toJson(kBox).dump());
}

TEST(Config, WritesAllTwelveKeysWithNulls) {
  Json j = Config{}.toJson(kBox);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) { keys.push_back(k); }
  // The vector comparison depends on order, so this pins the order of the keys as well as their
  // names. A key added to toJson has to be added here in the same place.
  EXPECT_EQ(keys, (std::vector<std::string>{"appSetting", "profiles", "hotKeyActions", "currentProfileId",
                                            "overrideDns", "dav", "networkProps", "vpnProps", "themeProps",
                                            "proxiesStyle", "windowProps", "patchTarvoConfig"}));
  EXPECT_TRUE(j["currentProfileId"].is_null());
  EXPECT_TRUE(j["dav"].is_null());
  EXPECT_EQ(j["networkProps"]["bypassDomain"].size(), 17u);
  EXPECT_EQ(j["networkProps"]["bypassDomain"][13], "172.2*");
}

TEST(Config, FullRecordRoundTrips) {
  Config c;
  c.profiles.push_back(Profile::normal("https://sub.example/p", DateTime{std::chrono::seconds{1700000000}}));
  c.profiles[0].selectedMap.set("G", "A");
  // The id comes from the creation time, here "1700000000000", so it is copied from the profile
  // instead of written out.
  c.currentProfileId = c.profiles[0].id;
  c.hotKeyActions.push_back(HotKeyAction{HotAction::tun, 4, {KeyboardModifier::alt, KeyboardModifier::meta}});
  c.dav = DAV{"https://dav.example", "u", "secret", "b.zip"};
  c.windowProps.top = 10.5;
  // An empty list is a choice of its own and must come back empty, not as the default widgets.
  c.appSetting.dashboardWidgets = {};
  auto back = read(c.toJson(kBox).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  ASSERT_NE(back->currentProfile(), nullptr);
  EXPECT_EQ(back->currentProfile()->url, "https://sub.example/p");
}

TEST(Config, DavPasswordNeverWrittenInClear) {
  Config c;
  c.dav = DAV{"https://dav.example", "u", "hunter2", "backup.zip"};
  std::string text = c.toJson(kBox).dump();
  // The quotes belong to the search: the protected text "P:hunter2" still contains hunter2, but
  // not as a complete JSON string.
  EXPECT_EQ(text.find("\"hunter2\""), std::string::npos);
  EXPECT_NE(text.find("P:hunter2"), std::string::npos);
  // An older plain value is taken as it stands.
  auto old = read(R"({"dav":{"uri":"u","user":"n","password":"plain"}})");
  ASSERT_TRUE(old) << old.error();
  EXPECT_EQ(old->dav->password, "plain");
  EXPECT_EQ(old->dav->fileName, "backup.zip");
}

// One table row. ok tells whether the read should succeed; check may be left empty, as in the
// failing rows, where there is no Config to look at.
struct ReadCase {
  std::string name;
  std::string text;
  bool ok;
  std::function<void(const Config&)> check;
};
class ConfigRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ConfigRead, MatchesTable) {
  const auto& c = GetParam();
  auto r = read(c.text);
  ASSERT_EQ(r.has_value(), c.ok) << (r ? "read a config that should fail" : r.error());
  if (r && c.check) { c.check(*r); }
}

// Bad widgets or a bad theme cost only that value, which falls back to its default, while an
// unknown route mode, a text for a bool, a bad patch config or a profile without an id fails the
// whole read. The row name becomes part of the test name, so it must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Stored, ConfigRead,
    ::testing::Values(
        ReadCase{"widgets_with_unknown_give_default",
                 R"({"appSetting":{"dashboardWidgets":["memoryInfo","clock"]}})", true,
                 [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets()); }},
        ReadCase{"widgets_empty_stays_empty", R"({"appSetting":{"dashboardWidgets":[]}})", true,
                 [](const Config& c) { EXPECT_TRUE(c.appSetting.dashboardWidgets.empty()); }},
        ReadCase{"widgets_null_element_default", R"({"appSetting":{"dashboardWidgets":["memoryInfo",null]}})", true,
                 [](const Config& c) { EXPECT_EQ(c.appSetting.dashboardWidgets, defaultDashboardWidgets()); }},
        ReadCase{"theme_bad_mode_gives_default_theme", R"({"themeProps":{"themeMode":"blue"}})", true,
                 [](const Config& c) { EXPECT_EQ(c.themeProps, defaultThemeProps()); }},
        ReadCase{"theme_partial_object", R"({"themeProps":{"pureBlack":true}})", true,
                 [](const Config& c) {
                   // A theme object with valid fields is read field by field and not replaced as a
                   // whole: with only pureBlack given, the colour stays unset and the mode is
                   // system.
                   EXPECT_EQ(c.themeProps.primaryColor, std::nullopt);
                   EXPECT_EQ(c.themeProps.themeMode, ThemeMode::system);
                   EXPECT_TRUE(c.themeProps.pureBlack);
                 }},
        ReadCase{"theme_not_object_gives_default_theme", R"({"themeProps":"dark"})", true,
                 [](const Config& c) { EXPECT_EQ(c.themeProps, defaultThemeProps()); }},
        ReadCase{"old_access_control_moves_into_vpn",
                 R"({"accessControl":{"mode":"acceptSelected","acceptList":["a"]},"isAccessControl":true,"vpnProps":{}})",
                 true,
                 [](const Config& c) {
                   // The old top-level flag ends up in enable, and the old record supplies mode
                   // and list. This needs vpnProps in the input, even an empty one; the next row
                   // leaves it out and gets a plain VpnProps.
                   EXPECT_TRUE(c.vpnProps.accessControl.enable);
                   EXPECT_EQ(c.vpnProps.accessControl.mode, AccessControlMode::acceptSelected);
                   EXPECT_EQ(c.vpnProps.accessControl.acceptList, std::vector<std::string>{"a"});
                 }},
        ReadCase{"old_access_control_without_vpn_dropped",
                 R"({"accessControl":{"mode":"acceptSelected","acceptList":["a"]},"isAccessControl":true})", true,
                 [](const Config& c) { EXPECT_EQ(c.vpnProps, VpnProps{}); }},
        ReadCase{"old_access_control_without_flag_reads_off",
                 R"({"accessControl":{"enable":true},"vpnProps":{}})", true,
                 [](const Config& c) { EXPECT_FALSE(c.vpnProps.accessControl.enable); }},
        ReadCase{"window_width_only", R"({"windowProps":{"width":1000}})", true,
                 [](const Config& c) {
                   EXPECT_EQ(c.windowProps.width, 1000);
                   EXPECT_EQ(c.windowProps.height, 600);
                   EXPECT_EQ(c.windowProps.top, std::nullopt);
                 }},
        ReadCase{"current_profile_unknown", R"({"currentProfileId":"42"})", true,
                 [](const Config& c) { EXPECT_EQ(c.currentProfile(), nullptr); }},
        ReadCase{"unknown_top_key_vanishes", R"({"legacy":1})", true,
                 [](const Config& c) { EXPECT_FALSE(c.toJson(kBox).contains("legacy")); }},
        ReadCase{"empty_bypass_stays_empty", R"({"networkProps":{"bypassDomain":[]}})", true,
                 [](const Config& c) { EXPECT_TRUE(c.networkProps.bypassDomain.empty()); }},
        ReadCase{"route_mode_unknown_fails", R"({"networkProps":{"routeMode":"direct"}})", false, {}},
        ReadCase{"bool_as_text_fails", R"({"overrideDns":"yes"})", false, {}},
        ReadCase{"patch_failure_fails_config", R"({"patchTarvoConfig":{"mode":"x"}})", false, {}},
        ReadCase{"profile_without_id_fails", R"({"profiles":[{"autoUpdateDuration":1}]})", false, {}}),
    [](const auto& info) { return info.param.name; });

// An empty array is well-formed JSON, yet it must give an error and not a default Config as an
// empty object does.
TEST(Config, TopLevelMustBeObject) {
  EXPECT_FALSE(Config::compatibleFromJson(Json::array(), kBox));
}

}  // namespace
}  // namespace lunvo::app
