#!/usr/bin/env bash
# Runs a Windows program under Wine in the project's private prefix.
# The prefix comes from KV_WINEPREFIX; the user's own ~/.wine is never used.
#
# A relative prefix is taken from the current directory (Wine wants an
# absolute one).
#
# A stream that is a terminal is the program's own, so that what it writes
# there (a password prompt, a progress bar) shows as it is written.  Any
# other stream is written into a file and printed once the program has ended,
# standard output to standard output and standard error to standard error:
# processes that Wine starts on its behalf (the desktop, a COM surrogate)
# inherit the program's streams and may outlive it, and a pipe they hold open
# would keep the caller waiting.  A terminal has no end to wait for.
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
to_out=$out
to_err=$err
[ -t 1 ] && to_out=/dev/stdout
[ -t 2 ] && to_err=/dev/stderr
if [ "${KV_WINE_STDIN:-}" = null ]; then
    wine "$@" </dev/null >"$to_out" 2>"$to_err"
else
    wine "$@" >"$to_out" 2>"$to_err"
fi
rc=$?
[ "$to_err" = "$err" ] && cat "$err" >&2
[ "$to_out" = "$out" ] && cat "$out"
exit $rc
