#!/usr/bin/env python3
"""The test scanner's truth, checked by an independent client: every page
sane-airscan scanned in the fixture (DIR/ref/*.pnm) must be, sample for
sample, the page the scanner draws for the settings airscan sent
(DIR/ref/*.req) -- for a JPEG page, libjpeg's own decoding (djpeg) of the
JPEG the scanner sends for it -- and a feeder batch must have as many pages
as the feeder: the duplex batch two a sheet, front and back in turn.

Usage: escl_truth_check.py DIR FEEDER_PAGES [DUPLEX_SHEETS]"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import escl_scanner  # noqa: E402


def read_pnm(path):
    return read_pnm_bytes(open(path, "rb").read())


def read_pnm_bytes(data):
    fields, i = [], 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            while data[i:i + 1] != b"\n":
                i += 1
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    return fields[0].decode(), int(fields[1]), int(fields[2]), data[i + 1:]


def settings(line):
    f = line.split()
    return {"mode": f[2], "res": int(f[3]), "x": int(f[4]), "y": int(f[5]), "w": int(f[6]), "h": int(f[7]),
            "format": f[8] if len(f) > 8 else "image/png"}


def expected(req, page):
    """The samples a client must read: drawn, or libjpeg's decoding of the JPEG."""
    w, h, grey, rows = escl_scanner.draw(req, page)
    if req["format"] != "image/jpeg":
        return w, h, grey, b"".join(rows)
    decoded = subprocess.run(["djpeg", "-pnm"], input=escl_scanner.jpeg(w, h, grey, rows), stdout=subprocess.PIPE,
                             check=True).stdout
    _, dw, dh, samples = read_pnm_bytes(decoded)
    return dw, dh, grey, samples


def check(path, req, page):
    kind, width, height, samples = read_pnm(path)
    w, h, grey, drawn = expected(req, page)
    problems = []
    if kind != ("P5" if grey else "P6"):
        problems.append("kind %s" % kind)
    if (width, height) != (w, h):
        problems.append("%dx%d, the scanner drew %dx%d" % (width, height, w, h))
    elif samples != drawn:
        first = next(i for i, (a, b) in enumerate(zip(samples, drawn)) if a != b)
        problems.append("samples differ from byte %d" % first)
    return ["%s: %s" % (os.path.basename(path), p) for p in problems]


def main():
    ref = os.path.join(sys.argv[1], "ref")
    feeder = int(sys.argv[2])
    sheets = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    batches = {"feeder": feeder, "duplex": 2 * sheets} if sheets else {"feeder": feeder}
    problems, checked = [], 0
    for name in sorted(os.listdir(ref)):
        if not name.endswith(".req") or name[:-4] in batches:
            continue
        lines = open(os.path.join(ref, name)).read().splitlines()
        if len(lines) != 1:
            problems.append("%s: %d scan jobs, expected 1" % (name, len(lines)))
            continue
        problems += check(os.path.join(ref, name[:-4] + ".pnm"), settings(lines[0]), 0)
        checked += 1
    for batch, count in batches.items():
        req = settings(open(os.path.join(ref, batch + ".req")).read().splitlines()[0])
        pages = sorted(n for n in os.listdir(ref) if n.startswith(batch + "-") and n.endswith(".pnm"))
        if len(pages) != count:
            problems.append("%s batch: %d pages, expected %d" % (batch, len(pages), count))
        for page in range(1, len(pages) + 1):
            problems += check(os.path.join(ref, "%s-%d.pnm" % (batch, page)), req, page - 1)
            checked += 1
    for p in problems:
        print(p)
    print("%d pages checked, %d problems" % (checked, len(problems)))
    return 1 if problems or checked < 4 + sum(batches.values()) else 0


if __name__ == "__main__":
    sys.exit(main())
