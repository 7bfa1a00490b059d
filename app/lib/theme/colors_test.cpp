/*
 * Checks the ARGB colour helpers, the edge shadow and the text style adjustments, mostly against
 * exact channel values.
 */
#include "theme/colors.h"

#include <gtest/gtest.h>

#include "theme/scheme.h"
#include "theme/text_style.h"

namespace lunvo::app::theme {
namespace {

struct ArgbCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture and carry their fixed
  // arguments inside.
  Argb (*fn)(Argb);
  std::uint32_t in, want;
};

TEST(ThemeColorsTest, HelpersOnArgb) {
  // In blend_dark red goes halfway from 10 to 255, and 132.5 rounds to 133 (0x85). In darken_red
  // lightness drops from 0.5 to 0.45, so red becomes 0.9 * 255 = 229.5, rounded to 230 (0xe6).
  const ArgbCase cases[] = {
      {"light", toLight, 0xffe36419u, 0xcce36419u},
      {"lighter", toLighter, 0xffe36419u, 0x99e36419u},
      {"soft", toSoft, 0xffe36419u, 0x26e36419u},
      {"soft_replaces_alpha", toSoft, 0x10e36419u, 0x26e36419u},
      {"blend_dark", [](Argb c) { return blendDarken(c, true, 0.5); }, 0xff0a141eu, 0xff858a8fu},
      {"blend_light", [](Argb c) { return blendDarken(c, false, 0.5); }, 0x0900649cu, 0x0900324eu},
      {"blend_none", [](Argb c) { return blendDarken(c, true, 0.0); }, 0xff123456u, 0xff123456u},
      {"darken_red", darken, 0xffff0000u, 0xffe60000u},
      {"darken_keeps_alpha", darken, 0x64808080u, 0x64737373u},
      {"darken_black_stays", darken, 0xff000000u, 0xff000000u},
  };
  for (const ArgbCase& c : cases) {
    EXPECT_EQ(c.fn(Argb{c.in}).value, c.want) << c.name << std::hex << " got " << c.fn(Argb{c.in}).value;
  }
  // Opacities beyond 0..1 end at alpha 255 or 0.
  EXPECT_EQ(withOpacity(Argb{0xff112233u}, 2.0).value, 0xff112233u);
  EXPECT_EQ(withOpacity(Argb{0xff112233u}, -1.0).value, 0x00112233u);
}

TEST(ThemeColorsTest, EdgeShadowFadesFromTheEdge) {
  const Scheme s = appScheme(kLightSeed, false, false);
  EXPECT_EQ(edgeShadowColor(s, 0.0), withOpacity(s.inverseSurface, 0.06));
  // 0.06 * 255 = 15.3 rounds to 15; halfway, 0.03 * 255 = 7.65 rounds to 8.
  EXPECT_EQ(edgeShadowColor(s, 0.0).alpha(), 15);
  EXPECT_EQ(edgeShadowColor(s, 0.5).alpha(), 8);
  EXPECT_EQ(edgeShadowColor(s, 1.0).alpha(), 0);
  // Even at alpha 0 the colour channels survive.
  EXPECT_EQ(edgeShadowColor(s, 1.0).opaque(), s.inverseSurface);
}

TEST(ThemeTextStyleTest, Adjustments) {
  const TextStyle base{Argb{0xff1d1b20u}, 400, 14.0};
  EXPECT_EQ(toLight(base).color->value, 0xcc1d1b20u);
  EXPECT_EQ(toLighter(base).color->value, 0x991d1b20u);
  // An unset colour stays unset.
  EXPECT_FALSE(toLight(TextStyle{}).color.has_value());
  EXPECT_EQ(toBold(base).weight, 700);
  EXPECT_EQ(toBold(base).size, base.size);
  EXPECT_DOUBLE_EQ(*adjustSize(base, 2).size, 16.0);
  EXPECT_DOUBLE_EQ(*adjustSize(base, -1.5).size, 12.5);
}

}  // namespace
}  // namespace lunvo::app::theme
