#include "theme/hct.h"

#include <cmath>

#include <gtest/gtest.h>

namespace lunvo::app::theme {
namespace {

struct CamCase {
  std::uint32_t argb;
  double hue, chroma, j, m, s, q;
};

// The colour model's published values for the sRGB primaries, white and black.
TEST(Cam16Test, MatchesPublishedValues) {
  const CamCase cases[] = {
      {0xffff0000u, 27.408, 113.357, 46.445, 89.494, 91.889, 105.988},
      {0xff00ff00u, 142.139, 108.410, 79.331, 85.587, 78.604, 138.520},
      {0xff0000ffu, 282.788, 87.230, 25.465, 68.867, 93.674, 78.481},
      {0xffffffffu, 209.492, 2.869, 100.0, 2.265, 12.068, 155.521},
      {0xff000000u, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
  };
  for (const CamCase& c : cases) {
    SCOPED_TRACE(c.argb);
    const Cam16 cam = cam16FromArgb(Argb{c.argb});
    EXPECT_NEAR(cam.hue, c.hue, 0.001);
    EXPECT_NEAR(cam.chroma, c.chroma, 0.001);
    EXPECT_NEAR(cam.j, c.j, 0.001);
    EXPECT_NEAR(cam.m, c.m, 0.001);
    EXPECT_NEAR(cam.s, c.s, 0.001);
    EXPECT_NEAR(cam.q, c.q, 0.001);
  }
}

TEST(HctTest, ToneIsLstar) {
  EXPECT_NEAR(hctFromArgb(Argb{0xffffffffu}).tone, 100.0, 1e-6);
  EXPECT_NEAR(hctFromArgb(Argb{0xff000000u}).tone, 0.0, 1e-6);
  EXPECT_NEAR(hctFromArgb(Argb{0xff0000ffu}).tone, 32.302, 0.001);
  EXPECT_NEAR(hctFromArgb(Argb{0xffff0000u}).tone, 53.233, 0.001);
  for (double l : {0.0, 1.0, 8.0, 8.1, 25.0, 50.0, 99.0, 100.0}) { EXPECT_NEAR(lstarFromY(yFromLstar(l)), l, 1e-9); }
}

// Every sRGB colour is inside the gamut, so going to HCT and back gives the same colour.
TEST(HctTest, RoundTripsSrgbColours) {
  const std::uint32_t colours[] = {0xffe36419u, 0xffee7a2eu, 0xff6750a4u, 0xffff0000u, 0xff00ff00u, 0xff0000ffu,
                                   0xffffff00u, 0xff00ffffu, 0xffff00ffu, 0xff123456u, 0xff808080u, 0xff010101u,
                                   0xfffefefeu, 0xff7f0000u, 0xff3a5f0bu, 0xffc0ffeeu};
  for (std::uint32_t c : colours) {
    const Hct h = hctFromArgb(Argb{c});
    EXPECT_EQ(argbFromHct(h.hue, h.chroma, h.tone).value, c) << std::hex << c;
  }
}

// A chroma sRGB cannot show comes back as the most colourful colour of that hue and tone.
TEST(HctTest, ClampsChromaToTheGamut) {
  for (double hue : {0.0, 27.0, 90.0, 142.0, 209.0, 282.0, 330.0}) {
    for (double tone : {10.0, 50.0, 90.0}) {
      SCOPED_TRACE(hue * 1000 + tone);
      const Hct got = hctFromArgb(argbFromHct(hue, 200.0, tone));
      EXPECT_LT(got.chroma, 200.0);
      EXPECT_GT(got.chroma, 10.0);
      EXPECT_NEAR(got.tone, tone, 0.5);
      const double dh = std::abs(std::remainder(got.hue - hue, 360.0));
      // Eight-bit channels move the hue of dark colours a little.
      EXPECT_LT(dh, tone < 20 ? 4.0 : 2.0);
      // A little less chroma still fits, at the same hue and tone.
      const Hct lower = hctFromArgb(argbFromHct(hue, got.chroma - 3.0, tone));
      EXPECT_NEAR(lower.chroma, got.chroma - 3.0, 1.0);
    }
  }
}

TEST(HctTest, NoChromaGivesGrey) {
  EXPECT_EQ(argbFromHct(120.0, 0.0, 50.0).value, 0xff777777u);
  EXPECT_EQ(argbFromHct(120.0, 40.0, 0.0).value, 0xff000000u);
  EXPECT_EQ(argbFromHct(120.0, 40.0, 100.0).value, 0xffffffffu);
}

}  // namespace
}  // namespace lunvo::app::theme
