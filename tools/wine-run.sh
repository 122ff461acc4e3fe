#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
# The prefix comes from KV_WINEPREFIX; the user's own ~/.wine is never used.
#
# A relative prefix is taken from the current directory (Wine wants an
# absolute one).
#
# The program writes into two files, printed once it has ended, its standard
# output to standard output and its standard error to standard error:
# processes that Wine starts on its behalf (the desktop, a COM surrogate)
# inherit its streams and may outlive it, and must not keep the caller waiting.
#
# Standard input is the caller's (kvscan login reads a password from it).
# With KV_WINE_STDIN=null the program gets none instead: the test definitions
# set it, as CTest hands its own standard input, a terminal perhaps, to tests.
set -uo pipefail
: "${KV_WINEPREFIX:?KV_WINEPREFIX must name the private Wine prefix}"
case "$KV_WINEPREFIX" in
/*) export WINEPREFIX="$KV_WINEPREFIX" ;;
*) export WINEPREFIX="$PWD/$KV_WINEPREFIX" ;;
esac
export WINEARCH="${KV_WINEARCH:-win32}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
if [ "${KV_WINE_STDIN:-}" = null ]; then
    wine "$@" </dev/null >"$out" 2>"$err"
else
    wine "$@" >"$out" 2>"$err"
fi
rc=$?
cat "$err" >&2
cat "$out"
exit $rc
