#!/usr/bin/env python3
"""One version everywhere: the version resource of kvdevmgr.dll, the MSI
package's ProductVersion and file name, and the versions the documents show
all say the project's version, and it is above every version released before.

    version_agrees.py --version V --dll kvdevmgr.dll --package PKG.msi --source TREE
"""

import argparse
import os
import re
import struct
import subprocess
import sys

# Every file version that shipped before this one.  A release must be above
# all of them, or installers' file-versioning rules keep the older file.
EARLIER_FILE_VERSIONS = ["1.0.0.0", "1.0.0.1"]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)


def parts(text):
    return tuple(int(p) for p in text.split("."))


def padded(text, count=4):
    values = list(parts(text))
    return tuple(values + [0] * (count - len(values)))


def fixed_file_version(path):
    """The file version of the VS_FIXEDFILEINFO in a binary's version resource."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return None
    _sig, _struc, ms, ls = struct.unpack_from("<IIII", data, at)
    return (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def package_property(package, name):
    table = subprocess.run(["msiinfo", "export", package, "Property"], check=True,
                           capture_output=True, text=True).stdout
    for line in table.splitlines():
        fields = line.rstrip("\r").split("\t")
        if len(fields) == 2 and fields[0] == name:
            return fields[1]
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--version", required=True)
    ap.add_argument("--dll", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--source", required=True)
    opt = ap.parse_args()

    project = padded(opt.version)
    shown = ".".join(str(p) for p in project)
    check(project[3] == 0,
          "the version %s has a fourth part, which the package's upgrade rule does not compare" % opt.version)
    for earlier in EARLIER_FILE_VERSIONS:
        check(project > padded(earlier), "the version %s is not above the earlier release %s" % (shown, earlier))

    dll = fixed_file_version(opt.dll)
    check(dll == project, "kvdevmgr.dll's version resource says %s, the project %s" % (dll, shown))

    check(os.path.basename(opt.package).startswith("kvdevmgr-%s-" % opt.version),
          "the package's file name %s does not carry the version %s" % (os.path.basename(opt.package), opt.version))
    product = package_property(opt.package, "ProductVersion")
    check(product is not None and padded(product) == project,
          "the package's ProductVersion is %s, the project's version %s" % (product, shown))

    docs = [
        ("docs/kvscan-json.md", r'"fileVersion": "([0-9.]+)"', shown),
        ("docs/kvscan-json.md", r'file version, `"([0-9.]+)"`', shown),
        ("README.md", r"kvdevmgr-([0-9.]+)-x(?:86|64)\.msi", opt.version),
    ]
    for name, pattern, expected in docs:
        with open(os.path.join(opt.source, name), encoding="utf-8") as f:
            found = re.findall(pattern, f.read())
        check(found, "%s shows no version (%s)" % (name, pattern))
        for text in found:
            check(text == expected, "%s shows the version %s, the project's is %s" % (name, text, expected))

    if failures:
        return 1
    print("version %s: resource, package and documents agree" % shown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
