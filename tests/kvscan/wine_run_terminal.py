#!/usr/bin/env python3
"""tools/wine-run.sh on a terminal: what the program writes there shows while
it still runs (a prompt before the answer is typed).  The program, cmd,
prints a line and then waits for one on standard input; the line must come
through the terminal while it waits, before any input is given.
    wine_run_terminal.py RUNNER PREFIX"""
import os
import pty
import select
import signal
import sys
import time

runner, prefix = sys.argv[1], sys.argv[2]
pid, fd = pty.fork()
if pid == 0:
    os.environ["KV_WINEPREFIX"] = prefix
    os.environ.pop("KV_WINE_STDIN", None)
    os.execvp("bash", ["bash", runner, "cmd", "/c", "echo [prompt]& set /p LINE=& echo [read %LINE%]"])


def read_until(marker, seconds):
    seen = b""
    end = time.time() + seconds
    while time.time() < end and marker not in seen:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                seen += os.read(fd, 4096)
            except OSError:
                break
    return seen


seen = read_until(b"[prompt]", 30)
running = os.waitpid(pid, os.WNOHANG) == (0, 0)
ok = b"[prompt]" in seen and running
try:
    os.killpg(pid, signal.SIGTERM)
except OSError:
    pass
os.waitpid(pid, 0)
if ok:
    print("ok   a terminal is the program's own: its prompt shows before the input comes")
else:
    print("FAIL the program's terminal output did not show while it ran: %r" % seen[-300:])
sys.exit(0 if ok else 1)
