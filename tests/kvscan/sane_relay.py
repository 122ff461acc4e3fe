#!/usr/bin/env python3
"""A relay in front of a saned on 127.0.0.1 that logs the requests its
clients make and can change a device option part way through a batch:
before the Nth START of a connection it sets the option on that
connection's handle itself, as if the device had changed.  With the test
backend's read-return-value the page's reads then end with that status, as
the backend answers it; with its scan area the pages from then on are
another size.

    sane_relay.py UPSTREAM_PORT CONTROL_FILE LOG_FILE

It listens on a free port of 127.0.0.1 and prints it on a line of its own.
CONTROL_FILE, read when a connection comes, holds lines "PAGE NAME=VALUE"
(e.g. "3 read-return-value=SANE_STATUS_JAMMED", "3 br-y=50"), or nothing.
LOG_FILE gets a line per request: "CONNECTION NAME", and "CONNECTION SET
NAME=VALUE" for what the relay sent itself (with " FAILED: why" when the
daemon refused it).  The image data goes from the daemon to the client
directly, on the port START answers.  The relay ends after 15 minutes
whatever happens.
"""
import select
import socket
import struct
import sys
import threading
import time

LIFETIME = 900
NAMES = {0: "INIT", 1: "GET_DEVICES", 2: "OPEN", 3: "CLOSE", 4: "GET_OPTION_DESCRIPTORS", 5: "CONTROL_OPTION",
         6: "GET_PARAMETERS", 7: "START", 8: "CANCEL", 9: "AUTHORIZE", 10: "EXIT"}
TYPE_INT, TYPE_FIXED, TYPE_STRING = 1, 2, 3
CONSTRAINT_RANGE, CONSTRAINT_WORD_LIST, CONSTRAINT_STRING_LIST = 1, 2, 3


def word_at(data, at):
    return struct.unpack(">I", data[at:at + 4])[0] if len(data) >= at + 4 else None


def request_length(data):
    """The length of the request at the start of data, None when it has not
    all come, or -1 for a request the relay does not know."""
    at = [4]

    def words(n):
        at[0] += 4 * n
        return len(data) >= at[0]

    def string():
        n = word_at(data, at[0])
        if n is None:
            return False
        at[0] += 4 + n
        return len(data) >= at[0]

    code = word_at(data, 0)
    if code is None:
        return None
    if code in (1, 10):
        done = True
    elif code == 0:
        done = words(1) and string()
    elif code == 2:
        done = string()
    elif code in (3, 4, 6, 7, 8):
        done = words(1)
    elif code == 5:
        # handle, option, action, value type, value size, then the value as an
        # array: its count, then bytes (a string) or words.
        if not words(6):
            return None
        value_type, count = word_at(data, 16), word_at(data, 24)
        at[0] += count * (1 if value_type == TYPE_STRING else 4)
        done = len(data) >= at[0]
    elif code == 9:
        done = string() and string() and string()
    else:
        return -1
    return at[0] if done else None


class Reader:
    """Reads a reply the relay asked for itself, from the daemon's socket."""

    def __init__(self, sock):
        self.sock = sock

    def bytes(self, n):
        out = b""
        while len(out) < n:
            piece = self.sock.recv(n - len(out))
            if not piece:
                raise EOFError("the daemon closed the connection")
            out += piece
        return out

    def word(self):
        return struct.unpack(">I", self.bytes(4))[0]

    def string(self):
        return self.bytes(self.word()).rstrip(b"\0").decode("latin-1")


def words(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def set_option(upstream, handle, wanted, text):
    """Sets the option named wanted on the handle; None, or why it failed."""
    upstream.sendall(words(4, handle))
    r = Reader(upstream)
    found = None
    for i in range(r.word()):
        if r.word() != 0:
            return "a null option descriptor"
        name = r.string()
        r.string()
        r.string()
        value_type, _unit, size, _cap, constraint = (r.word() for _ in range(5))
        if constraint == CONSTRAINT_RANGE:
            if r.word() == 0:
                r.bytes(12)
        elif constraint == CONSTRAINT_WORD_LIST:
            r.bytes(4 * r.word())
        elif constraint == CONSTRAINT_STRING_LIST:
            for _ in range(r.word()):
                r.string()
        if name == wanted:
            found = (i, value_type, size)
    if found is None:
        return "the device has no option " + wanted
    index, value_type, size = found
    if value_type == TYPE_STRING:
        value = words(size) + text.encode().ljust(size, b"\0")
    elif value_type in (TYPE_INT, TYPE_FIXED) and size == 4:
        number = float(text) * 65536 if value_type == TYPE_FIXED else int(text)
        value = words(1, int(number) & 0xFFFFFFFF)
    else:
        return "the relay sets only strings and single numbers"
    upstream.sendall(words(5, handle, index, 1, value_type, size) + value)
    result = r.word()
    r.word()  # info
    back_type = r.word()
    r.word()  # value size
    r.bytes(r.word() * (1 if back_type == TYPE_STRING else 4))
    resource = r.string()
    if result != 0 or resource:
        return "status %d%s" % (result, ", resource " + resource if resource else "")
    return None


def relay(number, client, upstream_port, control_file, log):
    plan = []  # (page, name, value)
    try:
        for line in open(control_file):
            page, _, setting = line.strip().partition(" ")
            if setting:
                name, _, value = setting.partition("=")
                plan.append((int(page), name, value))
    except OSError:
        pass
    upstream = socket.create_connection(("127.0.0.1", upstream_port), 10)
    upstream.settimeout(None)
    pending, parsing, starts = b"", True, 0
    deadline = time.monotonic() + LIFETIME
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([client, upstream], [], [], 1.0)
            if upstream in ready:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
            if client not in ready:
                continue
            data = client.recv(65536)
            if not data:
                break
            if not parsing:
                upstream.sendall(data)
                continue
            pending += data
            while pending:
                n = request_length(pending)
                if n is None:
                    break
                if n < 0:
                    log("%d UNKNOWN %d" % (number, word_at(pending, 0)))
                    upstream.sendall(pending)
                    pending, parsing = b"", False
                    break
                code = word_at(pending, 0)
                log("%d %s" % (number, NAMES[code]))
                if code == 7:
                    starts += 1
                    for page, name, value in plan:
                        if page == starts:
                            why = set_option(upstream, word_at(pending, 4), name, value)
                            log("%d SET %s=%s%s" % (number, name, value, " FAILED: " + why if why else ""))
                upstream.sendall(pending[:n])
                pending = pending[n:]
    except (OSError, EOFError) as e:
        log("%d ENDED %s" % (number, e))
    finally:
        client.close()
        upstream.close()


def main():
    upstream_port, control_file, log_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    lock = threading.Lock()

    def log(line):
        with lock, open(log_file, "a") as f:
            f.write(line + "\n")

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(1.0)
    print(server.getsockname()[1], flush=True)
    deadline, number = time.monotonic() + LIFETIME, 0
    while time.monotonic() < deadline:
        try:
            client, _ = server.accept()
        except socket.timeout:
            continue
        number += 1
        threading.Thread(target=relay, args=(number, client, upstream_port, control_file, log), daemon=True).start()


if __name__ == "__main__":
    main()
