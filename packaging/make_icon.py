#!/usr/bin/env python3
"""Draws the app's icon (a white Q on a rounded ink-blue square) and writes it
as AppIcon.icns (PNG images of 256 and 512 pixels in the ic08 and ic09 slots)
for the Mac and as quillery-helper.png (256 pixels, the same image) for the
Linux desktop's icon theme. Run by hand when the drawing changes; both files
are kept in the repository."""
import math
import struct
import sys
import zlib

BLUE = (34, 58, 112)
WHITE = (255, 255, 255)
SAMPLES = 4  # per axis, for smooth edges


def inside_square(x, y):
    # A square with rounded corners covering 0.06..0.94 of the image.
    lo, hi, r = 0.06, 0.94, 0.2
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return lo <= x <= hi and lo <= y <= hi and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_q(x, y):
    d = math.hypot(x - 0.5, y - 0.47)
    if 0.2 <= d <= 0.3:
        return True
    # The tail: a bar from the ring's lower right outwards.
    px, py = x - 0.6, y - 0.62
    along = (px + py) / math.sqrt(2)
    across = (px - py) / math.sqrt(2)
    return 0.0 <= along <= 0.2 and abs(across) <= 0.045


def png(size):
    rows = []
    for j in range(size):
        row = bytearray([0])
        for i in range(size):
            square = q = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = (i + (si + 0.5) / SAMPLES) / size
                    y = (j + (sj + 0.5) / SAMPLES) / size
                    if inside_square(x, y):
                        square += 1
                        q += inside_q(x, y)
            n = SAMPLES * SAMPLES
            alpha = square / n
            mix = q / square if square else 0
            rgb = [round(b + (w - b) * mix) for b, w in zip(BLUE, WHITE)]
            row += bytes(rgb + [round(alpha * 255)])
        rows.append(bytes(row))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "AppIcon.icns"
    linux = sys.argv[2] if len(sys.argv) > 2 else "quillery-helper.png"
    small = png(256)
    with open(out, "wb") as f:
        f.write(icns([(b"ic08", small), (b"ic09", png(512))]))
    with open(linux, "wb") as f:
        f.write(small)
