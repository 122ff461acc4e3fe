#!/usr/bin/env bash
# The demo: builds the library, the sample scanner driver and kvscan, installs
# them with the demo store in a private Wine prefix (build/win32/demoprefix;
# your own ~/.wine is never touched), and shows what kvscan sees.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash tools/bootstrap.sh
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kvdevmgr kvsample kvsane kvescl kvscan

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
    # The command as it would be typed: an argument with a space or a shell
    # character in double quotes, so that the line can be pasted.
    local shown="" arg
    for arg in "$@"; do
        case $arg in
        '' | *[!A-Za-z0-9_./:=+@%-]*) shown+=" \"$arg\"" ;;
        *) shown+=" $arg" ;;
        esac
    done
    echo "\$ kvscan$shown"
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

# A scanner on a SANE network daemon: a private saned with SANE's test
# backend, on loopback and a free port, added with kvscan add and scanned
# through the manager like any other scanner.
echo
echo "== A SANE network scanner"
sane_dir="$out/sane"
rm -rf "$sane_dir"
mkdir -p "$sane_dir/config"
echo test >"$sane_dir/config/dll.conf"
echo 127.0.0.1 >"$sane_dir/config/saned.conf"
sed -E 's/^test-picture .*/test-picture "Color pattern"/' /etc/sane.d/test.conf >"$sane_dir/config/test.conf"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
SANE_CONFIG_DIR="$sane_dir/config" setsid saned -l -e -b 127.0.0.1 -p "$port" -d 1 </dev/null >"$sane_dir/saned.log" 2>&1 &
saned_pid=$!
escl_pid=
trap 'kill -TERM -- "-$saned_pid" 2>/dev/null || true; [ -z "$escl_pid" ] || kill -TERM -- "-$escl_pid" 2>/dev/null || true
      bash tools/wine-prefix.sh stop "$prefix" win32' EXIT
# Up to about five seconds for it to listen; a daemon that ends or never
# listens stops the demo with its log.
listening=no
for _ in $(seq 1 100); do
    kill -0 "$saned_pid" 2>/dev/null || break
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null; then
        listening=yes
        break
    fi
    sleep 0.05
done
if [ "$listening" != yes ]; then
    echo "demo: saned did not listen on 127.0.0.1:$port; its log, $sane_dir/saned.log:" >&2
    cat "$sane_dir/saned.log" >&2
    exit 1
fi
echo "   saned (test backend) listens on 127.0.0.1:$port"
wine_run regsvr32 /s "$(winpath "$bin/kvsane.dll")"
echo "   registered kvsane.dll"

kvscan discover "127.0.0.1:$port"
kvscan add "127.0.0.1:$port" test:0 --name "SANE test scanner"
kvscan list --all
kvscan open --name "SANE test scanner"
kvscan scan --name "SANE test scanner" -o sane-scan.png --dpi 100
# The job of a document scanner: the stack in the feeder (the test backend's
# holds 10 pages) into one PDF as kvscan writes it unless told, its pages JPEG
# (--compression lossless would keep every sample).
kvscan scan --name "SANE test scanner" --source feeder --batch -o sane-batch.pdf --dpi 75 --quiet

kill -TERM -- "-$saned_pid" 2>/dev/null || true
echo
echo "   stopped saned"
if [ -f "$out/sane-scan.png" ]; then
    echo "The SANE page is $out/sane-scan.png"
fi
if [ -f "$out/sane-batch.pdf" ]; then
    echo "The feeder's pages are $out/sane-batch.pdf (JPEG pages, $(stat -c %s "$out/sane-batch.pdf") bytes)"
fi

# An eSCL network scanner: the project's test scanner on 127.0.0.1, added
# by its address and scanned through the eSCL driver.
echo
echo "== An eSCL network scanner"
escl_dir="$out/escl"
rm -rf "$escl_dir"
mkdir -p "$escl_dir"
setsid python3 tests/escl/escl_scanner.py --port-file "$escl_dir/port" </dev/null >"$escl_dir/scanner.log" 2>&1 &
escl_pid=$!
for _ in $(seq 1 100); do [ -s "$escl_dir/port" ] && break; sleep 0.05; done
if [ ! -s "$escl_dir/port" ]; then
    echo "demo: the eSCL test scanner did not start; its log, $escl_dir/scanner.log:" >&2
    cat "$escl_dir/scanner.log" >&2
    exit 1
fi
escl_port=$(cat "$escl_dir/port")
echo "   the eSCL test scanner listens on 127.0.0.1:$escl_port"
wine_run regsvr32 /s "$(winpath "$bin/kvescl.dll")"
echo "   registered kvescl.dll"
kvscan add "http://127.0.0.1:$escl_port/eSCL"
kvscan open --name "Kv Test Scanner"
kvscan scan --name "Kv Test Scanner" -o escl-scan.png --dpi 100
kill -TERM -- "-$escl_pid" 2>/dev/null || true
escl_pid=
echo
echo "   stopped the eSCL test scanner"
if [ -f "$out/escl-scan.png" ]; then
    echo "The eSCL page is $out/escl-scan.png"
fi
