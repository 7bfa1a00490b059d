#!/usr/bin/env python3
# Checks a screenshot: a PNG of the expected size (or at least the minimum size) whose pixels
# are not all alike. Prints the size and the grey-level standard deviation.
#   check_png.py FILE WIDTH HEIGHT [--at-least]
import struct
import sys
import zlib


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise SystemExit(f"{path}: not a PNG")
    pos, idat, width, height, ctype, depth = 8, b"", 0, 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or ctype not in (2, 6):
        raise SystemExit(f"{path}: unexpected PNG format (depth {depth}, colour type {ctype})")
    bpp = 3 if ctype == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, pos = [], bytearray(stride), 0
    for _ in range(height):
        f, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, bpp, rows


path, want_w, want_h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
at_least = "--at-least" in sys.argv
w, h, bpp, rows = read_png(path)
ok_size = (w >= want_w and h >= want_h) if at_least else (w == want_w and h == want_h)
if not ok_size:
    raise SystemExit(f"{path}: size {w}x{h}, expected {'at least ' if at_least else ''}{want_w}x{want_h}")
n, s, s2 = 0, 0.0, 0.0
for y in range(0, h, 2):
    row = rows[y]
    for x in range(0, w, 2):
        i = x * bpp
        g = 0.299 * row[i] + 0.587 * row[i + 1] + 0.114 * row[i + 2]
        n += 1
        s += g
        s2 += g * g
sd = max(0.0, s2 / n - (s / n) ** 2) ** 0.5
print(f"{path}: {w}x{h}, grey standard deviation {sd:.1f}")
if sd < 3.0:
    raise SystemExit(f"{path}: blank (grey standard deviation {sd:.1f})")
