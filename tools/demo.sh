#!/usr/bin/env bash
# The demo: builds the library, the sample scanner driver and kvscan, installs
# them with the demo store in a private Wine prefix (build/win32/demoprefix;
# your own ~/.wine is never touched), and shows what kvscan sees.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/bootstrap.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kvdevmgr kvsample kvscan

bin="$here/build/win32/bin"
prefix="$here/build/win32/demoprefix"
out="$here/build/win32/demo"
mkdir -p "$out"
export KV_WINEPREFIX="$prefix" KV_WINEARCH=win32
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

echo "== Preparing the demo prefix $prefix"
bash tools/wine-prefix.sh setup "$prefix" win32
trap 'bash tools/wine-prefix.sh stop "$prefix" win32' EXIT

wine_run() { bash tools/wine-run.sh "$@"; }
winpath() { winepath -w "$1" 2>/dev/null; }

class_key='HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
# A store from an earlier run would mix with this one, and a remembered
# choice would change which scanner is current.
wine_run reg delete "$class_key" /f >/dev/null 2>&1 || true
wine_run reg delete 'HKCU\Software\Korvane\Brimline\kvdevmgr' /f >/dev/null 2>&1 || true

wine_run regsvr32 /s "$(winpath "$bin/kvdevmgr.dll")"
wine_run regsvr32 /s "$(winpath "$bin/kvsample.dll")"
wine_run regedit /s "$(winpath "$here/demo/sample-store.reg")"
echo "   registered kvdevmgr.dll and kvsample.dll, imported demo/sample-store.reg"

kvscan() {
    echo
    echo "\$ kvscan $*"
    # A failing command is part of what the demo shows; its status is printed.
    local rc=0
    (cd "$out" && bash "$here/tools/wine-run.sh" "$bin/kvscan.exe" "$@") 2>&1 | tr -d '\r' || rc=$?
    [ "$rc" -eq 0 ] || echo "(exit code $rc)"
}

kvscan list --all
kvscan current
kvscan show 0001
kvscan companions
kvscan doctor
kvscan scan --current -o scan.png

if [ -f "$out/scan.png" ]; then
    echo
    echo "The page is $out/scan.png"
fi
