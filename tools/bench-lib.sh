# Sourced by the benchmarks that scan from a Python test scanner on loopback
# both through a driver in the benchmark's own Wine prefix and through
# scanimage with sane-airscan: what they share is the build, the prefix, the
# scanner's start and stop, airscan's private configuration and the timing.
# The sourcing script sets `runs` before it times anything.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_setup NAME TARGET...: builds TARGETs for win32 and empties the
# benchmark's directory $dir (build/win32/bench-NAME, with sane/ and pages/).
bench_setup() {
    bench_name=$1
    shift
    cd "$here"
    cmake --preset win32 >/dev/null
    cmake --build --preset win32 --target "$@" >/dev/null
    build="$here/build/win32"
    export KV_WINEPREFIX="${KV_WINEPREFIX:-$build/benchprefix}"
    export KV_WINEARCH=win32
    dir="$build/bench-$bench_name"
    rm -rf "$dir"
    mkdir -p "$dir/sane" "$dir/pages"
}

# bench_start_scanner SCRIPT [options...]: starts the test scanner in its own
# process group, so that the whole group is ended and the prefix stopped when
# the benchmark exits, and sets $port once the scanner listens.
bench_start_scanner() {
    local script=$1
    shift
    setsid python3 "$script" --port-file "$dir/port" "$@" </dev/null >"$dir/scanner.log" 2>&1 &
    scanner_pid=$!
    trap 'kill -TERM -- "-$scanner_pid" 2>/dev/null || true; "$here/tools/wine-prefix.sh" stop "$KV_WINEPREFIX" "$KV_WINEARCH"' EXIT
    for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
    port=$(cat "$dir/port")
}

# bench_airscan_config DEVICE URL PROTOCOL: sane-airscan's configuration in
# $dir/sane with DEVICE as its only device; it never looks for others.
bench_airscan_config() {
    echo airscan >"$dir/sane/dll.conf"
    cat >"$dir/sane/airscan.conf" <<CONF
[devices]
"$1" = $2, $3

[options]
discovery = disable
ws-discovery = off
CONF
}

winpath() { WINEPREFIX="$KV_WINEPREFIX" winepath -w "$1" 2>/dev/null; }

# bench_add_device DRIVER-DLL kvscan-add-arguments...: the manager and the
# driver registered in the prefix, and the benchmark's device the only one in
# its store.
bench_add_device() {
    local driver=$1
    shift
    tools/wine-prefix.sh setup "$KV_WINEPREFIX" "$KV_WINEARCH"
    "$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/kvdevmgr.dll")"
    "$here/tools/wine-run.sh" regsvr32 /s "$(winpath "$build/bin/$driver")"
    "$here/tools/wine-run.sh" reg delete 'HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}' /f >/dev/null 2>&1 || true
    "$here/tools/wine-run.sh" "$build/bin/kvscan.exe" add "$@" >/dev/null
}

# bench_airscan_fastest SANE-DEVICE scanimage-options...: scanimage with
# sane-airscan, the fastest run in nanoseconds, and the sample bytes of its
# pages.  A run that never ends (scanimage now and then waits on a futex for
# good) is ended and not counted.
bench_airscan_fastest() {
    local device=$1 best= t0 t1
    shift
    for _ in $(seq 1 "$runs"); do
        rm -f "$dir/pages/"*
        t0=$(date +%s%N)
        if ! (cd "$dir/pages" && SANE_CONFIG_DIR="$dir/sane" timeout -s KILL 120 scanimage -d "$device" \
            --format=pnm "$@" </dev/null >"$dir/pages/page.pnm" 2>"$dir/airscan.err") &&
            ! grep -q "out of documents" "$dir/airscan.err"; then
            echo "$bench_name-bench: a scanimage run did not finish; not counted" >&2
            continue
        fi
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    [ -n "$best" ] || { echo "$bench_name-bench: no scanimage run finished" >&2; exit 1; }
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

# bench_driver_against_airscan BENCH-EXE DEVICE SANE-DEVICE TITLE GOAL: the
# same 300 dpi colour page of the whole platen and the same 100 dpi colour
# feeder batch through the driver (BENCH-EXE on the kvscan device DEVICE) and
# through scanimage (SANE-DEVICE), and their ratios; GOAL follows each ratio.
bench_driver_against_airscan() {
    local exe="$build/bin/$1" device=$2 sane_device=$3 title=$4 goal=$5
    local page_bytes page_seconds batch_bytes batch_pages batch_seconds
    local air_page_bytes air_page_ns air_batch_bytes air_batch_ns
    # The scanner draws each page once: a first run of each warms it.
    "$here/tools/wine-run.sh" "$exe" "$device" 1 platen 300 >/dev/null
    "$here/tools/wine-run.sh" "$exe" "$device" 1 feeder 100 >/dev/null
    read -r page_bytes _ page_seconds < <("$here/tools/wine-run.sh" "$exe" "$device" "$runs" platen 300 | tr -d '\r')
    read -r batch_bytes batch_pages batch_seconds < <("$here/tools/wine-run.sh" "$exe" "$device" "$runs" feeder 100 | tr -d '\r')
    read -r air_page_bytes air_page_ns < <(bench_airscan_fastest "$sane_device" --source Flatbed --mode Color --resolution 300)
    read -r air_batch_bytes air_batch_ns < <(bench_airscan_fastest "$sane_device" --source ADF --mode Color --resolution 100 --batch=page-%d.pnm)
    python3 - "$page_bytes" "$page_seconds" "$air_page_bytes" "$air_page_ns" \
        "$batch_bytes" "$batch_pages" "$batch_seconds" "$air_batch_bytes" "$air_batch_ns" "$title" "$goal" <<'PY'
import sys
a = sys.argv[1:]
pb, ps, apb, aps = int(a[0]), float(a[1]), int(a[2]), int(a[3]) / 1e9
bb, bp, bs, abb, abs_ = int(a[4]), int(a[5]), float(a[6]), int(a[7]), int(a[8]) / 1e9
title, goal = a[9], a[10]
print()
print(title)
print(f"  300 dpi colour page   driver {pb:>10} bytes {ps:8.3f} s   airscan {apb:>10} bytes {aps:8.3f} s")
print(f"    ratio (driver time / airscan time): {ps / aps:.2f}{goal}")
print(f"  {bp}-page feeder batch  driver {bb:>10} bytes {bs:8.3f} s   airscan {abb:>10} bytes {abs_:8.3f} s")
print(f"    ratio (driver time / airscan time): {bs / abs_:.2f}{goal}")
PY
}
