#!/usr/bin/env python3
"""Draws the Tovrana logo and writes the packaging icon set and the page logos.

The logo is a rounded square in a teal-to-indigo gradient holding a white speech
bubble with a sound wave. Shapes are signed distance fields evaluated per pixel, so
every size is drawn sharp and anti-aliased without an image library; only the
Python standard library is used, and the output is the same on every run.

Usage: tools/draw_icons.py [--icons DIR] [--web DIR]
Defaults are config/icons and out/ of the repository that holds this script.
When `cwebp` is on PATH, a WebP copy of the page logo is made as well.
"""

import argparse
import math
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TOP_LEFT = (20, 184, 166)      # teal
BOTTOM_RIGHT = (79, 70, 229)   # indigo
WHITE = (255, 255, 255)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def sd_round_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.hypot(ox, oy) + min(max(qx, qy), 0.0) - r


def sd_capsule(px, py, ax, ay, bx, by, r):
    bax, bay = bx - ax, by - ay
    pax, pay = px - ax, py - ay
    h = clamp01((pax * bax + pay * bay) / (bax * bax + bay * bay))
    return math.hypot(pax - bax * h, pay - bay * h) - r


def sd_polygon(px, py, pts):
    d = float("inf")
    inside = False
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[i - 1]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        h = clamp01((wx * ex + wy * ey) / (ex * ex + ey * ey))
        d = min(d, math.hypot(wx - ex * h, wy - ey * h))
        if (ay > py) != (by > py) and px < ax + (py - ay) * ex / ey:
            inside = not inside
    return -d if inside else d


def logo_layout(size):
    """Shape parameters in unit coordinates; small sizes get fewer, bolder bars."""
    margin = 0.0 if size <= 32 else 0.04
    bars = [0.07, 0.13, 0.075] if size <= 48 else [0.045, 0.095, 0.135, 0.095, 0.045]
    # At 32 px these put each small bar exactly on two pixel columns.
    bar_w = 0.0625 if size <= 48 else 0.028
    step = 0.125 if size <= 48 else 0.095
    return margin, bars, bar_w, step


def draw(size):
    """Returns the logo as rows of straight (not premultiplied) RGBA bytes."""
    margin, bars, bar_w, step = logo_layout(size)
    half = 0.5 - margin
    corner = 0.23 * (half * 2)
    # The bubble sits a little above centre so that its tail has room below it.
    bcx, bcy, bhw, bhh, brad = 0.5, 0.45, 0.30, 0.205, 0.12
    tail = [(0.33, 0.60), (0.27, 0.80), (0.50, 0.62)]
    bar_x0 = 0.5 - step * (len(bars) - 1) / 2
    px_unit = 1.0 / size
    rows = []
    for y in range(size):
        row = bytearray()
        py = (y + 0.5) * px_unit
        for x in range(size):
            px = (x + 0.5) * px_unit
            # Coverage: a signed distance in pixels, mapped to a one-pixel ramp.
            d_bg = sd_round_box(px, py, 0.5, 0.5, half, half, corner) * size
            a_bg = clamp01(0.5 - d_bg)
            if a_bg <= 0.0:
                row += b"\0\0\0\0"
                continue
            t = clamp01((px + py) / 2.0)
            base = [TOP_LEFT[i] + (BOTTOM_RIGHT[i] - TOP_LEFT[i]) * t for i in range(3)]
            # A soft light from the top keeps the flat gradient from looking dull.
            glow = clamp01(1.0 - math.hypot(px - 0.3, py - 0.15) / 0.75) * 0.18
            base = [c + (255 - c) * glow for c in base]
            d_bubble = min(
                sd_round_box(px, py, bcx, bcy, bhw, bhh, brad),
                sd_polygon(px, py, tail),
            ) * size
            a_bubble = clamp01(0.5 - d_bubble)
            d_bars = float("inf")
            for i, h in enumerate(bars):
                bx = bar_x0 + i * step
                d_bars = min(d_bars, sd_capsule(px, py, bx, bcy - h, bx, bcy + h, bar_w / 2))
            a_bars = clamp01(0.5 - d_bars * size)
            col = [c + (WHITE[i] - c) * a_bubble for i, c in enumerate(base)]
            wave = [TOP_LEFT[i] + (BOTTOM_RIGHT[i] - TOP_LEFT[i]) * clamp01((px - 0.25) * 2.0)
                    for i in range(3)]
            col = [c + (wave[i] - c) * a_bars for i, c in enumerate(col)]
            row += bytes(int(round(max(0.0, min(255.0, c)))) for c in col)
            row.append(int(round(a_bg * 255)))
        rows.append(bytes(row))
    return rows


def png_bytes(rows, size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    # Bit depth 8, colour type 6 (RGBA): the window icon must decode as 8-bit RGBA.
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(images):
    """A Windows icon whose entries are PNG images (allowed since Vista)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns_bytes(entries):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--icons", default=os.path.join(root, "config", "icons"))
    ap.add_argument("--web", default=os.path.join(root, "out"))
    args = ap.parse_args()
    os.makedirs(args.icons, exist_ok=True)
    os.makedirs(args.web, exist_ok=True)

    cache = {}

    def png(size):
        if size not in cache:
            cache[size] = png_bytes(draw(size), size)
        return cache[size]

    icons = args.icons
    write(os.path.join(icons, "32x32.png"), png(32))
    write(os.path.join(icons, "128x128.png"), png(128))
    write(os.path.join(icons, "128x128@2x.png"), png(256))
    write(os.path.join(icons, "icon.png"), png(512))
    write(os.path.join(icons, "icon-512.png"), png(512))
    write(os.path.join(icons, "icon.ico"), ico_bytes([(s, png(s)) for s in (16, 32, 48, 256)]))
    write(os.path.join(icons, "icon.icns"),
          icns_bytes([(b"ic07", png(128)), (b"ic08", png(256)), (b"ic09", png(512))]))

    web = args.web
    write(os.path.join(web, "logo.png"), png(256))
    write(os.path.join(web, "favicon.png"), png(32))
    write(os.path.join(web, "apple-touch-icon.png"), png(180))

    cwebp = shutil.which("cwebp")
    if not cwebp:
        print("cwebp not found: logo.webp left as it is", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "logo.png")
        with open(src, "wb") as f:
            f.write(png(256))
        dst = os.path.join(web, "logo.webp")
        subprocess.run([cwebp, "-quiet", "-lossless", "-z", "9", src, "-o", dst], check=True)
        print(f"{dst}: {os.path.getsize(dst)} bytes")


if __name__ == "__main__":
    main()
