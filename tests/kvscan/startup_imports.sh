#!/usr/bin/env bash
# kvscan.exe's import table names only the DLLs that every command needs at
# its start: WIC (TIFF), WinHTTP (add URL) and the version resources' DLL are
# delay-loaded, so they are named in the file but not in that table.
#   startup_imports.sh KVSCAN_EXE OBJDUMP
set -uo pipefail
exe=${1:?kvscan.exe}
objdump=${2:?objdump of the toolchain}
imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]') || exit 1
[ -n "$imports" ] || { echo "FAIL: no import table read from $exe" >&2; exit 1; }
grep -qx "ole32.dll" <<<"$imports" || { echo "FAIL: ole32.dll is not among the imports: $imports" >&2; exit 1; }
failures=0
for dll in windowscodecs.dll winhttp.dll version.dll; do
    if grep -qx "$dll" <<<"$imports"; then
        echo "FAIL: $dll is loaded at every start (in the import table)" >&2
        failures=$((failures + 1))
    elif ! grep -qaiF "$dll" "$exe"; then
        echo "FAIL: $dll is not named in $exe at all: its delay-load import is missing" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ] && echo "delay-loaded: windowscodecs.dll winhttp.dll version.dll"
exit "$failures"
