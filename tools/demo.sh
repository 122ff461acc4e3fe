#!/usr/bin/env bash
# The demo: builds the library, the sample scanner driver and kvscan, installs
# them with the demo store in a private Wine prefix (build/win32/demoprefix;
# your own ~/.wine is never touched), and shows what kvscan sees.
#
# It takes out again, at its end and also when it stops part way, what it
# added to the prefix: the demo store's devices, the scanners it added with
# kvscan add, the registrations it made; the user's current scanner is put
# back as it was.  Devices of the prefix that are not the demo's stay.
#   KV_DEMO_PREFIX  another prefix than build/win32/demoprefix
#   KV_DEMO_OUT     another folder for its pages than build/win32/demo
#   KV_DEMO_BUILT=1 use the build tree as it is: no bootstrap, no build
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

if [ "${KV_DEMO_BUILT:-0}" != 1 ]; then
    bash tools/bootstrap.sh
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 --target kvdevmgr kvsample kvsane kvescl kvscan
fi

bin="$here/build/win32/bin"
prefix="${KV_DEMO_PREFIX:-$here/build/win32/demoprefix}"
out="${KV_DEMO_OUT:-$here/build/win32/demo}"
mkdir -p "$out"
export KV_WINEPREFIX="$prefix" KV_WINEARCH=win32
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

echo "== Preparing the demo prefix $prefix"
bash tools/wine-prefix.sh setup "$prefix" win32

wine_run() { bash tools/wine-run.sh "$@"; }
winpath() { winepath -w "$1" 2>/dev/null; }

class_key='HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
settings_key='HKCU\Software\Korvane\Brimline\kvdevmgr'
# What the demo adds, taken out by cleanup in reverse: the store's devices
# (their indexes and names, from the store file itself), the scanners kvscan
# add made, and the classes registered here that were not registered before.
store_indexes=$(tr -d '\r' <demo/sample-store.reg |
    sed -nE 's/^\[HKEY_LOCAL_MACHINE\\.*\\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F\}\\([0-9]{4})\]$/\1/p' | sort -u)
added_names=("SANE test scanner" "Kv Test Scanner")
registered=()
saned_pid=
escl_pid=
saved_settings="$out/settings-before.reg"
settings_taken=0

instance_name() {  # index: the FriendlyName of the instance key, or nothing
    wine_run reg query "$class_key\\$1" /v FriendlyName 2>/dev/null | tr -d '\r' |
        sed -nE 's/^ *FriendlyName +REG_SZ +(.*)$/\1/p' || true
}
store_name() {  # index: the FriendlyName the demo store gives it
    awk -v idx="$1" '/^\[/ { here = ($0 ~ "\\\\" idx "\\]$") } here && /^"FriendlyName"=/ {
        sub(/^"FriendlyName"="/, ""); sub(/"$/, ""); print; exit }' <(tr -d '\r' <demo/sample-store.reg)
}
registered_here() {  # clsid: whether the class has a server in the prefix
    wine_run reg query "HKCR\\CLSID\\$1\\InprocServer32" /ve >/dev/null 2>&1
}
register() {  # dll clsid
    registered_here "$2" || registered+=("$1")
    wine_run regsvr32 /s "$(winpath "$bin/$1")"
}
remove_added_scanners() {
    local name
    for name in "${added_names[@]}"; do
        bash tools/wine-run.sh "$bin/kvscan.exe" remove --name "$name" >/dev/null 2>&1 || true
    done
}

cleanup() {
    local rc=$? i idx
    set +e
    [ -z "$saned_pid" ] || kill -TERM -- "-$saned_pid" 2>/dev/null
    [ -z "$escl_pid" ] || kill -TERM -- "-$escl_pid" 2>/dev/null
    remove_added_scanners
    for idx in $store_indexes; do
        [ "$(instance_name "$idx")" != "$(store_name "$idx")" ] || wine_run reg delete "$class_key\\$idx" /f >/dev/null 2>&1
    done
    if [ "$settings_taken" = 1 ]; then
        wine_run reg delete "$settings_key" /f >/dev/null 2>&1
        [ ! -s "$saved_settings" ] || wine_run regedit /s "$(winpath "$saved_settings")"
        rm -f "$saved_settings"
    fi
    for ((i = ${#registered[@]} - 1; i >= 0; i--)); do
        wine_run regsvr32 /u /s "$(winpath "$bin/${registered[i]}")" >/dev/null 2>&1
    done
    echo
    echo "   took out the demo's devices and registrations again"
    bash tools/wine-prefix.sh stop "$prefix" win32
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The demo's own indexes must be free or the demo's (left by a run that could
# not clean up): a device of someone else's there is never overwritten.
for idx in $store_indexes; do
    name=$(instance_name "$idx")
    if [ -n "$name" ] && [ "$name" != "$(store_name "$idx")" ]; then
        echo "demo: the prefix has its own device at index $idx (\"$name\"); the demo store needs that index." >&2
        echo "      Take the device out, or run the demo in another prefix (KV_DEMO_PREFIX=...)." >&2
        store_indexes=$(grep -vx "$idx" <<<"$store_indexes" || true)
        exit 1
    fi
done
# The user's choice of scanner would change which scanner is current: it is
# kept aside for the demo and put back at its end.
rm -f "$saved_settings"
if wine_run reg query "$settings_key" >/dev/null 2>&1; then
    wine_run reg export "$settings_key" "$(winpath "$saved_settings")" /y >/dev/null
fi
settings_taken=1
wine_run reg delete "$settings_key" /f >/dev/null 2>&1 || true

register kvdevmgr.dll '{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}'
register kvsample.dll '{86124F1E-324E-4CA2-BE52-CB4618658F8C}'
# Scanners a run that could not clean up added point at daemons long gone.
remove_added_scanners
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
register kvsane.dll '{5C0B7E32-9A41-4D0E-8F3B-6A2D9E1C4B70}'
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
saned_pid=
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
register kvescl.dll '{8E4A1C57-3B6D-4F29-A0E8-5D7C2B9F1E36}'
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
