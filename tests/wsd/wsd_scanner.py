#!/usr/bin/env python3
"""A WS-Scan test scanner on 127.0.0.1 (SOAP 1.2 over HTTP): a platen and a
feeder drawing known pages at the resolution, area and mode asked for, and
devices that misbehave, each under a base path of its own on the same port.
Every device answers at BASE (its metadata endpoint, WS-Transfer Get) and at
BASE/scan (its scan service, which the metadata names); the scan service's
operations are answered at both.

  /wsd                 the good device: platen, feeder of --feeder pages
  /feeder10/wsd        a feeder of 10 pages (the benchmark's batch)
  /empty/wsd           its feeder is empty (the first RetrieveImage of a
                       feeder job: ClientErrorNoImagesAvailable)
  /fault/wsd           GetScannerElements answered with a SOAP fault
                       (wscn:ServerErrorInternalError, HTTP 500)
  /badxml/wsd          GetScannerElements answered with text that is not XML
  /hugexml/wsd         GetScannerElements answered with 64 MiB of XML
  /deepxml/wsd         GetScannerElements answered with 10000 nested elements
  /slow/wsd            GetScannerElements sent a byte every 2 seconds
  /cut/wsd             the image reply's multipart body ends inside the image
                       (no closing boundary)
  /busy[TAG]/wsd       the first two CreateScanJob answered
                       wscn:ServerErrorNotAcceptingJobs, then success (a TAG
                       of its own for each test keeps their devices apart)
  /alwaysbusy/wsd      every CreateScanJob answered so
  /vanish/wsd          the job's first RetrieveImage answered
                       wscn:ClientErrorJobIdNotFound
  /refuse/wsd          every CreateScanJob answered wscn:InvalidArgs
  /floor/wsd           the good device, but its pages' pixel counts are
                       rounded down where the good one rounds halves up
                       (8500/1000 in at 75 dpi: 637 pixels, not 638)

Usage: wsd_scanner.py --port-file FILE [--feeder N] [--log FILE]
The port (chosen by the system) is written to FILE once the scanner
listens.  Every scan ticket of a CreateScanJob is appended to --log as one
line: BASE SOURCE MODE RES X Y WIDTH HEIGHT FORMAT, the area in pixels at
RES (the page drawn); every CancelJob as "CANCEL BASE JOBID known|unknown";
every action as "ACTION BASE NAME".  --trace FILE: every request's path
and body.  The scanner ends on SIGTERM.
"""

import argparse
import http.server
import os
import signal
import socketserver
import sys
import threading
import time
import uuid
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "escl"))
import escl_scanner  # noqa: E402  (the known page and its PNG)

NS_SOAP = "http://www.w3.org/2003/05/soap-envelope"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
NS_SCAN = "http://schemas.microsoft.com/windows/2006/08/wdp/scan"
NS_MEX = "http://schemas.xmlsoap.org/ws/2004/09/mex"
NS_DP = "http://schemas.xmlsoap.org/ws/2006/02/devprof"
ANONYMOUS = NS_WSA + "/role/anonymous"
TRANSFER_GET = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get"

MAX_WIDTH = 8500    # thousandths of an inch
MAX_HEIGHT = 11690
RESOLUTIONS = (75, 100, 150, 200, 300, 600)
KINDS = ("feeder10", "empty", "fault", "badxml", "hugexml", "deepxml", "slow", "cut", "busy", "alwaysbusy",
         "vanish", "refuse", "floor")


def pixels(n1000, res):
    """Thousandths of an inch as pixels at res, halves rounded up."""
    return (n1000 * res + 500) // 1000


def draw(settings, page):
    """Rows of the page (the eSCL test scanner's drawing, placed in pixels)."""
    x0, y0, width, height = settings["x"], settings["y"], settings["w"], settings["h"]
    grey = settings["mode"] == "Grayscale8"
    sample = escl_scanner.sample
    rows = []
    for j in range(height):
        ay = y0 + j
        if grey:
            row = bytes(((sample(x0 + i, ay, page, 0) * 30 + sample(x0 + i, ay, page, 1) * 59 +
                          sample(x0 + i, ay, page, 2) * 11) // 100) for i in range(width))
        else:
            row = bytearray(width * 3)
            for i in range(width):
                row[3 * i] = sample(x0 + i, ay, page, 0)
                row[3 * i + 1] = sample(x0 + i, ay, page, 1)
                row[3 * i + 2] = sample(x0 + i, ay, page, 2)
            row = bytes(row)
        rows.append(row)
    return width, height, grey, rows


def local(tag):
    return tag.rsplit("}", 1)[-1]


def find(node, name):
    """The first element below node with this local name (None when none)."""
    for el in node.iter():
        if local(el.tag) == name:
            return el
    return None


def text(node, name, default=""):
    el = find(node, name) if node is not None else None
    return (el.text or "").strip() if el is not None else default


def envelope(action, relates, body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<soap:Envelope xmlns:soap="%s" xmlns:wsa="%s" xmlns:wscn="%s" xmlns:mex="%s" xmlns:wsdp="%s">'
            "<soap:Header><wsa:To>%s</wsa:To><wsa:Action>%s</wsa:Action>"
            "<wsa:MessageID>urn:uuid:%s</wsa:MessageID><wsa:RelatesTo>%s</wsa:RelatesTo></soap:Header>"
            "<soap:Body>%s</soap:Body></soap:Envelope>" %
            (NS_SOAP, NS_WSA, NS_SCAN, NS_MEX, NS_DP, ANONYMOUS, action, uuid.uuid4(), relates, body)).encode()


def fault(relates, code, subcode, reason):
    return envelope(NS_WSA + "/fault", relates,
                    "<soap:Fault><soap:Code><soap:Value>soap:%s</soap:Value><soap:Subcode>"
                    "<soap:Value>%s</soap:Value></soap:Subcode></soap:Code><soap:Reason>"
                    '<soap:Text xml:lang="en">%s</soap:Text></soap:Reason></soap:Fault>' %
                    (code, subcode, reason))


def metadata(base_url, name):
    def section(dialect, body):
        return '<mex:MetadataSection Dialect="%s/%s">%s</mex:MetadataSection>' % (NS_DP, dialect, body)
    return ("<mex:Metadata>" +
            section("ThisModel", "<wsdp:ThisModel><wsdp:Manufacturer>Kv</wsdp:Manufacturer>"
                    "<wsdp:ModelName>Kv Wsd Scanner</wsdp:ModelName><wsdp:ModelNumber>W1</wsdp:ModelNumber>"
                    "</wsdp:ThisModel>") +
            section("ThisDevice", "<wsdp:ThisDevice><wsdp:FriendlyName>%s</wsdp:FriendlyName>"
                    "<wsdp:SerialNumber>KVW0001</wsdp:SerialNumber></wsdp:ThisDevice>" % name) +
            section("Relationship", '<wsdp:Relationship Type="%s/host"><wsdp:Host><wsa:EndpointReference>'
                    "<wsa:Address>urn:uuid:7b1d0f6e-0000-4000-8000-000000000001</wsa:Address>"
                    "</wsa:EndpointReference></wsdp:Host><wsdp:Hosted><wsa:EndpointReference>"
                    "<wsa:Address>%s/scan</wsa:Address></wsa:EndpointReference>"
                    "<wsdp:Types>wscn:ScannerServiceType</wsdp:Types>"
                    "<wsdp:ServiceId>urn:uuid:7b1d0f6e-0000-4000-8000-000000000002</wsdp:ServiceId>"
                    "</wsdp:Hosted></wsdp:Relationship>" % (NS_DP, base_url)) +
            "</mex:Metadata>")


def source_caps(prefix):
    res = "<wscn:Widths>%s</wscn:Widths><wscn:Heights>%s</wscn:Heights>" % (
        "".join("<wscn:Width>%d</wscn:Width>" % r for r in RESOLUTIONS),
        "".join("<wscn:Height>%d</wscn:Height>" % r for r in RESOLUTIONS))
    return ("<wscn:%sOpticalResolution><wscn:Width>600</wscn:Width><wscn:Height>600</wscn:Height>"
            "</wscn:%sOpticalResolution><wscn:%sResolutions>%s</wscn:%sResolutions>"
            "<wscn:%sColor><wscn:ColorEntry>RGB24</wscn:ColorEntry><wscn:ColorEntry>Grayscale8</wscn:ColorEntry>"
            "</wscn:%sColor><wscn:%sMinimumSize><wscn:Width>50</wscn:Width><wscn:Height>50</wscn:Height>"
            "</wscn:%sMinimumSize><wscn:%sMaximumSize><wscn:Width>%d</wscn:Width><wscn:Height>%d</wscn:Height>"
            "</wscn:%sMaximumSize>" %
            (prefix, prefix, prefix, res, prefix, prefix, prefix, prefix, prefix, prefix, MAX_WIDTH, MAX_HEIGHT,
             prefix))


def configuration():
    return ("<wscn:ScannerConfiguration><wscn:DeviceSettings><wscn:FormatsSupported>"
            "<wscn:FormatValue>png</wscn:FormatValue></wscn:FormatsSupported>"
            "<wscn:CompressionQualityFactorSupported><wscn:MinValue>0</wscn:MinValue><wscn:MaxValue>100"
            "</wscn:MaxValue></wscn:CompressionQualityFactorSupported>"
            "<wscn:ContentTypesSupported><wscn:ContentTypeValue>Auto</wscn:ContentTypeValue>"
            "<wscn:ContentTypeValue>Text</wscn:ContentTypeValue><wscn:ContentTypeValue>Photo</wscn:ContentTypeValue>"
            "</wscn:ContentTypesSupported><wscn:DocumentSizeAutoDetectSupported>false"
            "</wscn:DocumentSizeAutoDetectSupported><wscn:AutoExposureSupported>false</wscn:AutoExposureSupported>"
            "<wscn:BrightnessSupported>false</wscn:BrightnessSupported>"
            "<wscn:ContrastSupported>false</wscn:ContrastSupported>"
            "<wscn:ScalingRangeSupported><wscn:ScalingWidth><wscn:MinValue>100</wscn:MinValue>"
            "<wscn:MaxValue>100</wscn:MaxValue></wscn:ScalingWidth><wscn:ScalingHeight><wscn:MinValue>100"
            "</wscn:MinValue><wscn:MaxValue>100</wscn:MaxValue></wscn:ScalingHeight></wscn:ScalingRangeSupported>"
            "<wscn:RotationsSupported><wscn:RotationValue>0</wscn:RotationValue></wscn:RotationsSupported>"
            "</wscn:DeviceSettings><wscn:Platen>%s</wscn:Platen>"
            "<wscn:ADF><wscn:ADFSupportsDuplex>false</wscn:ADFSupportsDuplex><wscn:ADFFront>%s</wscn:ADFFront>"
            "</wscn:ADF></wscn:ScannerConfiguration>" % (source_caps("Platen"), source_caps("ADF")))


def description(name):
    return ("<wscn:ScannerDescription><wscn:ScannerName>%s</wscn:ScannerName>"
            "<wscn:ScannerInfo>The project's test scanner</wscn:ScannerInfo>"
            "<wscn:ScannerLocation>127.0.0.1</wscn:ScannerLocation></wscn:ScannerDescription>" % name)


def status(state="Idle"):
    return ("<wscn:ScannerStatus><wscn:ScannerCurrentTime>%s</wscn:ScannerCurrentTime>"
            "<wscn:ScannerState>%s</wscn:ScannerState><wscn:ScannerStateReasons>"
            "<wscn:ScannerStateReason>None</wscn:ScannerStateReason></wscn:ScannerStateReasons>"
            "</wscn:ScannerStatus>" % (time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), state))


def default_ticket():
    return ("<wscn:DefaultScanTicket><wscn:JobDescription><wscn:JobName>Scan</wscn:JobName>"
            "<wscn:JobOriginatingUserName>user</wscn:JobOriginatingUserName></wscn:JobDescription>"
            "<wscn:DocumentParameters><wscn:Format>png</wscn:Format><wscn:ImagesToTransfer>1"
            "</wscn:ImagesToTransfer><wscn:InputSource>Platen</wscn:InputSource>"
            "<wscn:InputSize><wscn:InputMediaSize><wscn:Width>%d</wscn:Width><wscn:Height>%d</wscn:Height>"
            "</wscn:InputMediaSize></wscn:InputSize><wscn:MediaSides><wscn:MediaFront><wscn:ScanRegion>"
            "<wscn:ScanRegionXOffset>0</wscn:ScanRegionXOffset><wscn:ScanRegionYOffset>0</wscn:ScanRegionYOffset>"
            "<wscn:ScanRegionWidth>%d</wscn:ScanRegionWidth><wscn:ScanRegionHeight>%d</wscn:ScanRegionHeight>"
            "</wscn:ScanRegion><wscn:ColorProcessing>RGB24</wscn:ColorProcessing><wscn:Resolution>"
            "<wscn:Width>300</wscn:Width><wscn:Height>300</wscn:Height></wscn:Resolution></wscn:MediaFront>"
            "</wscn:MediaSides></wscn:DocumentParameters></wscn:DefaultScanTicket>" %
            (MAX_WIDTH, MAX_HEIGHT, MAX_WIDTH, MAX_HEIGHT))


def ticket_settings(ticket, floor=False):
    """The page a scan ticket asks for, or None when it is not one the
    device can scan; with floor its pixel counts rounded down."""
    params = find(ticket, "DocumentParameters")
    front = find(params, "MediaFront") if params is not None else None
    if front is None:
        return None
    try:
        res_el = find(front, "Resolution")
        rx, ry = int(text(res_el, "Width")), int(text(res_el, "Height"))
        region = find(front, "ScanRegion")
        x = int(text(region, "ScanRegionXOffset", "0"))
        y = int(text(region, "ScanRegionYOffset", "0"))
        w = int(text(region, "ScanRegionWidth", str(MAX_WIDTH)))
        h = int(text(region, "ScanRegionHeight", str(MAX_HEIGHT)))
    except ValueError:
        return None
    mode = text(front, "ColorProcessing", "RGB24")
    source = text(params, "InputSource", "Platen")
    fmt = text(params, "Format", "png")
    if (rx != ry or rx not in RESOLUTIONS or mode not in ("RGB24", "Grayscale8") or
            source not in ("Platen", "ADF") or fmt != "png" or min(x, y) < 0 or w < 50 or h < 50 or
            x + w > MAX_WIDTH or y + h > MAX_HEIGHT):
        return None
    count = (lambda n1000, r: n1000 * r // 1000) if floor else pixels
    return {"source": source, "mode": mode, "res": rx, "x": count(x, rx), "y": count(y, rx),
            "w": count(w, rx), "h": count(h, rx), "format": fmt}


class Device:
    """One base path's state."""

    def __init__(self, kind, feeder):
        self.kind = kind
        self.feeder = {"feeder10": 10, "empty": 0}.get(kind, feeder)
        self.busy_left = 2 if kind == "busy" else 0
        self.jobs = {}
        self.next_job = 1


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KvWsd/1.0"

    def log_message(self, fmt, *args):
        pass

    def log(self, line):
        if self.server.log:
            with self.server.lock, open(self.server.log, "a") as f:
                f.write(line + "\n")

    def reply(self, code, body, ctype="application/soap+xml; charset=utf-8"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def device(self):
        """(base, device) for the request's path, or (None, None)."""
        path = self.path.split("?", 1)[0].rstrip("/")
        if path.endswith("/scan"):
            path = path[:-5]
        if path == "/wsd":
            kind = "good"
        elif path.endswith("/wsd") and path[1:-4] in KINDS:
            kind = path[1:-4]
        elif path.endswith("/wsd") and path[1:5] == "busy" and path[5:-4].isalnum():
            kind = "busy"
        else:
            return None, None
        with self.server.lock:
            dev = self.server.devices.get(path)
            if dev is None:
                dev = self.server.devices[path] = Device(kind, self.server.feeder)
        return path, dev

    def do_GET(self):
        self.reply(405, b"")

    def do_POST(self):
        base, dev = self.device()
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(min(length, 1 << 20))
        if self.server.trace:
            with self.server.lock, open(self.server.trace, "ab") as f:
                f.write(b"POST " + self.path.encode() + b"\n" + body + b"\n")
        if dev is None:
            self.reply(404, b"")
            return
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            self.reply(400, fault("", "Sender", "wscn:InvalidArgs", "The message is not XML."))
            return
        action = text(find(root, "Header"), "Action")
        msg_id = text(find(root, "Header"), "MessageID")
        name = action.rsplit("/", 1)[-1]
        self.log("ACTION %s %s" % (base, name))
        request = find(root, "Body")
        handler = getattr(self, "op_" + name, None) if action != TRANSFER_GET else self.op_Get
        if handler is None or request is None:
            self.reply(400, fault(msg_id, "Sender", "wsa:ActionNotSupported", "The action is not supported."))
            return
        handler(base, dev, msg_id, request)

    def answer(self, name, msg_id, body):
        self.reply(200, envelope(NS_SCAN + "/" + name + "Response", msg_id, body))

    def scanner_fault(self, msg_id, subcode, reason, code="Sender", status=400):
        self.reply(status, fault(msg_id, code, "wscn:" + subcode, reason))

    def op_Get(self, base, dev, msg_id, request):
        host = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.reply(200, envelope(TRANSFER_GET + "Response", msg_id, metadata(host + base, "Kv Wsd Test")))

    def op_GetScannerElements(self, base, dev, msg_id, request):
        if dev.kind == "fault":
            self.scanner_fault(msg_id, "ServerErrorInternalError", "The device failed.", "Receiver", 500)
            return
        if dev.kind == "badxml":
            self.reply(200, b"<soap:Envelope this is not XML")
            return
        if dev.kind == "hugexml":
            self.huge()
            return
        if dev.kind == "deepxml":
            self.reply(200, b"<a>" * 10000 + b"</a>" * 10000)
            return
        parts = []
        for el in request.iter():
            if local(el.tag) != "Name" or not el.text:
                continue
            wanted = el.text.strip().rsplit(":", 1)[-1]
            data = {"ScannerDescription": lambda: description("Kv Wsd Test"),
                    "ScannerConfiguration": configuration, "ScannerStatus": status,
                    "DefaultScanTicket": default_ticket}.get(wanted)
            if data is None:
                parts.append('<wscn:ElementData Name="%s" Valid="false"/>' % el.text.strip())
            else:
                parts.append('<wscn:ElementData Name="wscn:%s" Valid="true">%s</wscn:ElementData>' %
                             (wanted, data()))
        body = envelope(NS_SCAN + "/GetScannerElementsResponse", msg_id,
                        "<wscn:GetScannerElementsResponse><wscn:ScannerElements>%s</wscn:ScannerElements>"
                        "</wscn:GetScannerElementsResponse>" % "".join(parts))
        if dev.kind == "slow":
            self.slow(body)
        else:
            self.reply(200, body)

    def op_ValidateScanTicket(self, base, dev, msg_id, request):
        ok = ticket_settings(find(request, "ScanTicket") or request) is not None
        self.answer("ValidateScanTicket", msg_id,
                    "<wscn:ValidateScanTicketResponse><wscn:ValidationInfo><wscn:ValidTicket>%s"
                    "</wscn:ValidTicket></wscn:ValidationInfo></wscn:ValidateScanTicketResponse>" %
                    ("true" if ok else "false"))

    def op_CreateScanJob(self, base, dev, msg_id, request):
        if dev.kind == "alwaysbusy" or dev.kind == "refuse":
            pass
        with self.server.lock:
            busy = dev.kind == "alwaysbusy" or dev.busy_left > 0
            if dev.busy_left > 0:
                dev.busy_left -= 1
        if busy:
            self.scanner_fault(msg_id, "ServerErrorNotAcceptingJobs", "The device is busy.", "Receiver", 503)
            return
        ticket = find(request, "ScanTicket")
        settings = ticket_settings(ticket, dev.kind == "floor") if ticket is not None and dev.kind != "refuse" else None
        if settings is None:
            self.scanner_fault(msg_id, "InvalidArgs", "The scan ticket is not valid.")
            return
        self.log("%s %s %s %d %d %d %d %d %s" % (base, settings["source"], settings["mode"], settings["res"],
                                                settings["x"], settings["y"], settings["w"], settings["h"],
                                                settings["format"]))
        with self.server.lock:
            job_id = dev.next_job
            dev.next_job += 1
            token = "token-%d-%s" % (job_id, uuid.uuid4().hex[:8])
            pages = 1 if settings["source"] == "Platen" else dev.feeder
            dev.jobs[job_id] = {"token": token, "settings": settings, "sent": 0, "pages": pages}
        line = settings["w"] * (1 if settings["mode"] == "Grayscale8" else 3)
        self.answer("CreateScanJob", msg_id,
                    "<wscn:CreateScanJobResponse><wscn:JobId>%d</wscn:JobId><wscn:JobToken>%s</wscn:JobToken>"
                    "<wscn:ImageInformation><wscn:MediaFrontImageInfo><wscn:PixelsPerLine>%d"
                    "</wscn:PixelsPerLine><wscn:NumberOfLines>%d</wscn:NumberOfLines><wscn:BytesPerLine>%d"
                    "</wscn:BytesPerLine></wscn:MediaFrontImageInfo></wscn:ImageInformation>"
                    "<wscn:DocumentFinalParameters>%s</wscn:DocumentFinalParameters></wscn:CreateScanJobResponse>" %
                    (job_id, token, settings["w"], settings["h"], line,
                     ET.tostring(find(ticket, "DocumentParameters"), encoding="unicode")
                     if find(ticket, "DocumentParameters") is not None else ""))

    def job(self, dev, request):
        try:
            job_id = int(text(request, "JobId"))
        except ValueError:
            return None, None
        with self.server.lock:
            return job_id, dev.jobs.get(job_id)

    def op_RetrieveImage(self, base, dev, msg_id, request):
        job_id, job = self.job(dev, request)
        if job is None or dev.kind == "vanish":
            self.scanner_fault(msg_id, "ClientErrorJobIdNotFound", "The job was not found.")
            return
        if text(request, "JobToken") != job["token"]:
            self.scanner_fault(msg_id, "ClientErrorInvalidJobToken", "The job token is not valid.")
            return
        with self.server.lock:
            page = job["sent"]
            more = page < job["pages"]
            if more:
                job["sent"] += 1
            else:
                dev.jobs.pop(job_id, None)
        if not more:
            self.scanner_fault(msg_id, "ClientErrorNoImagesAvailable", "The server has no images available.")
            return
        if job["settings"]["source"] == "Platen":
            with self.server.lock:
                dev.jobs.pop(job_id, None)
        image = self.server.page(job["settings"], page)
        boundary = "kvwsd-" + uuid.uuid4().hex
        start = "<soap-%s@kvwsd>" % uuid.uuid4().hex
        cid = "image-%s@kvwsd" % uuid.uuid4().hex
        soap = envelope(NS_SCAN + "/RetrieveImageResponse", msg_id,
                        '<wscn:RetrieveImageResponse><wscn:ScanData><xop:Include '
                        'xmlns:xop="http://www.w3.org/2004/08/xop/include" href="cid:%s"/></wscn:ScanData>'
                        "</wscn:RetrieveImageResponse>" % cid)
        body = ("--%s\r\nContent-Type: application/xop+xml; charset=UTF-8; type=\"application/soap+xml\"\r\n"
                "Content-Transfer-Encoding: binary\r\nContent-ID: %s\r\n\r\n" % (boundary, start)).encode() + soap
        body += ("\r\n--%s\r\nContent-Type: application/binary\r\nContent-Transfer-Encoding: binary\r\n"
                 "Content-ID: <%s>\r\n\r\n" % (boundary, cid)).encode() + image
        body += ("\r\n--%s--\r\n" % boundary).encode()
        if dev.kind == "cut":
            body = body[:len(body) - len(image) // 2 - len(boundary) - 8]
        self.reply(200, body, 'multipart/related; type="application/xop+xml"; boundary="%s"; start="%s"; '
                   'start-info="application/soap+xml"' % (boundary, start))

    def op_CancelJob(self, base, dev, msg_id, request):
        job_id, job = self.job(dev, request)
        self.log("CANCEL %s %s %s" % (base, job_id, "known" if job else "unknown"))
        if job is None:
            self.scanner_fault(msg_id, "ClientErrorJobIdNotFound", "The job was not found.")
            return
        with self.server.lock:
            dev.jobs.pop(job_id, None)
        self.answer("CancelJob", msg_id, "<wscn:CancelJobResponse/>")

    def op_GetJobElements(self, base, dev, msg_id, request):
        job_id, job = self.job(dev, request)
        if job is None:
            self.scanner_fault(msg_id, "ClientErrorJobIdNotFound", "The job was not found.")
            return
        state = "Processing" if job["sent"] < job["pages"] else "Completed"
        self.answer("GetJobElements", msg_id,
                    '<wscn:GetJobElementsResponse><wscn:JobElements><wscn:ElementData Name="wscn:JobStatus" '
                    'Valid="true"><wscn:JobStatus><wscn:JobId>%d</wscn:JobId><wscn:JobState>%s</wscn:JobState>'
                    "<wscn:ScansCompleted>%d</wscn:ScansCompleted></wscn:JobStatus></wscn:ElementData>"
                    "</wscn:JobElements></wscn:GetJobElementsResponse>" % (job_id, state, job["sent"]))

    def huge(self):
        head = b'<?xml version="1.0"?><soap:Envelope xmlns:soap="%s"><soap:Body>' % NS_SOAP.encode()
        chunk = b"<x>" + b"a" * 1020 + b"</x>"
        count = 64 * 1024
        self.send_response(200)
        self.send_header("Content-Type", "application/soap+xml")
        self.send_header("Content-Length", str(len(head) + count * len(chunk)))
        self.end_headers()
        try:
            self.wfile.write(head)
            for _ in range(count):
                if self.server.stopping.is_set():
                    return
                self.wfile.write(chunk)
        except OSError:
            pass

    def slow(self, body):
        self.send_response(200)
        self.send_header("Content-Type", "application/soap+xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                if self.server.stopping.wait(2):
                    return
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def page(self, settings, page):
        """The PNG of a page, drawn once, so that a benchmark measures its clients."""
        key = (tuple(sorted(settings.items())), page)
        with self.lock:
            data = self.pages.get(key)
        if data is None:
            data = escl_scanner.png(*draw(settings, page))
            with self.lock:
                if len(self.pages) >= 16:
                    self.pages.pop(next(iter(self.pages)))
                self.pages[key] = data
        return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--feeder", type=int, default=3)
    ap.add_argument("--log")
    ap.add_argument("--trace")
    args = ap.parse_args()

    server = Server(("127.0.0.1", 0), Handler)
    server.lock = threading.Lock()
    server.stopping = threading.Event()
    server.devices = {}
    server.pages = {}
    server.feeder = args.feeder
    server.log = args.log
    server.trace = args.trace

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
