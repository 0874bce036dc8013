#!/usr/bin/env python3
"""Draws the device icons of this folder (128 x 128 RGBA PNG files).

Run it from anywhere: python3 draw_icons.py writes Internal.png,
External.png, Optical.png, FileVaultIcon.png and DiskImage.png next to
itself. Only the standard library is used; shapes are sampled 4 x 4 per
pixel for smooth edges.
"""
import math
import os
import struct
import zlib

SIZE = 128
SUB = 4


class Canvas:
    def __init__(self):
        self.px = [[(0.0, 0.0, 0.0, 0.0)] * SIZE for _ in range(SIZE)]

    def fill(self, inside, colour):
        """Paints colour (r, g, b, a in 0..1) over every pixel by coverage of inside(x, y)."""
        r, g, b, a = colour
        for y in range(SIZE):
            for x in range(SIZE):
                hits = 0
                for sy in range(SUB):
                    for sx in range(SUB):
                        if inside(x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB):
                            hits += 1
                if not hits:
                    continue
                cov = a * hits / (SUB * SUB)
                pr, pg, pb, pa = self.px[y][x]
                na = cov + pa * (1 - cov)
                if na <= 0:
                    continue
                mix = lambda c, p: (c * cov + p * pa * (1 - cov)) / na
                self.px[y][x] = (mix(r, pr), mix(g, pg), mix(b, pb), na)

    def png(self):
        rows = b""
        for row in self.px:
            rows += b"\0" + bytes(int(round(max(0.0, min(1.0, c)) * 255)) for p in row for c in p)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
        return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def rounded(x0, y0, x1, y1, radius):
    def inside(x, y):
        if not (x0 <= x <= x1 and y0 <= y <= y1):
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def circle(cx, cy, radius):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def ring(cx, cy, outer, inner):
    return lambda x, y: inner ** 2 < (x - cx) ** 2 + (y - cy) ** 2 <= outer ** 2


def polygon(points):
    def inside(x, y):
        result = False
        j = len(points) - 1
        for i, (xi, yi) in enumerate(points):
            xj, yj = points[j]
            if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                result = not result
            j = i
        return result
    return inside


def rgb(hex_colour, alpha=1.0):
    v = int(hex_colour, 16)
    return ((v >> 16 & 255) / 255, (v >> 8 & 255) / 255, (v & 255) / 255, alpha)


def drive(c, body, face, light):
    """A drive seen from the front and a little above: a case, its top face and a status light."""
    c.fill(rounded(10, 40, 118, 98, 10), rgb("000000", 0.25))    # shadow
    c.fill(rounded(8, 34, 116, 92, 10), rgb(body))
    c.fill(rounded(12, 38, 112, 66, 7), rgb(face))
    c.fill(rounded(12, 70, 112, 88, 6), rgb(body))
    for i in range(6):
        c.fill(rounded(20 + i * 10, 76, 26 + i * 10, 82, 2), rgb("000000", 0.25))  # vents
    c.fill(circle(100, 79, 4.5), rgb(light))


def internal():
    c = Canvas()
    drive(c, "8a9099", "c9ced6", "4cd964")
    return c


def external():
    c = Canvas()
    c.fill(rounded(58, 92, 70, 120, 4), rgb("3a3f47"))          # cable
    drive(c, "c0742a", "f2b36b", "4cd964")
    return c


def optical():
    c = Canvas()
    c.fill(circle(66, 66, 56), rgb("000000", 0.2))
    c.fill(ring(64, 64, 56, 10), rgb("d7dbe2"))
    c.fill(ring(64, 64, 54, 22), rgb("aab4c8"))
    for k, colour in enumerate(("e8a3c8", "a3d8e8", "e8e0a3")):  # the sheen of the data side
        a0 = math.radians(-60 + k * 25)
        c.fill(lambda x, y, a0=a0: 24 ** 2 < (x - 64) ** 2 + (y - 64) ** 2 <= 52 ** 2
               and 0 <= (math.atan2(y - 64, x - 64) - a0) % (2 * math.pi) <= math.radians(22),
               rgb(colour, 0.6))
    c.fill(ring(64, 64, 22, 10), rgb("f4f5f7"))
    c.fill(ring(64, 64, 11, 9), rgb("7d8594"))
    return c


def filevault():
    c = Canvas()
    drive(c, "5b6573", "9aa6b6", "ff9f0a")
    shackle = ring(64, 44, 20, 13)
    c.fill(lambda x, y: y <= 48 and shackle(x, y), rgb("e0a41c"))
    c.fill(rounded(40, 44, 88, 84, 6), rgb("f0b429"))
    c.fill(rounded(42, 46, 86, 60, 5), rgb("ffd166"))
    c.fill(circle(64, 62, 6), rgb("4a3b10"))
    c.fill(polygon([(61, 64), (67, 64), (68, 76), (60, 76)]), rgb("4a3b10"))
    return c


def disk_image():
    c = Canvas()
    c.fill(polygon([(32, 10), (82, 10), (102, 30), (102, 118), (32, 118)]), rgb("000000", 0.2))
    c.fill(polygon([(28, 6), (80, 6), (100, 26), (100, 114), (28, 114)]), rgb("f4f5f7"))
    c.fill(polygon([(80, 6), (80, 26), (100, 26)]), rgb("c9ced6"))
    c.fill(rounded(40, 56, 88, 92, 6), rgb("8a9099"))            # a small drive on the page
    c.fill(rounded(43, 59, 85, 72, 4), rgb("c9ced6"))
    c.fill(circle(80, 83, 3), rgb("4cd964"))
    return c


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for name, draw in (("Internal.png", internal), ("External.png", external), ("Optical.png", optical),
                       ("FileVaultIcon.png", filevault), ("DiskImage.png", disk_image)):
        with open(os.path.join(here, name), "wb") as out:
            out.write(draw().png())


if __name__ == "__main__":
    main()
