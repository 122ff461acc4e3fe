#!/usr/bin/env bash
# kvscan's page writers and page filters on pages a scanner sends: an eSCL
# test scanner of this script's own (tests/escl/escl_scanner.py on a free
# port of 127.0.0.1) serves pages made here, and kvscan, through the eSCL
# driver, writes them.  The files are read with the host's tools: qpdf,
# poppler's pdfimages, libtiff's and netpbm's.
#   scan_pages.sh BUILD_BIN
set -uo pipefail
bin=${1:?the bin folder of the build}
here=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "$bin/scan-pages.XXXXXX")
failures=0
kvscan() { timeout 120 "$here/tools/wine-run.sh" "$bin/kvscan.exe" "$@"; }
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
indexes=()
scanner_pid=
batch_pid=
cleanup() {
    [ -z "$batch_pid" ] || kill_tree "$batch_pid"
    [ -z "$scanner_pid" ] || kill -TERM "$scanner_pid" 2>/dev/null
    for i in "${indexes[@]}"; do kvscan remove "$i" >/dev/null 2>&1; done
    "$here/tools/wine-run.sh" regsvr32 /s /u "$(winpath "$bin/kvescl.dll")"
    "$here/tools/wine-run.sh" regsvr32 /s /u "$(winpath "$bin/kvdevmgr.dll")"
    rm -rf "$work"
}
# The processes a job of this script started, the job last: kvscan.exe is
# a grandchild of wine-run.sh.
tree() {
    local child
    for child in $(pgrep -P "$1"); do tree "$child"; done
    echo "$1"
}
kill_tree() { for p in $(tree "$1"); do kill -KILL "$p" 2>/dev/null; done; }
trap cleanup EXIT
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$bin/kvdevmgr.dll")"
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$bin/kvescl.dll")"

mkdir -p "$work/pages"
python3 "$here/tests/escl/escl_scanner.py" --port-file "$work/port" --pages "$work/pages" </dev/null \
    >"$work/scanner.out" 2>&1 &
scanner_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/scanner.out" >&2; echo "FAIL: the test scanner did not start" >&2; exit 1; }
port=$(cat "$work/port")

# add BASE NAME: the scanner at base path BASE added as NAME; $index its index.
add() {
    local out
    index=
    out=$(kvscan add "http://127.0.0.1:$port/$1/eSCL" --name "$2 $port" --json) || { fail "kvscan add $1: $out"; return 1; }
    index=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["index"])' <<<"$out")
    indexes+=("$index")
}
pdf_pages() { timeout 10 qpdf --show-npages "$1" 2>/dev/null || echo 0; }

# ---- A feeder that never empties.
add nonstop "Kv Nonstop"
nonstop=$index
batch=(scan "$nonstop" --source feeder --batch --dpi 75 --mode grey -x 40 -y 30 --quiet)

# Ended from outside part way: what is on disk is a whole PDF of the pages
# ended before.
"$here/tools/wine-run.sh" "$bin/kvscan.exe" "${batch[@]}" -o "$(winpath "$work")\\killed.pdf" >/dev/null 2>&1 &
batch_pid=$!
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(pdf_pages "$work/killed.pdf")" -ge 3 ] && break
    sleep 0.1
done
kill_tree "$batch_pid"
wait "$batch_pid" 2>/dev/null
batch_pid=
if [ ! -e "$work/killed.pdf" ]; then
    fail "a batch ended from outside left no file"
else
    qpdf --check "$work/killed.pdf" >"$work/qpdf.txt" 2>&1 || { fail "qpdf refuses the killed batch's PDF"; cat "$work/qpdf.txt" >&2; }
    killed=$(pdf_pages "$work/killed.pdf")
    [ "$killed" -ge 3 ] || fail "the killed batch's PDF holds $killed pages, not 3 or more"
    images=$(pdfimages -list "$work/killed.pdf" 2>/dev/null | tail -n +3 | wc -l)
    [ "$images" = "$killed" ] || fail "the killed batch's PDF has $images images for $killed pages"
fi

# A batch without --batch-count ends at the feeder's capacity (lowered here),
# keeps its pages and exits as a batch stopped part way does; --batch-count
# goes beyond it.
for case in "text 4" "json 3"; do
    set -- $case
    out=$(KVSCAN_FEEDER_CAPACITY=$2 timeout 60 "$here/tools/wine-run.sh" "$bin/kvscan.exe" "${batch[@]}" -o "$(winpath "$work")\\cap$2.pdf" $([ "$1" = json ] && echo --json) 2>&1)
    rc=$?
    [ "$rc" = 3 ] || fail "capacity $2 ($1): exit $rc, not 3: $out"
    [ "$(pdf_pages "$work/cap$2.pdf")" = "$2" ] || fail "capacity $2 ($1): $(pdf_pages "$work/cap$2.pdf") pages, not $2"
    qpdf --check "$work/cap$2.pdf" >/dev/null 2>&1 || fail "capacity $2 ($1): qpdf refuses the file"
    if [ "$1" = text ]; then
        grep -q "feeder's capacity, $2 pages; --batch-count N" <<<"$out" || fail "capacity $2: no word of the capacity: $out"
    else
        python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if d["error"]["details"]["feederCapacity"] == int(sys.argv[2]) else 1)' \
            "$out" "$2" || fail "capacity $2 (json): no feederCapacity $2: $out"
    fi
done
out=$(KVSCAN_FEEDER_CAPACITY=2 kvscan "${batch[@]}" --batch-count 5 -o "$(winpath "$work")\\count5.pdf" 2>&1) ||
    fail "--batch-count 5 beyond the capacity: $out"
[ "$(pdf_pages "$work/count5.pdf")" = 5 ] || fail "--batch-count 5: $(pdf_pages "$work/count5.pdf") pages"

# ---- Compression, on office letters at 300 dpi as the scanner sends them.
pages() { python3 "$here/tests/kvscan/letter_pages.py" "$@"; }
mkdir -p "$work/pages/letter" "$work/pages/grey"
pages colour "$work/pages/letter/1.pnm" --seed 1
pages grey "$work/pages/grey/1.pnm" --seed 2
pages bw "$work/bw.pnm" --seed 3
letter_area=(--dpi 300 -x 215.9 -y 279.4 --quiet)
# Peak signal-to-noise ratio of two PNM pages of the same shape, in dB; 99
# when they are the same samples.
psnr() {
    python3 - "$1" "$2" <<'PY'
import math, sys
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
    body = data[at + 1:]
    if fields[0] == b"P4":  # the pixels alone: pad bits differ between writers
        w, h = int(fields[1]), int(fields[2])
        line = (w + 7) // 8
        rows = [bin(int.from_bytes(body[y * line:(y + 1) * line], "big"))[2:].zfill(line * 8)[:w] for y in range(h)]
        body = "".join(rows).encode()
    return fields[:3], body
(a, da), (b, db) = load(sys.argv[1]), load(sys.argv[2])
if a != b or len(da) != len(db):
    print(-1); sys.exit()
if da == db:
    print(99); sys.exit()
se = 0
for i in range(0, len(da), 1 << 20):
    se += sum((p - q) * (p - q) for p, q in zip(da[i:i + (1 << 20)], db[i:i + (1 << 20)]))
print("%.2f" % (10 * math.log10(255 * 255 / (se / len(da)))))
PY
}
size() { stat -c %s "$1"; }
# The one image of a one-page PDF as PNM in $work/img.pnm; its encoding as
# pdfimages -list names it in $enc.
pdf_image() {
    rm -f "$work"/img*
    enc=$(pdfimages -list "$1" 2>/dev/null | awk 'NR == 3 { print $9 }')
    if [ "$enc" = jpeg ]; then
        pdfimages -j "$1" "$work/img" && djpeg "$work/img-000.jpg" >"$work/img.pnm" || fail "pdfimages -j refuses $1"
    else
        pdfimages "$1" "$work/img" && mv "$(ls "$work"/img-000.*)" "$work/img.pnm" || fail "pdfimages refuses $1"
    fi
}
add pagesletter "Kv Letter"
letter=$index
add pagesgrey "Kv Grey Letter"
grey=$index
cjpeg -quality 75 "$work/pages/letter/1.pnm" >"$work/letter75.jpg"
cjpeg -quality 75 -grayscale "$work/pages/grey/1.pnm" >"$work/grey75.jpg"
# CASE DEVICE MODE COMPRESSION... : the expected encoding, the size bound
# (bytes, 0 for none) and the least PSNR (99: exact).
while read -r name device mode how expected bound least; do
    file="$work/$name.pdf"
    kvscan scan "${!device}" --mode "$mode" "${letter_area[@]}" $how -o "$(winpath "$file")" >/dev/null ||
        { fail "$name: kvscan scan failed"; continue; }
    qpdf --check "$file" >/dev/null 2>&1 || fail "$name: qpdf refuses $file"
    pdf_image "$file"
    [ "$enc" = "$expected" ] || fail "$name: the image is $enc, not $expected"
    reference="$work/pages/$([ "$device" = grey ] && echo grey || echo letter)/1.pnm"
    got=$(psnr "$work/img.pnm" "$reference")
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= float(sys.argv[2]) else 1)" "$got" "$least" ||
        fail "$name: $got dB against the device's page, not $least or more"
    case $bound in
    0) ;;
    *) limit=$(python3 -c "import sys; print(int($bound))")
       [ "$(size "$file")" -le "$limit" ] || fail "$name: $(size "$file") bytes, more than $limit" ;;
    esac
    echo "$name: $(size "$file") bytes, $got dB ($enc)"
    # The page is the scanned size at the device's resolution: 8.5 x 11 in.
    pdfinfo "$file" 2>/dev/null | grep -q "Page size: *612 x 792 pts" || fail "$name: the page is not 612 x 792 points"
done <<CASES
colour-auto letter colour --compression=auto jpeg $(size "$work/letter75.jpg")*1.25 32
colour-lossless letter colour --compression=lossless image 0 99
grey-auto grey grey --jpeg-quality=75 jpeg $(size "$work/grey75.jpg")*1.25 32
CASES

# Black and white (which the eSCL driver does not scan yet) through the same
# writer: CCITT G4, exact, and within 1.3 times libtiff's G4 TIFF of it.
pnmtotiff -none "$work/bw.pnm" >"$work/bw-raw.tif" 2>/dev/null && tiffcp -c g4 "$work/bw-raw.tif" "$work/bw-g4.tif"
"$here/tools/wine-run.sh" "$bin/kvscan_page_write.exe" "$(winpath "$work/bw.pnm")" "$(winpath "$work/bw.pdf")" >/dev/null ||
    fail "black and white: the writer failed"
qpdf --check "$work/bw.pdf" >/dev/null 2>&1 || fail "black and white: qpdf refuses bw.pdf"
pdf_image "$work/bw.pdf"
[ "$enc" = ccitt ] || fail "black and white: the image is $enc, not ccitt"
[ "$(psnr "$work/img.pnm" "$work/bw.pnm")" = 99 ] || fail "black and white: the page is not the letter exactly"
[ "$(size "$work/bw.pdf")" -le $(($(size "$work/bw-g4.tif") * 13 / 10)) ] ||
    fail "black and white: $(size "$work/bw.pdf") bytes, more than 1.3 times the G4 TIFF's $(size "$work/bw-g4.tif")"
echo "bw: $(size "$work/bw.pdf") bytes against $(size "$work/bw-g4.tif") of the G4 TIFF"
# Runs of every length, to 2600 pixels and beyond the longest make-up code,
# whole lines of each colour, lines of short runs against long ones: each
# mode of the code, read back exactly.
python3 - "$work/runs.pbm" <<'PY'
import random, sys
rng, width, height, rows = random.Random(5), 2700, 300, []
for y in range(height):
    bits, colour = [], 0
    while len(bits) < width:
        n = rng.choice((rng.randrange(4), rng.randrange(70), rng.randrange(2700))) if y % 7 else rng.randrange(2700)
        bits += [colour] * n
        colour ^= 1
    bits = [1] * width if y % 11 == 0 else [0] * width if y % 13 == 0 else bits[:width]
    text = "".join(map(str, bits)) + "0" * (-width % 8)
    rows.append(int(text, 2).to_bytes((width + 7) // 8, "big"))
open(sys.argv[1], "wb").write(b"P4\n%d %d\n" % (width, height) + b"".join(rows))
PY
"$here/tools/wine-run.sh" "$bin/kvscan_page_write.exe" "$(winpath "$work/runs.pbm")" "$(winpath "$work/runs.pdf")" >/dev/null ||
    fail "runs: the writer failed"
pdf_image "$work/runs.pdf"
[ "$enc" = ccitt ] && [ "$(psnr "$work/img.pnm" "$work/runs.pbm")" = 99 ] || fail "runs: the G4 page is not the page ($enc)"

# A JPEG file of one page, and the choices refused before the scanner is asked.
kvscan scan "$letter" "${letter_area[@]}" -o "$(winpath "$work/letter.jpg")" >/dev/null || fail ".jpg: kvscan scan failed"
djpeg "$work/letter.jpg" >"$work/letter-jpg.pnm" 2>/dev/null || fail ".jpg: djpeg refuses letter.jpg"
got=$(psnr "$work/letter-jpg.pnm" "$work/pages/letter/1.pnm")
python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) >= 32 else 1)" "$got" || fail ".jpg: $got dB"
while read -r name extension args; do
    kvscan scan "$letter" $args -o "$(winpath "$work/refused.$extension")" >/dev/null 2>&1
    rc=$?
    [ "$rc" = 2 ] || fail "$name: exit $rc, not 2"
done <<CASES
quality-0 pdf --jpeg-quality=0
quality-101 pdf --jpeg-quality=101
compression-word pdf --compression=small
jpeg-bw jpg --mode=bw
jpeg-lossless jpg --compression=lossless
tiff-jpeg tif --compression=jpeg
CASES
for f in "$work"/refused.*; do [ -e "$f" ] && fail "a refused scan wrote $f"; done

# ---- Clean pages: a feeder batch with a blank sheet and a skewed one gives
# the other pages in order, the skewed one straightened; the blank one is
# counted and kept apart.
mkdir -p "$work/pages/batch" "$work/blanks"
pages colour "$work/pages/batch/1.pnm" --seed 4
pages blank "$work/pages/batch/2.pnm" --seed 5
pages colour "$work/pages/batch/3.pnm" --seed 6 --angle 4
pages colour "$work/level.pnm" --seed 6
add pagesbatch "Kv Letters Batch"
for form in text json; do
    rm -f "$work/blanks"/* "$work/batch.pdf"
    out=$(kvscan scan "$index" --source feeder --batch "${letter_area[@]}" --compression lossless --skip-blank --deskew \
        --keep-blank "$(winpath "$work/blanks")" -o "$(winpath "$work/batch.pdf")" $([ "$form" = json ] && echo --json)) ||
        fail "clean batch ($form): kvscan scan failed: $out"
    if [ "$form" = text ]; then
        grep -q "1 page left out as blank" <<<"$out" || fail "clean batch: no count of the blank page: $out"
    else
        python3 -c 'import json,sys; d=json.loads(sys.argv[1]); sys.exit(0 if (d["blankPages"], d["pages"]) == (1, 2) else 1)' \
            "$out" || fail "clean batch (json): not 2 pages and 1 blank: $out"
    fi
    rm -f "$work"/bp-*
    pdfimages "$work/batch.pdf" "$work/bp" || fail "clean batch: pdfimages refuses batch.pdf"
    [ "$(ls "$work"/bp-* 2>/dev/null | wc -l)" = 2 ] || fail "clean batch ($form): $(ls "$work"/bp-* | wc -l) pages, not 2"
    [ "$(psnr "$work/bp-000.ppm" "$work/pages/batch/1.pnm")" = 99 ] || fail "clean batch ($form): page 1 is not sheet 1"
    # Straightened, the skewed sheet is far nearer the sheet as it was printed.
    skewed=$(psnr "$work/pages/batch/3.pnm" "$work/level.pnm")
    straightened=$(psnr "$work/bp-001.ppm" "$work/level.pnm")
    python3 -c "import sys; sys.exit(0 if float(sys.argv[2]) >= float(sys.argv[1]) + 4 else 1)" "$skewed" "$straightened" ||
        fail "clean batch ($form): page 2 at $straightened dB of the level sheet, the skewed sheet at $skewed"
    [ "$form" = json ] || echo "deskew: the skewed sheet at $skewed dB of the level one, straightened at $straightened dB"
    [ -e "$work/blanks/page-blank-1.png" ] || fail "clean batch ($form): the blank sheet was not kept"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "scan_pages: all passed"
