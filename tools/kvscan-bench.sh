#!/usr/bin/env bash
# kvscan scan against SANE's own client, end to end (process start included),
# in one run (tools/bench.sh runs it):
#   - a batch of 10 pages at 300 dpi colour through kvscan across a loopback
#     saned, into one PDF and into numbered PNM files, against scanimage
#     --batch into PNM files on the test backend directly;
#   - one page through kvscan as BMP, PNM and PNG against scanimage through
#     SANE's network client (the net backend, which only connects to port
#     6566) to a saned on 127.0.0.1:6566, PNG against scanimage --format=png.
#     When port 6566 is taken these rows are skipped, and the script says so.
#   - the floor under every kvscan run: a program of the same toolchain and
#     width that does nothing, one that also imports the DLLs kvscan.exe
#     imports (bench/process_floor.cpp), and kvscan --version, in the same
#     prefix and wineserver; beside each ratio, what the floor of imports
#     alone would give.
# Each figure is the fastest of a few runs; the goals are printed beside the ratios.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target kvscan kvdevmgr kvsane floor_empty floor_imports >/dev/null
build="$here/build/win32"
export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/benchprefix}"
export KV_WINEARCH=win32
work="$build/bench-kvscan"
daemons="$work/daemons"
net_pid=
stop_all() {
    [ -z "$net_pid" ] || kill -TERM -- "-$net_pid" 2>/dev/null || true
    tests/sane_network/sane_daemons.sh stop "$daemons"
    "$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"
}
trap stop_all EXIT
rm -rf "$work"
mkdir -p "$work/out"
tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
tests/sane_network/sane_daemons.sh setup "$daemons" >/dev/null
port=$(awk '$1 == "pattern" { print $2 }' "$daemons/daemons.txt")
config="$daemons/config/pattern"
winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }
wine_run() { "$here/tools/wine-run.sh" "$@"; }
wine_run regsvr32 /s "$(winpath "$build/bin/kvdevmgr.dll")"
wine_run regsvr32 /s "$(winpath "$build/bin/kvsane.dll")"
# The benchmark's devices are the only ones in its prefix's store.
wine_run reg delete 'HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}' /f >/dev/null 2>&1 || true
wine_run "$build/bin/kvscan.exe" add "127.0.0.1:$port" test:0 --name "kvscan bench" >/dev/null
kvscan=("$here/tools/wine-run.sh" "$build/bin/kvscan.exe")
# Wine's own processes up before the first timed run, as they are for every later one.
"${kvscan[@]}" --version >/dev/null

runs=3
# fastest NAME COMMAND...: the fastest of $runs runs in seconds, into $results.
results="$work/results.txt"
: >"$results"
fastest() {
    local name=$1 best= t0 t1
    shift
    for _ in $(seq 1 "$runs"); do
        rm -rf "$work/out" && mkdir -p "$work/out"
        t0=$(date +%s%N)
        if ! timeout -s KILL 120 "$@" </dev/null >/dev/null 2>"$work/$name.err"; then
            echo "kvscan-bench: a run of $name failed or did not finish; not counted" >&2
            tail -3 "$work/$name.err" >&2
            continue
        fi
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    echo "$name ${best:-nan}" >>"$results"
}

fastest floor_empty "$here/tools/wine-run.sh" "$build/bin/floor_empty.exe"
fastest floor_imports "$here/tools/wine-run.sh" "$build/bin/floor_imports.exe"
fastest kvscan_version "${kvscan[@]}" --version

batch=(--mode colour --dpi 300 --batch-count 10 --quiet)
fastest kvscan_pdf "${kvscan[@]}" scan --name "kvscan bench" "${batch[@]}" -o "$(winpath "$work")\\out\\batch.pdf"
fastest kvscan_pnm "${kvscan[@]}" scan --name "kvscan bench" "${batch[@]}" -o "$(winpath "$work")\\out\\page%d.pnm"
# kvscan scans the whole platen unless told; scanimage is given the same area.
whole=(-l 0 -t 0 -x 200 -y 200)
fastest scanimage_pnm env SANE_CONFIG_DIR="$config" scanimage -d test:0 --mode Color --depth 8 --resolution 300 \
    "${whole[@]}" --batch="$work/out/page%d.pnm" --batch-count 10 --format=pnm

# SANE's network client reaches only port 6566: a saned of the same test
# device there, when the port is free.
net_rows=yes
if python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 6566)); s.close()' 2>/dev/null; then
    SANE_CONFIG_DIR="$config" setsid saned -l -e -b 127.0.0.1 -p 6566 -d 1 </dev/null >"$work/saned-6566.log" 2>&1 &
    net_pid=$!
    for _ in $(seq 1 100); do
        python3 -c 'import socket; socket.create_connection(("127.0.0.1", 6566), 0.2).close()' 2>/dev/null && break
        sleep 0.05
    done
    netconfig="$work/netconfig"
    mkdir -p "$netconfig"
    echo net >"$netconfig/dll.conf"
    printf 'connect_timeout = 5\n127.0.0.1\n' >"$netconfig/net.conf"
else
    net_rows=
    echo "kvscan-bench: port 6566 is taken, so SANE's network client has no saned of ours to reach: its rows are skipped"
fi
if [ -n "$net_rows" ]; then
    for page in "colour 600 Color" "grey 300 Gray"; do
        read -r mode dpi sanemode <<<"$page"
        for format in bmp pnm png; do
            fastest "kvscan_${format}_${mode}${dpi}" "${kvscan[@]}" scan --name "kvscan bench" --mode "$mode" --dpi "$dpi" \
                --quiet -o "$(winpath "$work")\\out\\page.$format"
        done
        fastest "scanimage_pnm_${mode}${dpi}" env SANE_CONFIG_DIR="$netconfig" scanimage -d net:127.0.0.1:test:0 \
            --mode "$sanemode" --depth 8 --resolution "$dpi" "${whole[@]}" --format=pnm -o "$work/out/page.pnm"
        fastest "scanimage_png_${mode}${dpi}" env SANE_CONFIG_DIR="$netconfig" scanimage -d net:127.0.0.1:test:0 \
            --mode "$sanemode" --depth 8 --resolution "$dpi" "${whole[@]}" --format=png -o "$work/out/page.png"
    done
fi

python3 - "$results" <<'PY'
import sys
t = {}
for line in open(sys.argv[1]):
    name, ns = line.split()
    t[name] = float(ns) / 1e9 if ns != "nan" else float("nan")
floor = t.get("floor_imports", float("nan"))
def row(label, mine, theirs, goal):
    a, b = t.get(mine, float("nan")), t.get(theirs, float("nan"))
    print(f"  {label:<44} {a:7.3f} s  {b:7.3f} s  ratio {a / b:5.2f}  (goal: at most {goal}; floor {floor / b:4.2f})")
print()
print("the floor: Wine processes of kvscan's toolchain and width, in the same prefix (fastest of 3 runs each)")
print(f"  {'a program that does nothing':<44} {t.get('floor_empty', float('nan')):7.3f} s")
print(f"  {'one importing the DLLs kvscan imports':<44} {floor:7.3f} s  (the floor beside each ratio below)")
print(f"  {'kvscan --version':<44} {t.get('kvscan_version', float('nan')):7.3f} s")
print()
print("kvscan scan against scanimage, end to end (fastest of 3 runs each)")
print(f"  {'':<44} {'kvscan':>9}  {'scanimage':>9}")
print("10 pages, 300 dpi colour, the whole area; kvscan across saned, scanimage on the backend directly")
row("batch into one PDF", "kvscan_pdf", "scanimage_pnm", 1.5)
row("batch into numbered PNM files", "kvscan_pnm", "scanimage_pnm", 1.25)
if "scanimage_pnm_colour600" in t:
    print("one page; both across a saned on 127.0.0.1:6566 (scanimage through SANE's network client)")
    for page in ("colour600", "grey300"):
        row(f"{page[:-3]} {page[-3:]} dpi, BMP against scanimage's PNM", f"kvscan_bmp_{page}", f"scanimage_pnm_{page}", 1.25)
        row(f"{page[:-3]} {page[-3:]} dpi, PNM", f"kvscan_pnm_{page}", f"scanimage_pnm_{page}", 1.25)
        row(f"{page[:-3]} {page[-3:]} dpi, PNG (scanimage --format=png)", f"kvscan_png_{page}", f"scanimage_png_{page}", 1.25)
PY
