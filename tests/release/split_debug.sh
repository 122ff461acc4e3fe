#!/usr/bin/env bash
# A release binary carries no debugging sections of its own, only a
# .gnu_debuglink naming the file beside it that holds them.
#   split_debug.sh OBJDUMP OBJCOPY BINARY...
set -uo pipefail
objdump=${1:?objdump} objcopy=${2:?objcopy}
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
for bin in "$@"; do
    name=$(basename "$bin")
    sections=$("$objdump" -h "$bin" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
    if echo "$sections" | grep -q '^\.debug_'; then
        echo "FAIL: $name still carries debugging sections"; failures=$((failures + 1))
    fi
    rm -f "$tmp/link"
    "$objcopy" --dump-section .gnu_debuglink="$tmp/link" "$bin" "$tmp/copy" 2>/dev/null
    # The section: the file name, NUL padding, a CRC.
    if [ "$(tr '\0' '\n' 2>/dev/null <"$tmp/link" | head -n 1)" != "$name.debug" ]; then
        echo "FAIL: $name names no $name.debug"; failures=$((failures + 1))
    fi
    if [ ! -f "$bin.debug" ] || ! "$objdump" -h "$bin.debug" | grep -q '\.debug_info'; then
        echo "FAIL: $name.debug holds no debugging information"; failures=$((failures + 1))
    fi
    if [ -f "$bin.debug" ]; then
        echo "$name: $(stat -c %s "$bin") bytes, its debugging information $(stat -c %s "$bin.debug") bytes"
    fi
done
exit $((failures > 0))
