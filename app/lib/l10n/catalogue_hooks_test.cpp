/*
 * Checks the free functions against the shared AppLocalizations state, which the fixture resets
 * around each test so that no loaded locale leaks into the next.
 */
#include "l10n/catalogue_hooks.h"

#include <gtest/gtest.h>

#include <QLocale>

#include "l10n/app_localizations.h"

namespace lunvo::app::l10n {
namespace {

class CatalogueHooksTest : public ::testing::Test {
protected:
  void SetUp() override { AppLocalizations::resetForTesting(); }
  void TearDown() override { AppLocalizations::resetForTesting(); }
};

TEST_F(CatalogueHooksTest, TextFollowsTheLoadedLocaleWithEnglishFallback) {
  EXPECT_EQ(catalogueText("confirm"), "Confirm");
  loadCatalogue(other::Locale{"zh", std::nullopt, "CN"});
  EXPECT_EQ(catalogueText("rule"), "智能");
  EXPECT_EQ(catalogueText("twoInputPasswordNotMatch"), "Two input passwords do not match");
  EXPECT_EQ(catalogueText("plansDesc"), "plansDesc");
}

TEST_F(CatalogueHooksTest, NoLocaleLoadsThePlatformOne) {
  QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  loadCatalogue(std::nullopt);
  // The default is process-wide. Replacing it before the checks shows that the load read it once
  // and that the loaded locale stays zh_CN.
  QLocale::setDefault(QLocale::c());
  EXPECT_EQ(AppLocalizations::currentLocaleName(), "zh_CN");
  EXPECT_EQ(catalogueText("about"), "关于");
}

}  // namespace
}  // namespace lunvo::app::l10n
