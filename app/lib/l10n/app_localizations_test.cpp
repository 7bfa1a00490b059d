/*
 * Checks the message catalogue through its public calls: a locale is loaded, then texts are read
 * by getter, by key or by find. The loaded locale is shared by the whole process, so the fixture
 * resets it around each test and one accessor serves them all. Many checks turn on where a text
 * came from: the current table, the getter's built-in default, or the key itself. The other tests
 * cover the size and key sets of the tables, the forming of locale names and the choice of a
 * supported locale.
 */
#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

namespace lunvo::app::l10n {
namespace {

// Keeps an absent part (nullopt) apart from an empty one (""), a difference that load respects: zh
// with an empty region is named "zh".
Locale L(const char* language, std::optional<std::string> script = std::nullopt,
         std::optional<std::string> country = std::nullopt) {
  return Locale{language, std::move(script), std::move(country)};
}

// Resetting before and after keeps a locale loaded by one test, or by another suite in the same
// process, from leaking into the next. Built tables survive the reset, so a test can't assume that
// the build count starts at 0.
class AppLocalizationsTest : public ::testing::Test {
protected:
  void SetUp() override { AppLocalizations::resetForTesting(); }
  void TearDown() override { AppLocalizations::resetForTesting(); }
  // Bound once, yet it follows each later load, because the accessor holds no texts of its own.
  const AppLocalizations& t = appLocalizations();
};

TEST_F(AppLocalizationsTest, ReadBeforeAnyLoadAnswersBuiltInDefaults) {
  EXPECT_EQ(AppLocalizations::currentLocaleName(), "en_US");
  EXPECT_EQ(t.about(), "About");
  EXPECT_EQ(t.welfare(), "welfare");  // one of the keys whose default is the key itself
  EXPECT_EQ(t.recharge(), "recharge");
  EXPECT_EQ(t.text("rule"), "rule");
  // The name is already "en_US", but no table is registered yet, so the texts above can only be
  // defaults.
  EXPECT_FALSE(AppLocalizations::find("about"));
}

TEST_F(AppLocalizationsTest, EnUsIsServedByTheEnglishTable) {
  AppLocalizations::load(L("en", std::nullopt, "US"));
  EXPECT_EQ(AppLocalizations::currentLocaleName(), "en_US");
  // Tells the table from the default: before a load the same getter answers "welfare".
  EXPECT_EQ(t.welfare(), "Navigation");
  EXPECT_EQ(t.recharge(), "Top Up");
  EXPECT_EQ(t.tip(), "tip");
  // An empty text is an entry in its own right. Were it treated as lacking, the getter would show
  // its default, "trafficResetDayB".
  EXPECT_EQ(t.trafficResetDayB(), "");
  EXPECT_EQ(t.loadingFailed(), "Loading failed");
  EXPECT_EQ(t.lodingFailed(), "Loading failed");
  EXPECT_EQ(t.ago(), " Ago");
  EXPECT_EQ(t.portableTunUnsupportedDesc(),
            "The portable version does not support TUN mode. System proxy mode works normally.\n\n"
            "To use TUN mode, please use the installer version on a computer where you have "
            "administrator rights.");
  EXPECT_EQ(t.text("rule"), "Rule");
  EXPECT_EQ(t.text("routeMode_config"), "Use config");
  EXPECT_EQ(t.text("dashboard"), "Home");
  EXPECT_EQ(t.text("plansDesc"), "plansDesc");  // no table has it
  EXPECT_EQ(t.text("zh_CN"), "中文简体");
  EXPECT_EQ(t.auto_(), "Auto");
  EXPECT_EQ(t.register_(), AppLocalizations::englishText("register"));
}

// zh_HK counts as supported by its language, yet no table serves that name and load doesn't
// substitute zh_CN. Choosing a locale that has a table is the job of resolveLocale, which has to
// run before load.
TEST_F(AppLocalizationsTest, ZhHkStartGivesDefaultsUntilZhCnIsLoaded) {
  AppLocalizations::load(L("zh", std::nullopt, "HK"));
  EXPECT_EQ(AppLocalizations::currentLocaleName(), "zh_HK");
  EXPECT_EQ(t.recharge(), "recharge");
  EXPECT_EQ(t.about(), "About");
  EXPECT_FALSE(AppLocalizations::find("about"));
  AppLocalizations::load(L("zh", std::nullopt, "CN"));
  EXPECT_EQ(t.recharge(), "充值");
}

TEST_F(AppLocalizationsTest, SimplifiedChinese) {
  AppLocalizations::load(L("zh", std::nullopt, "CN"));
  EXPECT_EQ(t.text("rule"), "智能");
  EXPECT_EQ(t.stop(), "暂停");
  EXPECT_EQ(t.welfare(), "导航");
  EXPECT_EQ(t.trafficResetDayB(), "天后重置");
  EXPECT_EQ(t.rechargeHint(), "• 最小充值金额：10元\n• 支持最多两位小数");
  // The one key the table lacks answers its English built-in default.
  EXPECT_EQ(t.twoInputPasswordNotMatch(), "Two input passwords do not match");
  EXPECT_EQ(t.en(), "English");
  EXPECT_EQ(t.text("plansDesc"), "plansDesc");
}

TEST_F(AppLocalizationsTest, TableCountsAndTheKeyChineseLacks) {
  EXPECT_EQ(AppLocalizations::tableNames(), (QStringList{"en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}));
  EXPECT_EQ(AppLocalizations::tableSize("en"), 485u);
  EXPECT_EQ(AppLocalizations::tableSize("zh_CN"), 484u);
  EXPECT_EQ(AppLocalizations::tableSize("fr"), 0u);
  EXPECT_EQ(AppLocalizations::getterCount(), 472u);
  const QStringList en = AppLocalizations::tableKeys("en");
  const QStringList zh = AppLocalizations::tableKeys("zh_CN");
  QStringList lacking;
  for (const auto& k : en) {
    if (!zh.contains(k)) { lacking << k; }
  }
  // Matches the sizes above, 485 against 484. Together with the next loop, which finds no key that
  // English lacks, it fixes the whole difference between the two key sets.
  EXPECT_EQ(lacking, QStringList{"twoInputPasswordNotMatch"});
  for (const auto& k : zh) { EXPECT_TRUE(en.contains(k)) << k.toStdString(); }
  // Every getter's key has an English entry, so in English no built-in default ever shows; the
  // keys read only through the keyed lookup are the other 13.
  const QStringList getters = AppLocalizations::getterKeys();
  int keyDefaults = 0;
  for (const auto& k : getters) {
    ASSERT_TRUE(en.contains(k)) << k.toStdString();
    // Counts the getters that would show a raw key when no table serves the locale, as with
    // "welfare".
    if (AppLocalizations::builtInDefault(k) == k) { ++keyDefaults; }
  }
  EXPECT_EQ(keyDefaults, 61);
  QStringList keyedOnly;
  for (const auto& k : en) {
    if (!getters.contains(k)) { keyedOnly << k; }
  }
  // The 485 English keys less the 472 with a getter leave these 13. The order matters, because
  // tableKeys answers sorted keys.
  EXPECT_EQ(keyedOnly, (QStringList{"connections", "connectionsDesc", "dashboard", "global", "logs", "logsDesc",
                                    "requests", "requestsDesc", "resources", "resourcesDesc", "routeMode_bypassPrivate",
                                    "routeMode_config", "rule"}));
  // The language names read the same in every table.
  AppLocalizations::load(Locale{"zh", std::nullopt, "CN"});
  for (const char* k : {"en", "fa", "ja", "ko", "ru", "vi", "zh_CN", "zh_TW"}) {
    EXPECT_EQ(AppLocalizations::find(k), AppLocalizations::englishText(k)) << k;
  }
}

TEST_F(AppLocalizationsTest, BuiltInDefaultsAreEnglishOrTheKey) {
  EXPECT_EQ(AppLocalizations::builtInDefault("about"), "About");
  EXPECT_EQ(AppLocalizations::builtInDefault("welfare"), "welfare");
  EXPECT_EQ(AppLocalizations::builtInDefault("trafficResetDayB"), "trafficResetDayB");
  EXPECT_FALSE(AppLocalizations::builtInDefault("rule"));  // read only through the keyed lookup
}

TEST_F(AppLocalizationsTest, TablesAreBuiltOnceAndSwitchBackAtOnce) {
  AppLocalizations::load(L("en"));
  AppLocalizations::load(L("zh", std::nullopt, "CN"));
  // Taken after both tables have been loaded, since earlier tests may have built them already.
  // Only the lack of growth is checked, not an absolute number.
  int builds = AppLocalizations::tableBuildCount();
  EXPECT_EQ(t.about(), "关于");
  AppLocalizations::load(L("en"));
  EXPECT_EQ(t.about(), "About");
  AppLocalizations::load(L("zh", std::nullopt, "CN"));
  EXPECT_EQ(t.about(), "关于");
  EXPECT_EQ(AppLocalizations::tableBuildCount(), builds);
}

TEST_F(AppLocalizationsTest, LocaleNamesAndTables) {
  struct Case {
    Locale locale;
    const char* name;   // current locale name after the load
    bool served;        // a table serves it
  };
  // Serving goes by the full name or, for languages such as en and ja, by the language alone.
  // There is no table named plain "zh", so zh_SG and zh_Hant_HK stay unserved, while zh_Hans_CN is
  // served.
  const Case cases[] = {
      {L("en"), "en", true},
      {L("en", std::nullopt, "GB"), "en_GB", true},
      {L("en", std::nullopt, "us"), "en_US", true},
      {L("zh", std::nullopt, "cn"), "zh_CN", true},
      {L("zh", "Hans", "CN"), "zh_Hans_CN", true},
      {L("zh", std::nullopt, ""), "zh", false},  // region present but empty: the language alone
      {L("zh", std::nullopt, "SG"), "zh_SG", false},
      {L("zh", "Hant", "HK"), "zh_Hant_HK", false},
      {L("fr", std::nullopt, "FR"), "fr_FR", false},
      {L("ja", std::nullopt, "JP"), "ja_JP", true},  // found under its language alone
  };
  for (const auto& c : cases) {
    // Without the reset, the name or table of the preceding case could make this one pass.
    AppLocalizations::resetForTesting();
    AppLocalizations::load(c.locale);
    EXPECT_EQ(AppLocalizations::currentLocaleName(), c.name);
    EXPECT_EQ(AppLocalizations::find("about").has_value(), c.served) << c.name;
  }
  EXPECT_EQ(AppLocalizations::canonicalLocaleName("zh-cn"), "zh_CN");
  EXPECT_EQ(AppLocalizations::canonicalLocaleName("en-us"), "en_US");
  EXPECT_EQ(AppLocalizations::canonicalLocaleName("zh_Hant_TW"), "zh_Hant_TW");
}

// Loading an unserved locale must also drop the earlier table; otherwise these reads would still
// answer in Chinese.
TEST_F(AppLocalizationsTest, UnservedLocaleAfterATableFallsBackToDefaults) {
  AppLocalizations::load(L("zh", std::nullopt, "CN"));
  AppLocalizations::load(L("fr", std::nullopt, "FR"));
  EXPECT_EQ(t.about(), "About");
  EXPECT_EQ(t.welfare(), "welfare");
  EXPECT_EQ(t.text("rule"), "rule");
}

TEST_F(AppLocalizationsTest, SupportAndResolution) {
  EXPECT_TRUE(AppLocalizations::isSupported(L("zh", std::nullopt, "HK")));
  EXPECT_TRUE(AppLocalizations::isSupported(L("en", std::nullopt, "US")));
  EXPECT_FALSE(AppLocalizations::isSupported(L("fr")));
  ASSERT_EQ(AppLocalizations::supportedLocales().size(), 8u);
  struct Case {
    std::vector<Locale> preferred;
    const char* inForce;
  };
  // zh_HK alone falls to the first Chinese locale in the supported order, zh_CN. Followed by zh_TW
  // it gives zh_TW, because an exact match later in the list beats an earlier match by language
  // only. An unsupported fr_FR is passed over when ja_JP follows.
  const Case cases[] = {
      {{}, "en"},
      {{L("en", std::nullopt, "US")}, "en"},
      {{L("en", std::nullopt, "GB")}, "en"},
      {{L("zh", std::nullopt, "CN")}, "zh_CN"},
      {{L("zh", "Hans", "CN")}, "zh_CN"},
      {{L("zh", std::nullopt, "TW")}, "zh_TW"},
      {{L("zh", std::nullopt, "HK")}, "zh_CN"},
      {{L("zh", std::nullopt, "SG")}, "zh_CN"},
      {{L("zh", std::nullopt, "HK"), L("zh", std::nullopt, "TW")}, "zh_TW"},
      {{L("fr", std::nullopt, "FR")}, "en"},
      {{L("fr", std::nullopt, "FR"), L("ja", std::nullopt, "JP")}, "ja"},
  };
  for (const auto& c : cases) {
    // Compares names rather than Locale values; localeName joins the parts without changing them
    // to canonical form.
    EXPECT_EQ(AppLocalizations::localeName(AppLocalizations::resolveLocale(c.preferred)), c.inForce);
  }
}

}  // namespace
}  // namespace lunvo::app::l10n
