#!/usr/bin/env bash
# kvscan scan's files against SANE's own client: the daemons' test device is
# added to the private prefix's store, kvscan scans it across its saned, and
# each page is compared, sample for sample, with the page scanimage wrote from
# the backend directly (sane_daemons.sh).  PDFs are checked by qpdf and their
# images taken out by poppler's pdfimages; TIFF frames are split by libtiff's
# tiffsplit and decoded by netpbm's tifftopnm.  Feeder batches go through a
# relay in front of the daemon (sane_relay.py) that logs the requests and
# changes the device part way through a batch.
#   scan_against_scanimage.sh BUILD_BIN
set -uo pipefail
bin=${1:?the bin folder of the build}
here=$(cd "$(dirname "$0")/../.." && pwd)
fixture=${KV_SANE_FIXTURE:?the SANE daemons fixture}
port=$(awk '$1 == "pattern" { print $2 }' "$fixture/daemons.txt")
jammed=$(awk '$1 == "jammed" { print $2 }' "$fixture/daemons.txt")
work=$(mktemp -d "$bin/scan-outputs.XXXXXX")
failures=0
# Pages are compared sample for sample: every scan is lossless.
kvscan() {
    [ "${1:-}" != scan ] || set -- "$@" --compression=lossless
    timeout 120 "$here/tools/wine-run.sh" "$bin/kvscan.exe" "$@"
}
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# Every index kvscan add made here is taken out again, whatever happened.
indexes=()
slow_pid=
relay_pid=
cleanup() {
    [ -z "$slow_pid" ] || kill -KILL -- "-$slow_pid" 2>/dev/null
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null
    for i in "${indexes[@]}"; do kvscan remove "$i" >/dev/null 2>&1; done
    "$here/tools/wine-run.sh" regsvr32 /s /u "$(winpath "$bin/kvsane.dll")"
    "$here/tools/wine-run.sh" regsvr32 /s /u "$(winpath "$bin/kvdevmgr.dll")"
    rm -rf "$work"
}
trap cleanup EXIT
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$bin/kvdevmgr.dll")"
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$bin/kvsane.dll")"

# Whether two PNM files (P4, P5, P6) hold the same page, sample for sample,
# whatever their headers' spacing and comments.  pdfimages writes grey
# images as PPM: a PPM whose every pixel is grey equals that PGM.  scanimage
# writes the bytes a device sends beyond each line's pixels (pixels lost at
# line ends) into its file as they come, past the header's width: the
# reference (the second file) is then taken by the pixels of its lines.
same_samples() {
    python3 - "$1" "$2" <<'PY'
import sys
def load(path):
    data = open(path, "rb").read()
    fields, at = [], 0
    want = 3 if data[:2] == b"P4" else 4
    while len(fields) < want:
        while data[at:at + 1].isspace(): at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace(): end += 1
        fields.append(data[at:end]); at = end
    return fields, data[at + 1:]
(a, da), (b, db) = load(sys.argv[1]), load(sys.argv[2])
if b[0] != b"P4":
    width, height = int(b[1]), int(b[2])
    line = width * (3 if b[0] == b"P6" else 1) * (2 if int(b[3]) > 255 else 1)
    if height and len(db) > line * height and len(db) % height == 0:
        stride = len(db) // height
        db = b"".join(db[y * stride:y * stride + line] for y in range(height))
for (x, dx), (y, dy) in (((a, da), (b, db)), ((b, db), (a, da))):
    if x[0] == b"P6" and y[0] == b"P5" and dx[0::3] == dx[1::3] == dx[2::3]:
        x[0], dx = b"P5", dx[0::3]
        a, da, b, db = x, dx, y, dy
        break
sys.exit(0 if a == b and da == db else 1)
PY
}
# The frames of a TIFF file: its chain of image directories.
tiff_frames() {
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
e = "<" if d[:2] == b"II" else ">"
off, n = struct.unpack(e + "I", d[4:8])[0], 0
while off:
    n += 1
    count = struct.unpack(e + "H", d[off:off + 2])[0]
    off = struct.unpack(e + "I", d[off + 2 + 12 * count:off + 6 + 12 * count])[0]
print(n)
PY
}
# A BMP file as the PNM of its page (P4, P5 or P6), after checking that its
# headers are true to the file: sizes, offsets, palette, padding.
bmp_as_pnm() {  # BMP PNM
    python3 - "$1" "$2" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
def refuse(why):
    sys.exit("not a sound BMP: " + why)
if d[:2] != b"BM": refuse("no BM")
size, _, off = struct.unpack("<IIi", d[2:14])
hsize, w, h, planes, bits, comp, image, _, _, used, _ = struct.unpack("<IiiHHIIiiII", d[14:54])
palette = {24: 0, 8: 256, 1: 2}.get(bits)
if palette is None or hsize != 40 or planes != 1 or comp != 0 or w <= 0 or h <= 0: refuse("header")
stride = (w * bits + 31) // 32 * 4
if size != len(d) or off != 54 + 4 * palette or used != palette or image != stride * h or off + image != len(d):
    refuse("sizes")
for i in range(palette):
    v = i * 255 if palette == 2 else i
    if d[54 + 4 * i:58 + 4 * i] != bytes([v, v, v, 0]): refuse("palette entry %d" % i)
packed = (w * bits + 7) // 8
rows = []
for y in range(h - 1, -1, -1):
    row = d[off + y * stride:off + (y + 1) * stride]
    if any(row[packed:]): refuse("pad bytes of row %d" % y)
    row = row[:packed]
    if bits == 24:
        px = bytearray(row)
        px[0::3], px[2::3] = row[2::3], row[0::3]
        row = bytes(px)
    elif bits == 1:
        row = bytes(b ^ 0xFF for b in row)
    rows.append(row)
kind = {24: b"P6", 8: b"P5", 1: b"P4"}[bits]
depth = b"" if bits == 1 else b"255\n"
open(sys.argv[2], "wb").write(kind + b"\n%d %d\n" % (w, h) + depth + b"".join(rows))
PY
}
# A PNG file (8-bit grey or truecolour) as the PNM of its page, after
# checking every chunk's CRC and the zlib stream's own checksum.
png_as_pnm() {  # PNG PNM
    python3 - "$1" "$2" <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
if d[:8] != b"\x89PNG\r\n\x1a\n": sys.exit("not a PNG")
at, idat, head = 8, b"", None
while at < len(d):
    n, kind = struct.unpack(">I4s", d[at:at + 8])
    body = d[at + 8:at + 8 + n]
    if struct.unpack(">I", d[at + 8 + n:at + 12 + n])[0] != zlib.crc32(kind + body): sys.exit("bad CRC")
    if kind == b"IHDR": head = struct.unpack(">IIBBBBB", body)
    if kind == b"IDAT": idat += body
    at += 12 + n
w, h, depth, colour = head[:4]
if depth != 8 or colour not in (0, 2): sys.exit("not 8-bit grey or truecolour")
bpp = 3 if colour == 2 else 1
raw = zlib.decompress(idat)  # checks the Adler-32 too
stride = w * bpp
if len(raw) != h * (stride + 1): sys.exit("%d bytes of lines, not %d" % (len(raw), h * (stride + 1)))
rows, prev = [], bytearray(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for x in range(stride):
        a = line[x - bpp] if x >= bpp else 0
        b, c = prev[x], prev[x - bpp] if x >= bpp else 0
        p = a + b - c
        pr = a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c
        line[x] = (line[x] + (0, a, b, (a + b) // 2, pr)[f]) & 0xFF
    rows.append(bytes(line))
    prev = line
open(sys.argv[2], "wb").write((b"P6" if bpp == 3 else b"P5") + b"\n%d %d\n255\n" % (w, h) + b"".join(rows))
PY
}
same_page() {  # WHAT FILE REFERENCE
    if [ ! -e "$2" ]; then fail "$1: $2 was not written"
    elif ! same_samples "$2" "$3"; then fail "$1: $2 differs from scanimage's $3"; fi
}
# Whether a PDF is whole and holds one image a page, or a TIFF one frame a
# page, or a PNM file the one page, each page as scanimage's:
# same_pages FILE REFERENCE...
same_pages() {
    local file=$1 n=0 page count
    shift
    rm -rf "$work/pages"
    mkdir -p "$work/pages"
    case "$file" in
    *.pdf)
        qpdf --check "$file" >"$work/qpdf.txt" 2>&1 || { fail "qpdf refuses $file"; cat "$work/qpdf.txt" >&2; }
        count=$(pdfimages -list "$file" | tail -n +3 | wc -l)
        pdfimages "$file" "$work/pages/page" || fail "pdfimages failed on $file"
        ;;
    *.tif)
        count=$(tiff_frames "$file")
        tiffsplit "$file" "$work/pages/frame-" || fail "tiffsplit failed on $file"
        for frame in "$work"/pages/frame-*.tif; do
            tifftopnm "$frame" >"$work/pages/page-$(printf %03d "$n").pnm" 2>/dev/null || fail "tifftopnm refuses $frame"
            n=$((n + 1))
        done
        n=0
        ;;
    *)
        count=1
        cp "$file" "$work/pages/page-000.pnm"
        ;;
    esac
    [ "$count" = $# ] || fail "$file holds $count pages, not $#"
    for page in "$@"; do
        same_page "$file page $((n + 1))" "$(ls "$work"/pages/page-"$(printf %03d "$n")".* 2>/dev/null | head -1)" "$page"
        n=$((n + 1))
    done
}

add=$(kvscan add "127.0.0.1:$port" test:0 --name "Scan outputs" --json) || { echo "$add"; exit 1; }
index=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$add")
indexes+=("$index")
jam=$(kvscan add "127.0.0.1:$jammed" test:0 --name "Scan outputs jammed" --json) || { echo "$jam"; exit 1; }
jamindex=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$jam")
indexes+=("$jamindex")
ref="$fixture/ref"
area=(-l 0 -t 0 -x 80 -y 100)

# One page in each mode and depth into PNM, as scanimage writes it.
while read -r name mode depth dpi rest; do
    # shellcheck disable=SC2086
    if ! kvscan scan "$index" -o "$(winpath "$work/$name.pnm")" --mode "$mode" --depth "$depth" --dpi "$dpi" \
        $rest --quiet >/dev/null; then
        fail "$name: kvscan scan failed"
        continue
    fi
    same_page "$name" "$work/$name.pnm" "$ref/$name.pnm"
done <<'CASES'
colour100 colour 8 100 -l 0 -t 0 -x 80 -y 100
grey100 grey 8 100 -l 0 -t 0 -x 80 -y 100
lineart100 bw 1 100 -l 0 -t 0 -x 80 -y 100
colour300area colour 8 300 --left=10 --top=20 --width 50 -y 40
grey16 grey 16 75 -l 0 -t 0 -x 60 -y 60
colour16 colour 16 50 -l 5 -t 5 -x 40 -y 30
CASES

# The same pages into BMP, and one larger than a run of lines kvscan holds
# back (the lines are written bottom up as they come), with scanimage's
# reference made here from the backend.
SANE_CONFIG_DIR="$fixture/config/pattern" timeout -s KILL 180 scanimage -d test:0 --format=pnm --mode Gray --depth 8 \
    --resolution 300 -l 0 -t 0 -x 200 -y 200 </dev/null >"$work/grey300.ref.pnm" 2>/dev/null ||
    fail "scanimage for grey300 failed"
hand=$(awk '$1 == "hand" { print $2 }' "$fixture/daemons.txt")
add=$(kvscan add "127.0.0.1:$hand" test:0 --name "Scan outputs hand" --json) || { echo "$add"; exit 1; }
handindex=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$add")
indexes+=("$handindex")
while read -r name reference device mode dpi rest; do
    # shellcheck disable=SC2086
    if ! kvscan scan "$device" -o "$(winpath "$work/$name.bmp")" --mode "$mode" --dpi "$dpi" $rest --quiet >/dev/null; then
        fail "$name.bmp: kvscan scan failed"
        continue
    fi
    if ! bmp_as_pnm "$work/$name.bmp" "$work/$name.bmp.pnm"; then
        fail "$name.bmp is not a sound BMP"
        continue
    fi
    same_page "$name.bmp" "$work/$name.bmp.pnm" "$reference"
done <<CASES
colour100 $ref/colour100.pnm $index colour 100 ${area[*]}
grey100 $ref/grey100.pnm $index grey 100 ${area[*]}
lineart100 $ref/lineart100.pnm $index bw 100 ${area[*]}
colour300area $ref/colour300area.pnm $index colour 300 --left=10 --top=20 --width 50 -y 40
grey300 $work/grey300.ref.pnm $index grey 300
handcolour $ref/handcolour.pnm $handindex colour 50 ${area[*]}
CASES

# The large page into PDF and PNG: their images are compressed in blocks,
# joined into one stream.
if kvscan scan "$index" -o "$(winpath "$work/grey300.pdf")" --mode grey --dpi 300 --quiet >/dev/null; then
    qpdf --check "$work/grey300.pdf" >"$work/qpdf.txt" 2>&1 || { fail "qpdf refuses grey300.pdf"; cat "$work/qpdf.txt" >&2; }
    pdfimages "$work/grey300.pdf" "$work/grey300pdf" || fail "pdfimages failed on grey300.pdf"
    same_page "grey300.pdf" "$(ls "$work"/grey300pdf-000.* 2>/dev/null | head -1)" "$work/grey300.ref.pnm"
else
    fail "grey300.pdf: kvscan scan failed"
fi
if kvscan scan "$index" -o "$(winpath "$work/grey300.png")" --mode grey --dpi 300 --quiet >/dev/null; then
    if png_as_pnm "$work/grey300.png" "$work/grey300.png.pnm"; then
        same_page "grey300.png" "$work/grey300.png.pnm" "$work/grey300.ref.pnm"
    else
        fail "grey300.png is not a sound PNG"
    fi
else
    fail "grey300.png: kvscan scan failed"
fi

# PNM on standard output is the same page.
kvscan scan "$index" -o - --mode grey --dpi 100 "${area[@]}" >"$work/stdout.pnm" || fail "-o -: kvscan scan failed"
same_page "standard output" "$work/stdout.pnm" "$ref/grey100.pnm"

# A batch of three pages into one PDF, one TIFF, and numbered files.
kvscan scan "$index" --batch-count 3 -o "$(winpath "$work/batch.pdf")" --mode colour --dpi 100 "${area[@]}" \
    --quiet >/dev/null || fail "batch into PDF: kvscan scan failed"
qpdf --check "$work/batch.pdf" >"$work/qpdf.txt" 2>&1 || { fail "qpdf refuses batch.pdf"; cat "$work/qpdf.txt" >&2; }
[ "$(pdfimages -list "$work/batch.pdf" | tail -n +3 | wc -l)" = 3 ] || fail "batch.pdf does not hold 3 images"
pdfimages "$work/batch.pdf" "$work/pdfpage" || fail "pdfimages failed"
for n in 000 001 002; do same_page "PDF page $n" "$work/pdfpage-$n.ppm" "$ref/colour100.pnm"; done
# Each page is the size scanned: its pixels at 100 dpi, in points.
size=$(python3 - "$ref/colour100.pnm" <<'PY'
import sys
w, h = open(sys.argv[1], "rb").read().split(b"\n")[2].split()
print("%g x %g pts" % (round(int(w) * 0.72, 2), round(int(h) * 0.72, 2)))
PY
)
pdfinfo -f 1 -l 3 "$work/batch.pdf" | grep -q "Page    3 size: *$size" ||
    fail "page 3 of batch.pdf is not $size: $(pdfinfo -f 1 -l 3 "$work/batch.pdf" | grep size)"
kvscan scan "$index" --batch-count=2 -o "$(winpath "$work/batch.pdf")" --mode bw --dpi 100 "${area[@]}" \
    --quiet >/dev/null || fail "bw batch into PDF: kvscan scan failed"
pdfimages "$work/batch.pdf" "$work/bwpage" || fail "pdfimages failed on the bw PDF"
same_page "bw PDF page" "$work/bwpage-000.pbm" "$ref/lineart100.pnm"

kvscan scan "$index" --batch-count 3 -o "$(winpath "$work/batch.tif")" --mode grey --dpi 100 "${area[@]}" \
    --quiet >/dev/null || fail "batch into TIFF: kvscan scan failed"
frames=$(tiff_frames "$work/batch.tif")
[ "$frames" = 3 ] || fail "batch.tif holds $frames frames, not 3"

kvscan scan "$index" --batch --batch-count 3 -o "$(winpath "$work/page%d.pnm")" --mode grey --dpi 100 "${area[@]}" \
    --quiet >/dev/null || fail "batch into numbered files: kvscan scan failed"
for n in 1 2 3; do same_page "page$n.pnm" "$work/page$n.pnm" "$ref/grey100.pnm"; done
[ ! -e "$work/page4.pnm" ] || fail "a fourth numbered page was written"

# A device whose reads all fail: nothing is kept, the exit code says so.
if kvscan scan "$jamindex" --batch-count 3 -o "$(winpath "$work/jammed.pdf")" --quiet >/dev/null 2>"$work/jam.err"; then
    fail "a jammed batch succeeded"
fi
[ ! -e "$work/jammed.pdf" ] || fail "a batch with no page left a file"

# The daemon gone part way through a batch: the pages finished before it
# went are kept in a PDF that is whole, and the message says how many.  A
# saned of this test's own, slow enough (a short wait before every piece of
# a page) to be stopped between pages.
slowconfig="$work/slowconfig"
mkdir -p "$slowconfig"
echo test >"$slowconfig/dll.conf"
echo 127.0.0.1 >"$slowconfig/saned.conf"
sed -E -e 's/^test-picture .*/test-picture "Color pattern"/' -e 's/^read-delay .*/read-delay true/' \
    -e 's/^read-delay-duration .*/read-delay-duration 50000/' -e 's/^read-limit .*/read-limit true/' \
    -e 's/^read-limit-size .*/read-limit-size 4096/' /etc/sane.d/test.conf >"$slowconfig/test.conf"
slowport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
SANE_CONFIG_DIR="$slowconfig" setsid saned -l -e -b 127.0.0.1 -p "$slowport" -d 1 </dev/null >"$work/slow.log" 2>&1 &
slow_pid=$!
for _ in $(seq 1 100); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $slowport), 0.2).close()" 2>/dev/null && break
    sleep 0.05
done
SANE_CONFIG_DIR="$slowconfig" timeout -s KILL 180 scanimage -d test:0 --format=pnm --mode Gray --depth 8 \
    --resolution 50 "${area[@]}" </dev/null >"$work/slowref.pnm" 2>/dev/null || fail "scanimage on the slow device failed"
slow=$(kvscan add "127.0.0.1:$slowport" test:0 --name "Scan outputs slow" --json) || { echo "$slow"; exit 1; }
indexes+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$slow")")
kvscan scan --name "Scan outputs slow" --batch-count 50 -o "$(winpath "$work/partial.pdf")" --mode grey --dpi 50 \
    "${area[@]}" >/dev/null 2>"$work/partial.err" &
scan_pid=$!
# Two pages ended (their page objects written), then the daemon goes.
for _ in $(seq 1 600); do
    ended=$(grep -ac '/Type /Page /Parent' "$work/partial.pdf" 2>/dev/null)
    [ "${ended:-0}" -ge 2 ] && break
    kill -0 "$scan_pid" 2>/dev/null || break
    sleep 0.05
done
kill -STOP -- "-$slow_pid" 2>/dev/null
kill -KILL -- "-$slow_pid" 2>/dev/null
slow_pid=
wait "$scan_pid"
rc=$?
[ "$rc" = 3 ] || fail "a batch whose daemon went: exit $rc, not 3"
kept=$(sed -nE 's/.*; the ([0-9]+) pages? scanned before it (is|are) in .*/\1/p' "$work/partial.err")
[ -n "$kept" ] && [ "$kept" -ge 2 ] || fail "a batch whose daemon went: $(cat "$work/partial.err")"
qpdf --check "$work/partial.pdf" >"$work/qpdf.txt" 2>&1 || { fail "qpdf refuses partial.pdf"; cat "$work/qpdf.txt" >&2; }
[ "$(pdfimages -list "$work/partial.pdf" | tail -n +3 | wc -l)" = "$kept" ] || fail "partial.pdf does not hold $kept pages"
pdfimages -f 1 -l 1 "$work/partial.pdf" "$work/partial" || fail "pdfimages failed on partial.pdf"
same_page "a page kept" "$(ls "$work"/partial-000.* 2>/dev/null | head -1)" "$work/slowref.pnm"

# The device's page shapes and settings, one page each: the file written,
# the daemon scanned, scanimage's page it must equal, and kvscan's options (read as the
# shell reads them, quotes included).  A hand scanner's length is known only
# at the page's end; three-pass colour comes as three frames; pplloss's lines
# end in bytes beyond their pixels; --set changes the picture of a daemon
# configured with another; the fuzzy device answers a made-up size before
# the start (its reads wait 100 ms first: saned reads ahead, and once it has
# read a page to its end the device answers a made-up size again, so the
# page must not be over before kvscan asks for its size after the start).
declare -A added_names=([pattern]="Scan outputs" [jammed]="Scan outputs jammed" [hand]="Scan outputs hand")
add_daemon() {  # DAEMON: $named, the name of its device in the store, added the first time
    named=${added_names[$1]:-}
    [ -z "$named" ] || return 0
    local added
    added=$(kvscan add "127.0.0.1:$(awk -v d="$1" '$1 == d { print $2 }' "$fixture/daemons.txt")" test:0 \
        --name "Scan outputs $1" --json) || { echo "$added" >&2; return 1; }
    indexes+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$added")")
    named="Scan outputs $1"
    added_names[$1]=$named
}
while read -r file daemon page args; do
    add_daemon "$daemon" || { fail "$file: the $daemon daemon's device cannot be added"; continue; }
    eval "extra=($args)"
    if ! kvscan scan --name "$named" -o "$(winpath "$work/$file")" "${extra[@]}" --quiet \
        >/dev/null 2>"$work/scan.err"; then
        fail "$file: kvscan scan failed: $(cat "$work/scan.err")"
        continue
    fi
    same_pages "$work/$file" "$ref/$page.pnm"
done <<'CASES'
handgrey.pnm hand handgrey --mode grey --dpi 50
handcolour.pdf hand handcolour --mode colour --dpi 50
handgrey.tif hand handgrey --mode grey --dpi 50
threepass.pnm threepass threepass --mode colour --dpi 100 -l 0 -t 0 -x 80 -y 100
threepassbgr.pdf threepassbgr threepassbgr --mode colour --dpi 100 -l 0 -t 0 -x 80 -y 100
pplloss.pnm pplloss pplloss --mode grey --dpi 100 -l 0 -t 0 -x 80 -y 100
pplloss.pdf pplloss pplloss --mode grey --dpi 100 -l 0 -t 0 -x 80 -y 100
setpattern.pnm black colour100 --set "test-picture=Color pattern" --mode colour --dpi 100 -l 0 -t 0 -x 80 -y 100
setgrid.pnm black grid --set test-picture=Grid --mode grey --dpi 100 -l 0 -t 0 -x 80 -y 100
fuzzy.pnm pattern fuzzy --set fuzzy-parameters=yes --set read-delay=yes --set read-delay-duration=100000 --mode grey --dpi 50 -l 0 -t 0 -x 40 -y 50
CASES

# Settings kvscan's flags leave alone, made through --set: the page is the
# device's with that option, as scanimage's, and the file and the JSON say
# the resolution the device scanned at (a PDF page its pixels at that
# resolution in points, a PNG's pHYs in pixels per metre).  scanimage scans
# the backend with the option and kvscan's defaults for the rest (100 dpi
# colour, the whole 200 mm square).
png_dpi() {  # PNG: its pHYs as dots per inch, rounded
    python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
at = d.find(b"pHYs")
x, y, unit = struct.unpack(">IIB", d[at + 4:at + 13]) if at > 0 else (0, 0, 0)
print("%d x %d" % (round(x * 0.0254), round(y * 0.0254)) if unit == 1 else "none")
PY
}
while IFS='|' read -r file dpi kvargs scanargs; do
    SANE_CONFIG_DIR="$fixture/config/pattern" timeout -s KILL 180 scanimage -d test:0 --format=pnm $scanargs \
        </dev/null >"$work/set.ref.pnm" 2>/dev/null || { fail "$file: scanimage $scanargs failed"; continue; }
    # shellcheck disable=SC2086
    if ! scanned=$(kvscan scan "$index" -o "$(winpath "$work/$file")" $kvargs --quiet --json 2>"$work/scan.err"); then
        fail "$file ($kvargs): kvscan scan failed: $scanned $(cat "$work/scan.err")"
        continue
    fi
    got=$(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["dpi"], d["width"], d["height"])' "$scanned")
    want="$dpi $(head -c 100 "$work/set.ref.pnm" | sed -n 3p | tr -d '\n')"
    [ "$got" = "$want" ] || fail "$file ($kvargs): kvscan says dpi width height $got, not $want"
    case "$file" in
    *.png)
        png_as_pnm "$work/$file" "$work/$file.pnm" || { fail "$file is not a sound PNG"; continue; }
        same_page "$file ($kvargs)" "$work/$file.pnm" "$work/set.ref.pnm"
        [ "$(png_dpi "$work/$file")" = "$dpi x $dpi" ] || fail "$file ($kvargs): pHYs says $(png_dpi "$work/$file") dpi"
        ;;
    *.pdf)
        same_pages "$work/$file" "$work/set.ref.pnm"
        size=$(python3 - "$work/set.ref.pnm" "$dpi" <<'PY'
import sys
w, h = open(sys.argv[1], "rb").read().split(b"\n")[2].split()
dpi = int(sys.argv[2])
print("%g x %g pts" % (round(int(w) * 72 / dpi, 2), round(int(h) * 72 / dpi, 2)))
PY
)
        pdfinfo "$work/$file" | grep -q "Page size: *$size" ||
            fail "$file ($kvargs): the page is not $size: $(pdfinfo "$work/$file" | grep size)"
        ;;
    *) same_page "$file ($kvargs)" "$work/$file" "$work/set.ref.pnm" ;;
    esac
done <<'CASES'
setres50.pdf|50|--mode grey --set resolution=50|--mode Gray --depth 8 --resolution 50 -l 0 -t 0 -x 200 -y 200
setres50.png|50|--mode grey --set resolution=50|--mode Gray --depth 8 --resolution 50 -l 0 -t 0 -x 200 -y 200
setgray.pnm|100|--set mode=Gray|--mode Gray --depth 8 --resolution 100 -l 0 -t 0 -x 200 -y 200
setdepth16.pnm|100|--set depth=16 -y 50|--mode Color --depth 16 --resolution 100 -l 0 -t 0 -x 200 -y 50
settlx80.pdf|100|--set tl-x=80|--mode Color --depth 8 --resolution 100 -l 80 -t 0 -x 120 -y 200
CASES

# Feeder batches, through the relay in front of the pattern daemon.
plan="$work/relay.plan"
relay_log="$work/relay.log"
: >"$plan"
python3 "$here/tests/kvscan/sane_relay.py" "$port" "$plan" "$relay_log" >"$work/relay.port" 2>"$work/relay.err" &
relay_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/relay.port" ] && break
    sleep 0.05
done
relayed=$(kvscan add "127.0.0.1:$(cat "$work/relay.port")" test:0 --name "Scan outputs feeder" --json) ||
    { echo "$relayed"; exit 1; }
indexes+=("$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["index"])' "$relayed")")
feeder=(--name "Scan outputs feeder" --source "Automatic Document Feeder" --batch --mode grey --dpi 50
    -l 0 -t 0 -x 40 -y 50 --quiet)
feeder_refs=()
for n in $(seq 1 10); do feeder_refs+=("$ref/feeder$n.pnm"); done
# How the scan's connection went through the batch: its STARTs, its CANCELs,
# and whether a CANCEL came before a START (which ends a feeder's batch in SANE).
feeder_requests() {
    awk '$2 == "START" { starts++; if (cancels) between = 1 } $2 == "CANCEL" { cancels++ }
         END { print starts + 0, cancels + 0, between ? "a cancel between pages" : "no cancel between pages" }' "$relay_log"
}
relay_fed() {  # FILE: the batch until the feeder is empty, the relay's log kept
    : >"$relay_log"
    kvscan scan "${feeder[@]}" -o "$(winpath "$1")" >/dev/null 2>"$work/feeder.err"
}

# Until the feeder is empty (ten sheets, then SANE's "no documents" at the
# eleventh start), into each kind of file: every page as scanimage's, one
# START each and the single CANCEL at the end.
while read -r what file; do
    relay_fed "$work/$file" || fail "feeder batch into $what: $(cat "$work/feeder.err")"
    requests=$(feeder_requests)
    [ "$requests" = "11 1 no cancel between pages" ] ||
        fail "feeder batch into $what: $requests, not 11 starts and one cancel after the last"
done <<'CASES'
PDF feeder.pdf
TIFF feeder.tif
numbered feeder%d.pnm
CASES
same_pages "$work/feeder.pdf" "${feeder_refs[@]}"
same_pages "$work/feeder.tif" "${feeder_refs[@]}"
for n in $(seq 1 10); do same_page "feeder$n.pnm" "$work/feeder$n.pnm" "$ref/feeder$n.pnm"; done
[ ! -e "$work/feeder11.pnm" ] || fail "an eleventh numbered page was written"

# The device's page changes after the second page (its area shorter): each
# page is read at the size the driver answers once it has started.
echo "3 br-y=25" >"$plan"
relay_fed "$work/shorter%d.pnm" || fail "a batch whose page changes: $(cat "$work/feeder.err")"
grep -q "SET br-y=25$" "$relay_log" || fail "the relay did not change the area: $(grep SET "$relay_log")"
[ "$(feeder_requests)" = "11 1 no cancel between pages" ] || fail "a batch whose page changes: $(feeder_requests)"
for n in $(seq 1 10); do
    if [ "$n" -le 2 ]; then same_page "shorter$n.pnm" "$work/shorter$n.pnm" "$ref/feeder$n.pnm"
    else same_page "shorter$n.pnm" "$work/shorter$n.pnm" "$ref/feedershort.pnm"; fi
done

# A device that makes up each page's size before its start (its reads
# waiting first, as in the table above), page after page.
: >"$plan"
kvscan scan "${feeder[@]}" --batch-count 3 --set fuzzy-parameters=yes --set read-delay=yes \
    --set read-delay-duration=100000 -o "$(winpath "$work/fuzzy%d.pnm")" >/dev/null 2>"$work/feeder.err" ||
    fail "a fuzzy feeder batch: $(cat "$work/feeder.err")"
for n in 1 2 3; do same_page "fuzzy$n.pnm" "$work/fuzzy$n.pnm" "$ref/fuzzy.pnm"; done

# Each status the device can end a read with, at the third page: the two
# pages before it are kept in a whole PDF.  An empty feeder ends the batch
# as one found empty at a start does; anything else stops it (exit 3) with
# a message that says where, why (CODE) and how many pages were kept.
while read -r status rc code; do
    echo "3 read-return-value=SANE_STATUS_$status" >"$plan"
    rm -f "$work/status.pdf"
    relay_fed "$work/status.pdf"
    got=$?
    [ "$got" = "$rc" ] || fail "$status at page 3: exit $got, not $rc: $(cat "$work/feeder.err")"
    grep -q "SET read-return-value=SANE_STATUS_$status$" "$relay_log" || fail "$status: the relay did not set it"
    if [ "$rc" != 0 ]; then
        grep -q "the batch stopped at page 3 (.*($code)); the 2 pages scanned before it are in " "$work/feeder.err" ||
            fail "$status at page 3: $(cat "$work/feeder.err")"
    fi
    same_pages "$work/status.pdf" "$ref/feeder1.pnm" "$ref/feeder2.pnm"
done <<'CASES'
UNSUPPORTED 3 0x80040301
CANCELLED 3 0x80040302
DEVICE_BUSY 3 0x80040385
INVAL 3 0x80040304
EOF 3 0x8000FFFF
JAMMED 3 0x80040306
NO_DOCS 0 -
COVER_OPEN 3 0x80040308
IO_ERROR 3 0x80040309
NO_MEM 3 0x8004030A
ACCESS_DENIED 3 0x80040383
CASES
: >"$plan"

# A folder that does not exist is refused before the scanner is looked up:
# the device named here does not exist either.
kvscan scan --name "No such scanner" -o "$(winpath "$work/missing/page.pdf")" >/dev/null 2>"$work/folder.err"
rc=$?
[ "$rc" = 3 ] || fail "a missing folder: exit $rc, not 3"
grep -q "cannot be written" "$work/folder.err" || fail "a missing folder: $(cat "$work/folder.err")"

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "every page as scanimage's"
