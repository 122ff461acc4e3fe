#!/usr/bin/env bash
# No header the SDK installs defines a macro of the families WIL defines
# (RETURN_*, LOG_*, THROW_*, FAIL_FAST_*): a client that includes WIL and the
# SDK must meet neither a redefinition nor a macro of the other's meaning.
# Every installed header is preprocessed on its own, as C++, keeping its
# definitions where they stand; a definition counts when it comes from a
# file of the SDK, directly or through another header of it.
#   sdk_macros.sh CXX_COMPILER SDK_DIR
set -euo pipefail
cxx=${1:?C++ compiler} sdk=${2:?installed SDK}

fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -t headers < <(find "$sdk/include" -name '*.h' | sort)
[ "${#headers[@]}" -ge 2 ] || fail "no headers found under $sdk/include"
found=""
for header in "${headers[@]}"; do
    defines=$(echo "#include \"$header\"" | "$cxx" -x c++ -std=c++20 -E -dD -I"$sdk/include" - |
        awk -v sdk="$sdk/" '
            /^# [0-9]+ "/ { file = substr($3, 2, length($3) - 2); next }
            /^#define (RETURN_|LOG_|THROW_|FAIL_FAST_)/ && index(file, sdk) == 1 {
                name = $2; sub(/\(.*/, "", name); print file ": " name }')
    [ -z "$defines" ] || found+="$defines"$'\n'
done
[ -z "$found" ] || fail "installed headers define names of WIL's macro families:"$'\n'"$(sed "/^$/d" <<<"$found" | sort -u)"
echo "${#headers[@]} installed headers, none defines RETURN_*, LOG_*, THROW_* or FAIL_FAST_*"
