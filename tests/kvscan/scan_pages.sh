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
    out=$(kvscan add "http://127.0.0.1:$port/$1/eSCL" --name "$2" --json) || { fail "kvscan add $1: $out"; return 1; }
    index=$(python3 -c 'import json,sys; print(json.load(sys.stdin)["index"])' <<<"$out")
    indexes+=("$index")
}
pdf_pages() { qpdf --show-npages "$1" 2>/dev/null || echo 0; }

# ---- A feeder that never empties.
add nonstop "Kv Nonstop"
nonstop=$index
batch=(scan "$nonstop" --source feeder --batch --dpi 75 --mode grey -x 40 -y 30 --quiet)

# Ended from outside part way: what is on disk is a whole PDF of the pages
# ended before.
"$here/tools/wine-run.sh" "$bin/kvscan.exe" "${batch[@]}" -o "$(winpath "$work")\\killed.pdf" >/dev/null 2>&1 &
batch_pid=$!
for _ in $(seq 1 600); do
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
    out=$(KVSCAN_FEEDER_CAPACITY=$2 kvscan "${batch[@]}" -o "$(winpath "$work")\\cap$2.pdf" $([ "$1" = json ] && echo --json) 2>&1)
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

if [ "$failures" -ne 0 ]; then
    echo "$failures failures" >&2
    exit 1
fi
echo "scan_pages: all passed"
