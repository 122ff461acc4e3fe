#!/usr/bin/env python3
"""The WS-Scan test scanner's truth, checked by an independent client:
every page sane-airscan scanned in the fixture (DIR/ref/*.pnm) must be,
sample for sample, the area asked for (DIR/ref/*.area) of the page the
scanner drew for the ticket airscan sent (DIR/ref/*.req), and the feeder
batch must have as many pages as the feeder.

Usage: wsd_truth_check.py DIR FEEDER_PAGES"""

import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "escl"))
import escl_truth_check  # noqa: E402  (PNM reading)
import wsd_scanner  # noqa: E402


def ticket(line):
    f = line.split()
    return {"source": f[1], "mode": f[2], "res": int(f[3]), "x": int(f[4]), "y": int(f[5]), "w": int(f[6]),
            "h": int(f[7]), "format": f[8]}


def expected(req, area, page):
    """The samples of the area (thousandths of an inch) cut from the page drawn."""
    res = req["res"]
    x, y, w, h = (wsd_scanner.pixels(v, res) for v in area)
    x -= req["x"]
    y -= req["y"]
    _, _, grey, rows = wsd_scanner.draw(req, page)
    n = 1 if grey else 3
    return w, h, grey, b"".join(r[x * n:(x + w) * n] for r in rows[y:y + h])


def check(path, req, area, page):
    kind, width, height, samples = escl_truth_check.read_pnm(path)
    w, h, grey, drawn = expected(req, area, page)
    problems = []
    if kind != ("P5" if grey else "P6"):
        problems.append("kind %s" % kind)
    if (width, height) != (w, h):
        problems.append("%dx%d, the area is %dx%d" % (width, height, w, h))
    elif samples != drawn:
        first = next(i for i, (a, b) in enumerate(zip(samples, drawn)) if a != b)
        problems.append("samples differ from byte %d" % first)
    return ["%s: %s" % (os.path.basename(path), p) for p in problems]


def main():
    ref = os.path.join(sys.argv[1], "ref")
    feeder = int(sys.argv[2])
    problems, checked = [], 0
    for name in sorted(os.listdir(ref)):
        if not name.endswith(".req"):
            continue
        base = name[:-4]
        lines = open(os.path.join(ref, name)).read().splitlines()
        if len(lines) != 1:
            problems.append("%s: %d scan jobs, expected 1" % (name, len(lines)))
            continue
        req = ticket(lines[0])
        area = [int(v) for v in open(os.path.join(ref, base + ".area")).read().split()]
        if base == "feeder":
            pages = sorted(n for n in os.listdir(ref) if n.startswith("feeder-") and n.endswith(".pnm"))
            if len(pages) != feeder:
                problems.append("feeder batch: %d pages, expected %d" % (len(pages), feeder))
            for page in range(1, len(pages) + 1):
                problems += check(os.path.join(ref, "feeder-%d.pnm" % page), req, area, page - 1)
                checked += 1
        else:
            problems += check(os.path.join(ref, base + ".pnm"), req, area, 0)
            checked += 1
    for p in problems:
        print(p)
    print("%d pages checked, %d problems" % (checked, len(problems)))
    return 1 if problems or checked < 4 + feeder else 0


if __name__ == "__main__":
    sys.exit(main())
