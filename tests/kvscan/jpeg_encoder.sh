#!/usr/bin/env bash
# kvscan's JPEG encoder on pages of many shapes, read back with the host's
# djpeg: each file decodes, to the page's shape, near the page at quality 75,
# and a lower quality gives a smaller file, a higher one a larger.
#   jpeg_encoder.sh BUILD_BIN
set -uo pipefail
bin=${1:?the bin folder of the build}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "$bin/jpeg-encoder.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }

# A page of the shape: smooth shading, a dark bar with sharp edges and a few
# soft waves under a slowly changing tint, the kinds of content a scanned page holds (P5 grey, P6 colour).
page() {
    python3 - "$@" <<'PY'
import math, sys
kind, width, height, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
out = bytearray()
for y in range(height):
    for x in range(width):
        base = 60 + 140 * x / max(width - 1, 1) + 30 * math.sin(y / 5.0) * math.cos(x / 7.0)
        if width // 3 <= x < width // 3 + max(width // 6, 1) and height // 4 <= y < height // 2:
            base = 25
        v = max(0, min(255, int(base)))
        if kind == "grey":
            out.append(v)
        else:
            # A tint that changes slowly, as paper's and a photo's do.
            out += bytes((v, v * 9 // 10 + 10, v * 4 // 5 + 40 * y // max(height - 1, 1)))
open(path, "wb").write(("P5" if kind == "grey" else "P6").encode() + b"\n%d %d\n255\n" % (width, height) + out)
PY
}
psnr() {
    python3 - "$1" "$2" <<'PY'
import math, sys
def load(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace(): at += 1
        end = at
        while not data[end:end + 1].isspace(): end += 1
        fields.append(data[at:end]); at = end
    return fields[:3], data[at + 1:]
(ka, wa, ha), a = load(sys.argv[1])
(kb, wb, hb), b = load(sys.argv[2])
if (ka, wa, ha) != (kb, wb, hb) or len(a) != len(b):
    print("shape %s %s %s, not %s %s %s" % (kb.decode(), wb.decode(), hb.decode(), ka.decode(), wa.decode(), ha.decode()))
    sys.exit(0)
mse = sum((p - q) ** 2 for p, q in zip(a, b)) / len(a)
print(99 if mse == 0 else round(10 * math.log10(255 * 255 / mse), 2))
PY
}
# The size of the file kvscan writes of IN at quality Q (the tool prints it).
encode() {
    "$here/tools/wine-run.sh" "$bin/kvscan_page_write.exe" "$(winpath "$1")" "$(winpath "$2")" jpeg "$3" | tr -d '\r'
}

# kind width height: one pixel, less than a block, not a whole MCU, odd
# widths, and pages of several strips (a restart interval each).
while read -r kind width height; do
    name="$kind-${width}x$height"
    page "$kind" "$width" "$height" "$work/$name.pnm"
    declare -A bytes=()
    for q in 20 75 95; do
        bytes[$q]=$(encode "$work/$name.pnm" "$work/$name-$q.jpg" "$q") || { fail "$name q$q: not written"; continue; }
        [ "${bytes[$q]}" = "$(stat -c %s "$work/$name-$q.jpg")" ] || fail "$name q$q: ${bytes[$q]} bytes said"
        djpeg -pnm "$work/$name-$q.jpg" >"$work/$name-$q.pnm" 2>"$work/djpeg.err" && [ ! -s "$work/djpeg.err" ] ||
            fail "$name q$q: djpeg: $(cat "$work/djpeg.err")"
    done
    got=$(psnr "$work/$name.pnm" "$work/$name-75.pnm")
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 30 else 1)" "$got" 2>/dev/null ||
        fail "$name: $got dB at quality 75"
    # A page of a pixel or a block leaves the tables' sizes nothing to differ by.
    if [ $((width * height)) -ge 256 ]; then
        [ "${bytes[20]:-0}" -lt "${bytes[75]:-0}" ] || fail "$name: q20 ${bytes[20]:-} bytes, not below q75's ${bytes[75]:-}"
        [ "${bytes[95]:-0}" -gt "${bytes[75]:-0}" ] || fail "$name: q95 ${bytes[95]:-} bytes, not above q75's ${bytes[75]:-}"
    fi
    echo "$name: ${bytes[20]:-} ${bytes[75]:-} ${bytes[95]:-} bytes at q20 q75 q95, $got dB at q75"
    unset bytes
done <<'CASES'
grey 1 1
colour 1 1
grey 7 9
colour 7 9
grey 17 33
colour 17 33
grey 333 251
colour 333 251
colour 1001 130
grey 640 480
CASES

# The quality's ends: 1 and 100 both decode.
for q in 1 100; do
    encode "$work/colour-333x251.pnm" "$work/ends-$q.jpg" "$q" >/dev/null && djpeg "$work/ends-$q.jpg" >/dev/null ||
        fail "quality $q: not a file djpeg reads"
done
# Colour is three components, the first (Y) at twice the others' sampling
# both ways; grey one component; both baseline frames.
frame() {
    python3 - "$1" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
at = data.index(b"\xff\xc0")
n = data[at + 9]
print(" ".join("%d:%02x" % (data[at + 10 + 3 * i], data[at + 11 + 3 * i]) for i in range(n)))
PY
}
[ "$(frame "$work/colour-333x251-75.jpg")" = "1:22 2:11 3:11" ] || fail "colour frame: $(frame "$work/colour-333x251-75.jpg")"
[ "$(frame "$work/grey-333x251-75.jpg")" = "1:11" ] || fail "grey frame: $(frame "$work/grey-333x251-75.jpg")"
[ "$failures" -eq 0 ] || {
    echo "$failures failure(s)" >&2
    exit 1
}
echo "jpeg encoder: all cases passed"
