"""A Windows program on a terminal of its own (a pseudo-terminal) through
tools/wine-run.sh: what the terminal shows, and how the program ended."""
import os
import re
import select
import signal
import time

# The console's cursor and line controls between the characters it echoes.
CONTROLS = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]|\r")


def read_until(fd, marker, seconds):
    """What the terminal showed, controls taken out, until marker (None: until the end)."""
    seen = b""
    end = time.time() + seconds
    while time.time() < end and (marker is None or marker not in CONTROLS.sub(b"", seen)):
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                break
            if not data:
                break
            seen += data
    return CONTROLS.sub(b"", seen)


def finish(pid):
    """The exit code, the process group ended first if it still runs after a few seconds."""
    for _ in range(50):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        time.sleep(0.1)
    try:
        os.killpg(pid, signal.SIGTERM)
    except OSError:
        pass
    os.waitpid(pid, 0)
    return None
