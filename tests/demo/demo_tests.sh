#!/usr/bin/env bash
# The demo takes out what it added to its prefix, and only that: once after a
# whole run, once after a run stopped part way (a saned that never listens).
# The prefix is a private one holding a device and a choice of the user's own,
# which must be there afterwards as they were; no device, registration or
# choice of the demo's may be.
#   demo_tests.sh SOURCE_DIR WORK_DIR        (the win32 build tree must be built)
set -uo pipefail
src=${1:?source dir} work=${2:?work dir}

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

prefix=$work/prefix
export KV_WINEPREFIX=$prefix KV_WINEARCH=win32 KV_WINE_STDIN=null
run() { bash "$src/tools/wine-run.sh" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
winpath() { WINEPREFIX=$prefix winepath -w "$1" 2>/dev/null; }

class_key='HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
settings_key='HKCU\Software\Korvane\Brimline\kvdevmgr'
classes=('{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}' '{86124F1E-324E-4CA2-BE52-CB4618658F8C}'
         '{5C0B7E32-9A41-4D0E-8F3B-6A2D9E1C4B70}' '{8E4A1C57-3B6D-4F29-A0E8-5D7C2B9F1E36}')

# What the user has in the prefix: the state every run must leave.
state() {
    echo "devices:"
    run reg query "$class_key" | grep -oE '\\[0-9]{4}$' | sort
    run reg query "$class_key\\0001" /v FriendlyName 2>/dev/null | grep -i friendlyname
    echo "choice:"
    run reg query "$settings_key" 2>/dev/null | grep -iE 'REG_' | sort
    echo "classes:"
    local clsid
    for clsid in "${classes[@]}"; do
        run reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve >/dev/null 2>&1 && echo "$clsid registered"
    done
}

rm -rf "$work"
mkdir -p "$work"
bash "$src/tools/wine-prefix.sh" setup "$prefix" win32
# The user's own scanner: at 0010, beside the demo store's 0000 to 0006; in
# the last case also at 0001, in the demo store's way.
users_device() {  # index
    {
        printf 'Windows Registry Editor Version 5.00\r\n\r\n'
        printf '[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\%s]\r\n' "$1"
        printf '"FriendlyName"="My Own Scanner"\r\n"CreateFileName"="\\\\\\\\.\\\\usbscan9"\r\n\r\n'
        printf '[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\%s\\DeviceData]\r\n' "$1"
        printf '"VornicCLSID"="{86124F1E-324E-4CA2-BE52-CB4618658F8C}"\r\n"ModelString"="MY-1"\r\n\r\n'
    } >"$work/user.reg"
    run regedit /s "$(winpath "$work/user.reg")"
}
users_device 0010
run reg add "$settings_key" /v FriendlyName /d "My Own Scanner" /f >/dev/null
expected=$(state)
grep -q '\\0010' <<<"$expected" || fail "the user's device was not written: $expected"
bash "$src/tools/wine-prefix.sh" stop "$prefix" win32

# A saned that exits at once: the demo stops when the SANE part begins.
mkdir -p "$work/broken-bin"
printf '#!/bin/sh\nexit 1\n' >"$work/broken-bin/saned"
chmod +x "$work/broken-bin/saned"

demo() {  # name expected-exit-code [PATH prefix]
    local name=$1 want=$2 path=${3:-}
    PATH="${path:+$path:}$PATH" KV_DEMO_BUILT=1 KV_DEMO_PREFIX="$prefix" KV_DEMO_OUT="$work/out-$name" \
        timeout 600 bash "$src/tools/demo.sh" >"$work/$name.log" 2>&1
    local rc=$?
    [ "$rc" -eq "$want" ] || { fail "$name: the demo exited with $rc, not $want"; tail -20 "$work/$name.log"; }
    bash "$src/tools/wine-prefix.sh" setup "$prefix" win32
    local actual
    actual=$(state)
    if [ "$actual" != "$expected" ]; then
        fail "$name: the prefix is not as before the demo"
        diff <(echo "$expected") <(echo "$actual")
    else
        echo "ok: $name: only the demo's own was taken out"
    fi
    bash "$src/tools/wine-prefix.sh" stop "$prefix" win32
}

demo whole 0
grep -q 'The page is ' "$work/whole.log" || fail "whole: the demo scanned no page"
grep -q 'The eSCL page is ' "$work/whole.log" || fail "whole: the demo did not get to its end"
demo stopped 1 "$work/broken-bin"
grep -q 'saned did not listen' "$work/stopped.log" || fail "stopped: the demo did not stop where it was meant to"

# A device of the user's at an index the demo store needs: the demo refuses
# and changes nothing.
bash "$src/tools/wine-prefix.sh" setup "$prefix" win32
users_device 0001
expected=$(state)
bash "$src/tools/wine-prefix.sh" stop "$prefix" win32
demo refused 1
grep -q 'has its own device at index 0001' "$work/refused.log" || fail "refused: the demo did not say why"

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
