#!/usr/bin/env python3
"""Repairs widl's -Oif proc format strings for [out] string pointers.

widl (7.x, 8.x) gives an [out] LPWSTR* / LPSTR* parameter the type offset of
the inner FC_OP string pointer instead of the FC_RP entry (allocated on
stack, pointer deref) that precedes it.  The NDR engine then marshals one
level of indirection too few: a cross-apartment call succeeds with a null
string.  This script points each such parameter back at its FC_RP entry.

It fails the build when the generated file does not have the expected shape,
so a changed widl cannot slip through unrepaired or half repaired.
"""
import re
import sys


def main(path_in, path_out):
    text = open(path_in, encoding="utf-8").read()

    # Type format: "/* N (LPWSTR *) */ 0x11, 0x14, ... NdrFcShort(0x2), /* Offset= 2 (M) */"
    pair = re.compile(
        r"/\* (\d+) \((?:LPWSTR|LPSTR|LPOLESTR) \*\) \*/\s*\n"
        r"\s*0x11, 0x14,\s*/\* FC_RP \[allocated_on_stack\] \[pointer_deref\] \*/\s*\n"
        r"\s*NdrFcShort\(0x2\),\s*/\* Offset= 2 \((\d+)\) \*/")
    inner_to_outer = {}
    for m in pair.finditer(text):
        outer, inner = int(m.group(1)), int(m.group(2))
        if inner != outer + 4:
            sys.exit(f"{path_in}: unexpected string pointer layout at {outer}")
        inner_to_outer[inner] = outer
    if not inner_to_outer:
        sys.exit(f"{path_in}: no [out] string pointer types found")

    # Proc format: an out parameter (flag 0x10) that is not a simple ref
    # (flag 0x100) must name the outer FC_RP entry.
    param = re.compile(
        r"(NdrFcShort\(0x([0-9a-f]+)\),\s*/\* flags: [^*]*\*/\s*\n"
        r"\s*NdrFcShort\(0x[0-9a-f]+\),\s*/\* stack offset = \d+ \*/\s*\n"
        r"\s*)NdrFcShort\(0x([0-9a-f]+)\),(\s*)/\* type offset = (\d+) \*/")
    fixed = 0

    def repair(m):
        nonlocal fixed
        flags, offset = int(m.group(2), 16), int(m.group(3), 16)
        if offset in inner_to_outer and flags & 0x10 and not flags & 0x100:
            fixed += 1
            outer = inner_to_outer[offset]
            return f"{m.group(1)}NdrFcShort(0x{outer:x}),{m.group(4)}/* type offset = {outer} */"
        return m.group(0)

    text = param.sub(repair, text)
    if fixed == 0:
        sys.exit(f"{path_in}: found string pointer types but no parameter to repair")
    open(path_out, "w", encoding="utf-8").write(text)
    print(f"repaired {fixed} [out] string parameter(s)")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
