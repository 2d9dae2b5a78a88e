#!/usr/bin/env python3
"""Draws the desktop's picture: an arm-wrestle handshake, two muscular forearms
meeting in a raised clasp, as 104 x 104 pixel art (every pixel fully transparent or
fully opaque), and writes it as an 8-bit RGBA PNG.

    draw_handshake.py desktop/boot/handshake.png
"""
import math
import struct
import sys
import zlib

W = H = 104

OUTLINE = (11, 18, 13)
SKIN_L = [(255, 214, 170), (240, 184, 136), (214, 150, 106), (176, 114, 80)]   # light .. dark
SKIN_R = [(222, 160, 112), (196, 130, 88), (164, 102, 68), (128, 76, 50)]
SLEEVE_L = [(255, 120, 96), (255, 59, 38), (196, 36, 22)]
SLEEVE_R = [(160, 232, 170), (127, 214, 143), (74, 160, 96)]
SPARK = [(255, 236, 140), (255, 190, 70)]


def capsule_dist(px, py, ax, ay, bx, by):
    """Distance from (px, py) to segment a-b and the position t along it (0..1)."""
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / float(dx * dx + dy * dy)
    t = max(0.0, min(1.0, t))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy), t, (px - cx) * -dy + (py - cy) * dx


def arm(ax, ay, bx, by, side):
    """A forearm from elbow a to wrist b: a tapering, bulging capsule.
    Returns {(x, y): (part, shade)}."""
    cells = {}
    length = math.hypot(bx - ax, by - ay)
    for y in range(H):
        for x in range(W):
            d, t, cross = capsule_dist(x + 0.5, y + 0.5, ax, ay, bx, by)
            # Thick at the elbow, a muscle bulge a third of the way up, narrower wrist.
            r = 12.5 - 4.0 * t + 3.2 * math.exp(-((t - 0.32) / 0.17) ** 2)
            if d <= r:
                side_pos = (cross / length) / r * side  # -1 .. 1 across the arm
                if t < 0.17:
                    part = "sleeve"
                    shade = 0 if side_pos < -0.45 else (2 if side_pos > 0.35 else 1)
                else:
                    part = "skin"
                    if side_pos < -0.55:
                        shade = 0
                    elif side_pos < 0.15:
                        shade = 1
                    elif side_pos < 0.6:
                        shade = 2
                    else:
                        shade = 3
                cells[(x, y)] = (part, shade)
    return cells


def ellipse(cx, cy, rx, ry):
    out = set()
    for y in range(H):
        for x in range(W):
            if ((x + 0.5 - cx) / rx) ** 2 + ((y + 0.5 - cy) / ry) ** 2 <= 1.0:
                out.add((x, y))
    return out


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    px = {}  # (x, y) -> colour

    # Right arm first: the left hand closes over it.
    right = arm(90, 104, 60, 46, -1)
    left = arm(14, 104, 44, 46, 1)
    for cells, skin, sleeve in ((right, SKIN_R, SLEEVE_R), (left, SKIN_L, SLEEVE_L)):
        for (x, y), (part, shade) in cells.items():
            px[(x, y)] = sleeve[shade] if part == "sleeve" else skin[shade]

    # The clasp: the right hand's fist behind, the left hand's fingers wrapped over it.
    right_fist = ellipse(60, 37, 13, 12)
    for (x, y) in right_fist:
        shade = 1 if x < 60 else 2
        if y > 43:
            shade = 3
        px[(x, y)] = SKIN_R[shade]
    left_hand = ellipse(47, 36, 13, 12.5)
    for (x, y) in left_hand:
        shade = 0 if (x < 42 and y < 33) else (1 if y < 42 else 2)
        px[(x, y)] = SKIN_L[shade]
    # The left hand's four fingers curl over the right fist: bands with dark creases.
    for i, fy in enumerate((27, 32, 37, 42)):
        for x in range(52, 68 - abs(i - 1) * 2):
            for y in (fy, fy + 1, fy + 2, fy + 3):
                if (x, y) in right_fist or (x, y) in left_hand:
                    edge = y == fy + 3 or x == 67 - abs(i - 1) * 2
                    px[(x, y)] = SKIN_L[3] if edge else (SKIN_L[0] if y == fy else SKIN_L[1])
    # The right thumb over the left hand's back.
    for x in range(38, 52):
        for y in (23, 24, 25, 26):
            dx = (x - 45) / 7.5
            if dx * dx + ((y - 24.5) / 2.3) ** 2 <= 1.0:
                px[(x, y)] = SKIN_R[3] if y == 26 else (SKIN_R[0] if y == 23 else SKIN_R[1])
    # Knuckle highlights and veins on the forearms.
    for (x, y) in ((54, 27), (55, 32), (56, 37), (55, 42)):
        px[(x, y)] = (255, 236, 214)
    for t in range(20):
        x, y = 27 + t // 4, 76 - t
        if (x, y) in px:
            px[(x, y)] = SKIN_L[2]
        x, y = 77 - t // 4, 76 - t
        if (x, y) in px:
            px[(x, y)] = SKIN_R[3]

    # Impact sparks around the clasp.
    for ang in (-150, -120, -90, -60, -30):
        a = math.radians(ang)
        for k in range(6):
            r = 19 + k
            x = int(round(53 + r * math.cos(a)))
            y = int(round(35 + r * math.sin(a) * 0.95))
            if (x, y) not in px:
                px[(x, y)] = SPARK[0] if k < 3 else SPARK[1]

    # A one-pixel dark outline around everything.
    filled = set(px)
    for (x, y) in list(filled):
        for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            n = (x + dx, y + dy)
            if 0 <= n[0] < W and 0 <= n[1] < H and n not in filled:
                px[n] = OUTLINE
    # Seam lines where the sleeves meet the skin and between the two hands.
    for (x, y) in filled:
        c = px[(x, y)]
        below = px.get((x, y + 1))
        if c in SLEEVE_L + SLEEVE_R and below is not None and below in SKIN_L + SKIN_R:
            px[(x, y)] = OUTLINE

    rows = []
    for y in range(H):
        row = bytearray([0])
        for x in range(W):
            c = px.get((x, y))
            row += bytes((c[0], c[1], c[2], 255)) if c else bytes((0, 0, 0, 0))
        rows.append(bytes(row))

    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
