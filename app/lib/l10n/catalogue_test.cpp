/*
 * Drives a Catalogue object through locale changes and checks its texts, name, direction and
 * signal. The loaded locale lives in AppLocalizations and not in the object, so the fixture resets
 * it before and after each test. The resolve cases need no load, as they only compute a name.
 */
#include "l10n/catalogue.h"

#include <gtest/gtest.h>

#include "l10n/app_localizations.h"

namespace lunvo::app::l10n {
namespace {

class CatalogueTest : public ::testing::Test {
protected:
  void SetUp() override { AppLocalizations::resetForTesting(); }
  void TearDown() override { AppLocalizations::resetForTesting(); }
  // Built anew for each test, so the revision starts at 0 in every one.
  Catalogue tr;
};

TEST_F(CatalogueTest, SetLocaleEmitsChangedOnceAndBumpsTheRevision) {
  int changes = 0;
  // The lambda runs inside the emit on the same thread, so the count is right as soon as setLocale
  // returns, with no event loop.
  QObject::connect(&tr, &Catalogue::changed, [&] { ++changes; });
  EXPECT_EQ(tr.revision(), 0);
  tr.setLocale("zh_CN");
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(tr.revision(), 1);
  EXPECT_EQ(tr.locale(), "zh_CN");
  EXPECT_EQ(tr.text("rule"), "智能");
  EXPECT_EQ(tr.text("about"), "关于");
  tr.setLocale("en");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(tr.revision(), 2);
  EXPECT_EQ(tr.text("about"), "About");
}

TEST_F(CatalogueTest, FallsBackToEnglishThenToTheKey) {
  // Before any load, and while no table serves the locale, texts are the English ones.
  EXPECT_EQ(tr.text("welfare"), "Navigation");
  EXPECT_EQ(tr.text("rule"), "Rule");
  // The name stays zh_HK although no table serves it: loading does not move to a neighbouring
  // locale, as resolve does below.
  tr.setLocale("zh_HK");
  EXPECT_EQ(tr.locale(), "zh_HK");
  EXPECT_EQ(tr.text("recharge"), "Top Up");
  tr.setLocale("zh-cn");  // the platform's BCP 47 form
  EXPECT_EQ(tr.locale(), "zh_CN");
  EXPECT_EQ(tr.text("twoInputPasswordNotMatch"), "Two input passwords do not match");
  EXPECT_EQ(tr.text("trafficResetDayB"), "天后重置");
  EXPECT_EQ(tr.text("plansDesc"), "plansDesc");
  EXPECT_EQ(tr.text(""), "");
  tr.setLocale("a_b_c_d");  // no locale at all: nothing serves it
  EXPECT_EQ(tr.text("about"), "About");
}

TEST_F(CatalogueTest, PersianRunsRightToLeftAndEveryOtherLocaleLeftToRight) {
  const std::pair<const char*, Qt::LayoutDirection> cases[] = {
      {"fa", Qt::RightToLeft},    {"fa_IR", Qt::RightToLeft}, {"en", Qt::LeftToRight},
      {"zh_TW", Qt::LeftToRight}, {"ja", Qt::LeftToRight},    {"ru", Qt::LeftToRight},
      {"vi", Qt::LeftToRight},    {"ko", Qt::LeftToRight},    {"zh_CN", Qt::LeftToRight},
  };
  for (const auto& [locale, direction] : cases) {
    tr.setLocale(locale);
    EXPECT_EQ(tr.layoutDirection(), direction) << locale;
  }
  // Back from Persian, the direction follows the new language.
  tr.setLocale("fa");
  tr.setLocale("en");
  EXPECT_EQ(tr.layoutDirection(), Qt::LeftToRight);
}

TEST_F(CatalogueTest, ResolvesTheLocaleInForce) {
  EXPECT_EQ(Catalogue::resolve("", {}), "en");
  // zh-HK alone ends at zh_CN, but a later preferred locale that fits a table more closely, here
  // zh-Hant-TW, takes over from it.
  EXPECT_EQ(Catalogue::resolve("", {"zh-HK"}), "zh_CN");
  EXPECT_EQ(Catalogue::resolve("", {"zh-HK", "zh-Hant-TW"}), "zh_TW");
  EXPECT_EQ(Catalogue::resolve("", {"fr-FR"}), "en");
  EXPECT_EQ(Catalogue::resolve("zh_CN", {"en-US"}), "zh_CN");  // a configured locale wins
  EXPECT_EQ(Catalogue::resolve("en", {"zh-CN"}), "en");
}

}  // namespace
}  // namespace lunvo::app::l10n
