"""What the asset scripts share: colours, shapes given by signed distances,
painting one colour over another, and writing the picture as an 8-bit RGBA
PNG, using only the standard library."""
import math
import struct
import zlib


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def mix(a, b, t):
    t = max(0.0, min(1.0, t))
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def coverage(distance, softness):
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
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    k = a * (1.0 - alpha)
    return (
        (colour[0] * alpha + r * k) / out_a,
        (colour[1] * alpha + g * k) / out_a,
        (colour[2] * alpha + b * k) / out_a,
        out_a,
    )


def png_chunk(kind, data):
    chunk = kind + data
    return struct.pack(">I", len(data)) + chunk + struct.pack(">I", zlib.crc32(chunk) & 0xFFFFFFFF)


def write_png(output, width, height, pixel):
    """Writes pixel(x, y) -> (r, g, b, a), each 0..1, for every pixel."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type: none
        for x in range(width):
            r, g, b, a = pixel(x, y)
            if a <= 0.0:
                rows += b"\0\0\0\0"
            else:
                rows += bytes(int(max(0.0, min(1.0, c)) * 255.0 + 0.5) for c in (r, g, b, a))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    png = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += png_chunk(b"IEND", b"")
    with open(output, "wb") as f:
        f.write(png)
