#!/usr/bin/env python3
"""kvscan add URL at a terminal, for an HTTPS scanner whose certificate is
not the one kept for it: both fingerprints are shown and the person is asked;
"no" keeps the old one (exit 3), "yes" the new one (exit 0).  The eSCL test
scanners' fixture gives the scanner; the kept fingerprint is written into the
prefix's registry first, and everything the test adds is taken out again.
    escl_confirm_terminal.py RUNNER PREFIX BIN FIXTURE"""
import os
import pty
import re
import subprocess
import sys
import termios

sys.dont_write_bytecode = True  # nothing written into the source tree
from terminal import finish, read_until  # noqa: E402

runner, prefix, bindir, fixture = sys.argv[1:5]
kvscan = os.path.join(bindir, "kvscan.exe")
ports = dict(line.split() for line in open(os.path.join(fixture, "daemons.txt")))
host_port = "127.0.0.1:" + ports["https-other"]
url = "https://%s/eSCL" % host_port
kept = open(os.path.join(fixture, "tls", "cert.sha256")).read()[:64]
offered = open(os.path.join(fixture, "tls", "other.sha256")).read()[:64]
key = "HKCU\\Software\\Kvdevmgr\\eSCL\\" + host_port
env = dict(os.environ, KV_WINEPREFIX=prefix, KV_WINE_STDIN="null")


def colons(hex_digits):
    return ":".join(hex_digits[i:i + 2] for i in range(0, 64, 2)).upper().encode()


def wine(*args):
    return subprocess.run(["bash", runner, *args], env=env, capture_output=True, timeout=120)


def winpath(path):
    return subprocess.run(["winepath", "-w", path], env=dict(env, WINEPREFIX=prefix),
                          capture_output=True, text=True).stdout.strip()


def pinned():
    out = wine("reg", "query", key, "/v", "CertificateSha256").stdout.decode(errors="replace")
    found = re.search(r"REG_SZ\s+([0-9a-fA-F]{64})", out)
    return found.group(1).lower() if found else None


def add_at_terminal(answer, map_cr):
    """kvscan add at a terminal, answered with Enter as CR or, map_cr, as the
    LF a terminal that maps it sends; its exit code and what the terminal showed."""
    pid, fd = pty.fork()
    if pid == 0:
        attrs = termios.tcgetattr(0)
        attrs[0] = attrs[0] | termios.ICRNL if map_cr else attrs[0] & ~termios.ICRNL
        termios.tcsetattr(0, termios.TCSANOW, attrs)
        os.environ["KV_WINEPREFIX"] = prefix
        os.environ.pop("KV_WINE_STDIN", None)
        os.execvp("bash", ["bash", runner, kvscan, "add", url, "--name", "Confirm test"])
    seen = read_until(fd, b"(yes/no)?", 60)
    if b"(yes/no)?" in seen:
        os.write(fd, answer + b"\r")
        seen += read_until(fd, None, 30)
    return finish(pid), seen


failures = 0
for dll in ("kvdevmgr.dll", "kvescl.dll"):
    wine("regsvr32", "/s", winpath(os.path.join(bindir, dll)))
try:
    for answer, map_cr, want_rc, want_pin in ((b"no", True, 3, kept), (b"yes", False, 0, offered),
                                              (b"y", True, 0, offered)):
        wine("reg", "add", key, "/v", "CertificateSha256", "/t", "REG_SZ", "/d", kept, "/f")
        rc, seen = add_at_terminal(answer, map_cr)
        flat = re.sub(rb" *\n", b"", seen)  # the console breaks long lines at its width
        shown = b"kept for it is SHA-256 " + colons(kept) in flat and b"offers the certificate SHA-256 " + colons(offered) in flat
        if rc == want_rc and shown and pinned() == want_pin:
            print("ok   %s at the confirmation: exit %d, the %s certificate kept" %
                  (answer.decode(), rc, "new" if want_pin == offered else "old"))
        else:
            print("FAIL %s at the confirmation: exit %s, kept %s, the terminal showed %r" %
                  (answer.decode(), rc, pinned(), seen[-600:]))
            failures += 1
finally:
    wine(kvscan, "remove", "--name", "Confirm test")
    wine("reg", "delete", key, "/f")
    for dll in ("kvescl.dll", "kvdevmgr.dll"):
        wine("regsvr32", "/s", "/u", winpath(os.path.join(bindir, dll)))
sys.exit(1 if failures else 0)
