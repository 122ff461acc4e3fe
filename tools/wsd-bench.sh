#!/usr/bin/env bash
# The WSD driver's benchmark (tools/bench.sh runs it): from the same WS-Scan
# test scanner on loopback, the same 300 dpi colour page of the whole platen
# and the same 10-page feeder batch (100 dpi colour), through the driver and
# through scanimage with sane-airscan's wsd protocol (a private
# configuration, discovery and WS-Discovery off); the fastest of the runs of each, and their ratio.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target wsd_bench kvwsd kvscan >/dev/null
build="$here/build/win32"
export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/benchprefix}"
export KV_WINEARCH=win32
dir="$build/bench-wsd"
rm -rf "$dir"
mkdir -p "$dir/sane" "$dir/pages"
setsid python3 tests/wsd/wsd_scanner.py --port-file "$dir/port" </dev/null >"$dir/scanner.log" 2>&1 &
scanner_pid=$!
trap 'kill -TERM -- "-$scanner_pid" 2>/dev/null || true; "$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"' EXIT
for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(cat "$dir/port")
url="http://127.0.0.1:$port/feeder10/wsd"
echo airscan >"$dir/sane/dll.conf"
cat >"$dir/sane/airscan.conf" <<CONF
[devices]
"Kv Bench" = $url, wsd

[options]
discovery = disable
ws-discovery = off
CONF

tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/kvdevmgr.dll")"
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/kvwsd.dll")"
# The benchmark's device is the only one in its prefix's store.
"$here/tools/wine-run.sh" reg delete 'HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}' /f >/dev/null 2>&1 || true
"$here/tools/wine-run.sh" "$build/bin/kvscan.exe" add --wsd "$url" --name "WSD bench" >/dev/null

runs=3
# scanimage with sane-airscan: the fastest run in nanoseconds, and the sample
# bytes of its pages.  A run that never ends (scanimage now and then waits on
# a futex for good) is ended and not counted.
airscan() {  # scanimage-options...
    local best= t0 t1
    for _ in $(seq 1 "$runs"); do
        rm -f "$dir/pages/"*
        t0=$(date +%s%N)
        if ! (cd "$dir/pages" && SANE_CONFIG_DIR="$dir/sane" timeout -s KILL 120 scanimage -d "airscan:w0:Kv Bench" \
            --format=pnm "$@" </dev/null >"$dir/pages/page.pnm" 2>"$dir/airscan.err") &&
            ! grep -q "out of documents" "$dir/airscan.err"; then
            echo "wsd-bench: a scanimage run did not finish; not counted" >&2
            continue
        fi
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    [ -n "$best" ] || { echo "wsd-bench: no scanimage run finished" >&2; exit 1; }
    local bytes
    bytes=$(python3 -c '
import sys, glob
total = 0
for name in glob.glob(sys.argv[1] + "/*.pnm"):
    d = open(name, "rb").read()
    if d: total += len(d) - d.index(b"\n255\n") - 5
print(total)' "$dir/pages")
    echo "$bytes $best"
}

# The scanner draws each page once: a first run of each warms it.
"$here/tools/wine-run.sh" "$build/bin/wsd_bench.exe" "WSD bench" 1 platen 300 >/dev/null
"$here/tools/wine-run.sh" "$build/bin/wsd_bench.exe" "WSD bench" 1 feeder 100 >/dev/null
read -r page_bytes _ page_seconds < <("$here/tools/wine-run.sh" "$build/bin/wsd_bench.exe" "WSD bench" "$runs" platen 300 | tr -d '\r')
read -r batch_bytes batch_pages batch_seconds < <("$here/tools/wine-run.sh" "$build/bin/wsd_bench.exe" "WSD bench" "$runs" feeder 100 | tr -d '\r')
read -r air_page_bytes air_page_ns < <(airscan --source Flatbed --mode Color --resolution 300)
read -r air_batch_bytes air_batch_ns < <(airscan --source ADF --mode Color --resolution 100 --batch=page-%d.pnm)
python3 - "$page_bytes" "$page_seconds" "$air_page_bytes" "$air_page_ns" \
    "$batch_bytes" "$batch_pages" "$batch_seconds" "$air_batch_bytes" "$air_batch_ns" <<'PY'
import sys
a = sys.argv[1:]
pb, ps, apb, aps = int(a[0]), float(a[1]), int(a[2]), int(a[3]) / 1e9
bb, bp, bs, abb, abs_ = int(a[4]), int(a[5]), float(a[6]), int(a[7]), int(a[8]) / 1e9
print()
print("WSD driver against scanimage with sane-airscan (wsd), same test scanner (fastest of 3 runs each)")
print(f"  300 dpi colour page   driver {pb:>10} bytes {ps:8.3f} s   airscan {apb:>10} bytes {aps:8.3f} s")
print(f"    ratio (driver time / airscan time): {ps / aps:.2f}")
print(f"  {bp}-page feeder batch  driver {bb:>10} bytes {bs:8.3f} s   airscan {abb:>10} bytes {abs_:8.3f} s")
print(f"    ratio (driver time / airscan time): {bs / abs_:.2f}")
PY
