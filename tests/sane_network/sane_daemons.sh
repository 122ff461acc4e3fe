#!/usr/bin/env bash
# The SANE daemons the network driver's tests talk to, and the pages SANE's
# own scanimage makes from the same test device when it opens the backend
# directly.
#
#   sane_daemons.sh setup DIR    start the daemons, write DIR/daemons.txt and DIR/ref/*.pnm
#   sane_daemons.sh stop DIR     stop them
#
# Each daemon is saned in standalone mode bound to 127.0.0.1 on a free port,
# with a configuration directory of its own (dll.conf naming only the test
# backend, saned.conf allowing 127.0.0.1, the backend's own test.conf).
# DIR/daemons.txt has one line per daemon: NAME PORT.
#   black     the test backend's default picture (solid black)
#   white     solid white
#   pattern   the colour pattern: the pages compared with scanimage's
#   auth      the test backend only for user kvuser with password s3cret
#   jammed    every read ends with SANE_STATUS_JAMMED
#   threepass sends colour as three frames, red, green, blue (the colour pattern)
#   threepassbgr  the same, blue, green, red
#   hand      a hand scanner: the page's length is not known before its end
#   options   the test backend with enable-test-options: an option of every
#             type and constraint (DIR/ref/options-A.txt: scanimage -A of it)
#   pplloss   pixels lost at the end of each line (bytes per line beyond them)
#   inverted  16-bit samples with their two bytes exchanged (the colour pattern)
#   status-S  every read ends with SANE_STATUS_S (S in lower case: eof, no_docs, ...)
#   slow      delays every buffer; killed (its whole process group) once
#             DIR/kill-slow exists
#   closed    a free port where nothing listens
set -euo pipefail

cmd=${1:?setup or stop}
dir=${2:?fixture directory}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

config() {  # NAME [test.conf edits as sed expressions...]
    local name=$1
    shift
    local c="$dir/config/$name"
    mkdir -p "$c"
    echo test >"$c/dll.conf"
    echo 127.0.0.1 >"$c/saned.conf"
    cp /etc/sane.d/test.conf "$c/test.conf"
    for expr in "$@"; do
        sed -i -E "$expr" "$c/test.conf"
    done
}

start() {  # NAME
    local name=$1 port
    port=$(free_port)
    # A process group of its own, so that stop (and the kill of "slow")
    # also ends the children saned forks for its connections.
    SANE_CONFIG_DIR="$dir/config/$name" setsid saned -l -e -b 127.0.0.1 -p "$port" -d 1 \
        </dev/null >"$dir/$name.log" 2>&1 &
    echo $! >"$dir/$name.pid"
    echo "$name $port" >>"$dir/daemons.txt"
    for _ in $(seq 1 100); do
        if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $port), 0.2).close()" 2>/dev/null; then
            return 0
        fi
        sleep 0.05
    done
    echo "sane_daemons: saned $name did not listen on port $port" >&2
    cat "$dir/$name.log" >&2
    return 1
}

# Runs scanimage on the test device of CONFIG's configuration, its output
# into FILE.  scanimage now and then never ends (one thread waiting on a
# futex, its page not written); such a run is ended and made again.
scan_reference() {  # CONFIG FILE scanimage-options...
    local c=$1 file=$2
    shift 2
    local try
    for try in 1 2 3; do
        if SANE_CONFIG_DIR="$dir/config/$c" timeout -s KILL 30 scanimage -d test:0 --format=pnm "$@" \
            </dev/null >"$file" 2>/dev/null; then
            return 0
        fi
        echo "sane_daemons: scanimage for $file did not finish (try $try)" >&2
    done
    return 1
}

reference() {  # CONFIG NAME scanimage-options...
    local c=$1 name=$2
    shift 2
    scan_reference "$c" "$dir/ref/$name.pnm" "$@"
}

case "$cmd" in
setup)
    "$0" stop "$dir" 2>/dev/null || true
    rm -rf "$dir"
    mkdir -p "$dir/ref"
    config black
    config white 's/^test-picture .*/test-picture "Solid white"/'
    config pattern 's/^test-picture .*/test-picture "Color pattern"/'
    config auth
    echo "kvuser:s3cret:test" >"$dir/config/auth/saned.users"
    config jammed 's/^read-status-code .*/read-status-code "SANE_STATUS_JAMMED"/'
    config slow 's/^read-delay .*/read-delay true/' 's/^read-delay-duration .*/read-delay-duration 200000/' \
        's/^read-limit .*/read-limit true/' 's/^read-limit-size .*/read-limit-size 4096/'
    pattern='s/^test-picture .*/test-picture "Color pattern"/'
    config threepass 's/^three-pass .*/three-pass true/' "$pattern"
    config threepassbgr 's/^three-pass .*/three-pass true/' 's/^three-pass-order .*/three-pass-order BGR/' "$pattern"
    config hand 's/^hand-scanner .*/hand-scanner true/' "$pattern"
    config pplloss 's/^ppl-loss .*/ppl-loss 7/' "$pattern"
    config inverted 's/^invert-endianess .*/invert-endianess true/' "$pattern"
    statuses="UNSUPPORTED CANCELLED DEVICE_BUSY INVAL EOF NO_DOCS COVER_OPEN IO_ERROR NO_MEM ACCESS_DENIED"
    for status in $statuses; do
        config "status-${status,,}" "s/^read-status-code .*/read-status-code \"SANE_STATUS_$status\"/"
    done
    config options 's/^enable-test-options .*/enable-test-options true/'
    : >"$dir/daemons.txt"
    for name in black white pattern auth jammed threepass threepassbgr hand pplloss inverted options slow; do
        start "$name"
    done
    for status in $statuses; do
        start "status-${status,,}"
    done
    echo "closed $(free_port)" >>"$dir/daemons.txt"

    # The slow daemon is killed when a test asks for it. The watcher lives
    # until stop ends it, an hour at most: the test that asks may run long
    # after setup when the other tests take their time.
    (
        pgid=$(cat "$dir/slow.pid")
        for _ in $(seq 1 18000); do
            if [ -e "$dir/kill-slow" ]; then
                # Stopped first, all of them: otherwise the backend's reader can
                # die before the daemon, which then ends the page properly.
                kill -STOP -- "-$pgid" 2>/dev/null || true
                kill -KILL -- "-$pgid" 2>/dev/null || true
                break
            fi
            sleep 0.2
        done
    ) </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/watcher.pid"

    # The pages, as scanimage writes them from the backend itself (one line
    # each: the same table is in sane_driver_tests.cpp).
    reference pattern colour100 --mode Color --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference pattern grey100 --mode Gray --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference pattern lineart100 --mode Gray --depth 1 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference pattern colour300area --mode Color --depth 8 --resolution 300 -l 10 -t 20 -x 50 -y 40
    reference pattern grey16 --mode Gray --depth 16 --resolution 75 -l 0 -t 0 -x 60 -y 60
    reference pattern colour16 --mode Color --depth 16 --resolution 50 -l 5 -t 5 -x 40 -y 30
    reference hand handgrey --mode Gray --depth 8 --resolution 50
    reference hand handcolour --mode Color --depth 8 --resolution 50
    reference threepass threepass --mode Color --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference threepassbgr threepassbgr --mode Color --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference pplloss pplloss --mode Gray --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference inverted inverted16 --mode Gray --depth 16 --resolution 75 -l 0 -t 0 -x 60 -y 60
    reference inverted invertedcolour16 --mode Color --depth 16 --resolution 50 -l 5 -t 5 -x 40 -y 30
    # The feeder empties after ten sheets: scanimage's batch of them, and
    # the same page with a shorter area.
    feeder=(--source "Automatic Document Feeder" --mode Gray --depth 8 --resolution 50 -l 0 -t 0 -x 40)
    scan_reference pattern /dev/null "${feeder[@]}" -y 50 --batch="$dir/ref/feeder%d.pnm"
    reference pattern feedershort "${feeder[@]}" -y 25
    # Another picture than the configuration's; and parameters the device
    # makes up before the start (its reads wait a little first, so that the
    # page has not ended when the client asks for its size after the start).
    reference black grid --test-picture Grid --mode Gray --depth 8 --resolution 100 -l 0 -t 0 -x 80 -y 100
    reference pattern fuzzy --fuzzy-parameters=yes --read-delay=yes --read-delay-duration=100000 --mode Gray \
        --depth 8 --resolution 50 -l 0 -t 0 -x 40 -y 50

    # How scanimage ends a scan on each read status: its exit code is the
    # status (0 for a page), one line each: NAME CODE.
    : >"$dir/ref/statuses.txt"
    for status in $statuses JAMMED; do
        name="status-${status,,}"
        [ "$status" = JAMMED ] && name=jammed
        # A run that never ends (killed: 137) is made again, as above.
        for _ in 1 2 3; do
            code=0
            SANE_CONFIG_DIR="$dir/config/$name" timeout -s KILL 30 scanimage -d test:0 --format=pnm --mode Gray \
                --resolution 50 -x 20 -y 20 </dev/null >"$dir/ref/$name.pnm" 2>/dev/null || code=$?
            [ "$code" = 137 ] || break
            echo "sane_daemons: scanimage for $name did not finish" >&2
        done
        echo "$name $code" >>"$dir/ref/statuses.txt"
    done
    # Every option of the device, as scanimage describes them.
    SANE_CONFIG_DIR="$dir/config/options" timeout -s KILL 30 scanimage -d test:0 -A \
        </dev/null >"$dir/ref/options-A.txt" 2>/dev/null
    ;;
stop)
    for pidfile in "$dir"/*.pid; do
        [ -e "$pidfile" ] || continue
        pid=$(cat "$pidfile")
        if [ "$(basename "$pidfile")" = watcher.pid ]; then
            kill "$pid" 2>/dev/null || true
        else
            kill -TERM -- "-$pid" 2>/dev/null || true
        fi
        rm -f "$pidfile"
    done
    ;;
*)
    echo "usage: $0 setup|stop DIR" >&2
    exit 2
    ;;
esac
