#!/usr/bin/env python3
"""Draws the web app's icons (standard library only): a white wave over a
blue field. Writes icon-192.png, icon-512.png (rounded corners, transparent
outside) and icon-maskable-512.png (full bleed, the wave inside the central
safe zone). Run from anywhere: python3 clients/web/icons/make_icons.py"""

import math
import os
import struct
import zlib

BLUE = (31, 94, 201)
WHITE = (255, 255, 255)
SAMPLES = 3  # per axis, for smooth edges


def png(path, size, pixels):
    rows = bytearray()
    for y in range(size):
        rows.append(0)  # no filter
        rows.extend(pixels[y * size * 4:(y + 1) * size * 4])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
                + chunk(b"IEND", b""))


def inside_field(x, y, corner):
    """(x, y) in the unit square, inside a square with rounded corners."""
    if corner == 0:
        return True
    cx = min(max(x, corner), 1 - corner)
    cy = min(max(y, corner), 1 - corner)
    return (x - cx) ** 2 + (y - cy) ** 2 <= corner ** 2


def on_wave(x, y, scale):
    """Two wave strokes, drawn within the central `scale` of the square."""
    u = (x - 0.5) / scale + 0.5
    v = (y - 0.5) / scale + 0.5
    if not 0.12 <= u <= 0.88:
        return False
    for base in (0.42, 0.62):
        centre = base + 0.07 * math.sin((u - 0.12) / 0.76 * 2 * math.pi)
        if abs(v - centre) <= 0.045:
            return True
    return False


def draw(size, corner, scale):
    pixels = bytearray(size * size * 4)
    n = SAMPLES * SAMPLES
    for py in range(size):
        for px in range(size):
            field = wave = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_field(x, y, corner):
                        field += 1
                        if on_wave(x, y, scale):
                            wave += 1
            i = (py * size + px) * 4
            if field == 0:
                continue
            t = wave / field
            for c in range(3):
                pixels[i + c] = round(BLUE[c] * (1 - t) + WHITE[c] * t)
            pixels[i + 3] = round(255 * field / n)
    return pixels


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, size, corner, scale in (("icon-192.png", 192, 0.2, 1.0), ("icon-512.png", 512, 0.2, 1.0),
                                      ("icon-maskable-512.png", 512, 0.0, 0.7)):
        png(os.path.join(here, name), size, draw(size, corner, scale))


if __name__ == "__main__":
    main()
