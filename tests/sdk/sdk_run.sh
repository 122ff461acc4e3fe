#!/usr/bin/env bash
# Runs the example clients built from the SDK (sdk_build.sh) under Wine:
# the SDK's kvdevmgr.dll and the sample driver built from the SDK (through
# CMake, then through pkg-config) are registered in the prefix, the device store is one this script writes, and
# the clients' output must be exactly what that store and choice give.
# The scanning examples scan a page of the sample driver into a file, which
# must hold the pixels kvscan (the build's) writes of the same page.
#   sdk_run.sh SOURCE_DIR WORK_DIR KVSCAN_EXE     (KV_WINEPREFIX, KV_WINEARCH from the caller)
set -uo pipefail
src=${1:?source dir} work=${2:?work dir} kvscan=${3:?kvscan.exe}
: "${KV_WINEPREFIX:?}"

run() { bash "$src/tools/wine-run.sh" "$@" | tr -d '\r'; return "${PIPESTATUS[0]}"; }
winpath() { WINEPREFIX=$KV_WINEPREFIX winepath -w "$1" 2>/dev/null; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

class_key='HKLM\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
settings_key='HKCU\Software\Korvane\Brimline\kvdevmgr'
sample_clsid='{86124F1E-324E-4CA2-BE52-CB4618658F8C}'
# A driver class nobody registered: the device needs no answer from it, its
# model number is in the store.
other_clsid='{4F0C51B8-2A7E-4D55-9C3B-7A1D2E6F8B90}'

clean() {
    run reg delete "$class_key" /f >/dev/null 2>&1
    run reg delete "$settings_key" /f >/dev/null 2>&1
}
clean
trap 'run regsvr32 /u /s "$(winpath "$work/sdk/bin/kvdevmgr.dll")" >/dev/null 2>&1
      run regsvr32 /u /s "$(winpath "$work/sample/kvsample.dll")" >/dev/null 2>&1
      clean' EXIT

run regsvr32 /s "$(winpath "$work/sdk/bin/kvdevmgr.dll")" || fail "regsvr32 of the SDK's kvdevmgr.dll"
run regsvr32 /s "$(winpath "$work/sample/kvsample.dll")" || fail "regsvr32 of the sample driver built from the SDK"

# Three devices: two present (a "CreateFileName"), one not.
device() {  # index friendly-name create-file-name driver-clsid model
    printf '[%s\\%s]\r\n"FriendlyName"="%s"\r\n' "$class_key_reg" "$1" "$2"
    [ -z "$3" ] || printf '"CreateFileName"="%s"\r\n' "$3"
    printf '\r\n[%s\\%s\\DeviceData]\r\n"VornicCLSID"="%s"\r\n"VornicIOType"=dword:00000001\r\n"ModelString"="%s"\r\n\r\n' \
        "$class_key_reg" "$1" "$4" "$5"
}
class_key_reg='HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}'
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    device 0000 "Flatbed One" '\\\\.\\usbscan0' "$sample_clsid" KVS-620
    device 0001 "Flatbed Two" '' "$sample_clsid" KVS-640
    device 0002 "Sheetfed Three" '\\\\.\\usbscan1' "$other_clsid" KVS-300
} >"$work/store.reg"
run regedit /s "$(winpath "$work/store.reg")" || fail "regedit of the store"

expect() {  # name expected-output command...
    local name=$1 expected=$2 actual
    shift 2
    actual=$(cd "$work" && run "$@")
    local rc=$?
    [ $rc -eq 0 ] || fail "$name exited with $rc"
    if [ "$actual" != "$expected" ]; then
        fail "$name printed something else"
        diff <(echo "$expected") <(echo "$actual")
    else
        echo "ok: $name"
    fi
}

# No choice stored: the first present scanner becomes the current one.
expect "C++ client, nothing chosen" "present: 2
  0000  Flatbed One  (KVS-620)
  0002  Sheetfed Three  (KVS-300)
current: 0000  Flatbed One" "$work/cpp_client/cpp_client.exe"

# The user's choice is kept while that scanner is present.
run reg add "$settings_key" /v FriendlyName /d "Sheetfed Three" /f >/dev/null
run reg add "$settings_key" /v CLSID /d "$other_clsid" /f >/dev/null
expect "C++ client, a choice stored" "present: 2
  0000  Flatbed One  (KVS-620)
  0002  Sheetfed Three  (KVS-300)
current: 0002  Sheetfed Three" "$work/cpp_client/cpp_client.exe"

c_expected="installed: 3
  0000  present      driver listed    Flatbed One
  0001  not present  driver listed    Flatbed Two
  0002  present      driver unlisted  Sheetfed Three"
expect "C client" "$c_expected" "$work/c_client/c_client.exe"
expect "C client built through pkg-config" "$c_expected" "$work/c_client_pc.exe"

# The sample driver built through kvdevmgr-driverkit.pc registers itself in
# the other's place, by its own path, and serves the same devices.
run regsvr32 /s "$(winpath "$work/kvsample_pc.dll")" || fail "regsvr32 of the sample driver built through pkg-config"
view=()  # the driver's width's registry view: a bare reg reads the 32-bit one of a 64-bit prefix
[ "${KV_WINEARCH:-win32}" != win64 ] || view=(/reg:64)
server=$(run reg query "HKCR\\CLSID\\$sample_clsid\\InprocServer32" /ve "${view[@]}")
grep -qi 'kvsample_pc\.dll' <<<"$server" || fail "the pkg-config sample registered another path: $server"
expect "C client, the sample built through pkg-config" "$c_expected" "$work/c_client/c_client.exe"

# Scanning through the driver object.  Each row: the example and its
# arguments, the file it writes, kvscan's arguments for the same page, and
# the page's size in pixels (the sample's platen, 8.5 by 11 inches).
listing="present: 2
  0000  Flatbed One  (KVS-620)
  0002  Sheetfed Three  (KVS-300)
scanning with 0000  Flatbed One"
scans=(
    "c_scan/c_scan.exe|--index 0000 --mode grey --dpi 100|c-grey.pgm|--mode grey --dpi 100|850|1100|8"
    "cpp_scan/cpp_scan.exe|--index 0000 --mode colour --dpi 75|cpp-colour.ppm|--mode colour --dpi 75|637|825|8"
    "cpp_scan/cpp_scan.exe|--index 0000 --mode bw --dpi 50|cpp-bw.pbm|--mode bw --dpi 50|425|550|1"
    "c_scan_pc.exe|--index 0000 --mode colour --dpi 50|c-pc-colour.ppm|--mode colour --dpi 50|425|550|8"
)
for row in "${scans[@]}"; do
    IFS='|' read -r program args file kvscan_args width height bits <<<"$row"
    name="$program $args"
    rm -f "$work/$file" "$work/kvscan-$file"
    # shellcheck disable=SC2086
    actual=$(cd "$work" && run "$work/$program" $args "$file")
    rc=$?
    [ $rc -eq 0 ] || fail "$name exited with $rc: $actual"
    # The page's resolution is what the driver reports (0 where it does not say).
    dpi=${args##*--dpi }
    dpi=${dpi%% *}
    last="$width x $height pixels, $bits bits per sample, ($dpi x $dpi|0 x 0) dpi into $file"
    if [ "$(head -n -1 <<<"$actual")" != "$listing" ] || ! grep -qxE "$last" <<<"$(tail -n 1 <<<"$actual")"; then
        fail "$name printed something else"
        diff <(echo "$listing"; echo "$last") <(echo "$actual")
    fi
    # shellcheck disable=SC2086
    (cd "$work" && run "$kvscan" scan 0000 $kvscan_args -o "kvscan-$file" >"$work/kvscan.log" 2>&1) \
        || { fail "kvscan scan 0000 $kvscan_args failed"; cat "$work/kvscan.log"; }
    if [ -f "$work/$file" ] && [ -f "$work/kvscan-$file" ]; then
        python3 "$src/tests/sdk/pnm_check.py" "$width" "$height" "$work/$file" "$work/kvscan-$file" \
            && echo "ok: $name: the page is kvscan's" || fail "$name: the page is not the sample's"
    else
        fail "$name: $file or kvscan's page was not written"
    fi
done

# What the examples refuse: each writes no file and exits with its code.
# Device 0003 holds an empty feeder.
{
    printf 'Windows Registry Editor Version 5.00\r\n\r\n'
    device 0003 "Empty Feeder" '\\\\.\\usbscan4?feeder=0' "$sample_clsid" KVS-700
} >"$work/feeder.reg"
run regedit /s "$(winpath "$work/feeder.reg")" || fail "regedit of the feeder device"
refusals=(
    "c_scan/c_scan.exe|--index 0001|1|no present scanner to scan with (0x80040002)"
    "cpp_scan/cpp_scan.exe|--index 0001|1|no present scanner to scan with (0x80040002)"
    "cpp_scan/cpp_scan.exe|--index 0000 --dpi 5000|2|5000 dpi is outside the scanner's range, 50 to 600"
    "c_scan/c_scan.exe|--index 0000 --mode lineart|2|usage: c_scan [--index INDEX] [--mode colour|grey|bw] [--dpi N] [--feeder] FILE"
    "c_scan/c_scan.exe|--index 0003 --feeder|3|the feeder is empty"
    "cpp_scan/cpp_scan.exe|--index 0003 --feeder|3|the feeder is empty"
)
for row in "${refusals[@]}"; do
    IFS='|' read -r program args want_rc want_last <<<"$row"
    rm -f "$work/refused.pnm"
    # shellcheck disable=SC2086
    actual=$(cd "$work" && run "$work/$program" $args refused.pnm)
    rc=$?
    [ "$rc" -eq "$want_rc" ] || fail "$program $args exited with $rc, not $want_rc"
    [ "$(tail -n 1 <<<"$actual")" = "$want_last" ] || fail "$program $args said: $actual"
    [ ! -e "$work/refused.pnm" ] || fail "$program $args wrote a file"
    echo "ok: $program $args: exit $rc"
done

[ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
