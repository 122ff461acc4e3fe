#!/usr/bin/env bash
# tools/wine-run.sh as the README uses it: a prefix relative to the current
# directory, standard output and standard error of the program kept apart
# (standard output alone parses as JSON), its exit code passed on, and its
# standard input the caller's (none with KV_WINE_STDIN=null, as tests run it),
# and a terminal the program's own (wine_run_terminal.py); tools/kvscan, the
# wrapper the README shows, runs the build's kvscan through it.
#   wine_run_streams.sh KVSCAN_EXE PREFIX
set -uo pipefail
exe=${1:?kvscan.exe}
prefix=${2:?prefix}
runner="$(cd "$(dirname "$0")/../.." && pwd)/tools/wine-run.sh"
cd "$(dirname "$prefix")"
relative=$(basename "$prefix")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# args | exit code | standard output is JSON (yes/empty) | a part of standard error ("" for none)
cases=(
    "--version --json|0|yes|"
    "frobnicate|2|empty|unknown command \"frobnicate\""
    "--json frobnicate|2|yes|unknown command \"frobnicate\""
)
for c in "${cases[@]}"; do
    IFS='|' read -r args want_rc want_out want_err <<<"$c"
    # shellcheck disable=SC2086
    KV_WINEPREFIX="$relative" bash "$runner" "$exe" $args >"$work/out" 2>"$work/err"
    rc=$?
    what="kvscan $args"
    [ "$rc" -eq "$want_rc" ] || { echo "FAIL $what: exit $rc, expected $want_rc"; failures=$((failures + 1)); }
    case "$want_out" in
    yes) python3 -m json.tool <"$work/out" >/dev/null ||
        { echo "FAIL $what: standard output is not one JSON document:"; cat "$work/out"; failures=$((failures + 1)); } ;;
    empty) [ ! -s "$work/out" ] ||
        { echo "FAIL $what: standard output is not empty:"; cat "$work/out"; failures=$((failures + 1)); } ;;
    esac
    if [ -n "$want_err" ] && ! grep -qF "$want_err" "$work/err"; then
        echo "FAIL $what: standard error lacks '$want_err':"; cat "$work/err"; failures=$((failures + 1))
    fi
    [ "$failures" -eq 0 ] && echo "ok   $what"
done
# args are kvscan's; cmd reads one line of standard input and echoes it.
for stdin in pass null; do
    [ "$stdin" = pass ] && setting="" || setting=null
    line=$(printf 'typed line\n' | KV_WINE_STDIN="$setting" KV_WINEPREFIX="$relative" bash "$runner" \
        cmd /c 'set /p LINE= & echo [%LINE%]' 2>"$work/err" | tr -d '\r')
    got=no
    case "$line" in *"[typed line]"*) got=yes ;; esac
    want=$([ "$stdin" = pass ] && echo yes || echo no)
    what="standard input with KV_WINE_STDIN=$setting"
    if [ "$got" = "$want" ]; then
        echo "ok   $what"
    else
        echo "FAIL $what: the program read '$line'"
        failures=$((failures + 1))
    fi
done
# tools/kvscan runs the build's kvscan the same way, in the prefix given,
# and says so plainly when there is none.
wrapper="$(dirname "$runner")/kvscan"
KV_WINEPREFIX="$relative" bash "$wrapper" --version --json >"$work/out" 2>"$work/err"
rc=$?
if [ "$rc" -ne 0 ] || ! python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); sys.exit(d["command"] != "version")' \
    "$work/out"; then
    echo "FAIL tools/kvscan --version --json: exit $rc: $(cat "$work/out" "$work/err")"
    failures=$((failures + 1))
fi
KV_WINEPREFIX="$work/no-such-prefix" bash "$wrapper" list >"$work/out" 2>"$work/err"
rc=$?
if [ "$rc" -ne 2 ] || ! grep -qF "there is no prefix at $work/no-such-prefix" "$work/err"; then
    echo "FAIL tools/kvscan without a prefix: exit $rc: $(cat "$work/err")"
    failures=$((failures + 1))
fi
python3 "$(dirname "$0")/wine_run_terminal.py" "$runner" "$relative" "$exe" || failures=$((failures + 1))
exit $((failures > 0))
