/*
 * Converts between sRGB colours and CAM16 or HCT coordinates. On the way in, a colour is
 * linearised, turned into XYZ and run through the appearance model, while tone is taken from
 * luminance Y alone. The way back starts from tone rather than CAM16 lightness, so solveAt
 * searches for the lightness that gives the wanted Y, and argbFromHct wraps a second search around
 * it that lowers chroma until the colour fits sRGB. Linear channels and Y use a 0..100 scale.
 * Viewing constants and inverse matrices are computed on first use and then reused.
 */
#include "theme/hct.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace lunvo::app::theme {

namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double kPi = std::numbers::pi;

Vec3 mul(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Mat3 inverse(const Mat3& m) {
  const double a = m[0][0], b = m[0][1], c = m[0][2], d = m[1][0], e = m[1][1], f = m[1][2], g = m[2][0],
               h = m[2][1], i = m[2][2];
  // The matrix must be invertible, as both constant ones passed here are.
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  return Mat3{Vec3{(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det},
              Vec3{(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det},
              Vec3{(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det}};
}

// Linear sRGB (0..100) to CIE XYZ, D65.
constexpr Mat3 kSrgbToXyz{Vec3{0.41233895, 0.35762064, 0.18051042}, Vec3{0.2126, 0.7152, 0.0722},
                          Vec3{0.01932141, 0.11916382, 0.95034478}};
// XYZ to the CAM16 cone space.
constexpr Mat3 kM16{Vec3{0.401288, 0.650173, -0.051461}, Vec3{-0.250268, 1.204414, 0.045854},
                    Vec3{-0.002079, 0.048952, 0.953127}};
// Matches what kSrgbToXyz gives for linear (100, 100, 100), so sRGB white reaches lightness 100.
constexpr Vec3 kWhite{95.047, 100.0, 108.883};

const Mat3& xyzToSrgb() {
  static const Mat3 m = inverse(kSrgbToXyz);
  return m;
}
const Mat3& m16Inverse() {
  static const Mat3 m = inverse(kM16);
  return m;
}

double labF(double t) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  // Both branches give 24/116 at t = e, which is L* 8, so the curve has no jump there.
  return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}
double labInvF(double ft) {
  constexpr double e = 216.0 / 24389.0, kappa = 24389.0 / 27.0;
  const double ft3 = ft * ft * ft;
  return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}

double linearized(int channel) {
  const double n = channel / 255.0;
  // Channels up to 10 take the straight segment (10 / 255 = 0.039), higher ones the power curve.
  return 100.0 * (n <= 0.040449936 ? n / 12.92 : std::pow((n + 0.055) / 1.055, 2.4));
}
int delinearized(double linear) {
  const double n = linear / 100.0;
  // Negative input takes the linear branch, which keeps it out of the fractional power; the clamp
  // below then makes it 0.
  const double v = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
  return std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255);
}

Vec3 xyzFromArgb(Argb c) { return mul(kSrgbToXyz, Vec3{linearized(c.red()), linearized(c.green()), linearized(c.blue())}); }

struct Viewing {
  double n, aw, nbb, ncb, c, nc, fl, flRoot, z;
  Vec3 rgbD;
};

const Viewing& viewing() {
  static const Viewing v = [] {
    Viewing w{};
    // L* 50 has a Y of about 18.42, which makes the adapting luminance about 11.73.
    const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
    const double backgroundY = yFromLstar(50.0);
    // Average surround.
    const double f = 1.0;
    w.c = 0.69;
    w.nc = f;
    const Vec3 rgbW = mul(kM16, kWhite);
    const double d = std::clamp(f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
    // With d = 1 white's cone responses would all become 100, with d = 0 they would stay as they
    // are; values between mix the two.
    for (int i = 0; i < 3; ++i) { w.rgbD[i] = d * (100.0 / rgbW[i]) + 1.0 - d; }
    const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
    const double k4 = k * k * k * k;
    const double k4f = 1.0 - k4;
    w.fl = k4 * adaptingLuminance + 0.1 * k4f * k4f * std::cbrt(5.0 * adaptingLuminance);
    w.flRoot = std::pow(w.fl, 0.25);
    w.n = backgroundY / kWhite[1];
    w.z = 1.48 + std::sqrt(w.n);
    w.nbb = 0.725 / std::pow(w.n, 0.2);
    w.ncb = w.nbb;
    Vec3 rgbA{};
    for (int i = 0; i < 3; ++i) {
      const double af = std::pow(w.fl * w.rgbD[i] * rgbW[i] / 100.0, 0.42);
      rgbA[i] = 400.0 * af / (af + 27.13);
    }
    // White's own achromatic response. Dividing by it in cam16FromXyz is what puts white at j =
    // 100, so the weights must match those of p2 there.
    w.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * w.nbb;
    return w;
  }();
  return v;
}

Cam16 cam16FromXyz(const Vec3& xyz) {
  const Viewing& v = viewing();
  const Vec3 rgbC = mul(kM16, xyz);
  Vec3 rgbA{};
  for (int i = 0; i < 3; ++i) {
    const double dd = v.rgbD[i] * rgbC[i];
    // A fractional power needs a non-negative base, so the magnitude is compressed and the sign
    // put back afterwards.
    const double af = std::pow(v.fl * std::abs(dd) / 100.0, 0.42);
    rgbA[i] = (dd < 0 ? -1.0 : 1.0) * 400.0 * af / (af + 27.13);
  }
  const double a = (11.0 * rgbA[0] - 12.0 * rgbA[1] + rgbA[2]) / 11.0;
  const double b = (rgbA[0] + rgbA[1] - 2.0 * rgbA[2]) / 9.0;
  const double u = (20.0 * rgbA[0] + 20.0 * rgbA[1] + 21.0 * rgbA[2]) / 20.0;
  const double p2 = (40.0 * rgbA[0] + 20.0 * rgbA[1] + rgbA[2]) / 20.0;
  double hue = std::atan2(b, a) * 180.0 / kPi;
  if (hue < 0) { hue += 360.0; }
  // A tiny negative angle plus 360 can round to exactly 360, which must become 0 to keep the range
  // half open.
  if (hue >= 360.0) { hue -= 360.0; }
  const double ac = p2 * v.nbb;
  const double j = 100.0 * std::pow(ac / v.aw, v.c * v.z);
  const double q = 4.0 / v.c * std::sqrt(j / 100.0) * (v.aw + 4.0) * v.flRoot;
  // The added full turn leaves the cosine below unchanged, so xyzFromJch can use the hue as it is.
  const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
  const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
  const double p1 = 50000.0 / 13.0 * eHue * v.nc * v.ncb;
  const double t = p1 * std::hypot(a, b) / (u + 0.305);
  const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, v.n), 0.73);
  const double chroma = alpha * std::sqrt(j / 100.0);
  Cam16 out;
  out.hue = hue;
  out.chroma = chroma;
  out.j = j;
  out.q = q;
  out.m = chroma * v.flRoot;
  out.s = 50.0 * std::sqrt(alpha * v.c / (v.aw + 4.0));
  return out;
}

// CAM16 lightness, chroma and hue back to XYZ.
Vec3 xyzFromJch(double j, double chroma, double hue) {
  const Viewing& v = viewing();
  // Zero lightness would divide by zero here; with alpha 0 the colour part drops out and only the
  // achromatic part remains.
  const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
  const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, v.n), 0.73), 1.0 / 0.9);
  const double hRad = hue * kPi / 180.0;
  const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
  const double ac = v.aw * std::pow(j / 100.0, 1.0 / v.c / v.z);
  const double p1 = eHue * (50000.0 / 13.0) * v.nc * v.ncb;
  const double p2 = ac / v.nbb;
  const double hSin = std::sin(hRad), hCos = std::cos(hRad);
  // Solves the forward formula for t for the length of the (a, b) vector, with u expressed through
  // p2, a and b.
  const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
  const double a = gamma * hCos, b = gamma * hSin;
  // Inverts the three linear equations for p2, a and b in cam16FromXyz; the coefficients of both
  // places belong together.
  const Vec3 rgbA{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0, (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                  (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
  Vec3 rgbF{};
  for (int i = 0; i < 3; ++i) {
    // Undoes x = 400 * af / (af + 27.13). A magnitude above 400 has no inverse and turns the
    // quotient negative, so it is cut to 0 before the power, which would otherwise give NaN.
    const double base = std::max(0.0, 27.13 * std::abs(rgbA[i]) / (400.0 - std::abs(rgbA[i])));
    const double c = (rgbA[i] < 0 ? -1.0 : 1.0) * (100.0 / v.fl) * std::pow(base, 1.0 / 0.42);
    rgbF[i] = c / v.rgbD[i];
  }
  return mul(m16Inverse(), rgbF);
}

struct Solved {
  bool inGamut = false;
  // Filled in even when inGamut is false; its channels may then lie outside 0..100.
  Vec3 linear{};
};

// Finds the CAM16 lightness at which (hue, chroma) has luminance y and tells whether that colour
// lies in sRGB. Luminance grows with lightness along a line of constant hue and chroma.
Solved solveAt(double hue, double chroma, double y) {
  double lo = 0.0, hi = 100.0;
  Vec3 xyz{};
  // Sixty halvings narrow 0..100 to about 1e-16, beyond what a double resolves around mid
  // lightness.
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2.0;
    xyz = xyzFromJch(mid, chroma, hue);
    if (!std::isfinite(xyz[1]) || xyz[1] < y) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  xyz = xyzFromJch((lo + hi) / 2.0, chroma, hue);
  Solved s;
  s.linear = mul(xyzToSrgb(), xyz);
  // Lets colours on the gamut's edge, such as pure red, pass despite rounding. A channel at -0.01
  // is only about a third of an 8-bit step below 0 and still rounds to 0.
  constexpr double kSlack = 0.01;
  // The luminance test rejects searches that ended at a bound without reaching y.
  s.inGamut = std::isfinite(xyz[1]) && std::abs(xyz[1] - y) < 0.002 * std::max(1.0, y) &&
              std::all_of(s.linear.begin(), s.linear.end(), [](double c) { return c >= -kSlack && c <= 100.0 + kSlack; });
  return s;
}

Argb argbFromLinear(const Vec3& l) { return Argb::fromRgb(delinearized(l[0]), delinearized(l[1]), delinearized(l[2])); }

}  // namespace

double yFromLstar(double lstar) { return 100.0 * labInvF((lstar + 16.0) / 116.0); }
double lstarFromY(double y) { return 116.0 * labF(y / 100.0) - 16.0; }
double lstarFromArgb(Argb c) { return lstarFromY(xyzFromArgb(c)[1]); }

Cam16 cam16FromArgb(Argb c) { return cam16FromXyz(xyzFromArgb(c)); }

Hct hctFromArgb(Argb c) {
  const Cam16 cam = cam16FromArgb(c);
  // Tone is L*, not cam.j: for pure blue they are about 32.3 and 25.5.
  return Hct{cam.hue, cam.chroma, lstarFromArgb(c)};
}

Argb argbFromHct(double hue, double chroma, double tone) {
  // fmod keeps the sign, so -30 stays -30 and becomes 330 below.
  hue = std::fmod(hue, 360.0);
  if (hue < 0) { hue += 360.0; }
  // Without chroma, or at either end of the tones, hue has no effect and the answer is a grey:
  // tone 50 gives 0x77 in each channel.
  if (chroma < 0.0001 || tone < 0.0001 || tone > 99.9999) {
    const int g = delinearized(yFromLstar(std::clamp(tone, 0.0, 100.0)));
    return Argb::fromRgb(g, g, g);
  }
  const double y = yFromLstar(tone);
  if (const Solved s = solveAt(hue, chroma, y); s.inGamut) { return argbFromLinear(s.linear); }
  // Outside sRGB: the largest chroma that still fits at this hue and tone.
  double lo = 0.0, hi = chroma;
  // Equal linear channels of y are the grey of luminance y, the result if no tried chroma fits.
  Vec3 best = Vec3{y, y, y};
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2.0;
    // The lightness is solved anew for each chroma, so tone holds while chroma shrinks. lo is 0 or
    // a chroma that fitted, and best belongs to the last one that did.
    if (const Solved s = solveAt(hue, mid, y); s.inGamut) {
      lo = mid;
      best = s.linear;
    } else {
      hi = mid;
    }
  }
  // Removes the small overshoot that kSlack lets through.
  for (double& c : best) { c = std::clamp(c, 0.0, 100.0); }
  return argbFromLinear(best);
}

}  // namespace lunvo::app::theme
