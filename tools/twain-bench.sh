#!/usr/bin/env bash
# A 600 dpi colour page of the sample driver by native transfer through the
# TWAIN data source (bench/twain_bench.cpp, through Wine's data source
# manager, the page written as BMP) against the same page through kvscan
# (kvscan scan -o page.bmp), end to end, in one run and one prefix
# (tools/bench.sh runs it).  Each figure is the fastest of a few runs; the
# ratio's goal is printed beside it.
#
# Wine's manager loads only sources with the names of Wine's own: the prefix
# gets kvdevmgr.ds as twain_32\sane.ds and the native override sane.ds=n.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target twain_bench kvdevmgr_ds kvdevmgr kvsample kvscan >/dev/null
build="$here/build/win32"
export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/benchprefix}"
export KV_WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml=;sane.ds=n"
work="$build/bench-twain"
trap '"$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"' EXIT
rm -rf "$work"
mkdir -p "$work"
tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
wine_run() { "$here/tools/wine-run.sh" "$@"; }
wine_run regsvr32 /s "$(winpath "$build/bin/kvdevmgr.dll")"
wine_run regsvr32 /s "$(winpath "$build/bin/kvsample.dll")"
class='HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
wine_run reg delete "$class" /f >/dev/null 2>&1 || true
wine_run reg add "$class\\0000" /v FriendlyName /d "TWAIN bench" /f >/dev/null
wine_run reg add "$class\\0000" /v CreateFileName /d '\\.\usbscan0' /f >/dev/null
wine_run reg add "$class\\0000\\DeviceData" /v VornicCLSID /d '{86124F1E-324E-4CA2-BE52-CB4618658F8C}' /f >/dev/null
wine_run reg add "$class\\0000\\DeviceData" /v VornicIOType /t REG_DWORD /d 1 /f >/dev/null
cp "$build/bin/kvdevmgr.ds" "$KV_WINEPREFIX/drive_c/windows/twain_32/sane.ds"
out=$(winpath "$work")

runs=3
fastest() {
    local name=$1 best= t0 t1
    shift
    for _ in $(seq 1 "$runs"); do
        t0=$(date +%s%N)
        if ! timeout -s KILL 300 "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"; then
            echo "twain-bench: a run of $name failed; not counted" >&2
            tail -3 "$work/$name.err" >&2
            continue
        fi
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    echo "${best:-0}"
}
# Wine's own processes up before the first timed run.
wine_run "$build/bin/kvscan.exe" --version >/dev/null
twain=$(fastest twain "$here/tools/wine-run.sh" "$build/bin/twain_bench.exe" 600 "$out\\twain.bmp")
kvscan=$(fastest kvscan "$here/tools/wine-run.sh" "$build/bin/kvscan.exe" scan --name "TWAIN bench" --mode colour --dpi 600 --quiet -o "$out\\kvscan.bmp")
size_twain=$(stat -c %s "$work/twain.bmp" 2>/dev/null || echo 0)
size_kvscan=$(stat -c %s "$work/kvscan.bmp" 2>/dev/null || echo 0)
python3 - "$twain" "$kvscan" "$size_twain" "$size_kvscan" <<'PY'
import sys
twain, kvscan, st, sk = (int(a) for a in sys.argv[1:5])
print("twain-bench: a 600 dpi colour page, fastest of 3, end to end")
print("  native transfer through kvdevmgr.ds  %7.3f s  (%d bytes of BMP)" % (twain / 1e9, st))
print("  kvscan scan -o page.bmp              %7.3f s  (%d bytes of BMP)" % (kvscan / 1e9, sk))
if twain and kvscan:
    ratio = twain / kvscan
    print("  ratio TWAIN / kvscan                 %7.3f  (goal: within 1.1: %s)" % (ratio, "met" if ratio <= 1.1 else "missed"))
PY
