#!/usr/bin/env python3
"""Writes roles.txt: the expected colour roles of the application's seeds, computed apart from the
C++ code. Only the forward CAM16 model is used here (checked against the model's published values
for pure red, green, blue and white); a colour of given hue, chroma and tone is found by a 2-D
Newton search over CIELAB a/b at the tone's L*, and colours outside sRGB by bisecting the chroma.
Run once: python3 make_roles.py > roles.txt"""
import math

WHITE = (95.047, 100.0, 108.883)
M16 = ((0.401288, 0.650173, -0.051461), (-0.250268, 1.204414, 0.045854), (-0.002079, 0.048952, 0.953127))
SRGB_XYZ = ((0.41233895, 0.35762064, 0.18051042), (0.2126, 0.7152, 0.0722), (0.01932141, 0.11916382, 0.95034478))


def mul(m, v):
    return tuple(sum(m[r][c] * v[c] for c in range(3)) for r in range(3))


def inv3(m):
    (a, b, c), (d, e, f), (g, h, i) = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    return (((e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det),
            ((f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det),
            ((d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det))


XYZ_SRGB = inv3(SRGB_XYZ)
EPS, KAPPA = 216 / 24389, 24389 / 27


def y_from_lstar(l):
    ft = (l + 16) / 116
    return 100 * (ft ** 3 if ft ** 3 > EPS else (116 * ft - 16) / KAPPA)


def lab_to_xyz(l, a, b):
    fy = (l + 16) / 116
    fx, fz = fy + a / 500, fy - b / 200
    inv = lambda t: t ** 3 if t ** 3 > EPS else (116 * t - 16) / KAPPA
    return (inv(fx) * WHITE[0], inv(fy) * WHITE[1], inv(fz) * WHITE[2])


# Viewing conditions: D65, adapting luminance of L* 50 grey, L* 50 background, average surround.
LA = 200 / math.pi * y_from_lstar(50) / 100
YB = y_from_lstar(50)
F, C, NC = 1.0, 0.69, 1.0
RGBW = mul(M16, WHITE)
D = min(1, max(0, F * (1 - 1 / 3.6 * math.exp((-LA - 42) / 92))))
RGBD = [D * 100 / w + 1 - D for w in RGBW]
K = 1 / (5 * LA + 1)
FL = K ** 4 * LA + 0.1 * (1 - K ** 4) ** 2 * (5 * LA) ** (1 / 3)
N = YB / WHITE[1]
Z = 1.48 + math.sqrt(N)
NBB = 0.725 / N ** 0.2


def adapt(x):
    f = (FL * abs(x) / 100) ** 0.42
    return math.copysign(400 * f / (f + 27.13), x)


AW = (lambda r, g, b: (2 * r + g + 0.05 * b) * NBB)(*[adapt(RGBD[i] * RGBW[i]) for i in range(3)])


def cam16(xyz):
    rc = mul(M16, xyz)
    ra, ga, ba = [adapt(RGBD[i] * rc[i]) for i in range(3)]
    a = (11 * ra - 12 * ga + ba) / 11
    b = (ra + ga - 2 * ba) / 9
    u = (20 * ra + 20 * ga + 21 * ba) / 20
    p2 = (40 * ra + 20 * ga + ba) / 20
    h = math.degrees(math.atan2(b, a)) % 360
    j = 100 * (p2 * NBB / AW) ** (C * Z)
    hp = h + 360 if h < 20.14 else h
    e = 0.25 * (math.cos(math.radians(hp) + 2) + 3.8)
    t = 50000 / 13 * e * NC * NBB * math.hypot(a, b) / (u + 0.305)
    alpha = t ** 0.9 * (1.64 - 0.29 ** N) ** 0.73
    return h, alpha * math.sqrt(j / 100), j


def lin(c):
    n = c / 255
    return 100 * (n / 12.92 if n <= 0.040449936 else ((n + 0.055) / 1.055) ** 2.4)


def delin(v):
    n = v / 100
    s = n * 12.92 if n <= 0.0031308 else 1.055 * n ** (1 / 2.4) - 0.055
    return max(0, min(255, int(math.floor(s * 255 + 0.5))))


def argb_cam(argb):
    return cam16(mul(SRGB_XYZ, tuple(lin((argb >> s) & 255) for s in (16, 8, 0))))


def solve(hue, chroma, lstar):
    """Lab a/b at L* whose CAM16 hue and chroma are the target; None when Newton fails."""
    a, b = chroma * math.cos(math.radians(hue)), chroma * math.sin(math.radians(hue))
    tx, ty = chroma * math.cos(math.radians(hue)), chroma * math.sin(math.radians(hue))

    def f(a, b):
        h, c, _ = cam16(lab_to_xyz(lstar, a, b))
        return c * math.cos(math.radians(h)) - tx, c * math.sin(math.radians(h)) - ty

    for _ in range(100):
        fx, fy = f(a, b)
        if abs(fx) < 1e-9 and abs(fy) < 1e-9:
            break
        d = 1e-6
        ax, ay = f(a + d, b)
        bx, by = f(a, b + d)
        j11, j21, j12, j22 = (ax - fx) / d, (ay - fy) / d, (bx - fx) / d, (by - fy) / d
        det = j11 * j22 - j12 * j21
        a -= (j22 * fx - j12 * fy) / det
        b -= (j11 * fy - j21 * fx) / det
    return mul(XYZ_SRGB, lab_to_xyz(lstar, a, b))


def in_gamut(rgb):
    return all(-0.01 <= c <= 100.01 for c in rgb)


def from_hct(hue, chroma, tone):
    if chroma < 1e-4 or tone < 1e-4 or tone > 99.9999:
        g = delin(y_from_lstar(tone))
        return 0xff000000 | g << 16 | g << 8 | g
    rgb = solve(hue, chroma, tone)
    if not in_gamut(rgb):
        lo, hi, rgb = 0.0, chroma, None
        for _ in range(40):
            mid = (lo + hi) / 2
            cand = solve(hue, mid, tone)
            if in_gamut(cand):
                lo, rgb = mid, cand
            else:
                hi = mid
        if rgb is None:
            g = y_from_lstar(tone)
            rgb = (g, g, g)
    r, g, b = [delin(min(100, max(0, c))) for c in rgb]
    return 0xff000000 | r << 16 | g << 8 | b


# The forward model must give the published CAM16 values.
for argb, hue, chroma, j in ((0xffff0000, 27.408, 113.357, 46.445), (0xff00ff00, 142.139, 108.410, 79.331),
                             (0xff0000ff, 282.788, 87.230, 25.465), (0xffffffff, 209.492, 2.869, 100.0)):
    h, c, jj = argb_cam(argb)
    assert abs(h - hue) < 0.001 and abs(c - chroma) < 0.001 and abs(jj - j) < 0.001, (hex(argb), h, c, jj)

# role: palette, light tone, dark tone
ROLES = [("primary", "p", 40, 80), ("onPrimary", "p", 100, 20), ("primaryContainer", "p", 90, 30),
         ("onPrimaryContainer", "p", 10, 90), ("inversePrimary", "p", 80, 40),
         ("secondary", "s", 40, 80), ("onSecondary", "s", 100, 20), ("secondaryContainer", "s", 90, 30),
         ("onSecondaryContainer", "s", 10, 90),
         ("tertiary", "t", 40, 80), ("onTertiary", "t", 100, 20), ("tertiaryContainer", "t", 90, 30),
         ("onTertiaryContainer", "t", 10, 90),
         ("error", "e", 40, 80), ("onError", "e", 100, 20), ("errorContainer", "e", 90, 30),
         ("onErrorContainer", "e", 10, 90),
         ("surface", "n", 98, 6), ("onSurface", "n", 10, 90), ("surfaceVariant", "v", 90, 30),
         ("onSurfaceVariant", "v", 30, 80), ("surfaceDim", "n", 87, 6), ("surfaceBright", "n", 98, 24),
         ("surfaceContainerLowest", "n", 100, 4), ("surfaceContainerLow", "n", 96, 10),
         ("surfaceContainer", "n", 94, 12), ("surfaceContainerHigh", "n", 92, 17),
         ("surfaceContainerHighest", "n", 90, 22), ("surfaceTint", "p", 40, 80),
         ("inverseSurface", "n", 20, 90), ("onInverseSurface", "n", 95, 20),
         ("outline", "v", 50, 60), ("outlineVariant", "v", 80, 30), ("shadow", "n", 0, 0), ("scrim", "n", 0, 0),
         ("background", "n", 98, 6), ("onBackground", "n", 10, 90)]

print("# seed scheme role argb   (tonal spot, written by make_roles.py)")
for seed in (0xffe36419, 0xffee7a2e, 0xff6750a4):
    hue, _, _ = argb_cam(seed)
    pal = {"p": (hue, 36), "s": (hue, 16), "t": ((hue + 60) % 360, 24), "n": (hue, 6), "v": (hue, 8), "e": (25, 84)}
    for dark in (False, True):
        for role, p, lt, dt in ROLES:
            h, c = pal[p]
            print(f"{seed:08x} {'dark' if dark else 'light'} {role} {from_hct(h, c, dt if dark else lt):08x}")
