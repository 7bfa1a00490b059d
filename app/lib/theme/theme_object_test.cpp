/*
 * Checks how ThemeObject turns its inputs (seed, dark flag, pure black, variant) into colours, and
 * that it emits its changed signal only when a setter alters something. The tests drive the
 * setters, then read the result through C++ getters or through Qt's property system, and compare
 * it with fixed hex texts or with schemes built directly from a seed. The last two tests cover the
 * plain helpers beneath: the mapping onto Qt's Material colours and the text forms of Argb.
 */
#include "theme/theme_object.h"

#include <QMetaProperty>

#include <gtest/gtest.h>

namespace lunvo::app::theme {
namespace {

// The lambda captures this and the connection names no context object, so destroying the counter
// does not disconnect it. Declare it after the theme in the same scope, do not copy or move it,
// and let the theme emit nothing once the counter is gone.
struct ChangeCounter {
  explicit ChangeCounter(ThemeObject& t) { QObject::connect(&t, &ThemeObject::changed, [this] { ++count; }); }
  int count = 0;
};

TEST(ThemeObjectTest, StartsWithTheLightOrangeScheme) {
  ThemeObject t;
  EXPECT_FALSE(t.dark());
  EXPECT_EQ(t.primary(), QStringLiteral("#e36419"));
  EXPECT_EQ(t.onPrimary(), QStringLiteral("#ffffff"));
  EXPECT_EQ(t.seedText(), QStringLiteral("#e36419"));
  // This compares against the same scheme function, so a changed seed constant would move both
  // sides; the literal texts above are what pin the actual colour.
  EXPECT_EQ(t.scheme(), appScheme(kLightSeed, false, false));
  EXPECT_EQ(t.animationDuration(), 200);
  EXPECT_EQ(t.schemeVariantText(), QStringLiteral("tonalSpot"));
}

TEST(ThemeObjectTest, DarkUsesTheDarkSeedAndPureBlackOnlyThere) {
  ThemeObject t;
  ChangeCounter changes(t);
  // The flag counts as a change even in light mode, where the surface does not turn black, so the
  // count is 1 before dark is switched on.
  t.setPureBlack(true);
  EXPECT_EQ(changes.count, 1);
  EXPECT_NE(t.surface(), QStringLiteral("#000000"));  // light is never pure black
  // Pure black was set earlier and takes effect here. The seed, brightness and black surfaces all
  // switch under a single notification.
  t.setDark(true);
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(t.primary(), QStringLiteral("#ee7a2e"));
  EXPECT_EQ(t.surface(), QStringLiteral("#000000"));
  EXPECT_EQ(t.background(), QStringLiteral("#000000"));
  EXPECT_EQ(t.materialBackground(), QStringLiteral("#000000"));
  t.setPureBlack(false);
  EXPECT_EQ(t.surface(), toHexText(SchemeFromSeed(kDarkSeed, true).surface));
  EXPECT_EQ(changes.count, 3);
}

TEST(ThemeObjectTest, SettingTheSameValueDoesNotNotify) {
  ThemeObject t;
  ChangeCounter changes(t);
  t.setDark(false);
  t.setPureBlack(false);
  t.setSeed(kLightSeed);  // sets the dark seed too: a change
  EXPECT_EQ(changes.count, 1);
  // Both seeds already hold this value after the first call, so the count stays at 1.
  t.setSeed(kLightSeed);
  t.setSchemeVariant(SchemeVariant::tonalSpot);
  // An unknown variant name is ignored without a signal while tonalSpot is current; the known name
  // below does switch the variant.
  t.setSchemeVariantText(QStringLiteral("nonsense"));
  EXPECT_EQ(changes.count, 1);
  t.setSchemeVariantText(QStringLiteral("neutral"));
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(t.schemeVariant(), SchemeVariant::neutral);
}

TEST(ThemeObjectTest, SeedAndModeFollowTheSettings) {
  ThemeObject t;
  // The seed's alpha of 0x11 is dropped: primary prints as six digits, and the container equals
  // the one made from the opaque 0xff6750a4.
  t.setSeed(Argb{0x116750a4u});
  EXPECT_EQ(t.primary(), QStringLiteral("#6750a4"));
  EXPECT_EQ(t.primaryContainer(), toHexText(SchemeFromSeed(Argb{0xff6750a4u}, false).primaryContainer));
  // The second argument is the system's own darkness and matters only for the system mode: light
  // with true stays light, and dark with false stays dark.
  t.setThemeMode(ThemeMode::system, true);
  EXPECT_TRUE(t.dark());
  t.setThemeMode(ThemeMode::light, true);
  EXPECT_FALSE(t.dark());
  t.setThemeMode(ThemeMode::dark, false);
  EXPECT_TRUE(t.dark());
  EXPECT_FALSE(isDarkMode(ThemeMode::system, false));
}

// QML reads the colours by property name; every role is there as "#rrggbb".
TEST(ThemeObjectTest, QmlSeesEveryRole) {
  ThemeObject t;
  t.setDark(true);
  const char* names[] = {"primary", "onPrimary", "primaryContainer", "onPrimaryContainer", "secondary",
                         "tertiaryContainer", "error", "onErrorContainer", "surface", "surfaceContainer",
                         "surfaceContainerHighest", "onSurfaceVariant", "surfaceTint", "outline", "outlineVariant",
                         "inverseSurface", "onInverseSurface", "inversePrimary", "scrim", "shadow", "background",
                         "onBackground", "accent", "materialPrimary", "materialBackground", "materialForeground"};
  for (const char* name : names) {
    const QVariant v = t.property(name);
    // QObject::property gives an invalid QVariant for an undeclared name, so a misspelt or removed
    // role stops the test here with its name.
    ASSERT_TRUE(v.isValid()) << name;
    // Seven characters are "#" and six digits; a colour that kept a partial alpha would print
    // nine.
    EXPECT_EQ(v.toString().size(), 7) << name;
    EXPECT_TRUE(v.toString().startsWith(QLatin1Char('#'))) << name;
  }
  EXPECT_EQ(t.property("onSurfaceVariant").toString(), toHexText(t.scheme().onSurfaceVariant));
  EXPECT_EQ(t.property("accent").toString(), QStringLiteral("#ee7a2e"));
  EXPECT_EQ(t.property("materialForeground").toString(), toHexText(t.scheme().onSurface));
  EXPECT_TRUE(t.property("dark").toBool());
  // Each property announces its change through the one signal.
  const QMetaObject* mo = t.metaObject();
  // The notify signal can only be seen through the meta-object. Bindings in QML rely on it to read
  // the colour again.
  const QMetaProperty p = mo->property(mo->indexOfProperty("surfaceContainer"));
  EXPECT_EQ(p.notifySignal().name(), QByteArray("changed"));
}

TEST(QtMaterialColorsTest, MapsTheRolesOntoTheFourInputs) {
  // Both brightness values run, so a mapping that ignores the scheme's own dark flag fails in one
  // of the passes.
  for (bool dark : {false, true}) {
    const Scheme s = appScheme(defaultSeed(dark), dark, false);
    const QtMaterialColors m = qtMaterialColors(s);
    EXPECT_EQ(m.dark, dark);
    EXPECT_EQ(m.accent, s.primary);
    EXPECT_EQ(m.primary, s.primary);
    EXPECT_EQ(m.background, s.surface);
    EXPECT_EQ(m.foreground, s.onSurface);
  }
}

TEST(ArgbTest, HexTexts) {
  EXPECT_EQ(toHexText(Argb{0xffe36419u}), QStringLiteral("#e36419"));
  // Alpha comes first in the text and is written only when the colour is not opaque; toRgbText
  // leaves it out.
  EXPECT_EQ(toHexText(Argb{0x26e36419u}), QStringLiteral("#26e36419"));
  EXPECT_EQ(toRgbText(Argb{0x26e36419u}), QStringLiteral("#e36419"));
  EXPECT_EQ(toHexText(Argb{0x00000000u}), QStringLiteral("#00000000"));
  // fromRgb takes alpha as its last argument, although the packed value holds it in the top byte.
  // The static_assert checks this at compile time.
  constexpr Argb c = Argb::fromRgb(1, 2, 3, 4);
  static_assert(c.alpha() == 4 && c.red() == 1 && c.green() == 2 && c.blue() == 3);
}

}  // namespace
}  // namespace lunvo::app::theme
