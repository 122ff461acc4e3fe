#!/usr/bin/env python3
"""Fails when a file includes a header it does not build on.

Each layer of the library may include its own headers and those of the layers
below it (docs/architecture.md); kvscan, a client, may include only the
headers named for it; the soak, the benchmark and the test kit they share with
the tests take nothing of the tests but the kit.  A protocol (protocols/NAME)
builds on base/, the contract and its driver's published header only; a
driver (drivers/NAME, and the tests' own driver) on its own folder, the
published headers and its protocol: no driver includes another driver's files
or the library's internals, so that each builds from the installed SDK and
the kit.  Every folder is read with its subfolders.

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
    "tests/kit": LIBRARY | {"kit", "drivers", "protocols"},
    "soak": LIBRARY | {"kit", "drivers", "protocols", "soak"},
    "bench": LIBRARY | {"kit", "drivers", "protocols", "twain", "bench"},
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
    "drivers/wsd/kvwsd.h",
    "drivers/wsd/client/wsd_installer.h",
    "drivers/wsd/client/wsd_discovery.h",
}

# Each protocol and the driver whose published header (its statuses and
# device names) it speaks in.
PROTOCOL_DRIVERS = {"sane": "sane_network", "escl": "escl", "wsd": "wsd"}
# Each driver and the protocol it is built on.
DRIVER_PROTOCOLS = {driver: protocol for protocol, driver in PROTOCOL_DRIVERS.items()}
# Headers of another protocol a driver builds on: the WSD driver decodes its
# pages with the eSCL protocol's decoder.
DRIVER_BORROWS = {"wsd": {"protocols/escl/page_decoder.h"}}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def published(included):
    """A driver's published header: drivers/NAME/kvNAME.h, beside no folder of its own."""
    parts = included.split("/")
    return len(parts) == 3 and parts[0] == "drivers" and parts[2].startswith("kv") and parts[2].endswith(".h")


def rule(relative):
    """The test of an included path for a file at relative (a folder path), or None when it is unchecked."""
    parts = relative.split("/")
    top = parts[0]
    if top in LAYERS:
        return lambda inc: inc.split("/", 1)[0] in LAYERS[top]
    for folder, allowed in AROUND.items():
        if relative == folder or relative.startswith(folder + "/"):
            # The tests' driver's header says how a test sets the driver up.
            return lambda inc, allowed=allowed: inc.split("/", 1)[0] in allowed or inc.startswith("tests/test_driver/")
    if top == "kvscan":
        return lambda inc: inc.split("/", 1)[0] in KVSCAN_FOLDERS or inc in KVSCAN_FILES
    if top == "protocols" and len(parts) > 1:
        own = "protocols/%s/" % parts[1]
        driver = PROTOCOL_DRIVERS.get(parts[1])

        def protocol(inc):
            if inc.startswith(own) or inc.split("/", 1)[0] in {"base", "idl"}:
                return True
            return driver is not None and published(inc) and inc.startswith("drivers/%s/" % driver)

        return protocol
    if (top == "drivers" and len(parts) > 1) or relative.startswith("tests/test_driver"):
        own = "/".join(parts[:2]) + "/"
        protocol = DRIVER_PROTOCOLS.get(parts[1]) if top == "drivers" else None

        def driver(inc):
            if inc.startswith(own):
                return True
            if inc in DRIVER_BORROWS.get(parts[1], ()):
                return True
            return protocol is not None and inc.startswith("protocols/%s/" % protocol)

        return driver
    return None


def violations(source):
    found = []
    roots = sorted(set(LAYERS) | {"tests/kit", "tests/test_driver", "soak", "bench", "kvscan", "protocols", "drivers"})
    for folder in roots:
        for directory, subfolders, names in os.walk(os.path.join(source, folder)):
            subfolders.sort()
            relative = os.path.relpath(directory, source).replace(os.sep, "/")
            allowed = rule(relative)
            if allowed is None:
                continue
            for name in sorted(names):
                if not name.endswith((".h", ".c", ".cpp")):
                    continue
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue  # generated headers and files beside the includer
                        if not allowed(m.group(1)):
                            found.append("%s/%s:%d: includes %s" % (relative, name, number, m.group(1)))
    return found


def main():
    found = violations(sys.argv[1])
    for line in found:
        print(line + ", a header its place does not build on", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
