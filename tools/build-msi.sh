#!/usr/bin/env bash
# Builds the MSI package with wixl (msitools).
#
#   build-msi.sh tables BUILD_DIR 32|64
#       runs BUILD_DIR's kvregtables.exe under Wine of that width and writes the
#       registry tables of the library, the options proxy, the sample driver
#       and the SANE, eSCL and WSD network drivers into
#       BUILD_DIR/installer/tables: for a package of that width alone, and of
#       the 32-bit parts also for the x64 package ("-noshared": without the keys
#       64-bit Windows shares between its views, which the 64-bit parts write)
#   build-msi.sh package x86|x64 VERSION OUT.msi WIN32_BUILD [WIN64_BUILD]
#       the package: x86 carries the 32-bit parts, x64 both widths
#
# CMake's "msi" target runs both steps (build/win32/installer/kvdevmgr-*-x86.msi,
# build/win64/installer/kvdevmgr-*-x64.msi); the installer tests run the second
# one again to build a newer version.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

# A Unix path as Windows programs under Wine see it (drive Z: is the root).
winpath() { local p; p=$(realpath -m "$1"); printf 'Z:%s' "${p//\//\\}"; }

tables() {
    local build=${1:?build dir} width=${2:?32 or 64}
    local out="$build/installer/tables" arch=win32 folder="[ProgramFilesFolder]kvdevmgr"
    if [ "$width" = 64 ]; then
        arch=win64
        folder="[ProgramFiles64Folder]kvdevmgr"
    fi
    mkdir -p "$out"
    export KV_WINEPREFIX="$build/installer/toolprefix" KV_WINEARCH=$arch
    local tool="$build/bin/kvregtables.exe"
    run() { bash "$here/tools/wine-run.sh" "$tool" "$@"; }
    run library "$(winpath "$build/bin/kvdevmgr.dll")" --component "Lib$width" --file-ref "kvdevmgr$width" \
        --folder-ref "$folder" --wxi "$(winpath "$out/lib$width.wxi")" --removals "$(winpath "$out/lib$width.removals")"
    run sample --component "Sample$width" --file-ref "kvsample$width" --folder-ref "$folder" \
        --wxi "$(winpath "$out/sample$width.wxi")"
    local part mode component file
    # The options proxy and the network drivers: one table each, named by kvregtables' mode
    # (MODE:COMPONENT:FILE, the component and file ids taking the width).
    for part in options:Opt:kvscanoptps sane:Sane:kvsane escl:Escl:kvescl wsd:Wsd:kvwsd; do
        IFS=: read -r mode component file <<<"$part"
        run "$mode" --component "$component$width" --file-ref "$file$width" --folder-ref "$folder" \
            --wxi "$(winpath "$out/$mode$width.wxi")"
    done
    [ "$width" = 32 ] || return 0
    run library "$(winpath "$build/bin/kvdevmgr.dll")" --component "Lib$width" --file-ref "kvdevmgr$width" \
        --folder-ref "$folder" --no-shared --wxi "$(winpath "$out/lib-noshared$width.wxi")" \
        --removals "$(winpath "$out/lib-noshared$width.removals")"
    run sample --component "Sample$width" --file-ref "kvsample$width" --folder-ref "$folder" --no-shared \
        --wxi "$(winpath "$out/sample-noshared$width.wxi")"
    for part in options:Opt:kvscanoptps sane:Sane:kvsane escl:Escl:kvescl wsd:Wsd:kvwsd; do
        IFS=: read -r mode component file <<<"$part"
        run "$mode" --component "$component$width" --file-ref "$file$width" --folder-ref "$folder" --no-shared \
            --wxi "$(winpath "$out/$mode-noshared$width.wxi")"
    done
}

package() {
    local arch=${1:?x86 or x64} version=${2:?version} out=${3:?output} win32=${4:?32-bit build dir}
    local win64=${5:-}
    # wixl runs in a scratch folder: every path is made absolute first.
    win32=$(realpath "$win32")
    [ -z "$win64" ] || win64=$(realpath "$win64")
    out=$(realpath -m "$out")
    local t32="$win32/installer/tables" removals=()
    local defines=(-D "Version=$version" -D "Arch=$arch" -D "Bin32=bin32")
    local includes=()
    case "$arch" in
    x86)
        # The 32-bit library alone writes every key, the shared ones too.
        includes=(-I "$t32")
        defines+=(-D "Lib32=lib32.wxi" -D "Sample32=sample32.wxi" -D "Options32=options32.wxi" -D "Sane32=sane32.wxi"
            -D "Escl32=escl32.wxi" -D "Wsd32=wsd32.wxi")
        removals=("$t32/lib32.removals")
        ;;
    x64)
        [ -n "$win64" ] || { echo "build-msi: the x64 package needs the 64-bit build" >&2; exit 2; }
        # The shared keys come with the 64-bit parts.
        includes=(-I "$t32" -I "$win64/installer/tables")
        defines+=(-D "Bin64=bin64" -D "Lib32=lib-noshared32.wxi" -D "Sample32=sample-noshared32.wxi"
            -D "Options32=options-noshared32.wxi" -D "Sane32=sane-noshared32.wxi" -D "Escl32=escl-noshared32.wxi"
            -D "Wsd32=wsd-noshared32.wxi")
        removals=("$t32/lib-noshared32.removals" "$win64/installer/tables/lib64.removals")
        ;;
    *)
        echo "build-msi: unknown package architecture $arch" >&2
        exit 2
        ;;
    esac
    for f in "$t32/lib32.wxi" ${win64:+"$win64/installer/tables/lib64.wxi"}; do
        [ -f "$f" ] || { echo "build-msi: $f is missing (build that tree first)" >&2; exit 2; }
    done
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$(dirname "$out")"
    # wixl takes file sources relative to where it runs.
    ln -s "$(realpath "$win32/bin")" "$work/bin32"
    [ -z "$win64" ] || ln -s "$(realpath "$win64/bin")" "$work/bin64"
    (cd "$work" && wixl -a "$arch" "${defines[@]}" "${includes[@]}" -o package.msi "$here/installer/kvdevmgr.wxs")
    # wixl has no element for the RemoveRegistry table: its rows (keys that
    # registration deletes before writing) are imported afterwards.
    {
        printf 'RemoveRegistry\tRoot\tKey\tName\tComponent_\r\n'
        printf 's72\ti2\tl255\tL255\ts72\r\n'
        printf 'RemoveRegistry\tRemoveRegistry\r\n'
        cat "${removals[@]}"
    } >"$work/RemoveRegistry.idt"
    (cd "$work" && msibuild package.msi -i RemoveRegistry.idt)
    # Nor for the Environment table: kvscan's folder of the machine's width on
    # the system PATH ("=-*": set on install, removed on uninstall, the
    # system's variable), with kvscan's component.  It goes first (";[~]"):
    # Wine's msi takes an entry out together with the separator after it, so
    # an entry appended last ("[~];") left a ';' behind on uninstall, and the
    # PATH was not the one before.
    local native=32
    [ "$arch" = x86 ] || native=64
    {
        printf 'Environment\tName\tValue\tComponent_\r\n'
        printf 's72\tl255\tS255\ts72\r\n'
        printf 'Environment\tEnvironment\r\n'
        printf 'KvscanPath\t=-*PATH\t[kvdevmgr%sDir];[~]\tKvscan%s\r\n' "$native" "$native"
    } >"$work/Environment.idt"
    (cd "$work" && msibuild package.msi -i Environment.idt \
        -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
        -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)")
    mv "$work/package.msi" "$out"
}

cmd=${1:-}
shift || true
case "$cmd" in
tables) tables "$@" ;;
package) package "$@" ;;
*)
    echo "usage: $0 tables BUILD_DIR 32|64 | package x86|x64 VERSION OUT.msi WIN32_BUILD [WIN64_BUILD]" >&2
    exit 2
    ;;
esac
