#!/usr/bin/env python3
"""The MSI package under Wine's msiexec, in a fresh prefix of the package's width.

One run, one prefix, in the order an administrator's machine would see it:

  1. install (default features): a stale subkey of the class key is deleted (ForceRemove), files
     are in place, kvscan of every width the package carries lists the devices of a store this test
     writes, the SANE and eSCL network drivers and the options proxy are installed and registered,
     kvscan of every width adds an eSCL test scanner (on 127.0.0.1) by its URL, scans from it through
     the installed driver and removes it again,
     the sample driver is omitted, the TWAIN data source is in the Windows folder's twain_32 (and
     twain_64), and kvscan of the machine's width runs by its name alone (its
     folder is on the system PATH);
  2. add the sample driver feature: its file and registration appear; the registry the package
     wrote is compared with what regsvr32 writes for the same files in a copy of the fresh prefix;
     the sample driver's options are read and set from another apartment than the driver object's,
     through the installed proxies, by a probe of every width (which fails before the install);
  3. repair of a deleted file and registry key;  4. upgrade to a newer package built here (same UpgradeCode, one product afterwards),
     and the older package is refused over it;  5. remove the sample feature;  6. uninstall: no
     file of the package (the TWAIN data source too) and no key it wrote remain (whole-registry export before install and after
     uninstall compared, Wine's own churn aside).

The user's current scanner (chosen with kvscan before anything else happens to the package) must
read the same after every step.  The x64 package also checks that the x86 package refuses a 64-bit
machine.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

PROXY_CLASS = "{AA43160F-9DF9-4929-886A-1931AB89859A}"
MANAGER_CLSID = "{0BAB7B0A-53A5-484C-AD1A-0E7082FB7F46}"
SAMPLE_CLSID = "{86124F1E-324E-4CA2-BE52-CB4618658F8C}"
SANE_CLSID = None  # read from kvsane.h at start
ESCL_CLSID = None  # read from kvescl.h at start
WSD_CLSID = None  # read from kvwsd.h at start
OPTIONS_IID = None  # read from kvscanopt.idl at start: the options proxy's interface and marshaling class
SCANNER_CATID = "{DB5E74C3-27DE-4B58-A1D5-BB95FAD4F274}"
SETTINGS_KEY = r"HKEY_CURRENT_USER\Software\Korvane\Brimline\kvdevmgr"
CLASS_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"
CLASSES = r"HKEY_LOCAL_MACHINE\Software\Classes"
ENVIRONMENT_KEY = r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Session Manager\Environment"

# The store: three scanners driven by the sample driver's class.  Their model numbers are in the
# store, so listing them needs no driver.
STORE = [
    ("0000", "Flatbed One", r"\\\\.\\usbscan0", "KVS-620", "SN-1"),
    ("0001", "Flatbed Two", r"\\\\.\\usbscan1", "KVS-640", "SN-2"),
    ("0002", "Sheet Feeder", r"\\\\.\\usbscan2", "KVS-300", "SN-3"),
]

# Keys Wine itself writes meanwhile: the display driver's status (the test runs without X), written
# by the first program that asks for a window station.  The installer's own bookkeeping
# (Installer\..., Uninstall\...) is not here: uninstall must take it out too.
CHURN = [
    r"hkey_local_machine\system\currentcontrolset\control\video",
]
# The Windows Installer's own containers, which stay (empty) once a first product was installed.
INSTALLER_CONTAINERS = [
    r"hkey_local_machine\software\classes\installer",
    r"hkey_local_machine\software\classes\installer\features",
    r"hkey_local_machine\software\classes\installer\products",
    r"hkey_local_machine\software\classes\installer\upgradecodes",
    r"hkey_local_machine\software\microsoft\windows\currentversion\installer\upgradecodes",
    r"hkey_local_machine\software\microsoft\windows\currentversion\installer\userdata",
    r"hkey_local_machine\software\microsoft\windows\currentversion\installer\userdata\s-1-5-18",
    r"hkey_local_machine\software\microsoft\windows\currentversion\installer\userdata\s-1-5-18\components",
    r"hkey_local_machine\software\microsoft\windows\currentversion\installer\userdata\s-1-5-18\products",
]

WINE64 = "/usr/lib/wine/wine64"

failures = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Prefix:
    def __init__(self, path, arch):
        self.path = path
        self.arch = arch
        self.env = dict(os.environ, WINEPREFIX=path, WINEARCH=arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)

    def create(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        subprocess.run(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        self.stop()

    def start(self):
        subprocess.run(["wineserver", "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        subprocess.run(["wineserver", "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def run(self, *args, loader="wine"):
        # Output goes through a file: processes Wine starts on the program's behalf may keep
        # inherited pipes open after it ends.
        with tempfile.TemporaryFile() as out:
            rc = subprocess.run([loader, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT).returncode
            out.seek(0)
            return rc, out.read().decode("utf-8", "replace")

    def system(self, name, *args):
        """One of Wine's own programs, of the prefix's width (the wine wrapper would start the
        32-bit one of a 64-bit prefix)."""
        return self.run(name, *args, loader=WINE64 if self.arch == "win64" else "wine")

    def drive_c(self, windows_path):
        assert windows_path[:3].upper() == "C:\\"
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def export(self, key=None):
        fd, tmp = tempfile.mkstemp(suffix=".reg", dir=self.path)
        os.close(fd)
        args = ["/e", winpath(tmp)]
        if key:
            args.append(key)
        rc, out = self.system("regedit", *args)
        with open(tmp, "rb") as f:
            data = f.read()
        os.unlink(tmp)
        if rc != 0 and not data:
            return {}
        return parse_reg(data)

    def import_reg(self, text):
        fd, tmp = tempfile.mkstemp(suffix=".reg", dir=self.path)
        with os.fdopen(fd, "w", encoding="utf-16") as f:
            f.write(text)
        rc, out = self.system("regedit", "/s", winpath(tmp))
        os.unlink(tmp)
        return rc

    def msiexec(self, *args):
        return self.system("msiexec", *args, "/qn")


def winpath(path):
    return "Z:" + os.path.realpath(path).replace("/", "\\")


def parse_reg(data):
    """A regedit export as {key (lower case): (key, {value name (lower case): (name, data)})}."""
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8", "replace")
    keys = {}
    current = None
    pending = ""
    for raw in text.splitlines():
        line = pending + raw.strip() if pending else raw.rstrip("\r")
        if line.endswith("\\") and not line.startswith("["):
            pending = line[:-1]
            continue
        pending = ""
        if line.startswith("[") and line.endswith("]"):
            name = line[1:-1]
            current = keys.setdefault(name.lower(), (name, {}))[1]
            continue
        if current is None or not line or line.startswith(";") or line.startswith("Windows Registry"):
            continue
        if line.startswith("@="):
            current[""] = ("@", line[2:])
            continue
        m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
        if m:
            current[m.group(1).lower()] = (m.group(1), m.group(2))
    return keys


def diff(before, after, ignore=()):
    """Keys and values added, changed or removed, as readable lines."""
    def ignored(key):
        return any(key == p or key.startswith(p + "\\") for p in ignore)

    lines = []
    for key in sorted(set(before) | set(after)):
        if ignored(key):
            continue
        b = before.get(key)
        a = after.get(key)
        if b is None:
            lines.append("+ [%s]" % a[0])
            lines.extend("+   %s=%s" % v for v in sorted(a[1].values()))
        elif a is None:
            lines.append("- [%s]" % b[0])
        else:
            for name in sorted(set(b[1]) | set(a[1])):
                if b[1].get(name, (None, None))[1] != a[1].get(name, (None, None))[1]:
                    lines.append("~ [%s] %s: %s -> %s" % (b[0], name, b[1].get(name, ("", None))[1],
                                                          a[1].get(name, ("", None))[1]))
    return lines


def added_entries(before, after):
    """What a step wrote: keys and values new or changed since `before`, normalised for comparing."""
    entries = set()
    for key, (name, values) in after.items():
        old = before.get(key, (None, {}))[1]
        if key not in before:
            entries.add((key, None, None))
        for vname, (_, data) in values.items():
            if old.get(vname, (None, None))[1] != data:
                entries.add((key, vname, data.lower()))
    return entries


def scanner_names(text):
    """Every friendly name in kvscan's JSON document, wherever the document keeps them."""
    names = []

    def walk(node):
        if isinstance(node, dict):
            for k, v in node.items():
                if k.lower() == "friendlyname" and isinstance(v, str):
                    names.append(v)
                else:
                    walk(v)
        elif isinstance(node, list):
            for v in node:
                walk(v)

    start = text.find("{")
    try:
        walk(json.loads(text[start:]) if start >= 0 else None)
    except ValueError:
        return None
    return sorted(names)


def store_reg():
    lines = ["Windows Registry Editor Version 5.00", ""]
    for index, name, device, model, serial in STORE:
        lines += ["[%s\\%s]" % (CLASS_KEY, index), '"FriendlyName"="%s"' % name,
                  '"CreateFileName"="%s"' % device, "",
                  "[%s\\%s\\DeviceData]" % (CLASS_KEY, index), '"VornicCLSID"="%s"' % SAMPLE_CLSID,
                  '"VornicIOType"=dword:00000001', '"ModelString"="%s"' % model,
                  '"WendContextID"="%s"' % serial, ""]
    return "\r\n".join(lines) + "\r\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", choices=["x86", "x64"], required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--package", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("builds", nargs="+", help="the 32-bit build tree, then the 64-bit one for x64")
    opt = ap.parse_args()
    started = time.monotonic()
    global SANE_CLSID, ESCL_CLSID, WSD_CLSID, OPTIONS_IID
    with open(os.path.join(opt.source, "drivers", "sane_network", "kvsane.h")) as f:
        SANE_CLSID = header_clsid(f.read(), "CLSID_KVSaneNetworkScanner")
    with open(os.path.join(opt.source, "drivers", "escl", "kvescl.h")) as f:
        ESCL_CLSID = header_clsid(f.read(), "CLSID_KVEsclScanner")
    with open(os.path.join(opt.source, "drivers", "wsd", "kvwsd.h")) as f:
        WSD_CLSID = header_clsid(f.read(), "CLSID_KVWsdScanner")
    with open(os.path.join(opt.source, "idl", "kvscanopt.idl")) as f:
        OPTIONS_IID = idl_iid(f.read(), "IScannerOptions")

    x64 = opt.arch == "x64"
    # Where each width's parts go, and which build tree provides them.
    widths = {32: ("C:\\Program Files (x86)\\kvdevmgr" if x64 else "C:\\Program Files\\kvdevmgr", opt.builds[0])}
    if x64:
        widths[64] = ("C:\\Program Files\\kvdevmgr", opt.builds[1])
    # What the default features install, for every width.
    files = ["kvdevmgr.dll", "kvscanoptps.dll", "kvscan.exe", "kvsane.dll", "kvescl.dll", "kvwsd.dll"]

    os.makedirs(opt.work, exist_ok=True)
    prefix = Prefix(os.path.join(opt.work, "prefix"), "win64" if x64 else "win32")
    reference = Prefix(os.path.join(opt.work, "refprefix"), prefix.arch)
    print("creating a fresh %s prefix" % prefix.arch, flush=True)
    prefix.create()
    shutil.rmtree(reference.path, ignore_errors=True)
    shutil.copytree(prefix.path, reference.path, symlinks=True)

    # A newer version of the same package, built from the same tables.
    parts = [int(p) for p in opt.version.split(".")] + [0, 0]
    newer_version = "%d.%d.%d" % (parts[0], parts[1], parts[2] + 1)
    newer = os.path.join(opt.work, "kvdevmgr-%s-%s.msi" % (newer_version, opt.arch))
    build = [os.path.join(opt.source, "tools", "build-msi.sh"), "package", opt.arch]
    subprocess.run(["bash", *build, newer_version, newer, *opt.builds], check=True)

    try:
        prefix.start()
        reference.start()
        if x64:
            x86 = os.path.join(opt.builds[0], "installer", "kvdevmgr-%s-x86.msi" % opt.version)
            rc, _ = prefix.msiexec("/i", winpath(x86)) if os.path.exists(x86) else (0, "")
            check(rc != 0, "the x86 package (%s) refuses a 64-bit machine (exit code %d)" % (x86, rc))

        check(prefix.import_reg(store_reg()) == 0, "the store of %d scanners is written" % len(STORE))
        baseline = prefix.export()
        check(len(baseline) > 1000, "the whole registry exports (%d keys)" % len(baseline))
        path_before = system_path_value(prefix)

        def current_setting():
            return prefix.export(SETTINGS_KEY)

        def kvscan_lists(step):
            expected = sorted(name for _, name, _, _, _ in STORE)
            for width, (folder, _) in sorted(widths.items()):
                rc, out = prefix.run(folder + "\\kvscan.exe", "--json", "list")
                names = scanner_names(out)
                check(rc == 0 and names == expected,
                      "%s: %d-bit kvscan lists the store's scanners (exit %d, %s)" % (step, width, rc, names))

        def files_present(step, sample):
            for width, (folder, _) in sorted(widths.items()):
                for f in files + ["kvsample.dll"]:
                    want = f != "kvsample.dll" or sample
                    there = os.path.exists(prefix.drive_c(folder + "\\" + f))
                    check(there == want, "%s: %s\\%s is %s" % (step, folder, f, "there" if want else "absent"))

        # The TWAIN data source of each width, where the managers of that width look.
        twain_folders = {32: "C:\\windows\\twain_32", 64: "C:\\windows\\twain_64"}

        def twain_source_present(step, want):
            for width in sorted(widths):
                path = twain_folders[width] + "\\kvdevmgr.ds"
                there = os.path.exists(prefix.drive_c(path))
                check(there == want, "%s: %s is %s" % (step, path, "there" if want else "absent"))

        def driver_registered(clsid):
            classes = prefix.export(CLASSES)
            return {
                "class": any(k.endswith("\\clsid\\" + clsid.lower() + "\\inprocserver32") for k in classes),
                "category": ("%s\\component categories\\%s" % (CLASSES, SCANNER_CATID)).lower() in classes,
            }

        def sample_registered():
            # The category itself is shared with the SANE driver: the sample's own membership counts.
            classes = prefix.export(CLASSES)
            member = "%s\\clsid\\%s\\implemented categories\\%s" % (CLASSES, SAMPLE_CLSID, SCANNER_CATID)
            return {
                "class": any(k.endswith("\\clsid\\" + SAMPLE_CLSID.lower() + "\\inprocserver32") for k in classes),
                "category": member.lower() in classes,
            }

        def system_path():
            # reg shows the value as text whatever its type (Wine's is REG_EXPAND_SZ).
            rc, out = prefix.system("reg", "query", ENVIRONMENT_KEY, "/v", "PATH")
            m = re.search(r"^\s*PATH\s+REG_\w+\s+(.*?)\s*$", out, re.M | re.I)
            return m.group(1) if rc == 0 and m else ""

        native_folder = widths[max(widths)][0]

        def options_proxy_registered():
            """The options interface names its own marshaling class in every registry view, and that
            class is served by the installed kvscanoptps.dll of each width."""
            classes = prefix.export(CLASSES)
            iid = OPTIONS_IID.lower()
            stubs = [reg_text(v.get("", ("", ""))[1]).upper() for k, (_, v) in classes.items()
                     if k.endswith("\\interface\\%s\\proxystubclsid32" % iid)]
            servers = sorted(reg_text(v.get("", ("", ""))[1]).replace("\\\\", "\\").lower()
                             for k, (_, v) in classes.items() if k.endswith("\\clsid\\%s\\inprocserver32" % iid))
            return (stubs == [OPTIONS_IID] * len(widths) and
                    servers == sorted((folder + "\\kvscanoptps.dll").lower() for folder, _ in widths.values()),
                    stubs, servers)

        def options_probe(step, works):
            """The sample driver's options from another apartment, by each width's probe."""
            for width, (_, build_dir) in sorted(widths.items()):
                probe = os.path.join(build_dir, "bin", "options_probe.exe")
                rc, out = prefix.run(probe) if width == 32 else prefix.system(probe)
                check((rc == 0) == works, "%s: the %d-bit options probe %s (exit %d, %s)" % (
                    step, width, "reaches the options through proxies" if works else "fails", rc,
                    out.strip().splitlines()[-1] if out.strip() else ""))

        def escl_scanner_scans(step):
            """An eSCL scanner (the test scanner, on a free port of 127.0.0.1) added with kvscan add
            URL scans through the installed eSCL driver, by kvscan of every width, and is removed
            again."""
            scanner_dir = os.path.join(opt.work, "escl")
            shutil.rmtree(scanner_dir, ignore_errors=True)
            os.makedirs(scanner_dir)
            port_file = os.path.join(scanner_dir, "port")
            server = subprocess.Popen([sys.executable, os.path.join(opt.source, "tests", "escl", "escl_scanner.py"),
                                       "--port-file", port_file], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10
                while not (os.path.exists(port_file) and os.path.getsize(port_file)) and time.monotonic() < deadline:
                    time.sleep(0.05)
                if not check(os.path.exists(port_file), "%s: the eSCL test scanner listens" % step):
                    return
                with open(port_file) as f:
                    url = "http://127.0.0.1:%s/eSCL" % f.read().strip()
                name = "Office eSCL"
                for width, (folder, _) in sorted(widths.items()):
                    kvscan = folder + "\\kvscan.exe"
                    run = prefix.run if width == 32 else prefix.system
                    rc, out = run(kvscan, "add", url, "--name", name)
                    check(rc == 0, "%s: %d-bit kvscan add %s (exit %d)" % (step, width, url, rc))
                    page = "C:\\escl-page-%d.pnm" % width
                    rc, out = run(kvscan, "scan", "--name", name, "-o", page, "--dpi", "75", "--mode", "grey",
                                  "--json")
                    start = out.find("{")
                    try:
                        width_px = json.loads(out[start:]).get("width") if start >= 0 else None
                    except ValueError:
                        width_px = None
                    there = os.path.exists(prefix.drive_c(page))
                    # 2550 300ths of an inch at 75 dpi.
                    check(rc == 0 and width_px == 638 and there,
                          "%s: %d-bit kvscan scans a page from it (exit %d, width %s, %s)" % (
                              step, width, rc, width_px, out.strip().splitlines()[-1][:120] if out.strip() else ""))
                    if there:
                        os.unlink(prefix.drive_c(page))
                    rc, out = run(kvscan, "remove", "--name", name)
                    check(rc == 0, "%s: %d-bit kvscan removes it again (exit %d)" % (step, width, rc))
            finally:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()

        def setting_kept(step):
            check(current_setting() == chosen, "%s: the current scanner is untouched" % step)

        # A stale subkey of the class key, as an older registration might leave: the class script
        # marks the key ForceRemove, so the install deletes it before writing.
        stale = CLASSES + "\\CLSID\\" + MANAGER_CLSID + "\\Stale"
        rc, _ = prefix.system("reg", "add", stale, "/v", "Left", "/d", "over", "/f")
        check(rc == 0, "a stale key below the manager's class key is written")

        # Nothing marshals the options yet: the probe shows what it needs.
        options_probe("before the install", works=False)

        # 1. Install with the default features.
        rc, out = prefix.msiexec("/i", winpath(opt.package))
        check(rc == 0, "install %s (exit code %d)" % (os.path.basename(opt.package), rc))
        check(stale.lower() not in prefix.export(CLASSES), "install: the stale key is gone (ForceRemove)")
        files_present("install", sample=False)
        twain_source_present("install", True)
        check(not any(sample_registered().values()), "install: the sample driver is not registered")
        check(all(driver_registered(SANE_CLSID).values()), "install: the SANE network driver is registered")
        check(all(driver_registered(ESCL_CLSID).values()), "install: the eSCL network driver is registered")
        check(all(driver_registered(WSD_CLSID).values()), "install: the WSD network driver is registered")
        ok, stubs, servers = options_proxy_registered()
        check(ok, "install: the options interface's proxy is registered for every width (%s, %s)" % (stubs, servers))
        path = system_path()
        check(native_folder.lower() in [p.rstrip("\\") for p in path.lower().split(";")],
              "install: %s is on the system PATH (%s)" % (native_folder, path))
        rc, out = prefix.run("cmd", "/c", "kvscan", "--version", loader=WINE64 if x64 else "wine")
        check(rc == 0 and "kvscan" in out, "install: kvscan runs by its name (exit %d, %s)" % (rc, out.strip()[:80]))
        kvscan_lists("install")
        escl_scanner_scans("install")
        # The user's choice, made through the installed library.
        folder = widths[max(widths)][0]
        rc, out = prefix.run(folder + "\\kvscan.exe", "use", STORE[1][1])
        chosen = current_setting()
        check(rc == 0 and len(chosen) == 1, "kvscan use %s writes the current-scanner setting" % STORE[1][1])

        # 2. The sample driver feature, and the registry compared with self-registration's.
        rc, out = prefix.msiexec("/i", winpath(opt.package), "ADDLOCAL=SampleDriver")
        check(rc == 0, "add the sample driver feature (exit code %d)" % rc)
        files_present("sample feature", sample=True)
        check(all(sample_registered().values()), "sample feature: the driver class and its category are registered")
        options_probe("sample feature", works=True)
        setting_kept("sample feature")
        installed = prefix.export(CLASSES)

        ref_before = reference.export(CLASSES)
        # The machine's own width first: type library registration keeps the folder of the first
        # library it registers as HELPDIR, and the package names the native library's folder.
        for width, (folder, build_dir) in sorted(widths.items(), reverse=True):
            os.makedirs(reference.drive_c(folder), exist_ok=True)
            registered = ["kvdevmgr.dll", "kvscanoptps.dll", "kvsample.dll", "kvsane.dll", "kvescl.dll", "kvwsd.dll"]
            for f in registered:
                shutil.copy(os.path.join(build_dir, "bin", f), reference.drive_c(folder + "\\" + f))
            for f in registered:
                if width == 32:
                    rc, out = reference.run("regsvr32", "/s", folder + "\\" + f)
                else:
                    rc, out = reference.system("regsvr32", "/s", folder + "\\" + f)
                check(rc == 0, "reference: %d-bit regsvr32 %s (exit code %d)" % (width, f, rc))
        ref_after = reference.export(CLASSES)

        package_entries = {e for e in added_entries(baseline_classes(baseline), installed)
                           if "\\installer\\" not in e[0] and not e[0].endswith("\\installer")}
        ref_entries = added_entries(ref_before, ref_after)
        only_package = sorted(package_entries - ref_entries, key=str)
        only_reference = sorted(ref_entries - package_entries, key=str)
        for e in only_package[:20]:
            print("      only the package wrote:", e)
        for e in only_reference[:20]:
            print("      only regsvr32 wrote:  ", e)
        check(not only_package and not only_reference and len(ref_entries) > 50,
              "the package's registration equals regsvr32's (%d entries)" % len(ref_entries))
        # The new parts on their own: present, and the same in both.
        for what, ident in [("the eSCL driver's class", ESCL_CLSID), ("the WSD driver's class", WSD_CLSID),
                            ("the options proxy", OPTIONS_IID)]:
            part = {e for e in package_entries if ident.lower() in e[0]}
            check(part and part == {e for e in ref_entries if ident.lower() in e[0]},
                  "%s: the package's %d entries equal regsvr32's" % (what, len(part)))
        stubs = sorted({k for k, n, d in package_entries if k.endswith("\\proxystubclsid32")})
        named = {k: installed[k][1].get("", ("", ""))[1].strip('"').upper() for k in stubs}
        ours = [k for k in stubs if named[k] == PROXY_CLASS]
        options = [k for k in stubs if named[k] == OPTIONS_IID and OPTIONS_IID.lower() in k]
        check(len(ours) == 10 * len(widths) and len(options) == len(widths) and len(stubs) == 11 * len(widths),
              "every interface of the library names its proxy class, the options interface its own "
              "(%d and %d of %d keys)" % (len(ours), len(options), len(stubs)))

        # 3. Repair, of a damaged installation: a file and a registry key gone.
        damaged_folder = widths[min(widths)][0]
        os.unlink(prefix.drive_c(damaged_folder + "\\kvscan.exe"))
        rc, _ = prefix.system("reg", "delete", CLASSES + "\\CLSID\\" + MANAGER_CLSID + "\\InprocServer32", "/f")
        check(rc == 0 and registration(prefix) != registration_of(installed), "the installation is damaged")
        # The same repair as /fa: Wine's msiexec /f does not find a per-machine product (1605).
        rc, out = prefix.msiexec("/i", winpath(opt.package), "REINSTALL=ALL", "REINSTALLMODE=amus")
        check(rc == 0, "repair (exit code %d)" % rc)
        check(registration(prefix) == registration_of(installed), "repair: the registration is whole again")
        check(os.path.exists(prefix.drive_c(damaged_folder + "\\kvscan.exe")), "repair: kvscan.exe is back")
        setting_kept("repair")
        kvscan_lists("repair")

        # 4. Upgrade in place, and no downgrade.
        rc, out = prefix.msiexec("/i", winpath(newer), "ADDLOCAL=ALL")
        check(rc == 0, "upgrade to %s (exit code %d)" % (newer_version, rc))
        products = [v for k, (n, v) in prefix.export(
            r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Uninstall").items()
            if v.get("displayname", ("", ""))[1].strip('"').startswith("kvdevmgr")]
        versions = [v.get("displayversion", ("", ""))[1].strip('"') for v in products]
        check(versions == [newer_version], "upgrade: one product is installed, version %s (%s)" % (newer_version, versions))
        files_present("upgrade", sample=True)
        check(registration(prefix) == registration_of(installed), "upgrade: the registration is the same")
        setting_kept("upgrade")
        kvscan_lists("upgrade")
        rc, out = prefix.msiexec("/i", winpath(opt.package))
        check(rc != 0, "the older package is refused over the newer one (exit code %d)" % rc)

        # 5. The sample driver feature removed again.
        rc, out = prefix.msiexec("/i", winpath(newer), "REMOVE=SampleDriver")
        check(rc == 0, "remove the sample driver feature (exit code %d)" % rc)
        files_present("sample removed", sample=False)
        check(not any(sample_registered().values()), "sample removed: the driver is no longer registered")
        kvscan_lists("sample removed")

        # 6. Uninstall.
        rc, out = prefix.msiexec("/x", winpath(newer))
        check(rc == 0, "uninstall (exit code %d)" % rc)
        for width, (folder, _) in sorted(widths.items()):
            check(not os.path.exists(prefix.drive_c(folder)), "uninstall: %s is gone" % folder)
        twain_source_present("uninstall", False)
        path = system_path_value(prefix)
        check(path == path_before, "uninstall: the system PATH is exactly as before (%s, before %s)"
              % (reg_text(path[1]), reg_text(path_before[1])))
        setting_kept("uninstall")
        after = prefix.export()
        # The user's own settings stay, as seen through HKEY_CURRENT_USER and HKEY_USERS.
        user_settings = [k for k in after if k.endswith("\\software\\korvane") and k not in baseline]
        empty_containers = [k for k in INSTALLER_CONTAINERS if k in after and not after[k][1]]
        left = diff(baseline, after, ignore=CHURN + user_settings)
        left = [line for line in left if not any(line.lower() == "+ [%s]" % k for k in empty_containers)]
        for line in left[:30]:
            print("      left behind:", line)
        check(not left, "uninstall: the registry is as before the install (%d differences)" % len(left))
    finally:
        prefix.kill()
        reference.kill()

    print("%s package: %d failure(s), %.0f s" % (opt.arch, len(failures), time.monotonic() - started))
    return 1 if failures else 0


def reg_text(data):
    """The text of a regedit export's string or expandable string value."""
    if data.startswith("hex(2):"):
        raw = bytes(int(x, 16) for x in data[7:].replace("\\", "").split(",") if x.strip())
        return raw.decode("utf-16-le").rstrip("\0")
    return data.strip('"')


def system_path_value(prefix):
    """The system PATH as the registry holds it, its type and text exactly."""
    env = prefix.export(ENVIRONMENT_KEY).get(ENVIRONMENT_KEY.lower(), ("", {}))[1]
    return env.get("path", ("", ""))


def header_clsid(header, name):
    """The braced class identifier a driver's header initialises under name."""
    m = re.search(name + r"\s*=\s*\{\s*0x([0-9a-fA-F]+),\s*0x([0-9a-fA-F]+),\s*0x([0-9a-fA-F]+),"
                  r"\s*\{([^}]*)\}", header)
    b = [int(x, 16) for x in re.findall(r"0x([0-9a-fA-F]+)", m.group(4))]
    return "{%08X-%04X-%04X-%02X%02X-%s}" % (int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16), b[0], b[1],
                                             "".join("%02X" % x for x in b[2:]))


def idl_iid(idl, interface):
    """The braced identifier of an interface, from the uuid attribute before its declaration."""
    m = re.search(r"uuid\(([0-9A-Fa-f-]{36})\)[^\]]*\]\s*interface\s+" + interface + r"\b", idl)
    return "{%s}" % m.group(1).upper()


def registration_of(classes):
    """The class registrations of an export, without the Windows Installer's own bookkeeping."""
    prefix = (CLASSES + "\\Installer").lower()
    return {k: v for k, v in classes.items() if k != prefix and not k.startswith(prefix + "\\")}


def registration(p):
    return registration_of(p.export(CLASSES))


def baseline_classes(whole):
    prefix = CLASSES.lower()
    return {k: v for k, v in whole.items() if k == prefix or k.startswith(prefix + "\\")}


if __name__ == "__main__":
    sys.exit(main())
