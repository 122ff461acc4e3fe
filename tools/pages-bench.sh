#!/usr/bin/env bash
# kvscan's PDFs as people send them (tools/bench.sh runs it): a 10-page
# feeder batch of 300 dpi colour office letters (made by
# tests/kvscan/letter_pages.py, served as they stand by the eSCL test
# scanner on loopback) into a default PDF (JPEG), into a lossless PDF, and
# through scanimage --batch --format=pdf with sane-airscan (a private
# configuration, discovery off) from the same scanner; the fastest of the
# runs of each, their ratios and the bytes per page.
set -euo pipefail
source "$(dirname "$0")/bench-lib.sh"
bench_setup pages kvscan kvescl kvdevmgr
mkdir -p "$dir/pages/letters" "$dir/out"
for n in $(seq 1 10); do
    python3 tests/kvscan/letter_pages.py colour "$dir/pages/letters/$(printf %02d "$n").pnm" --seed "$n"
done
bench_start_scanner tests/escl/escl_scanner.py --pages "$dir/pages"
url="http://127.0.0.1:$port/pagesletters/eSCL"
bench_airscan_config "Kv Letters" "$url" eSCL
bench_add_device kvescl.dll "$url" --name "Letters bench"

runs=3
# The fastest of the runs of a command writing FILE, in nanoseconds, and FILE's bytes.
fastest() {  # FILE command...
    local file=$1 best= t0 t1
    shift
    for _ in $(seq 1 "$runs"); do
        rm -f "$file"
        t0=$(date +%s%N)
        if ! "$@" </dev/null >/dev/null 2>"$dir/run.err" && [ ! -s "$file" ]; then
            echo "pages-bench: a run did not finish; not counted: $(head -2 "$dir/run.err")" >&2
            continue
        fi
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    [ -n "$best" ] || { echo "pages-bench: no run finished" >&2; exit 1; }
    echo "$(stat -c %s "$file") $best"
}
kvscan_batch() {  # FILE [options...]
    local file=$1
    shift
    "$here/tools/wine-run.sh" "$build/bin/kvscan.exe" scan --name "Letters bench" --source feeder --batch --dpi 300 \
        -x 215.9 -y 279.4 --quiet -o "$(winpath "$file")" "$@"
}
airscan_batch() {
    (cd "$dir/out" && SANE_CONFIG_DIR="$dir/sane" timeout -s KILL 300 scanimage -d "airscan:e0:Kv Letters" \
        --source ADF --mode Color --resolution 300 -l 0 -t 0 -x 215.9 -y 279.4 --format=pdf --batch=airscan.pdf)
}
# A first run warms the scanner's page cache and Wine.
kvscan_batch "$dir/out/warm.pdf" >/dev/null 2>&1 || true
read -r auto_bytes auto_ns < <(fastest "$dir/out/auto.pdf" kvscan_batch "$dir/out/auto.pdf")
read -r lossless_bytes lossless_ns < <(fastest "$dir/out/lossless.pdf" kvscan_batch "$dir/out/lossless.pdf" --compression lossless)
read -r air_bytes air_ns < <(fastest "$dir/out/airscan.pdf" airscan_batch)
python3 - "$auto_bytes" "$auto_ns" "$lossless_bytes" "$lossless_ns" "$air_bytes" "$air_ns" <<'PY'
import sys
ab, at, lb, lt, sb, st = (int(v) for v in sys.argv[1:])
at, lt, st = at / 1e9, lt / 1e9, st / 1e9
print()
print("10-page 300 dpi colour feeder batch of office letters into one PDF (fastest of 3 runs each)")
print(f"  kvscan default (JPEG)   {ab:>11} bytes, {ab // 10:>10} a page, {at:8.3f} s")
print(f"  kvscan lossless (Flate) {lb:>11} bytes, {lb // 10:>10} a page, {lt:8.3f} s")
print(f"  scanimage --format=pdf  {sb:>11} bytes, {sb // 10:>10} a page, {st:8.3f} s")
print(f"    default / lossless time: {at / lt:.2f}  (goal: at most 1.00)")
print(f"    default / scanimage time: {at / st:.2f}  (goal: at most 1.25)")
print(f"    default / lossless size: {ab / lb:.3f}; default / scanimage size: {ab / sb:.2f}")
PY
