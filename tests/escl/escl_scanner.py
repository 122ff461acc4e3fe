#!/usr/bin/env python3
"""An eSCL test scanner on 127.0.0.1: a platen and a feeder drawing known
pages at the resolution, area and mode asked for, and scanners that
misbehave, each under a base path of its own on the same port:

  /eSCL                 the good scanner: platen, feeder of --feeder pages
  /feeder10/eSCL        a feeder of 10 pages (the benchmark's batch)
  /empty/eSCL           its feeder is empty (job refused 409, status AdfEmpty)
  /badxml/eSCL          capabilities that are not XML
  /hugexml/eSCL         capabilities of 64 MiB
  /slow/eSCL            capabilities sent a byte every 2 seconds
  /endless/eSCL         a page whose body never ends (chunked, forever)
  /busy/eSCL            the first two job requests answered 503, then success
  /alwaysbusy/eSCL      every job request answered 503
  /refuse/eSCL          every job request answered 409
  /redirect/eSCL        capabilities redirected to another host (127.0.0.2)
  /vanish/eSCL          the job's first NextDocument answered 404
  /options[TAG]/eSCL    a scanner of many settings: a platen with a range of
                        resolutions, intents, PNG and JPEG (both answered
                        with PNG pages), a grey-only duplex feeder of 150
                        and 300 dpi, and ranges of brightness, contrast,
                        sharpen, threshold and compression; it refuses (409)
                        settings outside what it advertises (a TAG of its
                        own for each test keeps their jobs apart)
  /optionszero/eSCL, /optionsinverted/eSCL
                        the options scanner with a platen range from 0
                        (0..600 in steps of 100), or from 600 down to 75
                        (steps of 75)
  /pngKIND/eSCL         the good scanner's pages as PNGs of another kind
                        (png() lists them: pnggrey16, pngrgb16, pnggrey1,
                        pnggrey4, pngpalette8, pngrgba8), whatever mode is
                        asked
  /depths/eSCL          the good scanner with black and white
                        (BlackAndWhite1, a 1-bit PNG) and 16 bits
                        (Grayscale16, RGB48) besides
  /tiny/eSCL            a platen of 200 x 80 inches whose pages are a PNG of
                        one pixel
  /trickle/eSCL, /tricklechunked/eSCL
                        the good scanner's pages sent slowly but steadily: a
                        twelfth every TRICKLE_GAP seconds (a Content-Length,
                        or chunked)
  /stall/eSCL           pages that stop halfway: half the body, then nothing
                        for 30 seconds, then the connection closed
  /stallhead/eSCL       NextDocument never answered: the connection held
                        for 30 seconds, then closed
  /silent/eSCL          capabilities never answered: the request is read, the
                        connection held open for 30 seconds, then closed
  /jpeg/eSCL            the good scanner offering image/jpeg only (made by
                        libjpeg's cjpeg, colour without chroma subsampling)
  /floor/eSCL           the good scanner, but its pages' pixel counts are rounded
                        down where the good one rounds halves up (2550/300 in
                        at 75 dpi: 637 pixels, not 638)
  /jam/eSCL, /hatch/eSCL, /stopped/eSCL
                        a feeder of 2 pages whose batch then ends (404) with
                        the paper jammed, the feeder's hatch open, or the
                        device stopped, as its ScannerStatus says from then on
  /duplex/eSCL          a feeder of --duplex-sheets sheets that scans both
                        sides: a duplex job's pages are front 1, back 1,
                        front 2, ... (page numbers 0, 1, 2, ... of the drawing)
  /nonstop/eSCL         a feeder that never empties: every NextDocument of a
                        feeder job answers another page
  /pages[TAG]/eSCL      pages the tests made, served as they stand: the files
                        --pages DIR/TAG/*.pnm (P5 grey or P6 colour) in the
                        order of their names as PNG, one a feeder job's page
                        (the first for a platen job), whatever was asked for

Usage: escl_scanner.py --port-file FILE [--feeder N] [--duplex-sheets N] [--log FILE]
                       [--settings-log FILE] [--cert PEM --key PEM] [--pages DIR]
The port (chosen by the system) is written to FILE once the scanner
listens.  Every ScanSettings it receives is appended to --log as one line:
base source mode resolution x y width height format (source "Feeder"
for one side, "FeederDuplex" for both); every DELETE as
"DELETE path known|unknown".  --settings-log FILE: every ScanSettings
body, as "BASE BODY" on one line (line breaks removed).
The scanner ends on SIGTERM.
"""

import argparse
import http.server
import os
import re
import signal
import socketserver
import os
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib

NS_SCAN = "http://schemas.hp.com/imaging/escl/2011/05/03"
NS_PWG = "http://www.pwg.org/schemas/2010/12/sm"

MAX_WIDTH = 2550   # 8.5 in, in 300ths of an inch
MAX_HEIGHT = 3507  # 297 mm
RESOLUTIONS = (75, 100, 150, 200, 300, 600)


def sample(ax, ay, page, channel):
    """The known page: a sample of absolute pixel (ax, ay) at the
    resolution asked for, of page number page (0 the first)."""
    if channel == 0:
        return (ax * 3 + page * 40) & 0xFF
    if channel == 1:
        return (ay * 5 + (ax >> 4)) & 0xFF
    return ((ax ^ ay) + page * 17) & 0xFF


def pixels(n300, res):
    """300ths of an inch as pixels at res, halves rounded up."""
    return (n300 * res + 150) // 300


def draw(settings, page):
    """Rows of the page, as bytes: R, G, B or one grey sample per pixel."""
    res = settings["res"]
    count = (lambda n300, r: n300 * r // 300) if settings.get("floor") else pixels
    width, height, x0, y0 = (count(settings[k], res) for k in ("w", "h", "x", "y"))
    grey = settings["mode"] in GREY_MODES
    rows = []
    for j in range(height):
        ay = y0 + j
        if grey:
            row = bytes(((sample(x0 + i, ay, page, 0) * 30 + sample(x0 + i, ay, page, 1) * 59 +
                          sample(x0 + i, ay, page, 2) * 11) // 100) for i in range(width))
        else:
            row = bytearray(width * 3)
            for i in range(width):
                ax = x0 + i
                row[3 * i] = sample(ax, ay, page, 0)
                row[3 * i + 1] = sample(ax, ay, page, 1)
                row[3 * i + 2] = sample(ax, ay, page, 2)
            row = bytes(row)
        rows.append(row)
    return width, height, grey, rows


GREY_MODES = ("Grayscale8", "Grayscale16", "BlackAndWhite1")


def png(width, height, grey, rows, kind=None):
    """The page as a PNG: 8-bit grey or RGB, or of another kind with the
    same drawing (rows are grey for the grey kinds, RGB for the others):
      grey16, rgb16    16-bit samples, the high byte the 8-bit sample, the
                       low byte another ((v * 7) & 0xFF)
      grey1            1 bit, white at 128 and above
      grey4            4 bits, the sample's high half
      palette8         indices into a palette of 256 greys (i, i, i)
      rgba8            RGB with an opaque alpha"""
    def chunk(tag, data):
        body = tag + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    def packed(row, bits, value):
        out = bytearray((width * bits + 7) // 8)
        for i, v in enumerate(row):
            out[i * bits // 8] |= value(v) << (8 - bits - (i * bits) % 8)
        return bytes(out)
    kind = kind or ("grey8" if grey else "rgb8")
    depth, colour_type, extra = 8, 0 if grey else 2, b""
    if kind in ("grey16", "rgb16"):
        depth = 16
        rows = [b"".join(bytes((v, (v * 7) & 0xFF)) for v in r) for r in rows]
    elif kind == "grey1":
        depth = 1
        rows = [packed(r, 1, lambda v: 1 if v >= 128 else 0) for r in rows]
    elif kind == "grey4":
        depth = 4
        rows = [packed(r, 4, lambda v: v >> 4) for r in rows]
    elif kind == "palette8":
        colour_type = 3
        extra = chunk(b"PLTE", b"".join(bytes((i, i, i)) for i in range(256)))
    elif kind == "rgba8":
        colour_type = 6
        rows = [b"".join(r[i:i + 3] + b"\xff" for i in range(0, len(r), 3)) for r in rows]
    raw = b"".join(b"\0" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + extra + chunk(b"IDAT", zlib.compress(raw, 1)) +
            chunk(b"IEND", b""))


# The PNG kinds the scanners /pngKIND/eSCL send whatever mode is asked
# (drawn grey or colour as the kind is), and the kind of each mode of the
# scanner of many modes (/depths/eSCL).
PNG_KINDS = {"grey16": True, "rgb16": False, "grey1": True, "grey4": True, "palette8": True, "rgba8": False}
MODE_KINDS = {"RGB24": "rgb8", "Grayscale8": "grey8", "BlackAndWhite1": "grey1", "Grayscale16": "grey16",
              "RGB48": "rgb16"}
# The scanner whose area is 200 x 80 inches and whose pages are 1 x 1 pixel.
TINY_SIZE = (60000, 24000)


def jpeg(width, height, grey, rows):
    """The page as a JPEG from libjpeg's own encoder: colour 4:4:4, so that
    decoders differ only in their inverse DCT and colour conversion."""
    head = b"P%d\n%d %d\n255\n" % (5 if grey else 6, width, height)
    args = ["cjpeg", "-quality", "90", "-baseline"] + ([] if grey else ["-sample", "1x1"])
    return subprocess.run(args, input=head + b"".join(rows), stdout=subprocess.PIPE, check=True).stdout


def made_png(path):
    """A P5 or P6 file of 8-bit samples as a PNG of the same samples."""
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    grey = fields[0] == b"P5"
    width, height = int(fields[1]), int(fields[2])
    line = width * (1 if grey else 3)
    body = data[at + 1:at + 1 + line * height]
    return png(width, height, grey, [body[y * line:(y + 1) * line] for y in range(height)])


def capabilities(formats, duplex=False, modes=("RGB24", "Grayscale8"), size=(MAX_WIDTH, MAX_HEIGHT)):
    fmts = "".join("<pwg:DocumentFormat>%s</pwg:DocumentFormat>" % f for f in formats)
    fmts += "".join("<scan:DocumentFormatExt>%s</scan:DocumentFormatExt>" % f for f in formats)
    res = "".join("<scan:DiscreteResolution><scan:XResolution>%d</scan:XResolution>"
                  "<scan:YResolution>%d</scan:YResolution></scan:DiscreteResolution>" % (r, r)
                  for r in RESOLUTIONS)
    caps = ("<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>%d</scan:MaxWidth>"
            "<scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>%d</scan:MaxHeight>"
            "<scan:MaxScanRegions>1</scan:MaxScanRegions>"
            "<scan:SettingProfiles><scan:SettingProfile>"
            "<scan:ColorModes>%s</scan:ColorModes>"
            "<scan:DocumentFormats>%s</scan:DocumentFormats>"
            "<scan:SupportedResolutions><scan:DiscreteResolutions>%s</scan:DiscreteResolutions>"
            "</scan:SupportedResolutions></scan:SettingProfile></scan:SettingProfiles>"
            "<scan:SupportedIntents><scan:Intent>Document</scan:Intent><scan:Intent>Photo</scan:Intent>"
            "</scan:SupportedIntents>" % (size[0], size[1],
                                          "".join("<scan:ColorMode>%s</scan:ColorMode>" % m for m in modes), fmts, res))
    both = ("<scan:AdfDuplexInputCaps>%s</scan:AdfDuplexInputCaps>"
            "<scan:AdfOptions><scan:AdfOption>Duplex</scan:AdfOption></scan:AdfOptions>" % caps) if duplex else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<scan:ScannerCapabilities xmlns:scan="%s" xmlns:pwg="%s">'
            "<pwg:Version>2.63</pwg:Version><pwg:MakeAndModel>Kv Test Scanner</pwg:MakeAndModel>"
            "<pwg:SerialNumber>KV0001</pwg:SerialNumber>"
            "<scan:Platen><scan:PlatenInputCaps>%s</scan:PlatenInputCaps></scan:Platen>"
            "<scan:Adf><scan:AdfSimplexInputCaps>%s</scan:AdfSimplexInputCaps>%s"
            "<scan:FeederCapacity>50</scan:FeederCapacity></scan:Adf>"
            "</scan:ScannerCapabilities>" % (NS_SCAN, NS_PWG, caps, caps, both)).encode()


OPTIONS_RANGE = (75, 600, 25)        # the platen's resolutions: min, max, step
# The options scanners whose platen advertises another range: TAG "zero"
# a range from 0 (its values 100, 200, ... 600), "inverted" one whose Min
# and Max are swapped (75..600 in steps of 75).
OPTIONS_RANGES = {"optionszero": (0, 600, 100), "optionsinverted": (600, 75, 75)}


def options_range(kind):
    return OPTIONS_RANGES.get(kind, OPTIONS_RANGE)
OPTIONS_FEEDER_RESOLUTIONS = (150, 300)
OPTIONS_FEEDER_HEIGHT = 4200
OPTIONS_INTENTS = ("Document", "TextAndGraphic", "Photo", "Preview")
OPTIONS_ADJUSTMENTS = {              # element: (min, max, normal, step)
    "Brightness": (0, 200, 100, 10),
    "Contrast": (0, 100, 50, 1),
    "Sharpen": (0, 5, 0, 1),
    "Threshold": (0, 255, 128, 1),
    "CompressionFactor": (0, 100, 25, 5),
}


def options_capabilities(kind):
    """The capabilities of /options/eSCL."""
    def profile(modes, formats, resolutions, intents, height):
        return ("<scan:MinWidth>16</scan:MinWidth><scan:MaxWidth>%d</scan:MaxWidth>"
                "<scan:MinHeight>16</scan:MinHeight><scan:MaxHeight>%d</scan:MaxHeight>"
                "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>%s</scan:ColorModes>"
                "<scan:DocumentFormats>%s</scan:DocumentFormats>"
                "<scan:SupportedResolutions>%s</scan:SupportedResolutions>"
                "</scan:SettingProfile></scan:SettingProfiles>"
                "<scan:SupportedIntents>%s</scan:SupportedIntents>" %
                (MAX_WIDTH, height, "".join("<scan:ColorMode>%s</scan:ColorMode>" % m for m in modes),
                 "".join("<pwg:DocumentFormat>%s</pwg:DocumentFormat>" % f for f in formats),
                 resolutions, "".join("<scan:Intent>%s</scan:Intent>" % i for i in intents)))
    lo, hi, step = options_range(kind)
    axis = "<scan:Min>%d</scan:Min><scan:Max>%d</scan:Max><scan:Normal>300</scan:Normal><scan:Step>%d</scan:Step>" % (
        lo, hi, step)
    ranges = ("<scan:ResolutionRange><scan:XResolutionRange>%s</scan:XResolutionRange>"
              "<scan:YResolutionRange>%s</scan:YResolutionRange></scan:ResolutionRange>" % (axis, axis))
    discrete = "<scan:DiscreteResolutions>%s</scan:DiscreteResolutions>" % "".join(
        "<scan:DiscreteResolution><scan:XResolution>%d</scan:XResolution>"
        "<scan:YResolution>%d</scan:YResolution></scan:DiscreteResolution>" % (r, r)
        for r in OPTIONS_FEEDER_RESOLUTIONS)
    platen = profile(("RGB24", "Grayscale8"), ("image/png", "image/jpeg", "application/pdf"), ranges,
                     OPTIONS_INTENTS, MAX_HEIGHT)
    feeder = profile(("Grayscale8",), ("image/png",), discrete, ("Document",), OPTIONS_FEEDER_HEIGHT)
    adjust = "".join("<scan:%sSupport><scan:Min>%d</scan:Min><scan:Max>%d</scan:Max><scan:Normal>%d</scan:Normal>"
                     "<scan:Step>%d</scan:Step></scan:%sSupport>" % ((name,) + r + (name,))
                     for name, r in OPTIONS_ADJUSTMENTS.items())
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<scan:ScannerCapabilities xmlns:scan="%s" xmlns:pwg="%s">'
            "<pwg:Version>2.63</pwg:Version><pwg:MakeAndModel>Kv Options Scanner</pwg:MakeAndModel>"
            "<scan:Platen><scan:PlatenInputCaps>%s</scan:PlatenInputCaps></scan:Platen>"
            "<scan:Adf><scan:AdfSimplexInputCaps>%s</scan:AdfSimplexInputCaps>"
            "<scan:AdfOptions><scan:AdfOption>Duplex</scan:AdfOption></scan:AdfOptions></scan:Adf>"
            "%s</scan:ScannerCapabilities>" % (NS_SCAN, NS_PWG, platen, feeder, adjust)).encode()


def options_refused(kind, settings, body, source):
    """Whether /options/eSCL refuses a job: anything it does not advertise."""
    platen = source == "Platen"
    lo, hi, step = sorted(options_range(kind)[:2]) + [options_range(kind)[2]]
    res, yres = settings["res"], int(field(body, "YResolution", "0"))
    if platen and not (max(lo, 1) <= res <= hi and (res - lo) % step == 0):
        return True
    if not platen and res not in OPTIONS_FEEDER_RESOLUTIONS:
        return True
    modes = ("RGB24", "Grayscale8") if platen else ("Grayscale8",)
    formats = ("image/png", "image/jpeg") if platen else ("image/png",)
    intent = field(body, "Intent")
    if (yres != res or settings["mode"] not in modes or settings["format"] not in formats or
            (intent is not None and intent not in (OPTIONS_INTENTS if platen else ("Document",)))):
        return True
    height = MAX_HEIGHT if platen else OPTIONS_FEEDER_HEIGHT
    if (settings["w"] <= 0 or settings["h"] <= 0 or settings["x"] + settings["w"] > MAX_WIDTH or
            settings["y"] + settings["h"] > height):
        return True
    for name, (amin, amax, _, astep) in OPTIONS_ADJUSTMENTS.items():
        value = field(body, name)
        if value is not None and not (re.match(r"^-?\d+$", value) and amin <= int(value) <= amax and
                                      (int(value) - amin) % astep == 0):
            return True
    return False


# Seconds between the pieces of a trickled page; KV_ESCL_TRICKLE_GAP_MS
# makes it longer, to measure pages that take minutes.
TRICKLE_GAP = int(os.environ.get("KV_ESCL_TRICKLE_GAP_MS", "500")) / 1000.0


def status(adf_state, state="Idle"):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<scan:ScannerStatus xmlns:scan="%s" xmlns:pwg="%s">'
            "<pwg:Version>2.63</pwg:Version><pwg:State>%s</pwg:State>"
            "<scan:AdfState>%s</scan:AdfState></scan:ScannerStatus>" % (NS_SCAN, NS_PWG, state, adf_state)).encode()


# The scanners whose batch ends in a fault: (State, AdfState) once it has.
BATCH_FAULTS = {
    "jam": ("Idle", "ScannerAdfJam"),
    "hatch": ("Idle", "ScannerAdfHatchOpen"),
    "stopped": ("Stopped", "ScannerAdfLoaded"),
}


def field(xml, name, default=None):
    m = re.search(r"<(?:\w+:)?%s>\s*([^<]*?)\s*</(?:\w+:)?%s>" % (name, name), xml)
    return m.group(1) if m else default


class Scanner:
    """The state of one base path: its jobs and its misbehaviour."""

    def __init__(self, kind, feeder, duplex_sheets=2):
        self.kind = kind
        self.feeder = 10 if kind == "feeder10" else (0 if kind == "empty" else feeder)
        if kind in BATCH_FAULTS:
            self.feeder = 2
        self.faulted = False
        self.formats = ["image/png"]
        self.duplex = kind == "duplex"
        if kind == "jpeg":
            self.formats = ["image/jpeg"]
        if self.duplex:
            self.feeder = duplex_sheets
        if kind == "nonstop":
            self.feeder = 1 << 40
        self.made = kind.startswith("pages")
        self.modes = ("RGB24", "Grayscale8")
        if kind == "depths":
            self.modes = tuple(MODE_KINDS)
        self.size = TINY_SIZE if kind == "tiny" else (MAX_WIDTH, MAX_HEIGHT)
        self.jobs = {}
        self.busy_left = 2 if kind == "busy" else 0
        self.next_job = 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KvTestScanner/1.0"

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, body=b"", ctype="text/xml", headers=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def route(self):
        m = re.match(r"^/(?:([a-z0-9]+)/)?eSCL/(.*)$", self.path)
        if not m:
            return None, None
        kind = m.group(1) or "good"
        with self.server.lock:
            sc = self.server.scanners.get(kind)
            if sc is None:
                sc = self.server.scanners[kind] = Scanner(kind, self.server.feeder, self.server.duplex_sheets)
        return sc, m.group(2)

    def base(self, sc):
        return "/eSCL" if sc.kind == "good" else "/%s/eSCL" % sc.kind

    def do_GET(self):
        sc, rest = self.route()
        if sc is None:
            return self.reply(404)
        if rest == "ScannerCapabilities":
            if sc.kind == "badxml":
                return self.reply(200, b"<scan:ScannerCapabilities><unclosed")
            if sc.kind == "hugexml":
                return self.huge()
            if sc.kind == "slow":
                return self.slow(capabilities(sc.formats))
            if sc.kind.startswith("options"):
                return self.reply(200, options_capabilities(sc.kind))
            if sc.kind == "silent":
                self.server.stopping.wait(30.0)
                self.close_connection = True
                return None
            if sc.kind == "redirect":
                return self.reply(302, headers=[("Location", "http://127.0.0.2:%d/eSCL/ScannerCapabilities" %
                                                 self.server.server_address[1])])
            return self.reply(200, capabilities(sc.formats, sc.duplex, sc.modes, sc.size))
        if rest == "ScannerStatus":
            if sc.faulted:
                state, adf_state = BATCH_FAULTS[sc.kind]
                return self.reply(200, status(adf_state, state))
            return self.reply(200, status("ScannerAdfEmpty" if sc.feeder == 0 else "ScannerAdfLoaded"))
        m = re.match(r"^ScanJobs/(\d+)/NextDocument$", rest)
        if m:
            return self.next_document(sc, int(m.group(1)))
        return self.reply(404)

    def huge(self):
        chunk = b"<pwg:MakeAndModel>" + b"x" * 65000 + b"</pwg:MakeAndModel>"
        total = 64 * 1024 * 1024
        head = ('<?xml version="1.0"?><scan:ScannerCapabilities xmlns:scan="%s" xmlns:pwg="%s">' %
                (NS_SCAN, NS_PWG)).encode()
        count = (total - len(head)) // len(chunk)
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(head) + count * len(chunk)))
        self.end_headers()
        try:
            self.wfile.write(head)
            for _ in range(count):
                self.wfile.write(chunk)
        except OSError:
            pass

    def slow(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                if self.server.stopping.wait(2.0):
                    return
        except OSError:
            pass

    def endless(self):
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        deadline = time.monotonic() + 600
        try:
            while time.monotonic() < deadline and not self.server.stopping.is_set():
                self.wfile.write(b"1000\r\n" + b"\0" * 0x1000 + b"\r\n")
                self.wfile.flush()
                time.sleep(0.01)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        sc, rest = self.route()
        length = int(self.headers.get("Content-Length", "0"))
        if length > 1 << 20:
            return self.reply(413)
        body = self.rfile.read(length).decode("utf-8", "replace")
        if sc is None or rest != "ScanJobs":
            return self.reply(404)
        if self.server.settings_log:
            with self.server.lock, open(self.server.settings_log, "a") as f:
                f.write("%s %s\n" % (self.base(sc), body.replace("\r", "").replace("\n", "")))
        if sc.kind == "alwaysbusy":
            return self.reply(503)
        if sc.kind == "refuse":
            return self.reply(409)
        with self.server.lock:
            if sc.busy_left > 0:
                sc.busy_left -= 1
                return self.reply(503)
        source = field(body, "InputSource", "Platen")
        both = source == "Feeder" and sc.duplex and field(body, "Duplex", "false").lower() in ("true", "1")
        if source == "Feeder" and sc.feeder == 0:
            return self.reply(409)
        if sc.made:
            return self.made_job(sc, source)
        settings = {
            "res": int(field(body, "XResolution", "300")),
            "x": int(field(body, "XOffset", "0")),
            "y": int(field(body, "YOffset", "0")),
            "w": int(field(body, "Width", str(MAX_WIDTH))),
            "h": int(field(body, "Height", str(MAX_HEIGHT))),
            "mode": field(body, "ColorMode", "RGB24"),
            "format": field(body, "DocumentFormatExt") or field(body, "DocumentFormat", "image/png"),
        }
        if sc.kind.startswith("options"):
            if options_refused(sc.kind, settings, body, source):
                return self.reply(409)
        elif (settings["res"] not in RESOLUTIONS or settings["format"] not in sc.formats or settings["mode"] not in sc.modes or
                settings["w"] <= 0 or settings["h"] <= 0 or settings["x"] + settings["w"] > sc.size[0] or
                settings["y"] + settings["h"] > sc.size[1]):
            return self.reply(409)
        if self.server.log:
            with self.server.lock, open(self.server.log, "a") as f:
                f.write("%s %s %s %d %d %d %d %d %s\n" % (self.base(sc), "FeederDuplex" if both else source,
                                                          settings["mode"], settings["res"],
                                                          settings["x"], settings["y"], settings["w"],
                                                          settings["h"], settings["format"]))
        with self.server.lock:
            sc.faulted = False  # a new batch begins with the paper cleared
            job = sc.next_job
            sc.next_job += 1
            sc.jobs[job] = {"settings": settings, "source": source, "next": 0,
                            "pages": (2 if both else 1) * sc.feeder if source == "Feeder" else 1}
        self.reply(201, headers=[("Location", "http://%s%s/ScanJobs/%d" % (self.headers.get("Host", "127.0.0.1"),
                                                                           self.base(sc), job))])

    def made_job(self, sc, source):
        """A job of /pages[TAG]/eSCL: the files made for it, in order."""
        folder = os.path.join(self.server.made_pages or "", sc.kind[len("pages"):])
        names = sorted(n for n in os.listdir(folder) if n.endswith(".pnm")) if os.path.isdir(folder) else []
        if not names:
            return self.reply(409)
        with self.server.lock:
            job = sc.next_job
            sc.next_job += 1
            sc.jobs[job] = {"settings": None, "source": source, "next": 0, "pages": len(names) if source == "Feeder" else 1,
                            "files": [os.path.join(folder, n) for n in names]}
        self.reply(201, headers=[("Location", "http://%s%s/ScanJobs/%d" % (self.headers.get("Host", "127.0.0.1"),
                                                                           self.base(sc), job))])

    def next_document(self, sc, job):
        with self.server.lock:
            j = sc.jobs.get(job)
            if j is None or sc.kind == "vanish" or j["next"] >= j["pages"]:
                if j is not None and sc.kind in BATCH_FAULTS:
                    sc.faulted = True
                sc.jobs.pop(job, None)
                return self.reply(404)
            page = j["next"]
            j["next"] += 1
            settings = j["settings"]
        if sc.made:
            return self.reply(200, made_png(j["files"][page]), "image/png")
        if sc.kind == "endless":
            return self.endless()
        if sc.kind == "stallhead":
            self.server.stopping.wait(30.0)
            self.close_connection = True
            return None
        if sc.kind.startswith("options"):  # its JPEG is answered with PNG pages
            settings = dict(settings, format="image/png")
        if sc.kind == "floor":
            settings = dict(settings, floor=True)
        if sc.kind == "tiny":
            return self.reply(200, png(1, 1, False, [b"\x12\x34\x56"]), "image/png")
        kind = MODE_KINDS.get(settings["mode"]) if sc.kind == "depths" else None
        if sc.kind[3:] in PNG_KINDS:
            kind = sc.kind[3:]
            settings = dict(settings, mode="Grayscale8" if PNG_KINDS[kind] else "RGB24")
        data = self.server.page(settings, page, kind)
        if sc.kind in ("trickle", "tricklechunked", "stall"):
            return self.trickle(data, settings["format"], sc.kind)
        self.reply(200, data, settings["format"])

    def trickle(self, body, ctype, kind):
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        chunked = kind == "tricklechunked"
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        pieces = 12
        size = (len(body) + pieces - 1) // pieces
        try:
            for i in range(pieces):
                part = body[i * size:(i + 1) * size]
                if kind == "stall" and i == pieces // 2:
                    self.server.stopping.wait(30.0)
                    break
                if part:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part) if chunked else part)
                self.wfile.flush()
                if self.server.stopping.wait(TRICKLE_GAP):
                    break
            else:
                if chunked:
                    self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass
        self.close_connection = kind == "stall"

    def do_DELETE(self):
        sc, rest = self.route()
        m = re.match(r"^ScanJobs/(\d+)$", rest or "")
        if sc is None or not m:
            return self.reply(404)
        with self.server.lock:
            gone = sc.jobs.pop(int(m.group(1)), None)
            if self.server.log:
                with open(self.server.log, "a") as f:
                    f.write("DELETE %s %s\n" % (self.path, "known" if gone else "unknown"))
        self.reply(200 if gone else 404)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def page(self, settings, page, kind=None):
        """The PNG of a page, drawn once: the scanner answers as fast as a
        device that has scanned, so a benchmark measures its clients."""
        key = (tuple(sorted(settings.items())), page, kind)
        with self.lock:
            data = self.pages.get(key)
        if data is None:
            if settings["format"] == "image/jpeg":
                data = jpeg(*draw(settings, page))
            else:
                data = png(*draw(settings, page), kind=kind)
            with self.lock:
                if len(self.pages) >= 16:
                    self.pages.pop(next(iter(self.pages)))
                self.pages[key] = data
        return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--feeder", type=int, default=3)
    ap.add_argument("--duplex-sheets", type=int, default=2)
    ap.add_argument("--log")
    ap.add_argument("--settings-log")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--pages")
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.lock = threading.Lock()
    server.stopping = threading.Event()
    server.scanners = {}
    server.pages = {}
    server.feeder = args.feeder
    server.duplex_sheets = args.duplex_sheets
    server.log = args.log
    server.settings_log = args.settings_log
    server.made_pages = args.pages
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def stop(*_):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever(poll_interval=0.2)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
