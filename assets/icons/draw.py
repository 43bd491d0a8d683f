#!/usr/bin/env python3
"""Draws the product's icon (a shield with an orb on a dark square) and writes the icon files.

Run once after changing the artwork; the results are kept in the repository:
  32x32.png, 128x128.png, 128x128@2x.png  installer icons
  icon.ico   the executable's icon group: 32, 16, 24, 48 and 64 pixels, then 256
  icon.icns  128 and 256 pixels
With --rgba-cpp it prints the 32 x 32 image as a C++ initializer list of RGBA bytes instead (the
default window icon compiled into the program).
"""
import math
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND_TOP = (16, 27, 46)
BACKGROUND_BOTTOM = (8, 14, 26)
SHIELD_TOP = (45, 212, 191)
SHIELD_BOTTOM = (37, 99, 235)
ORB = (240, 249, 255)
SAMPLES = 4  # per axis, for smooth edges


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def shield_half_width(y):
    top, waist, tip = 0.17, 0.50, 0.87
    if y < top or y > tip:
        return -1.0
    if y <= waist:
        return 0.29
    t = (y - waist) / (tip - waist)
    return 0.29 * (1.0 - t ** 1.8)


def colour_at(x, y):
    """Colour of the artwork at (x, y) in the unit square."""
    background = mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, y)
    # The top edge of the shield bows up slightly towards the middle.
    top_edge = 0.17 + 0.05 * ((x - 0.5) / 0.29) ** 2
    if y < top_edge or abs(x - 0.5) > shield_half_width(y):
        return background
    colour = mix(SHIELD_TOP, SHIELD_BOTTOM, (y - 0.17) / 0.70)
    distance = math.hypot(x - 0.5, y - 0.47)
    if distance < 0.13:
        colour = ORB
        if distance < 0.06:
            colour = mix(SHIELD_TOP, SHIELD_BOTTOM, 0.35)
    return colour


def render(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            total = [0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = colour_at((px + (sx + 0.5) / SAMPLES) / size,
                                  (py + (sy + 0.5) / SAMPLES) / size)
                    for i in range(3):
                        total[i] += c[i]
            row += bytes(round(v / SAMPLES ** 2) for v in total) + b"\xff"
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\x00" + row for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        edge = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return header + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(image) + 8) + image for kind, image in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    if sys.argv[1:] == ["--rgba-cpp"]:
        pixels = b"".join(render(32))
        print(",".join(f"0x{b:02x}" for b in pixels))
        return
    here = Path(__file__).resolve().parent
    images = {size: png(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    (here / "32x32.png").write_bytes(images[32])
    (here / "128x128.png").write_bytes(images[128])
    (here / "128x128@2x.png").write_bytes(images[256])
    (here / "icon.ico").write_bytes(
        ico([(size, images[size]) for size in (32, 16, 24, 48, 64, 256)]))
    (here / "icon.icns").write_bytes(icns([(b"ic07", images[128]), (b"ic08", images[256])]))


if __name__ == "__main__":
    main()
