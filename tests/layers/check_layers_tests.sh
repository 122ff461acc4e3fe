#!/usr/bin/env bash
# The layer check on small trees of its own: a tree that keeps to the picture
# passes, and each kind of wrong include fails it, naming the file and line.
#   check_layers_tests.sh PYTHON CHECK_SCRIPT WORK_DIR
set -euo pipefail
python=${1:?python} check=${2:?check_layers.py} work=${3:?work dir}

fail() { echo "FAIL: $*" >&2; exit 1; }

# add_include ROOT FILE:HEADER: FILE below ROOT includes HEADER.
add_include() {
    mkdir -p "$1/$(dirname "${2%%:*}")"
    printf '#include "%s"\n' "${2#*:}" >>"$1/${2%%:*}"
}

# tree NAME FILE:HEADER...: a tree whose files each include one header.
tree() {
    local root=$work/$1
    shift
    rm -rf "$root"
    for entry in "$@"; do add_include "$root" "$entry"; done
    echo "$root"
}

good=$(tree good discovery/probe.cpp:platform/device_store.h manager/kvscnmgr.cpp:discovery/probe.h \
           server/exports.cpp:manager/kvscnmgr.h kvscan/commands/doctor_command.cpp:discovery/device_reader.h \
           kvscan/commands/network_commands.cpp:drivers/sane_network/client/sane_installer.h \
           soak/stages.cpp:kit/operations.h tests/kit/known_stores.cpp:manager/current_scanner.h \
           base/text.cpp:kvdevmgr.h drivers/escl/escl_session.cpp:protocols/escl/http_client.h \
           drivers/escl/escl_session.cpp:drivers/escl/escl_session.h protocols/sane/sane_client.cpp:base/status.h \
           protocols/sane/sane_client.cpp:drivers/sane_network/kvsane.h)
"$python" "$check" "$good" || fail "a tree that keeps to the layers was refused"

cases=(
    "discovery/probe.cpp:manager/kvscnmgr.h"                          # a layer including one above it
    "platform/device_store.cpp:discovery/device_reader.h"
    "ui/selection_dialog.cpp:manager/kvscnmgr.h"
    "base/module.cpp:platform/device_store.h"
    "kvscan/commands/network_commands.cpp:protocols/sane/sane_client.h"  # kvscan past its seam
    "kvscan/commands/doctor_command.cpp:discovery/lookups.h"
    "soak/stages.cpp:robustness/robustness_test.h"                    # the soak past the kit
    "bench/kvbench.cpp:client/mode_probe.h"
    "tests/kit/operations.cpp:robustness/robustness_test.h"
    "drivers/escl/escl_session.cpp:drivers/sane_network/sane_session.h"  # a driver reaching into another
    "drivers/escl/escl_session.cpp:protocols/sane/transport.h"           # ... or into another's protocol
    "drivers/sample_scanner/sample_session.cpp:base/text.h"             # a driver past the SDK
    "drivers/sane_network/client/sane_installer.cpp:manager/kvscnmgr.h"  # a subfolder of a driver
    "protocols/escl/escl_xml.cpp:drivers/escl/escl_session.h"           # a protocol reaching into its driver
    "protocols/escl/escl_xml.cpp:drivers/sane_network/kvsane.h"
)
for entry in "${cases[@]}"; do
    bad=$work/bad
    rm -rf "$bad"
    cp -r "$good" "$bad"
    add_include "$bad" "$entry"
    if out=$("$python" "$check" "$bad" 2>&1); then fail "$entry was let through"; fi
    grep -qF "${entry%%:*}:" <<<"$out" || fail "$entry: the failure does not name the file: $out"
    grep -qF "${entry#*:}" <<<"$out" || fail "$entry: the failure does not name the header: $out"
done
echo "layer check: a tree within the layers passes, ${#cases[@]} wrong includes fail"
