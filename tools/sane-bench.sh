#!/usr/bin/env bash
# The SANE network driver's benchmark (tools/bench.sh runs it): the same
# page (300 dpi colour, the whole scan area of SANE's test device) through
# the driver across a private saned on loopback, and with scanimage opening
# the test backend directly; bytes per second of each and their ratio.  Then
# the time of a change of the device's mode through its options (every
# descriptor read again) against that of a change of its resolution.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target sane_bench >/dev/null
build="$here/build/win32"
export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/benchprefix}"
export KV_WINEARCH=win32
daemons="$build/bench-sane-daemons"
trap 'tests/sane_network/sane_daemons.sh stop "$daemons"; "$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"' EXIT
tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
tests/sane_network/sane_daemons.sh setup "$daemons" >/dev/null
port=$(awk '$1 == "pattern" { print $2 }' "$daemons/daemons.txt")
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/kvdevmgr.dll")"
"$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/kvsane.dll")"
# The benchmark's device is the only one in its prefix's store (kvbench has finished with it).
"$here/tools/wine-run.sh" reg delete 'HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}' /f >/dev/null 2>&1 || true
"$here/tools/wine-run.sh" "$build/bin/kvscan.exe" add "127.0.0.1:$port" test:0 --name "SANE bench" >/dev/null
runs=5
{ read -r driver_bytes driver_seconds; read -r reload_ms plain_ms; } < <("$here/tools/wine-run.sh" "$build/bin/sane_bench.exe" "SANE bench" "$runs" | tr -d '\r')
# scanimage on the backend directly, its page into a file; the fastest run.
direct_ns=
for _ in $(seq 1 "$runs"); do
    t0=$(date +%s%N)
    # A scanimage that never ends (it now and then waits on a futex for good) is
    # ended and its run not counted.
    if ! SANE_CONFIG_DIR="$daemons/config/pattern" timeout -s KILL 30 scanimage -d test:0 --mode Color --depth 8 \
        --resolution 300 -l 0 -t 0 -x 200 -y 200 --format=pnm </dev/null >"$daemons/direct.run.pnm" 2>/dev/null; then
        echo "sane-bench: a scanimage run did not finish; not counted" >&2
        continue
    fi
    t1=$(date +%s%N)
    mv "$daemons/direct.run.pnm" "$daemons/direct.pnm"
    if [ -z "$direct_ns" ] || [ $((t1 - t0)) -lt "$direct_ns" ]; then direct_ns=$((t1 - t0)); fi
done
[ -n "$direct_ns" ] || { echo "sane-bench: no scanimage run finished" >&2; exit 1; }
# The samples, without the PNM header.
direct_bytes=$(python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); print(len(d) - d.index(b"\n255\n") - 5)' \
    "$daemons/direct.pnm")
direct_seconds=$(python3 -c "print($direct_ns / 1e9)")
python3 - "$driver_bytes" "$driver_seconds" "$direct_bytes" "$direct_seconds" "$reload_ms" "$plain_ms" <<'PY'
import sys
db, ds, sb, ss = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
reload_ms, plain_ms = float(sys.argv[5]), float(sys.argv[6])
drv, direct = db / ds, sb / ss
print()
print("SANE network driver, 300 dpi colour, whole area (fastest of 5 runs each)")
print(f"  driver across saned   {db:>10} bytes  {ds:8.3f} s  {drv / 1e6:9.1f} MB/s")
print(f"  scanimage, backend    {sb:>10} bytes  {ss:8.3f} s  {direct / 1e6:9.1f} MB/s")
print(f"  ratio (scanimage / driver): {direct / drv:.2f}  (goal: at most 1.25)")
print()
print("Device options through the driver (fastest of 20 sets each)")
print(f"  mode changed, every descriptor read again   {reload_ms:8.3f} ms")
print(f"  resolution changed, one short reply         {plain_ms:8.3f} ms")
print(f"  ratio (mode / resolution): {reload_ms / plain_ms:.2f}  (a delayed acknowledgement would add 40 ms or more)")
PY
