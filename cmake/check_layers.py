#!/usr/bin/env python3
"""Fails when a file of the library's layers, or of kvscan, includes a header
it does not build on.  Each layer may include its own headers and those of the
layers below it (docs/architecture.md); kvscan, a client, may include only
the headers named for it; the soak, the benchmark and the test kit they share
with the tests take nothing of the tests but the kit.

    check_layers.py SOURCE_DIR
"""

import os
import re
import sys

# A layer and the folders it may include from, itself included.
LAYERS = {
    "idl": {"idl"},
    "base": {"base"},
    "platform": {"platform", "base"},
    "discovery": {"discovery", "platform", "base", "idl"},
    "ui": {"ui", "base"},
    "manager": {"manager", "discovery", "platform", "ui", "base", "idl"},
    "server": {"server", "manager", "discovery", "platform", "ui", "base", "idl"},
}

# Programs around the library that drive it as tests do, and the kit itself.
LIBRARY = {"base", "platform", "discovery", "manager", "idl"}
AROUND = {
    "tests/kit": LIBRARY | {"kit", "drivers"},
    "soak": LIBRARY | {"kit", "drivers", "soak"},
    "bench": LIBRARY | {"kit", "drivers", "bench"},
}

# kvscan is a client: the helpers of base/, the contract, the store's reader
# (doctor asks it which rule a key breaks), the SANE and eSCL drivers'
# client headers and their installer and discovery libraries, and its own
# files.
KVSCAN_FOLDERS = {"kvscan", "base", "idl"}
KVSCAN_FILES = {
    "discovery/device_reader.h",
    "drivers/sane_network/kvsane.h",
    "drivers/sane_network/client/sane_installer.h",
    "drivers/escl/kvescl.h",
    "drivers/escl/client/escl_installer.h",
    "drivers/escl/client/escl_discovery.h",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def violations(source):
    found = []
    for folder in sorted(set(LAYERS) | set(AROUND) | {"kvscan"}):
        root = os.path.join(source, folder)
        if not os.path.isdir(root):
            continue
        for name in sorted(os.listdir(root)):
            if not name.endswith((".h", ".c", ".cpp")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or "/" not in m.group(1):
                        continue  # generated headers and files beside the includer
                    included = m.group(1)
                    top = included.split("/", 1)[0]
                    if folder == "kvscan":
                        allowed = top in KVSCAN_FOLDERS or included in KVSCAN_FILES
                    elif folder in AROUND:
                        allowed = top in AROUND[folder]
                    else:
                        allowed = top in LAYERS[folder]
                    if not allowed:
                        found.append("%s/%s:%d: includes %s" % (folder, name, number, included))
    return found


def main():
    found = violations(sys.argv[1])
    for line in found:
        print(line + ", a header its layer does not build on", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
