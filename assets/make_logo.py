#!/usr/bin/env python3
"""Draws the launcher's logo: the word VORN in steel-blue letters with a gold
edge, a soft crimson glow and a drop shadow, over a gold bar, on a
transparent background. Writes a 1672 x 941 8-bit RGBA PNG (assets/logo.png
by default) using only the standard library.

    python3 assets/make_logo.py [OUTPUT]
"""
import math
import sys

import paint

WIDTH = 1672
HEIGHT = 941

LETTER_W = 330
LETTER_H = 430
STROKE = 82
GAP = 44
TOP = 190
LEFT = (WIDTH - (4 * LETTER_W + 3 * GAP)) // 2

EDGE = 9.0       # the gold rim inside each letter
GLOW = 46.0      # reach of the crimson glow
SHADOW_OFFSET = (10.0, 13.0)
SHADOW_SOFTNESS = 22.0
MARGIN = int(GLOW) + 16


STEEL_LIGHT = paint.hex_colour("#e3eef8")
STEEL_DARK = paint.hex_colour("#3f6d99")
GOLD_LIGHT = paint.hex_colour("#f6d98a")
GOLD_DARK = paint.hex_colour("#a0701c")
CRIMSON = paint.hex_colour("#e11d48")
SHADOW = (0.0, 0.0, 0.0)


def polygon(points):
    return lambda px, py: paint.polygon_distance(px, py, points)


def coverage(distance, softness=1.0):
    return paint.coverage(distance, softness)


def rounded_ring(x0, y0, x1, y1, radius, thickness):
    """Signed distance to the band of the given width inside a rounded box."""
    cx, cy = (x0 + x1) / 2.0, (y0 + y1) / 2.0
    hx, hy = (x1 - x0) / 2.0, (y1 - y0) / 2.0

    def distance(px, py):
        qx = abs(px - cx) - hx + radius
        qy = abs(py - cy) - hy + radius
        outer = math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - radius
        return max(outer, -(outer + thickness))

    return distance


def rect(x0, y0, x1, y1):
    return polygon([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])


def union(*parts):
    return lambda px, py: min(part(px, py) for part in parts)


def letter_v():
    w, h, s = LETTER_W, LETTER_H, STROKE
    return polygon([(0, 0), (s + 14, 0), (w / 2, h - 150), (w - s - 14, 0), (w, 0), (w / 2 + 48, h), (w / 2 - 48, h)])


def letter_o():
    return rounded_ring(0, 0, LETTER_W, LETTER_H, 150, STROKE)


def letter_r():
    w, h, s = LETTER_W, LETTER_H, STROKE
    bowl = rounded_ring(0, 0, w - 16, 262, 118, s)
    leg = polygon([(128, 218), (222, 218), (w, h), (w - 100, h)])
    # Square joins where the bowl meets the stem, top and bottom.
    joins = (rect(0, 0, 130, s), rect(0, 262 - s, 130, 262))
    return union(rect(0, 0, s, h), bowl, leg, *joins)


def letter_n():
    w, h, s = LETTER_W, LETTER_H, STROKE
    return union(rect(0, 0, s, h), rect(w - s, 0, w, h), polygon([(0, 0), (s + 12, 0), (w, h), (w - s - 12, h)]))


def shifted(shape, ox, oy):
    return lambda px, py: shape(px - ox, py - oy)


LETTERS = []
for index, make in enumerate((letter_v, letter_o, letter_r, letter_n)):
    ox = LEFT + index * (LETTER_W + GAP)
    LETTERS.append((shifted(make(), ox, TOP), ox - MARGIN, ox + LETTER_W + MARGIN))

BAR_Y0, BAR_Y1 = TOP + LETTER_H + 70, TOP + LETTER_H + 86
BAR_X0, BAR_X1 = LEFT + 120, WIDTH - LEFT - 120
BAR = rounded_ring(BAR_X0, BAR_Y0, BAR_X1, BAR_Y1, 8, 100)
DIAMOND_Y = (BAR_Y0 + BAR_Y1) / 2.0
DIAMOND = polygon([(WIDTH / 2, DIAMOND_Y - 30), (WIDTH / 2 + 30, DIAMOND_Y), (WIDTH / 2, DIAMOND_Y + 30),
                   (WIDTH / 2 - 30, DIAMOND_Y)])


def word_distance(px, py):
    best = float("inf")
    for shape, x0, x1 in LETTERS:
        if x0 <= px <= x1:
            best = min(best, shape(px, py))
    return best


def pixel(x, y):
    px, py = x + 0.5, y + 0.5
    colour = (0.0, 0.0, 0.0, 0.0)

    if TOP - MARGIN <= py <= TOP + LETTER_H + MARGIN:
        d = word_distance(px, py)
        if d < GLOW:
            colour = paint.over(colour, CRIMSON, (1.0 - max(d, 0.0) / GLOW) ** 2 * 0.30)
        sd = word_distance(px - SHADOW_OFFSET[0], py - SHADOW_OFFSET[1])
        colour = paint.over(colour, SHADOW, coverage(sd, SHADOW_SOFTNESS) * 0.55)
        body = coverage(d)
        if body > 0.0:
            shade = (py - TOP) / LETTER_H
            colour = paint.over(colour, paint.mix(STEEL_LIGHT, STEEL_DARK, shade), body)
            rim = coverage(abs(d + EDGE / 2.0) - EDGE / 2.0)
            colour = paint.over(colour, paint.mix(GOLD_LIGHT, GOLD_DARK, shade), rim)

    if BAR_Y0 - 40 <= py <= BAR_Y1 + 40 and BAR_X0 - 2 <= px <= BAR_X1 + 2:
        d = min(BAR(px, py), DIAMOND(px, py))
        colour = paint.over(colour, SHADOW, coverage(min(BAR(px - 4, py - 5), DIAMOND(px - 4, py - 5)), 10.0) * 0.5)
        shade = (py - (DIAMOND_Y - 30)) / 60.0
        colour = paint.over(colour, paint.mix(GOLD_LIGHT, GOLD_DARK, shade), coverage(d))
    return colour


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else "assets/logo.png"
    paint.write_png(output, WIDTH, HEIGHT, pixel)


if __name__ == "__main__":
    main()
