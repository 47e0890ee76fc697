#!/usr/bin/env python3
"""Draws the launcher's icon: a steel-blue "V" with a gold edge on a dark
steel disc inside a gold ring, on a transparent background. Writes a
1254 x 1254 8-bit RGBA PNG (assets/icon.png by default) using only the
standard library.

    python3 assets/make_icon.py [OUTPUT]
"""
import math
import struct
import sys
import zlib

SIZE = 1254
PIXEL = 2.0 / SIZE  # one pixel in the [-1, 1] drawing space

# The V as a closed outline, y pointing down.
V_OUTLINE = [(-0.60, -0.50), (-0.33, -0.50), (0.0, 0.22), (0.33, -0.50), (0.60, -0.50), (0.0, 0.62)]


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def coverage(distance, softness=PIXEL):
    """Share of a pixel inside a shape, from the signed distance to its edge."""
    return min(1.0, max(0.0, 0.5 - distance / softness))


def polygon_distance(px, py, points):
    """Signed distance to a simple polygon, negative inside."""
    best = float("inf")
    inside = False
    n = len(points)
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[i - 1]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        t = max(0.0, min(1.0, (wx * ex + wy * ey) / (ex * ex + ey * ey)))
        dx, dy = wx - ex * t, wy - ey * t
        best = min(best, dx * dx + dy * dy)
        if (ay > py) != (by > py) and px < (bx - ax) * (py - ay) / (by - ay) + ax:
            inside = not inside
    d = math.sqrt(best)
    return -d if inside else d


def over(dst, colour, alpha):
    """Paints colour at alpha over dst (r, g, b, a, unmultiplied)."""
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    if out_a <= 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    k = a * (1.0 - alpha)
    return (
        (colour[0] * alpha + r * k) / out_a,
        (colour[1] * alpha + g * k) / out_a,
        (colour[2] * alpha + b * k) / out_a,
        out_a,
    )


DISC_CENTRE = hex_colour("#2e4d6d")
DISC_EDGE = hex_colour("#101c2a")
GOLD_LIGHT = hex_colour("#f3d27e")
GOLD_DARK = hex_colour("#9c6f1e")
STEEL_LIGHT = hex_colour("#cfe3f5")
STEEL_DARK = hex_colour("#4a7cab")
SHADOW = (0.0, 0.0, 0.0)


def pixel(x, y):
    px = (x + 0.5) * PIXEL - 1.0
    py = (y + 0.5) * PIXEL - 1.0
    r = math.hypot(px, py)
    colour = (0.0, 0.0, 0.0, 0.0)

    disc = coverage(r - 0.955)
    if disc > 0.0:
        colour = over(colour, mix(DISC_CENTRE, DISC_EDGE, min(1.0, r / 0.955) ** 1.6), disc)
        # A soft glow behind the V's point.
        glow = max(0.0, 1.0 - math.hypot(px, py - 0.1) / 0.7) ** 2 * 0.35
        colour = over(colour, STEEL_DARK, glow * disc)

    ring = coverage(abs(r - 0.905) - 0.035)
    if ring > 0.0:
        shade = (py + 1.0) / 2.0
        colour = over(colour, mix(GOLD_LIGHT, GOLD_DARK, shade), ring)

    if -0.62 < px < 0.62 and -0.56 < py < 0.72:
        shadow_d = polygon_distance(px - 0.025, py - 0.035, V_OUTLINE)
        shadow = coverage(shadow_d, 0.06) * 0.45
        if shadow > 0.0:
            colour = over(colour, SHADOW, shadow * disc)
        d = polygon_distance(px, py, V_OUTLINE)
        body = coverage(d)
        if body > 0.0:
            shade = (py + 0.5) / 1.12
            steel = mix(STEEL_LIGHT, STEEL_DARK, max(0.0, min(1.0, shade)))
            colour = over(colour, steel, body)
        edge = coverage(abs(d + 0.012) - 0.012)
        if edge > 0.0:
            colour = over(colour, mix(GOLD_LIGHT, GOLD_DARK, max(0.0, min(1.0, (py + 0.5) / 1.12))), edge)
    return colour


def png_chunk(kind, data):
    chunk = kind + data
    return struct.pack(">I", len(data)) + chunk + struct.pack(">I", zlib.crc32(chunk) & 0xFFFFFFFF)


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "assets/icon.png"
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter type: none
        for x in range(SIZE):
            r, g, b, a = pixel(x, y)
            if a <= 0.0:
                rows += b"\0\0\0\0"
            else:
                rows += bytes(int(max(0.0, min(1.0, c)) * 255.0 + 0.5) for c in (r, g, b, a))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    png = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += png_chunk(b"IEND", b"")
    with open(output, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
