#!/usr/bin/env bash
# The WS-Scan test scanner the driver's tests talk to, and the pages SANE's
# own WSD client (sane-airscan, through scanimage) scans from it.
#
#   wsd_scanners.sh setup DIR    start the scanner, write DIR/daemons.txt and DIR/ref/*
#   wsd_scanners.sh stop DIR     stop it
#
# One scanner on 127.0.0.1 on a free port (all its devices under base paths
# of their own, wsd_scanner.py); DIR/daemons.txt has "wsd PORT" and a port
# where nothing listens, "closed" (the layout of the SANE daemons fixture).
#
# scanimage runs with a configuration directory of its own: dll.conf names
# only airscan, airscan.conf lists the test device with the wsd protocol and
# turns off both kinds of discovery, so nothing is sent beyond loopback.
# Each reference page is DIR/ref/NAME.pnm (a batch: NAME-1.pnm, ...) with
# DIR/ref/NAME.req, the scan ticket airscan sent as the scanner logged it,
# and DIR/ref/NAME.area, the area asked for in thousandths of an inch
# (X Y WIDTH HEIGHT): airscan asks the device for the whole page and cuts
# the area itself, so every area is chosen whole in pixels at its
# resolution and the driver, which asks for the area, must get the same.
set -euo pipefail

cmd=${1:?setup or stop}
dir=${2:?fixture directory}
here=$(cd "$(dirname "$0")" && pwd)

reference() {  # NAME SOURCE MODE RES X Y W H (thousandths of an inch) [scanimage options...]
    local name=$1 source=$2 mode=$3 res=$4 x=$5 y=$6 w=$7 h=$8 before try
    shift 8
    mm() { python3 -c "print('%.4f' % ($1 * 0.0254))"; }
    echo "$x $y $w $h" >"$dir/ref/$name.area"
    for try in 1 2 3; do
        before=0
        [ -e "$dir/wsd.log" ] && before=$(wc -l <"$dir/wsd.log")
        if (cd "$dir/ref" && SANE_CONFIG_DIR="$dir/sane" timeout -s KILL 30 scanimage -d "airscan:w0:Kv Wsd" \
            --format=pnm --source "$source" --mode "$mode" --resolution "$res" \
            -l "$(mm "$x")" -t "$(mm "$y")" -x "$(mm "$w")" -y "$(mm "$h")" "$@" </dev/null >"$name.pnm" 2>"$name.err"); then
            :
        elif ! grep -q "out of documents" "$dir/ref/$name.err"; then
            echo "wsd_scanners: scanimage for $name did not finish (try $try)" >&2
            continue
        fi
        tail -n +"$((before + 1))" "$dir/wsd.log" | { grep -v "^ACTION\|^CANCEL" || true; } >"$dir/ref/$name.req"
        return 0
    done
    return 1
}

case "$cmd" in
setup)
    "$0" stop "$dir" 2>/dev/null || true
    rm -rf "$dir"
    mkdir -p "$dir/ref" "$dir/sane"
    : >"$dir/daemons.txt"
    setsid python3 "$here/wsd_scanner.py" --port-file "$dir/wsd.port" --log "$dir/wsd.log" \
        </dev/null >"$dir/wsd.out" 2>&1 &
    echo $! >"$dir/wsd.pid"
    for _ in $(seq 1 100); do
        [ -s "$dir/wsd.port" ] && break
        sleep 0.05
    done
    if [ ! -s "$dir/wsd.port" ]; then
        echo "wsd_scanners: the scanner did not start" >&2
        cat "$dir/wsd.out" >&2
        exit 1
    fi
    echo "wsd $(cat "$dir/wsd.port")" >>"$dir/daemons.txt"
    echo "closed $(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')" \
        >>"$dir/daemons.txt"

    echo airscan >"$dir/sane/dll.conf"
    cat >"$dir/sane/airscan.conf" <<CONF
[devices]
"Kv Wsd" = http://127.0.0.1:$(cat "$dir/wsd.port")/wsd, wsd

[options]
discovery = disable
ws-discovery = off
CONF
    # The pages the driver's tests compare with (the same table is in
    # wsd_driver_tests.cpp).
    reference colour100 Flatbed Color 100 0 0 2000 1500
    reference grey100 Flatbed Gray 100 0 0 2000 1500
    reference colour300area Flatbed Color 300 1000 500 1200 1000
    reference grey300area Flatbed Gray 300 1000 500 1200 1000
    reference feeder ADF Color 75 0 0 1600 1200 --batch=feeder-%d.pnm
    rm -f "$dir/ref/feeder.pnm"
    ;;
stop)
    for pidfile in "$dir"/*.pid; do
        [ -e "$pidfile" ] || continue
        kill -TERM -- "-$(cat "$pidfile")" 2>/dev/null || true
        rm -f "$pidfile"
    done
    ;;
*)
    echo "usage: $0 setup|stop DIR" >&2
    exit 2
    ;;
esac
