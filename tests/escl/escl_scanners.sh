#!/usr/bin/env bash
# The eSCL test scanner the driver's tests talk to, and the pages SANE's own
# eSCL client (sane-airscan, through scanimage) scans from it.
#
#   escl_scanners.sh setup DIR    start the scanners, write DIR/daemons.txt and DIR/ref/*
#   escl_scanners.sh stop DIR     stop them
#
# Two scanners on 127.0.0.1, each on a free port: "http" plain, "https" with
# a self-signed certificate made here (DIR/tls/cert.pem; DIR/tls/other.pem is
# a second one, for a scanner whose certificate changed: "https-other").
# DIR/daemons.txt has one line per scanner: NAME PORT (the layout of the SANE
# daemons fixture, so that the tests read both with the same helpers), and a
# port where nothing listens: "closed".
#
# scanimage runs with a configuration directory of its own: dll.conf names
# only airscan, airscan.conf lists the test scanner and turns off both kinds
# of discovery, so nothing is sent beyond loopback.  Each reference page is
# DIR/ref/NAME.pnm (a batch: NAME-1.pnm, NAME-2.pnm, ...) with DIR/ref/NAME.req,
# the ScanSettings airscan sent for it as the scanner logged them.  The
# pages named jpeg* come from the scanner's JPEG base (/jpeg/eSCL, device
# "Kv Jpeg"), the duplex batch from its duplex feeder (/duplex/eSCL, "Kv Duplex"),
# the depths* pages from its scanner of black and white and 16 bits besides
# (/depths/eSCL, "Kv Depths"), in the modes airscan offers of it.
set -euo pipefail

cmd=${1:?setup or stop}
dir=${2:?fixture directory}
here=$(cd "$(dirname "$0")" && pwd)

start() {  # NAME [scanner options...]
    local name=$1
    shift
    rm -f "$dir/$name.port"
    setsid python3 "$here/escl_scanner.py" --port-file "$dir/$name.port" --log "$dir/$name.log" \
        --settings-log "$dir/$name.settings" "$@" \
        </dev/null >"$dir/$name.out" 2>&1 &
    echo $! >"$dir/$name.pid"
    for _ in $(seq 1 100); do
        if [ -s "$dir/$name.port" ]; then
            echo "$name $(cat "$dir/$name.port")" >>"$dir/daemons.txt"
            return 0
        fi
        sleep 0.05
    done
    echo "escl_scanners: the $name scanner did not start" >&2
    cat "$dir/$name.out" >&2
    return 1
}

certificate() {  # NAME
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
        -addext "subjectAltName=IP:127.0.0.1" -keyout "$dir/tls/$1.key" -out "$dir/tls/$1.pem" 2>/dev/null
    openssl x509 -in "$dir/tls/$1.pem" -outform DER | sha256sum | cut -d' ' -f1 >"$dir/tls/$1.sha256"
}

reference() {  # NAME scanimage-options...   ($device: another airscan device)
    local name=$1 before try
    shift
    # scanimage now and then never ends after its page (as with SANE's own
    # daemon); such a run is ended and made again.
    for try in 1 2 3; do
        before=0
        [ -e "$dir/http.log" ] && before=$(wc -l <"$dir/http.log")
        if (cd "$dir/ref" && SANE_CONFIG_DIR="$dir/sane" timeout -s KILL 20 scanimage -d "${device:-airscan:e0:Kv Test}" \
            --format=pnm "$@" </dev/null >"$name.pnm" 2>"$name.err"); then
            :
        elif ! grep -q "out of documents" "$dir/ref/$name.err"; then
            # A batch ends with the feeder's "out of documents": its pages are there.
            echo "escl_scanners: scanimage for $name did not finish (try $try)" >&2
            continue
        fi
        tail -n +"$((before + 1))" "$dir/http.log" | { grep -v "^DELETE" || true; } >"$dir/ref/$name.req"
        return 0
    done
    return 1
}

case "$cmd" in
setup)
    "$0" stop "$dir" 2>/dev/null || true
    rm -rf "$dir"
    mkdir -p "$dir/ref" "$dir/tls" "$dir/sane"
    : >"$dir/daemons.txt"
    certificate cert
    certificate other
    start http
    start https --cert "$dir/tls/cert.pem" --key "$dir/tls/cert.key"
    start https-other --cert "$dir/tls/other.pem" --key "$dir/tls/other.key"
    echo "closed $(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')" \
        >>"$dir/daemons.txt"

    echo airscan >"$dir/sane/dll.conf"
    cat >"$dir/sane/airscan.conf" <<CONF
[devices]
"Kv Test" = http://127.0.0.1:$(cat "$dir/http.port")/eSCL, eSCL
"Kv Jpeg" = http://127.0.0.1:$(cat "$dir/http.port")/jpeg/eSCL, eSCL
"Kv Duplex" = http://127.0.0.1:$(cat "$dir/http.port")/duplex/eSCL, eSCL
"Kv Depths" = http://127.0.0.1:$(cat "$dir/http.port")/depths/eSCL, eSCL

[options]
discovery = disable
ws-discovery = off
CONF
    # The pages the driver's tests compare with (the same table is in
    # escl_driver_tests.cpp); sizes in millimetres, as scanimage takes them.
    reference colour100 --source Flatbed --mode Color --resolution 100 -l 0 -t 0 -x 60 -y 50
    reference grey100 --source Flatbed --mode Gray --resolution 100 -l 0 -t 0 -x 60 -y 50
    reference colour300area --source Flatbed --mode Color --resolution 300 -l 12 -t 20 -x 30 -y 25
    reference grey300area --source Flatbed --mode Gray --resolution 300 -l 12 -t 20 -x 30 -y 25
    reference feeder --source ADF --mode Color --resolution 75 -l 0 -t 0 -x 40 -y 30 --batch=feeder-%d.pnm
    rm -f "$dir/ref/feeder.pnm"
    device="airscan:e1:Kv Jpeg" reference jpegcolour100 --source Flatbed --mode Color --resolution 100 -l 0 -t 0 -x 60 -y 50
    device="airscan:e1:Kv Jpeg" reference jpeggrey300area --source Flatbed --mode Gray --resolution 300 -l 12 -t 20 -x 30 -y 25
    device="airscan:e2:Kv Duplex" reference duplex --source "ADF Duplex" --mode Color --resolution 75 -l 0 -t 0 -x 40 -y 30 \
        --batch=duplex-%d.pnm
    rm -f "$dir/ref/duplex.pnm"
    # The scanner of many depths in the modes airscan offers of it (Color, Gray).
    device="airscan:e3:Kv Depths" reference depthscolour300area --source Flatbed --mode Color --resolution 300 -l 12 -t 20 -x 30 -y 25
    device="airscan:e3:Kv Depths" reference depthsgrey300area --source Flatbed --mode Gray --resolution 300 -l 12 -t 20 -x 30 -y 25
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
