#!/usr/bin/env python3
"""Makes the Windows icon file of the launcher from its PNG icon: the image
scaled down by area averaging (alpha-weighted, so transparent edges stay
clean) to 256, 48, 32 and 16 pixels, each stored as a PNG inside the .ico.
Reads 8-bit RGBA PNGs without interlacing, which is what assets/ holds.
Standard library only.

    png_to_ico.py INPUT.png OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (256, 48, 32, 16)


def read_png(path):
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: only 8-bit RGBA PNGs without interlacing are read")
    raw = zlib.decompress(b"".join(idat))
    stride = width * 4
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, row = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(4, stride):
                row[i] = (row[i] + row[i - 4]) & 255
        elif kind == 2:
            row = bytearray((a + b) & 255 for a, b in zip(row, previous))
        elif kind == 3:
            for i in range(stride):
                left = row[i - 4] if i >= 4 else 0
                row[i] = (row[i] + ((left + previous[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = row[i - 4] if i >= 4 else 0
                b = previous[i]
                c = previous[i - 4] if i >= 4 else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        elif kind != 0:
            sys.exit(f"{path}: unknown row filter {kind}")
        rows.append(row)
        previous = row
    return width, height, rows


def scale(width, height, rows, size):
    """Area average of the source over each target pixel, weighted by alpha."""
    out = []
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        line = bytearray()
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            r = g = b = a = 0
            for y in range(y0, y1):
                row = rows[y]
                for x in range(x0 * 4, x1 * 4, 4):
                    alpha = row[x + 3]
                    r += row[x] * alpha
                    g += row[x + 1] * alpha
                    b += row[x + 2] * alpha
                    a += alpha
            count = (y1 - y0) * (x1 - x0)
            if a:
                line += bytes((r // a, g // a, b // a, (a + count // 2) // count))
            else:
                line += b"\0\0\0\0"
        out.append(line)
    return out


def png_bytes(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    raw = b"".join(b"\0" + bytes(row) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    width, height, rows = read_png(sys.argv[1])
    images = []
    large = scale(width, height, rows, SIZES[0])
    for size in SIZES:
        images.append((size, png_bytes(size, large if size == SIZES[0] else scale(SIZES[0], SIZES[0], large, size))))
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = b""
    for size, blob in images:
        side = size if size < 256 else 0
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset + len(blobs))
        blobs += blob
    with open(sys.argv[2], "wb") as out:
        out.write(directory + blobs)


if __name__ == "__main__":
    main()
