#!/usr/bin/env python3
"""Programs run through tools/wine-run.sh on a terminal, as the first Wine
program of it:
  - what the program writes there shows while it still runs: cmd prints a
    line and then waits for one on standard input; the line must come through
    while it waits, before any input is given;
  - Ctrl+C at kvscan login's password prompt ends kvscan with its message and
    exit code 3.
    wine_run_terminal.py RUNNER PREFIX KVSCAN_EXE"""
import os
import pty
import signal
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from terminal import finish, read_until  # noqa: E402

runner, prefix, kvscan = sys.argv[1:4]
def start(*args):
    pid, fd = pty.fork()
    if pid == 0:
        os.environ["KV_WINEPREFIX"] = prefix
        os.environ.pop("KV_WINE_STDIN", None)
        os.execvp("bash", ["bash", runner, *args])
    return pid, fd


failures = 0

pid, fd = start("cmd", "/c", "echo [prompt]& set /p LINE=& echo [read %LINE%]")
seen = read_until(fd, b"[prompt]", 30)
running = os.waitpid(pid, os.WNOHANG) == (0, 0)
try:
    os.killpg(pid, signal.SIGTERM)
except OSError:
    pass
os.waitpid(pid, 0)
if b"[prompt]" in seen and running:
    print("ok   a terminal is the program's own: its prompt shows before the input comes")
else:
    print("FAIL the program's terminal output did not show while it ran: %r" % seen[-300:])
    failures += 1

# Port 9 on loopback: nothing is ever asked of it, the prompt comes first.
pid, fd = start(kvscan, "login", "127.0.0.1:9", "kvuser")
seen = read_until(fd, b"Password:", 30)
if b"Password:" in seen:
    os.write(fd, b"\x03")
    seen += read_until(fd, None, 10)
rc = finish(pid)
if rc == 3 and b"kvscan: interrupted by Ctrl+C" in seen:
    print("ok   Ctrl+C at kvscan's password prompt: its message and exit code 3")
else:
    print("FAIL Ctrl+C at kvscan's password prompt: exit code %s, the terminal showed %r" % (rc, seen[-300:]))
    failures += 1
sys.exit(1 if failures else 0)
