#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb server, started on a free
# display number and stopped when the command ends.  Wine creates no window
# without an X server: dialogs would fail to start.
#   with-xvfb.sh COMMAND [ARGS...]
# KV_XVFB_SCREEN sets the screen (default 1280x1024x24).
set -euo pipefail
[ "$#" -gt 0 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }

display_free() {
    [ ! -e "/tmp/.X$1-lock" ] && [ ! -e "/tmp/.X11-unix/X$1" ]
}

n=""
for candidate in $(seq 90 199); do
    if display_free "$candidate"; then
        n=$candidate
        break
    fi
done
[ -n "$n" ] || { echo "with-xvfb: no free display number in 90..199" >&2; exit 1; }

Xvfb ":$n" -screen 0 "${KV_XVFB_SCREEN:-1280x1024x24}" -nolisten tcp </dev/null >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true' EXIT

# The server is ready once its socket exists; another server that won the
# same number in the meantime shows as this one having exited.
for _ in $(seq 1 100); do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "with-xvfb: Xvfb :$n did not start" >&2
        exit 1
    fi
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
done
[ -e "/tmp/.X11-unix/X$n" ] || { echo "with-xvfb: Xvfb :$n did not come up" >&2; exit 1; }

export DISPLAY=":$n"
"$@"
