#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
# The prefix comes from KV_WINEPREFIX; the user's own ~/.wine is never used.
#
# The program writes into a file that is printed once it has ended: processes
# that Wine starts on its behalf (the desktop, a COM surrogate) inherit its
# streams and may outlive it, and must not keep the caller waiting.
set -uo pipefail
: "${KV_WINEPREFIX:?KV_WINEPREFIX must name the private Wine prefix}"
export WINEPREFIX="$KV_WINEPREFIX"
export WINEARCH="${KV_WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
wine "$@" </dev/null >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
