#!/usr/bin/env bash
# The soak: builds kvsoak.exe and runs it for each width, each in its own
# private prefix (build/<width>/soakprefix) with the library registered
# through regsvr32, both widths at once.  Not a test: it takes about an hour at
# its full size and prints one table of figures per width; it exits non-zero
# when a figure shows a fault.
#
#   tools/soak.sh [--width win32|win64|both] [--quick] [options]
#   tools/soak.sh --width win32 --replay SEED [--utf8]   one malformed store again
#   tools/soak.sh --width win32 --replay-protocol SEED   one mutated daemon reply again
#   tools/soak.sh --width win32 --replay-escl SEED       one lying eSCL scanner again
#   tools/soak.sh --width win32 --replay-wsd SEED        one lying WSD reply again
#
# Options (the defaults are the full sizes):
#   --stores N        malformed stores a width (10000)
#   --utf8-stores N   more of them, under the UTF-8 code page (1000)
#   --first-seed S    seed of the first store (1)
#   --leak-calls N    calls in each leak loop (100000; a tenth for an operation
#                     that hands out no memory and reaches no driver)
#   --leak-jobs N     leak loops run at once, each in its own process (4)
#   --minutes N       length of the threads stage (10); --seconds N for less
#   --threads N       calling threads (16)
#   --call-bound S    a call longer than this many seconds is a deadlock (60)
#   --hang S          a store or leak loop silent this long is a hang (60)
#   --protocol-inputs N  mutated replies of a recorded SANE session (100000),
#                     through the protocol client; the session is recorded
#                     from SANE's own saned with its test backend on loopback
#   --escl-inputs N   sessions of the eSCL driver with a scanner on loopback
#                     whose replies each seed changed: XML, HTTP, images (10000)
#   --escl-leak-rounds N  the first 40 of them, N times over, as a leak loop (25)
#   --wsd-inputs N    replies of a WSD device (metadata, configuration, job,
#                     image, fault) each seed changed, through the protocol
#                     library's readers (100000)
#   --stages LIST     any of stores,leak,threads,protocol,escl,wsd (all)
#   --quick           300 (and 50) stores, 2000-call leak loops, 30 s of threads,
#                     2000 protocol inputs, 200 eSCL inputs, 3 leak rounds and
#                     2000 WSD inputs
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

usage() {
    sed -n '2,37p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

widths="win32 win64"
replay=""
replay_protocol=""
replay_escl=""
replay_wsd=""
utf8=""
args=()
number() { [[ "${2:-}" =~ ^[0-9]+$ ]] || { echo "soak: $1 takes a number" >&2; exit 2; }; }
while [ $# -gt 0 ]; do
    case "$1" in
    --width)
        case "${2:-}" in
        win32 | win64) widths=$2 ;;
        both) widths="win32 win64" ;;
        *) usage ;;
        esac
        shift 2 ;;
    --quick) args+=(--stores 300 --utf8-stores 50 --leak-calls 2000 --seconds 30 --protocol-inputs 2000 --escl-inputs 200 --escl-leak-rounds 3 --wsd-inputs 2000)
        shift ;;
    --utf8) utf8=--utf8; shift ;;
    --replay) number "$1" "${2:-}"; replay=$2; shift 2 ;;
    --replay-protocol) number "$1" "${2:-}"; replay_protocol=$2; shift 2 ;;
    --replay-escl) number "$1" "${2:-}"; replay_escl=$2; shift 2 ;;
    --replay-wsd) number "$1" "${2:-}"; replay_wsd=$2; shift 2 ;;
    --minutes) number "$1" "${2:-}"; args+=(--seconds $(($2 * 60))); shift 2 ;;
    --stores | --utf8-stores | --first-seed | --leak-calls | --leak-jobs | --seconds | --threads | --call-bound | --hang | \
        --protocol-inputs | --escl-inputs | --escl-leak-rounds | --wsd-inputs)
        number "$1" "${2:-}"; args+=("$1" "$2"); shift 2 ;;
    --stages)
        [[ "${2:-}" =~ ^(stores|leak|threads|protocol|escl|wsd)(,(stores|leak|threads|protocol|escl|wsd))*$ ]] || usage
        args+=("$1" "$2"); shift 2 ;;
    -h | --help) usage ;;
    *) echo "soak: unknown option $1" >&2; usage ;;
    esac
done

bash tools/bootstrap.sh
for width in $widths; do
    cmake --preset "$width" >/dev/null
    cmake --build --preset "$width" -j4 --target kvsoak >/dev/null
done

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

# SANE's daemon with its test backend on loopback, the protocol stage's peer
# (its own configuration, a free port: tests/sane_network/sane_daemons.sh).
daemons="$here/build/soak-sane-daemons"
trap 'bash tests/sane_network/sane_daemons.sh stop "$daemons"' EXIT
bash tests/sane_network/sane_daemons.sh setup "$daemons" >/dev/null
sane_port=$(awk '$1 == "options" { print $2 }' "$daemons/daemons.txt")

# One width in its prefix: the table to build/<width>/soak-table.txt,
# progress and findings to build/<width>/soak.log; returns kvsoak's status.
soak_width() {
    local width=$1 build="$here/build/$1"
    local prefix="$build/soakprefix"
    export WINEPREFIX="$prefix" WINEARCH=$width
    bash tools/wine-prefix.sh setup "$prefix" "$width"
    # A crash ends the child process with its code: no debugger, no dialog.
    wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
    wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f \
        </dev/null >/dev/null 2>&1 || true
    local rc=0
    (cd "$build/bin" && wine regsvr32 /s kvdevmgr.dll </dev/null >/dev/null 2>&1) || rc=$?
    if [ $rc -ne 0 ]; then
        echo "soak: regsvr32 kvdevmgr.dll failed in $prefix ($rc)" >"$build/soak-table.txt"
    elif [ -n "$replay" ]; then
        (cd "$build/bin" && wine kvsoak.exe replay "$replay" $utf8 </dev/null >"$build/soak-table.txt" 2>"$build/soak.log") || rc=$?
    elif [ -n "$replay_wsd" ]; then
        (cd "$build/bin" && wine kvsoak.exe replay-wsd "$replay_wsd" </dev/null \
            >"$build/soak-table.txt" 2>"$build/soak.log") || rc=$?
    elif [ -n "$replay_escl" ]; then
        (cd "$build/bin" && wine kvsoak.exe replay-escl "$replay_escl" </dev/null \
            >"$build/soak-table.txt" 2>"$build/soak.log") || rc=$?
    elif [ -n "$replay_protocol" ]; then
        (cd "$build/bin" && wine kvsoak.exe replay-protocol "$replay_protocol" --sane-port "$sane_port" </dev/null \
            >"$build/soak-table.txt" 2>"$build/soak.log") || rc=$?
    else
        (cd "$build/bin" && wine kvsoak.exe run ${args[@]+"${args[@]}"} --sane-port "$sane_port" </dev/null \
            >"$build/soak-table.txt" 2>"$build/soak.log") || rc=$?
    fi
    bash tools/wine-prefix.sh stop "$prefix" "$width"
    return $rc
}

start=$(date +%s)
declare -A pids
for width in $widths; do
    echo "== soak of the $width library: progress in build/$width/soak.log"
    soak_width "$width" &
    pids[$width]=$!
done
status=0
for width in $widths; do
    rc=0
    wait "${pids[$width]}" || rc=$?
    [ -n "$replay$replay_protocol$replay_escl$replay_wsd" ] && cat "build/$width/soak.log"
    cat "build/$width/soak-table.txt"
    [ $rc -eq 0 ] || status=1
done
echo
echo "soak: $(( $(date +%s) - start )) s, $([ $status -eq 0 ] && echo 'no faults' || echo 'faults found')"
exit $status
