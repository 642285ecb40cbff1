#!/usr/bin/env python3
"""Draws the app's icon (a white Q on a rounded ink-blue square) and writes it
as AppIcon.icns (PNG images of 256 and 512 pixels in the ic08 and ic09 slots)
for the Mac, and for the Linux desktop's icon theme as PNG images of 48, 64,
128 and 256 pixels (icons/quillery-helper-N.png) with the same drawing as SVG
(icons/quillery-helper.svg). Run by hand when the drawing changes; the files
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


# The same shapes as inside_square and inside_q, on 256 units.
SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="15.36" y="15.36" width="225.28" height="225.28" rx="51.2" ry="51.2" fill="#223a70"/>
  <circle cx="128" cy="120.32" r="64" fill="none" stroke="#ffffff" stroke-width="25.6"/>
  <path d="M 153.6 158.72 L 189.8 194.92" fill="none" stroke="#ffffff" stroke-width="23.04"/>
</svg>
"""

if __name__ == "__main__":
    here = sys.argv[1] if len(sys.argv) > 1 else "."
    images = {size: png(size) for size in (48, 64, 128, 256)}
    with open(f"{here}/AppIcon.icns", "wb") as f:
        f.write(icns([(b"ic08", images[256]), (b"ic09", png(512))]))
    for size, image in images.items():
        with open(f"{here}/icons/quillery-helper-{size}.png", "wb") as f:
            f.write(image)
    with open(f"{here}/icons/quillery-helper.svg", "w") as f:
        f.write(SVG)
