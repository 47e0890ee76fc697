#!/usr/bin/env python3
"""Draws the launcher's icon: a steel-blue "V" with a gold edge on a dark
steel disc inside a gold ring, on a transparent background. Writes a
1254 x 1254 8-bit RGBA PNG (assets/icon.png by default) using only the
standard library.

    python3 assets/make_icon.py [OUTPUT]
"""
import math
import sys

import paint

SIZE = 1254
PIXEL = 2.0 / SIZE  # one pixel in the [-1, 1] drawing space

# The V as a closed outline, y pointing down.
V_OUTLINE = [(-0.60, -0.50), (-0.33, -0.50), (0.0, 0.22), (0.33, -0.50), (0.60, -0.50), (0.0, 0.62)]


# Edges here are measured in the [-1, 1] space, so one pixel is PIXEL wide.
def coverage(distance, softness=PIXEL):
    return paint.coverage(distance, softness)


DISC_CENTRE = paint.hex_colour("#2e4d6d")
DISC_EDGE = paint.hex_colour("#101c2a")
GOLD_LIGHT = paint.hex_colour("#f3d27e")
GOLD_DARK = paint.hex_colour("#9c6f1e")
STEEL_LIGHT = paint.hex_colour("#cfe3f5")
STEEL_DARK = paint.hex_colour("#4a7cab")
SHADOW = (0.0, 0.0, 0.0)


def pixel(x, y):
    px = (x + 0.5) * PIXEL - 1.0
    py = (y + 0.5) * PIXEL - 1.0
    r = math.hypot(px, py)
    colour = (0.0, 0.0, 0.0, 0.0)

    disc = coverage(r - 0.955)
    if disc > 0.0:
        colour = paint.over(colour, paint.mix(DISC_CENTRE, DISC_EDGE, min(1.0, r / 0.955) ** 1.6), disc)
        # A soft glow behind the V's point.
        glow = max(0.0, 1.0 - math.hypot(px, py - 0.1) / 0.7) ** 2 * 0.35
        colour = paint.over(colour, STEEL_DARK, glow * disc)

    ring = coverage(abs(r - 0.905) - 0.035)
    if ring > 0.0:
        shade = (py + 1.0) / 2.0
        colour = paint.over(colour, paint.mix(GOLD_LIGHT, GOLD_DARK, shade), ring)

    if -0.62 < px < 0.62 and -0.56 < py < 0.72:
        shadow_d = paint.polygon_distance(px - 0.025, py - 0.035, V_OUTLINE)
        shadow = coverage(shadow_d, 0.06) * 0.45
        if shadow > 0.0:
            colour = paint.over(colour, SHADOW, shadow * disc)
        d = paint.polygon_distance(px, py, V_OUTLINE)
        shade = (py + 0.5) / 1.12
        body = coverage(d)
        if body > 0.0:
            colour = paint.over(colour, paint.mix(STEEL_LIGHT, STEEL_DARK, shade), body)
        edge = coverage(abs(d + 0.012) - 0.012)
        if edge > 0.0:
            colour = paint.over(colour, paint.mix(GOLD_LIGHT, GOLD_DARK, shade), edge)
    return colour


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "assets/icon.png"
    paint.write_png(output, SIZE, SIZE, pixel)


if __name__ == "__main__":
    main()
