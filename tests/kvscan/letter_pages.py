#!/usr/bin/env python3
"""Pages that look like scanned office letters, as PNM files: paper of a
tint with sensor noise, lines of text (glyphs of a small bitmap font of
random letters), a coloured stamp and a photo-like area, at 300 dpi on
US letter (2550 x 3300 pixels), or smaller with --scale.

  letter_pages.py KIND OUT.pnm [--seed N] [--angle DEGREES] [--scale F]

KIND: colour (P6), grey (P5), bw (P4, no tint nor noise: a letter a
black-and-white scan gives), blank (P6: paper, noise and one speck of dust).
--angle turns the sheet by DEGREES (anticlockwise) about its centre, the
uncovered corners the paper's colour, as a sheet fed at an angle.
"""

import argparse
import math
import random

W, H = 2550, 3300


def glyphs(rng):
    """26 glyphs of 5 x 7 cells, each a list of rows of (start, length) runs."""
    out = []
    for _ in range(26):
        rows = []
        for _ in range(7):
            bits = [rng.random() < 0.45 for _ in range(5)]
            runs, x = [], 0
            while x < 5:
                if bits[x]:
                    s = x
                    while x < 5 and bits[x]:
                        x += 1
                    runs.append((s, x - s))
                else:
                    x += 1
            rows.append(runs)
        out.append(rows)
    return out


class Page:
    def __init__(self, w, h, channels, paper):
        self.w, self.h, self.c = w, h, channels
        self.paper = paper
        self.rows = [bytearray(bytes(paper) * w) for _ in range(h)]

    def rect(self, x, y, w, h, colour):
        x0, x1 = max(0, x), min(self.w, x + w)
        if x1 <= x0:
            return
        run = bytes(colour) * (x1 - x0)
        for j in range(max(0, y), min(self.h, y + h)):
            self.rows[j][x0 * self.c:x1 * self.c] = run

    def noise(self, rng, amount):
        """Each sample moved by up to amount levels, as a sensor's noise."""
        span = 2 * amount + 1
        for j in range(self.h):
            row = self.rows[j]
            self.rows[j] = bytearray(_add_noise(bytes(row), rng.randbytes(len(row)), span, amount))


_NOISE_TABLES = {}


def _add_noise(row, delta, span, amount):
    # Samples of the row where delta selects an offset: one pass per offset
    # through bytes.translate keeps this in C.
    key = (span, amount)
    if key not in _NOISE_TABLES:
        _NOISE_TABLES[key] = [bytes(min(255, max(0, v + d - amount)) for v in range(256)) for d in range(span)]
    tables = _NOISE_TABLES[key]
    sel = delta.translate(bytes(v % span for v in range(256)))
    out = bytearray(row)
    for d in range(span):
        if d == amount:
            continue
        moved = row.translate(tables[d])
        mask = sel.translate(bytes(255 if v == d else 0 for v in range(256)))
        # out = moved where mask, else out
        a = int.from_bytes(out, "big")
        m = int.from_bytes(mask, "big")
        b = int.from_bytes(moved, "big")
        out = bytearray(((a & ~m) | (b & m)).to_bytes(len(row), "big"))
    return bytes(out)


def letter(kind, seed, scale):
    rng = random.Random(seed)
    w, h = int(W * scale), int(H * scale)
    channels = 1 if kind in ("grey", "bw") else 3
    if kind == "bw":
        paper, ink = (255,), (0,)
    elif channels == 1:
        paper, ink = (238,), (40,)
    else:
        paper, ink = (246, 241, 228), (34, 36, 48)
    page = Page(w, h, channels, paper)
    s = lambda v: int(v * scale)
    if kind == "blank":
        page.rect(rng.randrange(w // 4, 3 * w // 4), rng.randrange(h // 4, 3 * h // 4), max(1, s(3)), max(1, s(3)),
                  (90, 90, 90))
    else:
        font = glyphs(rng)
        cell = max(1, s(4))
        # The letterhead, the address, then paragraphs of text lines.
        y = s(200)
        lines = [(s(200), 22)] + [(s(200), 18)] * 3 + [None] + [(s(1500), 14)] * 2 + [None]
        for _ in range(5):
            lines += [(s(200), 62)] * 6 + [(s(200), rng.randrange(20, 50)), None]
        for item in lines:
            if item is None:
                y += cell * 9
                continue
            x, count = item
            for _ in range(count):
                if rng.random() < 0.17:
                    x += cell * 4  # a space between words
                    continue
                g = font[rng.randrange(26)]
                for r, runs in enumerate(g):
                    for start, length in runs:
                        page.rect(x + start * cell, y + r * cell, length * cell, cell, ink)
                x += cell * 6
            y += cell * 10
        if kind != "bw":
            # A photo-like area: smooth shapes of colour.
            px, py, pw, ph = s(1500), s(2500), s(800), s(550)
            for j in range(ph):
                row = bytearray()
                for i in range(pw):
                    u, v = i / pw, j / ph
                    r = int(120 + 90 * math.sin(6 * u + 2 * v))
                    g = int(110 + 80 * math.sin(4 * v - 3 * u + 1))
                    b = int(100 + 70 * math.cos(5 * u * v + v))
                    row += bytes((r, g, b)) if channels == 3 else bytes(((r * 30 + g * 59 + b * 11) // 100,))
                page.rows[py + j][px * channels:(px + pw) * channels] = row
        # The stamp: a ring of red with a bar across.
        cx, cy, ro, ri = s(1950), s(700), s(190), s(160)
        red = (200, 30, 40) if channels == 3 else ((0,) if kind == "bw" else (90,))
        for j in range(-ro, ro + 1):
            outer = int(math.sqrt(max(0, ro * ro - j * j)))
            inner = int(math.sqrt(max(0, ri * ri - j * j))) if abs(j) < ri else 0
            if inner:
                page.rect(cx - outer, cy + j, outer - inner, 1, red)
                page.rect(cx + inner, cy + j, outer - inner, 1, red)
            else:
                page.rect(cx - outer, cy + j, 2 * outer, 1, red)
        page.rect(cx - ri, cy - s(25), 2 * ri, s(50), red)
    if kind != "bw":
        page.noise(rng, 3)
    return page


def turn(page, degrees):
    """The page turned anticlockwise about its centre (nearest pixel), the
    corners uncovered the paper's colour."""
    if not degrees:
        return page
    a = math.radians(degrees)
    ca, sa = math.cos(a), math.sin(a)
    w, h, c = page.w, page.h, page.c
    cx, cy = w / 2, h / 2
    out = Page(w, h, c, page.paper)
    for j in range(h):
        dy = j - cy
        row = out.rows[j]
        # Source of output pixel i: (cx + ca*dx - sa*dy, cy + sa*dx + ca*dy) with dx = i - cx
        # (anticlockwise on the screen, y growing down).
        i = 0
        while i < w:
            dx = i - cx
            sx = cx + ca * dx - sa * dy
            sy = cy + sa * dx + ca * dy
            yi = int(round(sy))
            # Along the row the source row changes slowly: copy the run that
            # stays on one source row.
            if abs(sa) > 1e-9:
                nxt = (yi + 0.5 * (1 if sa > 0 else -1) - cy - ca * dy) / sa + cx
                end = min(w, max(i + 1, int(math.ceil(nxt))))
            else:
                end = w
            if 0 <= yi < h:
                src = page.rows[yi]
                for k in range(i, end):
                    xs = int(round(cx + ca * (k - cx) - sa * dy))
                    if 0 <= xs < w:
                        row[k * c:(k + 1) * c] = src[xs * c:(xs + 1) * c]
            i = end
    return out


def write(page, path, bw):
    with open(path, "wb") as f:
        if bw:
            f.write(b"P4\n%d %d\n" % (page.w, page.h))
            table = bytes(ord("1") if v < 128 else ord("0") for v in range(256))
            nbytes = (page.w + 7) // 8
            for row in page.rows:
                bits = bytes(row).translate(table) + b"0" * (nbytes * 8 - page.w)
                f.write(int(bits, 2).to_bytes(nbytes, "big"))
        else:
            f.write(b"P%d\n%d %d\n255\n" % (6 if page.c == 3 else 5, page.w, page.h))
            for row in page.rows:
                f.write(row)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("colour", "grey", "bw", "blank"))
    ap.add_argument("out")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--angle", type=float, default=0.0)
    ap.add_argument("--scale", type=float, default=1.0)
    args = ap.parse_args()
    page = turn(letter(args.kind, args.seed, args.scale), args.angle)
    write(page, args.out, args.kind == "bw")


if __name__ == "__main__":
    main()
