#!/usr/bin/env python3
"""Checks a page an example client wrote against the same page written by kvscan.

    pnm_check.py WIDTH HEIGHT EXAMPLE.pnm KVSCAN.pnm

Both must be PNM files of the same kind, WIDTH by HEIGHT pixels, with exactly the
bytes their header announces, and the same pixels; and the page must be the sample
scanner's, not a blank one: black and white both, and in grey and colour the
sixteen steps of its grey ramp at least.  Prints what differs and exits 1.
"""
import sys


def read_pnm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    want = 3 if data[:2] == b"P4" else 4
    while len(fields) < want:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end].decode("ascii"))
        pos = end
    pos += 1  # the single white space after the header
    kind, width, height = fields[0], int(fields[1]), int(fields[2])
    maxval = int(fields[3]) if want == 4 else 1
    return kind, width, height, maxval, data[pos:]


def main():
    width, height, example, reference = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    problems = []
    kind, w, h, maxval, pixels = read_pnm(example)
    if kind not in ("P4", "P5", "P6"):
        problems.append("%s is no binary PNM (%s)" % (example, kind))
    if (w, h) != (width, height):
        problems.append("%s is %d x %d pixels, not %d x %d" % (example, w, h, width, height))
    sample_bytes = 2 if maxval > 255 else 1
    line = (w + 7) // 8 if kind == "P4" else w * (3 if kind == "P6" else 1) * sample_bytes
    if len(pixels) != line * h:
        problems.append("%s has %d bytes of pixels, not %d" % (example, len(pixels), line * h))
    if kind == "P4":
        if not (any(b != 0 for b in pixels) and any(b != 0xFF for b in pixels)):
            problems.append("%s is all black or all white" % example)
    else:
        levels = set(pixels[0::sample_bytes])  # a 16-bit sample's most significant byte comes first
        if 0 not in levels or (maxval >> (8 * (sample_bytes - 1))) not in levels or len(levels) < 16:
            problems.append("%s lacks black, white or the grey ramp (%d levels)" % (example, len(levels)))
    ref = read_pnm(reference)
    if ref[:4] != (kind, w, h, maxval):
        problems.append("kvscan's page is %s %d x %d (%d), the example's %s %d x %d (%d)" % (ref[:4] + (kind, w, h, maxval)))
    elif ref[4] != pixels:
        first = next((i for i, (a, b) in enumerate(zip(ref[4], pixels)) if a != b), min(len(ref[4]), len(pixels)))
        problems.append("the pixels differ from kvscan's, first at byte %d (line %d)" % (first, first // max(line, 1)))
    for p in problems:
        print("  " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
