#!/usr/bin/env bash
# Installs the SDK from a build tree into a scratch prefix, moves the prefix
# elsewhere (the package must not know where it was installed), checks that it
# defines every identifier its header declares, and builds the example clients
# and the sample driver out of the tree from it alone (the sample on the
# driver kit, once through CMake and once through pkg-config).
#   sdk_build.sh SOURCE_DIR BUILD_DIR TOOLCHAIN_FILE C_COMPILER NM WORK_DIR CXX_COMPILER
set -euo pipefail
src=${1:?source dir} build=${2:?build dir} toolchain=${3:?toolchain file}
cc=${4:?C compiler} nm=${5:?nm} work=${6:?work dir} cxx=${7:?C++ compiler}

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/staging" >"$work/install.log"
mv "$work/staging" "$work/sdk"
sdk=$work/sdk

# The SDK's contents, and nothing that names the tree it came from.
for f in include/kvdevmgr.h include/kvdevmgr_i.c include/kvdevmgr.idl include/kvdevmgr/chkey.h \
         include/kvdevmgr/com_ptr.h include/kvdevmgr/status.h include/kvdevmgr/srw_lock.h \
         include/kvdevmgr/store_schema.h include/kvscanopt.h include/kvsample.h include/kvsane.h include/kvescl.h \
         include/kvdevmgr/lock_count.h include/kvdevmgr/driverkit.h include/kvdevmgr/driverkit/class_object.h \
         include/kvdevmgr/driverkit/exports.h include/kvdevmgr/driverkit/module.h \
         include/kvdevmgr/driverkit/registration.h \
         include/kvdevmgr/driverkit/scanner_object.h include/kvdevmgr/driverkit/session_table.h \
         lib/libkvdevmgr_uuid.a lib/libkvdevmgr_driverkit.a lib/libkvdevmgr.dll.a \
         lib/kvdevmgr.tlb bin/kvdevmgr.dll lib/cmake/kvdevmgr/kvdevmgrConfig.cmake \
         lib/cmake/kvdevmgr/kvdevmgrConfigVersion.cmake lib/cmake/kvdevmgr/toolchain/$(basename "$toolchain") \
         lib/pkgconfig/kvdevmgr.pc lib/pkgconfig/kvdevmgr-driverkit.pc; do
    [ -f "$sdk/$f" ] || fail "the SDK lacks $f"
done
if grep -rlF -e "$build" -e "$src" -e "$work/staging" "$sdk/lib/cmake" "$sdk/lib/pkgconfig"; then
    fail "the package names an absolute path of the build"
fi
if find "$sdk" -name '*_tests.exe' -o -name 'kvtestdrv*' | grep -q .; then
    fail "test programs were installed"
fi

# Every identifier the header declares is defined by the static library and by
# the identifiers source alike, compiled as C and as C++.
declared=$(grep -oE 'DEFINE_GUID\([A-Za-z_0-9]+|EXTERN_C const (GUID|IID|CLSID) [A-Za-z_0-9]+;' \
               "$sdk/include/kvdevmgr.h" | grep -oE '[A-Za-z_0-9]+;?$' | tr -d ';' | sort -u)
[ "$(echo "$declared" | wc -l)" -ge 12 ] || fail "too few identifiers found in the header: $declared"
echo "$declared" | grep -qx CATID_ScannerDrivers || fail "the header does not declare CATID_ScannerDrivers"
"$cc" -c "$sdk/include/kvdevmgr_i.c" -I"$sdk/include" -o "$work/kvdevmgr_i.o"
"$cc" -x c++ -c "$sdk/include/kvdevmgr_i.c" -I"$sdk/include" -o "$work/kvdevmgr_i_cxx.o"
for lib in "$sdk/lib/libkvdevmgr_uuid.a" "$work/kvdevmgr_i.o" "$work/kvdevmgr_i_cxx.o"; do
    defined=$("$nm" -g --defined-only "$lib" | awk 'NF == 3 { sub(/^_/, "", $3); print $3 }' | sort -u)
    missing=$(comm -23 <(echo "$declared") <(echo "$defined"))
    [ -z "$missing" ] || fail "$(basename "$lib") does not define: $missing"
done

# The drivers' headers, each on its own, from the SDK alone; and every
# constant a client needs from C (the C examples use them too).
for h in kvsample.h kvsane.h kvescl.h kvdevmgr/store_schema.h; do
    echo "#include <$h>" | "$cxx" -std=c++17 -fsyntax-only -x c++ -I"$sdk/include" - 2>"$work/header.log" \
        || { cat "$work/header.log"; fail "$h does not compile from the SDK alone"; }
done
cat >"$work/constants.c" <<'C'
#include <kvscanopt.h>
static const DWORD adwModes[] = {KV_SCAN_MODE_BLACK_WHITE, KV_SCAN_MODE_GREY, KV_SCAN_MODE_COLOR};
static const HRESULT ahrStatuses[] = {KVDRV_E_NO_DOCUMENTS, KVDRV_E_LOCK_TIMEOUT, KVDRV_E_NOT_LOCKED, KVDRV_E_NOT_READY};
static const DWORD adwWords[] = {KVBUF_BITS_PER_SAMPLE, KVBUF_X_RESOLUTION, KVBUF_Y_RESOLUTION, KVAREA_UNITS_PER_INCH,
                                 KVLOCK_TYPE_DEVICE, KVLOCK_TIMEOUT_DEFAULT, KVSRC_FEEDER, KVIO_USB, KVIO_NETWORK};
int main(void) { return (int)(adwModes[0] + ahrStatuses[0] + adwWords[0]); }
C
"$cc" -std=c99 -pedantic -Werror -c "$work/constants.c" -I"$sdk/include" -o "$work/constants.o" \
    || fail "the constants a client needs are not usable from C"

# The examples and the sample driver, each configured on its own, in parallel,
# with the toolchain file the SDK carries.
sdk_toolchain=$sdk/lib/cmake/kvdevmgr/toolchain/$(basename "$toolchain")
configure_and_build() {  # name source build-type
    { cmake -S "$2" -B "$work/$1" -DCMAKE_TOOLCHAIN_FILE="$sdk_toolchain" -DCMAKE_PREFIX_PATH="$sdk" \
            -DCMAKE_BUILD_TYPE="$3" && cmake --build "$work/$1" -j2; } >"$work/$1.log" 2>&1 \
        || { cat "$work/$1.log"; return 1; }
}
configure_and_build cpp_client "$src/examples/cpp_client" Release & p1=$!
configure_and_build c_client "$src/examples/c_client" Release & p2=$!
configure_and_build sample "$src/drivers/sample_scanner" RelWithDebInfo & p3=$!
configure_and_build cpp_scan "$src/examples/cpp_scan" Release & p4=$!
configure_and_build c_scan "$src/examples/c_scan" Release & p5=$!
rc=0
for p in $p1 $p2 $p3 $p4 $p5; do wait "$p" || rc=1; done
[ $rc -eq 0 ] || fail "an out-of-tree build failed"

# The C client once more without CMake, from the pkg-config file alone, linked
# -static as a program that needs no runtime DLL is.
PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" pkg-config --cflags --libs kvdevmgr >"$work/pc-flags"
# shellcheck disable=SC2046
"$cc" "$src/examples/c_client/c_client.c" $(cat "$work/pc-flags") -static -o "$work/c_client_pc.exe"
# shellcheck disable=SC2046
"$cc" "$src/examples/c_scan/c_scan.c" $(cat "$work/pc-flags") -static -o "$work/c_scan_pc.exe"

# The sample driver the same way, from kvdevmgr-driverkit.pc: its sources,
# its .def file with this width's decorations, and the flags.
at() { case "$cc" in *i686*) echo "@$1" ;; *) echo "" ;; esac; }
sed -e "s/\${KV_AT0}/$(at 0)/g" -e "s/\${KV_AT8}/$(at 8)/g" -e "s/\${KV_AT12}/$(at 12)/g" \
    "$src/drivers/sample_scanner/kvsample.def.in" >"$work/kvsample_pc.def"
PKG_CONFIG_LIBDIR="$sdk/lib/pkgconfig" pkg-config --cflags --libs kvdevmgr-driverkit >"$work/pc-driverkit-flags"
# shellcheck disable=SC2046
"$cxx" -std=c++20 -shared -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0601 \
    "$src"/drivers/sample_scanner/*.cpp "$work/kvsample_pc.def" $(cat "$work/pc-driverkit-flags") -luser32 \
    -static -static-libgcc -static-libstdc++ -o "$work/kvsample_pc.dll"
exports=$("${nm%nm}objdump" -p "$work/kvsample_pc.dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { t = 1; next } t && NF == 0 { t = 0 } t { print $NF }')
for e in DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer; do
    grep -qx "$e" <<<"$exports" || fail "the sample built through pkg-config does not export $e"
done

for f in cpp_client/cpp_client.exe c_client/c_client.exe cpp_scan/cpp_scan.exe c_scan/c_scan.exe \
         sample/kvsample.dll sample/kvsample.dll.debug \
         kvsample_pc.dll c_scan_pc.exe; do
    [ -f "$work/$f" ] || fail "$f was not built"
done
echo "SDK installed, moved, and built against: cpp_client, c_client, cpp_scan, c_scan, sample driver on the driver kit" \
     "(each through CMake and pkg-config)"
