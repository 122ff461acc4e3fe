#!/usr/bin/env bash
# Creates (once) and starts, or stops, the private Wine prefix of a build tree.
#   wine-prefix.sh setup PREFIX [ARCH]   create if missing, keep a wineserver running
#   wine-prefix.sh stop PREFIX           stop that prefix's wineserver
set -euo pipefail
cmd=${1:?setup or stop}
export WINEPREFIX=${2:?prefix directory}
export WINEARCH=${3:-win32}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$cmd" in
setup)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        wineboot -i </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    # Without a window manager, Wine waits two seconds for one each time a
    # managed window is hidden; the tests' windows are left unmanaged.
    if ! grep -q '^"Managed"="N"' "$WINEPREFIX/user.reg" 2>/dev/null; then
        wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
        wineserver -w
    fi
    # A persistent server keeps every test process start cheap.
    # Detached from this script's streams: a daemon holding them would keep
    # the caller (CTest) waiting for their end.
    wineserver -p </dev/null >/dev/null 2>&1 || true  # already running is fine
    # The first program of a server session starts Wine's own services; they
    # too must not inherit the caller's streams.
    wine wineboot </dev/null >/dev/null 2>&1
    # Likewise the desktop process, which the first program that needs a
    # window or an apartment would otherwise start with its own streams.
    wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1 || true
    ;;
stop)
    wineserver -k 2>/dev/null || true
    ;;
*)
    echo "usage: $0 setup|stop PREFIX [ARCH]" >&2
    exit 2
    ;;
esac
