/*
 * Checks the role computation from several sides. Every role is compared with a table computed
 * elsewhere, and a few with published colours; other cases convert results back to HCT to confirm
 * hue, chroma and tone. The application's scheme is tested by taking a plain scheme, changing just
 * the roles that should differ and comparing the whole structs, so an unintended change in any
 * other role fails too.
 */
#include "theme/scheme.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "theme/colors.h"
#include "theme/hct.h"

namespace lunvo::app::theme {
namespace {

// The one list of role names here. It takes a macro and applies it to each name, so a role added
// to Scheme must be added here to be covered by the table test.
#define LUNVO_ROLES(X)                                                                                            \
  X(primary) X(onPrimary) X(primaryContainer) X(onPrimaryContainer) X(inversePrimary) X(secondary) X(onSecondary) \
  X(secondaryContainer) X(onSecondaryContainer) X(tertiary) X(onTertiary) X(tertiaryContainer)                    \
  X(onTertiaryContainer) X(error) X(onError) X(errorContainer) X(onErrorContainer) X(surface) X(onSurface)        \
  X(surfaceVariant) X(onSurfaceVariant) X(surfaceDim) X(surfaceBright) X(surfaceContainerLowest)                  \
  X(surfaceContainerLow) X(surfaceContainer) X(surfaceContainerHigh) X(surfaceContainerHighest) X(surfaceTint)    \
  X(inverseSurface) X(onInverseSurface) X(outline) X(outlineVariant) X(shadow) X(scrim) X(background)             \
  X(onBackground)

std::map<std::string, Argb> rolesOf(const Scheme& s) {
  std::map<std::string, Argb> m;
// The name serves twice, as text for the key and as the member to read, so the two cannot drift
// apart.
#define LUNVO_ROLE_ENTRY(name) m[#name] = s.name;
  LUNVO_ROLES(LUNVO_ROLE_ENTRY)
#undef LUNVO_ROLE_ENTRY
  return m;
}

// testdata/roles.txt comes from testdata/make_roles.py, a separate computation of the same
// colour model (forward model only, another search for colours of a given hue, chroma and tone).
TEST(SchemeTest, RolesMatchTheIndependentTable) {
  // The source directory comes in as a macro holding a string literal, so the test does not depend
  // on the working directory.
  std::ifstream in(std::string(LUNVO_APP_SOURCE_DIR) + "/lib/theme/testdata/roles.txt");
  ASSERT_TRUE(in.good());
  std::map<std::pair<std::string, bool>, std::map<std::string, Argb>> computed;
  int rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') { continue; }
    std::istringstream fields(line);
    std::string seed, mode, role, argb;
    // Four fields separated by white space: seed in hexadecimal with its alpha, mode, role name,
    // expected colour in hexadecimal.
    fields >> seed >> mode >> role >> argb;
    const bool dark = mode == "dark";
    const auto key = std::make_pair(seed, dark);
    // The table has one line per role, so the scheme is computed once for each seed and mode and
    // then reused.
    if (!computed.contains(key)) {
      computed[key] = rolesOf(SchemeFromSeed(Argb{static_cast<std::uint32_t>(std::stoul(seed, nullptr, 16))}, dark));
    }
    const auto& roles = computed[key];
    // Stops on an unknown role name, since at() on the next line would throw.
    ASSERT_TRUE(roles.contains(role)) << role;
    EXPECT_EQ(roles.at(role).value, std::stoul(argb, nullptr, 16)) << seed << ' ' << mode << ' ' << role;
    // Counted so that a shortened table cannot pass: 3 seeds, 2 modes and 37 roles make 222 rows.
    ++rows;
  }
  // Three seeds, light and dark, every role.
  EXPECT_EQ(rows, 3 * 2 * static_cast<int>(rolesOf(Scheme{}).size()));
}

// Published tonal-spot colours of the Material baseline seed #6750A4.
TEST(SchemeTest, BaselineSeedGivesPublishedColours) {
  const Scheme light = SchemeFromSeed(Argb{0xff6750a4u}, false);
  EXPECT_EQ(light.primary.value, 0xff65558fu);
  EXPECT_EQ(light.onPrimary.value, 0xffffffffu);
  EXPECT_EQ(light.primaryContainer.value, 0xffe9ddffu);
  EXPECT_EQ(light.secondary.value, 0xff625b71u);
  EXPECT_EQ(light.secondaryContainer.value, 0xffe8def8u);
  EXPECT_EQ(light.error.value, 0xffba1a1au);
  EXPECT_EQ(light.errorContainer.value, 0xffffdad6u);
  EXPECT_EQ(light.onErrorContainer.value, 0xff410002u);
  EXPECT_EQ(light.surfaceContainerHighest.value, 0xffe6e0e9u);
  EXPECT_EQ(light.inverseSurface.value, 0xff322f35u);
  EXPECT_EQ(light.shadow.value, 0xff000000u);
}

// Measures the resulting colours again in HCT. The tolerances are needed because a colour stored
// in 8-bit channels only comes near the hue, chroma and tone asked for.
TEST(SchemeTest, RolesAreTonesOfTheSeedHue) {
  const Argb seed{0xffe36419u};
  const double seedHue = hctFromArgb(seed).hue;
  for (bool dark : {false, true}) {
    const Scheme s = SchemeFromSeed(seed, dark);
    EXPECT_EQ(s.dark, dark);
    EXPECT_NEAR(hctFromArgb(s.primary).tone, dark ? 80.0 : 40.0, 0.5);
    EXPECT_NEAR(hctFromArgb(s.primary).hue, seedHue, 1.0);
    // At tone 80 this orange reaches the edge of sRGB before chroma 36.
    if (dark) {
      // Only a range is checked here: chroma falls short of the palette's 36, yet the colour must
      // not turn grey.
      EXPECT_LT(hctFromArgb(s.primary).chroma, 36.0);
      EXPECT_GT(hctFromArgb(s.primary).chroma, 25.0);
    } else {
      EXPECT_NEAR(hctFromArgb(s.primary).chroma, 36.0, 1.0);
    }
    // Hues wrap at 360, so the difference is folded to the nearest turn. With a seed hue of 350
    // the tertiary hue is 50, and 50 - 350 - 60 = -360 folds to 0.
    EXPECT_NEAR(std::remainder(hctFromArgb(s.tertiary).hue - seedHue - 60.0, 360.0), 0.0, 1.5);
    EXPECT_NEAR(hctFromArgb(s.surface).tone, dark ? 6.0 : 98.0, 0.5);
    EXPECT_EQ(s.background, s.surface);
    EXPECT_EQ(s.onBackground, s.onSurface);
    EXPECT_EQ(s.surfaceTint, s.primary);
  }
}

TEST(SchemeTest, NeutralVariantIsGreyer) {
  const Argb seed{0xffe36419u};
  const Scheme tonal = SchemeFromSeed(seed, false, SchemeVariant::tonalSpot);
  const Scheme neutral = SchemeFromSeed(seed, false, SchemeVariant::neutral);
  EXPECT_NEAR(hctFromArgb(neutral.primary).chroma, 12.0, 1.0);
  EXPECT_NEAR(hctFromArgb(neutral.surface).chroma, 2.0, 1.0);
  EXPECT_NE(tonal.primary, neutral.primary);
  // The error palette is the same for both variants.
  EXPECT_EQ(tonal.error, neutral.error);
}

TEST(SchemeTest, AppSchemeUsesTheSeedAsPrimaryWithWhiteOnIt) {
  for (bool dark : {false, true}) {
    const Argb seed = defaultSeed(dark);
    const Scheme s = appScheme(seed, dark, false);
    // The expected scheme differs from the plain one in two roles only; surfaceTint, for one,
    // keeps the plain scheme's primary.
    Scheme expected = SchemeFromSeed(seed, dark);
    expected.primary = seed;
    expected.onPrimary = Argb{0xffffffffu};
    EXPECT_EQ(s, expected);
  }
  EXPECT_EQ(appScheme(kLightSeed, false, false).primary.value, 0xffe36419u);
  EXPECT_EQ(appScheme(kDarkSeed, true, false).primary.value, 0xffee7a2eu);
  // A translucent seed is taken as opaque.
  EXPECT_EQ(appScheme(Argb{0x80e36419u}, false, false).primary.value, 0xffe36419u);
}

TEST(SchemeTest, PureBlackChangesOnlyTheDarkScheme) {
  // In light mode the flag must make no difference to any role.
  EXPECT_EQ(appScheme(kLightSeed, false, true), appScheme(kLightSeed, false, false));
  const Scheme plain = appScheme(kDarkSeed, true, false);
  const Scheme black = appScheme(kDarkSeed, true, true);
  EXPECT_EQ(black.surface.value, 0xff000000u);
  EXPECT_EQ(black.background.value, 0xff000000u);
  EXPECT_EQ(black.surfaceContainer, darken(plain.surfaceContainer));
  EXPECT_NE(black.surfaceContainer, plain.surfaceContainer);
  // Puts the plain values of the three altered roles back. Equality with the plain scheme then
  // proves that no other role was changed by pure black.
  Scheme rest = black;
  rest.surface = plain.surface;
  rest.background = plain.background;
  rest.surfaceContainer = plain.surfaceContainer;
  EXPECT_EQ(rest, plain);
}

TEST(SchemeTest, VariantNames) {
  // Starts out as tonalSpot, the enumerator with value 0, so neutral is looked up first: each
  // successful lookup then has to change v to pass.
  SchemeVariant v{};
  ASSERT_TRUE(schemeVariantFromName(QStringLiteral("neutral"), &v));
  EXPECT_EQ(v, SchemeVariant::neutral);
  ASSERT_TRUE(schemeVariantFromName(QStringLiteral("tonalSpot"), &v));
  EXPECT_EQ(v, SchemeVariant::tonalSpot);
  // Names are matched with regard to case.
  EXPECT_FALSE(schemeVariantFromName(QStringLiteral("Neutral"), &v));
  EXPECT_STREQ(schemeVariantName(SchemeVariant::neutral), "neutral");
}

}  // namespace
}  // namespace lunvo::app::theme
