#!/usr/bin/env python3
"""Downloads through the product's network code on QEMU AArch64, on Debian's AAVMF (CASE) or on
today's EDK II build (fw2026.CASE; see ../firmware.py).

Boots NetDownload.efi (the product's interface discovery, DHCP bring-up, download records and
FileDownloader, see NetDownload.cpp) on a closed user network: the guest reaches only nginx on
host loopback, through QEMU's guestfwd at 10.0.2.100 (HTTP on guest port 8080, HTTPS on 8443/8444).
Each case starts its own nginx on free ports, with its own files, certificates and firmware
variables, and checks what the program reports (interface, dialog label, ErrorCode, HttpStatus,
the SHA-256 of what arrived), what nginx served and what the product logged on a USB stick.

    run_download.py --image NetDownload.efi CASE...      run cases (default: all)
    run_download.py --list                               print the case names (fw2026.CASE too)

Other scripts (benchmarks) may import this file and call boot_download().
"""

import argparse
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.dont_write_bytecode = True  # keep the source tree clean

import firmware  # noqa: E402  (the firmware vintages)
import qemu  # noqa: E402  (QEMU's machine and serial console, as the scenario rig runs them)
import servers  # noqa: E402  (the file servers)
from faultfront import Cut, FaultFront, Stall  # noqa: E402  (the faults of a transfer)
from rig import (GUEST_SERVER, TestPki, kill_group,  # noqa: E402
                 monitor_command, read_stick_log, run_quiet)
from product import LOG_RESUMED, RETRY_OFFER  # noqa: E402  (what the product shows)

GUEST_HTTP_PORT = 8080
GUEST_HTTPS_PORT = 8443
PREFIX = "download-e2e: "
ESC = b"\x1b"

EFI_SUCCESS = 0
EFI_ABORTED = 0x8000000000000015
EFI_NOT_FOUND = 0x800000000000000E
EFI_NO_MEDIA = 0x800000000000000C
ERROR_CODE_START = 10  # what the program starts ErrorCode with; a clean success leaves it
HTTP_STATUS_206 = 9    # EFI_HTTP_STATUS_CODE index of 206 Partial Content


def payload(size: int, seed: int) -> bytes:
    """Fixed pseudo-random bytes: the same file on every run."""
    return random.Random(seed).randbytes(size)


# ---- one boot -----------------------------------------------------------------------------------

class Boot:
    """What one run of NetDownload.efi left: console, its report lines, the product's log."""

    def __init__(self):
        self.console = ""
        self.lines = []         # report lines without the prefix
        self.log = None         # bytes of \OrvaneLog\boot.log, None without a stick
        self.exited = False     # QEMU ended by itself (the program's shutdown)
        self.seconds = 0.0
        self.work = None

    def fields(self, kind):
        """key=value fields of every report line of that kind, in order."""
        out = []
        for line in self.lines:
            if line.split(" ", 1)[0] == kind:
                out.append(dict(t.split("=", 1) for t in line.split(" ")[1:] if "=" in t))
        return out

    def first(self, kind):
        found = self.fields(kind)
        return found[0] if found else {}

    def digests(self):
        """round -> hex digest (or "none")."""
        out = {}
        for line in self.lines:
            parts = line.split(" ")
            if parts[0] == "sha256" and len(parts) >= 3:
                out[int(parts[1].split("=")[1])] = parts[2]
        return out

    def log_entries(self):
        return [] if self.log is None else self.log.decode("latin-1").split("\r")

    def log_has(self, text):
        return any(text in entry for entry in self.log_entries())


_firmware = None


def firmware_in_use():
    """The firmware the cases boot: what run_case() chose, else Debian's AAVMF (for the benchmarks
    that import this file)."""
    global _firmware
    if _firmware is None:
        _firmware = firmware.aavmf()
    return _firmware


def build_stick(path):
    run_quiet(["mkfs.vfat", "-C", path, "4096"])
    run_quiet(["mmd", "-i", path, "::OrvaneLog"])


def boot_download(image, work, url, forwards, wifi=False, ca_der=None, repeat=1, resume=0, stick=True,
                  timeout=90.0, extra_options="", link="up", qemu_args=()):
    """Boots NetDownload.efi once in `work` and returns a Boot.

    url: what the guest fetches (e.g. http://10.0.2.100:8080/file), or a list of up to four URLs
    fetched in order (rounds 1, 2, ...). forwards: guest port ->
    host loopback port, reached at 10.0.2.100 through guestfwd (the only thing the guest can
    reach). ca_der: a DER certificate the program enrols as the firmware's TLS CA. stick: a USB
    stick holding \\OrvaneLog, so the product logs (logging costs time: leave it off to measure).
    link: "up"; "down" (the NIC's link is down from the start); "down-then-up" (down until the
    product's R / Esc prompt, which is then answered with R once the link is up again). Every
    other prompt is answered with Esc. qemu_args: further QEMU arguments (a benchmark's -icount)."""
    boot = Boot()
    boot.work = work
    fw = firmware_in_use()
    vars_copy = fw.copy_vars(os.path.join(work, "vars.fd"))
    options = " ".join(f"url={u}" for u in ([url] if isinstance(url, str) else url))
    if wifi:
        options += " wifi=on"
    if ca_der is not None:
        options += " ca=initrd"
    if repeat != 1:
        options += f" repeat={repeat}"
    if resume:
        options += f" resume={resume}"
    if extra_options:
        options += " " + extra_options
    netdev = "user,id=n0,restrict=on" + "".join(
        f",guestfwd=tcp:{GUEST_SERVER}:{guest}-cmd:socat - TCP:127.0.0.1:{host}" for guest, host in forwards.items())
    cmd = [*qemu.machine(fw, vars_copy, 1024), "-kernel", image, "-append", options, *qemu.CONSOLE,
           "-netdev", netdev, "-device", "virtio-net-pci,netdev=n0,romfile="]
    cmd += list(qemu_args)  # e.g. a benchmark's -icount
    monitor = os.path.join(work, "monitor.sock")
    if link != "up":
        # Paused at the start, so that the firmware never sees the link up.
        cmd += ["-S", *qemu.monitor(monitor)]
    if ca_der is not None:
        cmd += ["-initrd", ca_der]
    stick_path = None
    if stick:
        stick_path = os.path.join(work, "usb.img")
        build_stick(stick_path)
        cmd += qemu.stick(stick_path)

    start = time.monotonic()
    proc, serial = qemu.launch(cmd, work)
    try:
        if link != "up":
            monitor_command(monitor, "set_link n0 off")
            monitor_command(monitor, "cont")
        deadline = start + timeout
        answered = 0
        while proc.poll() is None and time.monotonic() < deadline:
            text = serial.text()
            # A failed bring-up waits for R or Esc: Esc ends the run.
            if text.count(RETRY_OFFER) > answered:
                answered = text.count(RETRY_OFFER)
                key = ESC
                if link == "down-then-up" and answered == 1:
                    monitor_command(monitor, "set_link n0 on")
                    key = b"r"
                try:
                    serial.send(key)
                except BrokenPipeError:
                    pass
            time.sleep(0.1)
        boot.exited = proc.poll() is not None
    finally:
        kill_group(proc)
        serial.close()
    boot.seconds = time.monotonic() - start
    boot.console = serial.text()
    for line in boot.console.split("\n"):
        at = line.find(PREFIX)
        if at >= 0:
            boot.lines.append(line[at + len(PREFIX):].strip())
    if stick_path is not None:
        boot.log = read_stick_log(stick_path, work)
    return boot


# ---- cases --------------------------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failures = []

    def that(self, ok, message):
        if not ok:
            self.failures.append(message)
        return ok

    def equal(self, actual, wanted, what):
        return self.that(actual == wanted, f"{what}: {actual!r}, wanted {wanted!r}")


def number(text):
    return int(text, 0) if text is not None else None


def check_network(c, boot, label, wireless):
    net = boot.first("network")
    c.equal(net.get("configured"), "1", "network configured")
    c.equal(net.get("label"), label, "dialog label")
    c.that(boot.lines and any(line.startswith(f'dialog "{label} [') and line.endswith('connection success"')
                              for line in boot.lines), f"no dialog line \"{label} [...] connection success\"")
    interfaces = boot.fields("interface")
    c.equal(len(interfaces), 1, "interfaces listed")
    if interfaces:
        c.equal(interfaces[0].get("wireless"), "1" if wireless else "0", "interface wireless mark")
        c.equal(interfaces[0].get("address"), "10.0.2.15", "interface address")
        c.equal(interfaces[0].get("configured"), "1", "interface configured mark")
    c.that(boot.log_has("This is wifi" if wireless else "This is ethernet"), "log lacks the interface kind")


def check_success(c, boot, data, rounds=(1,)):
    """The rounds given fetched `data` in one attempt each; the other rounds are not looked at."""
    results = [r for r in boot.fields("result") if int(r.get("round", 0)) in rounds]
    c.equal(len(results), len(rounds), f"download results of rounds {list(rounds)} (one attempt each)")
    digest = hashlib.sha256(data).hexdigest()
    digests = boot.digests()
    for round_ in rounds:
        c.equal(digests.get(round_), digest, f"SHA-256 of round {round_}")
    for r in results:
        c.equal(r.get("status"), hex(EFI_SUCCESS), "FileDownloader status")
        c.equal(number(r.get("error")), ERROR_CODE_START, "ErrorCode (untouched on success)")
        c.equal(number(r.get("http")), HTTP_STATUS_206, "HttpStatus (206 for the range bytes=0-)")
        c.equal(r.get("completed"), "1", "Completed")
        c.equal(number(r.get("bytes")), len(data), "Downloaded")
        c.equal(number(r.get("length")), len(data), "ContentLength")
    c.that(boot.log_has("DEBUG: FileDownloader(): Request header: Range: bytes=0-"), "log lacks the Range header")
    c.that(boot.log_has("DEBUG: FileDownloader(): Returns witn Status = 0"), "log lacks the clean return")


def check_served(c, nginx, name, size, tls):
    served = [r for r in nginx.requests() if r["request"].startswith(f"GET /{name} ")]
    c.equal(len(served), 1, f"GET /{name} served")
    for r in served:
        c.equal(r["status"], "206", "served status")
        c.equal(r["bytes"], str(size), "served bytes")
        c.equal(r["range"], "bytes=0-", "Range header")
        c.equal(r["agent"], "DuveRizoRedi/1.0", "User-Agent")
        c.equal(r["host"], GUEST_SERVER, "Host header")
        c.equal(r["connection"], "keep-alive", "Connection header")
        if tls:
            protocol, suites = servers.served_tls(r)
            c.equal(protocol, "TLSv1.2", "TLS version")
            c.that(all("EC" not in s and s not in ("", "-") for s in suites), f"cipher {suites}")
    return served


def http_download(image, work, name, size, seed, wifi):
    data = payload(size, seed)
    www = os.path.join(work, "www")
    os.mkdir(www)
    with open(os.path.join(www, name), "wb") as f:
        f.write(data)
    nginx = servers.Nginx(work, www).start()
    try:
        boot = boot_download(image, work, f"http://{GUEST_SERVER}:{GUEST_HTTP_PORT}/{name}",
                             {GUEST_HTTP_PORT: nginx.ports[0]}, wifi=wifi)
    finally:
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not shut the machine down in time")
    check_network(c, boot, "Wireless" if wifi else "Ethernet", wifi)
    check_success(c, boot, data)
    check_served(c, nginx, name, size, tls=False)
    return boot, c, []


def case_http(image, work):
    """8 MiB (and an odd tail) of fixed pseudo-random bytes over plain HTTP on the wired NIC."""
    return http_download(image, work, "payload.bin", 8 * 1048576 + 1234, 20261220, wifi=False)


def case_wireless(image, work):
    """The NIC carries the wireless MAC connection II protocol: listed and shown as wireless."""
    return http_download(image, work, "wifi.bin", 1048576 + 4321, 7, wifi=True)


def https_server(work, pki, issuers, files):
    """nginx with one HTTPS listener per entry of issuers ("ca": the enrolled test CA's server
    certificate, "other": the unrelated CA's), all serving files (name -> bytes)."""
    www = os.path.join(work, "www")
    os.mkdir(www)
    for name, data in files.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(data)
    listeners = [pki.listener("server" if which == "ca" else "other_server") for which in issuers]
    return servers.https_server(firmware_in_use(), work, www, listeners).start()


# A refused TLS connection ends the call within 3 s (guest-side milliseconds from the ARM
# generic timer, which QEMU runs in real time; measured: well under 0.5 s).
REFUSAL_MS = 3000


def broken_transfer(image, work, stall, tls=False):
    """nginx serves the file; the fault front (HTTPS to the guest with tls) cuts or stalls the first
    response after `cut` body bytes and passes the resumption through."""
    data, cut = payload(3 * 1048576 + 333, 99), 1048576 + 555
    pki = TestPki(work) if tls else None
    www = os.path.join(work, "www")
    os.mkdir(www)
    with open(os.path.join(www, "cut.bin"), "wb") as f:
        f.write(data)
    nginx = servers.Nginx(work, www).start()
    front = FaultFront(r"^/cut\.bin$", [(Stall if stall else Cut)(cut, body=True)],
                       tls=pki.listener("server") if tls else None)
    url = f"https://{GUEST_SERVER}:{GUEST_HTTPS_PORT}/cut.bin" if tls else f"http://{GUEST_SERVER}:{GUEST_HTTP_PORT}/cut.bin"
    try:
        port = front.start(work, nginx.port)
        boot = boot_download(image, work, url, {GUEST_HTTPS_PORT if tls else GUEST_HTTP_PORT: port}, resume=1,
                             ca_der=pki.ca_der if tls else None)
    finally:
        front.stop()
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not shut the machine down in time")
    results = boot.fields("result")
    if c.equal(len(results), 2, "attempts"):
        broken, resumed = results
        c.that(broken.get("status") != hex(EFI_SUCCESS), "the broken transfer reported success")
        c.equal(number(broken.get("error")), 4, "ErrorCode of the broken transfer")
        c.equal(broken.get("completed"), "0", "Completed after the break")
        c.that(0 < number(broken.get("bytes")) <= cut, f"kept {broken.get('bytes')} bytes of the {cut} sent")
        c.equal(number(broken.get("length")), len(data), "ContentLength after the break")
        if stall:
            # Over HTTP the product's ten clock ticks end it, nine to ten seconds after the last
            # bytes; over HTTPS the firmware's blocking Response returns EFI_TIMEOUT after ~5 s.
            # Either way within about 12 s of the call, the bytes before the stall included.
            low = 4000 if tls else 9000
            c.that(low <= number(broken.get("ms")) <= 15000,
                   f"the stalled transfer took {broken.get('ms')} ms to end, not {low}..15000 ms")
        c.equal(resumed.get("status"), hex(EFI_SUCCESS), "status of the resumption")
        c.equal(number(resumed.get("http")), HTTP_STATUS_206, "HttpStatus of the resumption")
        c.equal(resumed.get("completed"), "1", "Completed after the resumption")
        c.equal(number(resumed.get("bytes")), len(data), "Downloaded after the resumption")
        c.equal([q["range"] for q in front.requests()], ["bytes=0-", f"bytes={broken.get('bytes')}-"], "Range values")
    c.equal(boot.digests().get(1), hashlib.sha256(data).hexdigest(), "SHA-256 of the stitched file")
    c.that(boot.log_has(f"DEBUG: {LOG_RESUMED.decode()} [{len(data) - number(results[0].get('bytes', '0'))}]")
           if results else False, "log lacks the remaining length")
    notes = []
    if results:
        notes.append(f"broke off after {results[0].get('bytes')} B, {results[0].get('status')} in {results[0].get('ms')} ms")
    return boot, c, notes


def case_resume(image, work):
    """The connection closes part-way: the record keeps what arrived, and a resumption asks for the
    rest with "Range: bytes=<Downloaded>-" and appends it."""
    return broken_transfer(image, work, stall=False)


def case_stall(image, work):
    """The server stops sending part-way and keeps the connection open: the wait ends within its
    bound (ErrorCode 4, bytes kept), and the resumption completes the file."""
    return broken_transfer(image, work, stall=True)


def case_stall_https(image, work):
    """The same stall over HTTPS, where the firmware's calls block: bounded, bytes kept, resumed."""
    return broken_transfer(image, work, stall=True, tls=True)


def link_case(image, work, link):
    data = payload(300000 + 11, 12)
    www = os.path.join(work, "www")
    os.mkdir(www)
    with open(os.path.join(www, "linked.bin"), "wb") as f:
        f.write(data)
    nginx = servers.Nginx(work, www).start()
    try:
        boot = boot_download(image, work, f"http://{GUEST_SERVER}:{GUEST_HTTP_PORT}/linked.bin",
                             {GUEST_HTTP_PORT: nginx.ports[0]}, link=link, timeout=60.0)
    finally:
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not shut the machine down in time")
    c.that(boot.log_has("DEBUG: IfConfigSetDhcpPolicy(): ERROR: NetLibDetectMediaWaitTimeout() failed [0] Media [12]"),
           "log lacks the missing link")
    entries = boot.log_entries()
    first_end = next((i for i, e in enumerate(entries) if "IfConfigSetDhcpPolicy(): End [" in e), len(entries))
    c.that(not any("SetData() EFI_IP4_CONFIG2_POLICY" in e for e in entries[:first_end]),
           "the policy was changed on an interface without a link")
    return boot, c, nginx, data


def case_no_link(image, work):
    """The NIC has no link (virtio-net link down): EFI_NO_MEDIA at once, ErrorCode 4, the dialog's
    "No network connection" line, the policy left alone, no download."""
    boot, c, nginx, _ = link_case(image, work, "down")
    net = boot.first("network")
    c.equal(net.get("status"), hex(EFI_NO_MEDIA), "bring-up status")
    c.equal(net.get("configured"), "0", "network configured")
    c.equal(number(net.get("error")), 4, "ErrorCode of the bring-up")
    c.that(f'dialog "Ethernet [eth0]: No network connection [{EFI_NO_MEDIA & 0xFFFFFFFF}]"' in boot.lines,
           "no dialog line \"Ethernet [eth0]: No network connection [12]\"")
    c.equal(boot.fields("result"), [], "downloads")
    c.equal(nginx.requests(), [], "requests served")
    return boot, c, []


def case_link_restored(image, work):
    """No link at first; once it is back, R at the prompt resets the interfaces, DHCP succeeds and
    the download completes."""
    boot, c, nginx, data = link_case(image, work, "down-then-up")
    c.that(boot.log_has("DEBUG: PrivateIfConfigResetAll()"), "log lacks the policy reset before the retry")
    check_network(c, boot, "Ethernet", wireless=False)
    check_success(c, boot, data)
    return boot, c, []


def case_not_found(image, work):
    """A missing file (404) fails with ErrorCode 1 and HttpStatus 21; the next download of the same
    boot, from the same server, succeeds."""
    data = payload(200000 + 3, 404)
    www = os.path.join(work, "www")
    os.mkdir(www)
    with open(os.path.join(www, "present.bin"), "wb") as f:
        f.write(data)
    nginx = servers.Nginx(work, www).start()
    base = f"http://{GUEST_SERVER}:{GUEST_HTTP_PORT}/"
    try:
        boot = boot_download(image, work, [base + "missing.bin", base + "present.bin"], {GUEST_HTTP_PORT: nginx.ports[0]})
    finally:
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not shut the machine down in time")
    missing = [r for r in boot.fields("result") if r.get("round") == "1"]
    if c.equal(len(missing), 1, "results of the missing file"):
        r = missing[0]
        c.equal(r.get("status"), hex(EFI_ABORTED), "FileDownloader status")
        c.equal(number(r.get("error")), 1, "ErrorCode")
        c.equal(number(r.get("http")), 21, "HttpStatus (404)")
        c.equal(r.get("completed"), "0", "Completed")
        c.equal(number(r.get("bytes")), 0, "Downloaded")
    c.equal(boot.digests().get(1), "none", "no file buffer for the missing file")
    c.that(boot.log_has("DEBUG: FileDownloader(): EFI_HTTP_STATUS_CODE[21] [ERROR (HTTP_STATUS_404_NOT_FOUND)]"),
           "log lacks the 404 status line")
    check_success(c, boot, data, rounds=(2,))
    c.equal([(r["request"].split(" ")[1], r["status"]) for r in nginx.requests()],
            [("/missing.bin", "404"), ("/present.bin", "206")], "requests served")
    return boot, c, []


def case_https(image, work):
    """4 MiB over HTTPS (TLS 1.2, RSA certificate of the enrolled test CA, non-EC suites)."""
    pki = TestPki(work)
    name, data = "secure.bin", payload(4 * 1048576 + 99, 31337)
    nginx = https_server(work, pki, ["ca"], {name: data})
    try:
        boot = boot_download(image, work, f"https://{GUEST_SERVER}:{GUEST_HTTPS_PORT}/{name}",
                             {GUEST_HTTPS_PORT: nginx.ports[0]}, ca_der=pki.ca_der)
    finally:
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not shut the machine down in time")
    c.equal(boot.first("ca").get("status"), hex(EFI_SUCCESS), "CA enrolment")
    check_network(c, boot, "Ethernet", wireless=False)
    check_success(c, boot, data)
    served = check_served(c, nginx, name, len(data), tls=True)
    notes = []
    if served:
        protocol, suites = servers.served_tls(served[0])
        notes.append(f"cipher {protocol} {'/'.join(suites)}")
    return boot, c, notes


def https_refused(image, work, enrol, error_code, status):
    """A download the firmware refuses before any request is sent. With the CA enrolled a second
    download follows, from a server of the enrolled CA: the refusal must leave the interface and
    the firmware's HTTP service usable, as a retry from the dialog needs."""
    pki = TestPki(work)
    refused, after = "refused.bin", payload(512 * 1024 + 17, 5)
    nginx = https_server(work, pki, ["other", "ca"], {refused: payload(65536, 4), "after.bin": after})
    refused_port = GUEST_HTTPS_PORT + 1
    urls = [f"https://{GUEST_SERVER}:{refused_port}/{refused}"]
    if enrol:
        urls.append(f"https://{GUEST_SERVER}:{GUEST_HTTPS_PORT}/after.bin")
    try:
        boot = boot_download(image, work, urls, {refused_port: nginx.ports[0], GUEST_HTTPS_PORT: nginx.ports[1]},
                             ca_der=pki.ca_der if enrol else None, timeout=60.0)
    finally:
        nginx.stop()
    c = Checks()
    c.that(boot.exited, "the program did not end by itself: the refused download hung")
    check_network(c, boot, "Ethernet", wireless=False)
    results = [r for r in boot.fields("result") if r.get("round") == "1"]
    c.equal(len(results), 1, "results of the refused download")
    for r in results:
        c.equal(r.get("status"), hex(status), "FileDownloader status")
        c.equal(number(r.get("error")), error_code, "ErrorCode")
        c.equal(number(r.get("http")), 0, "HttpStatus")
        c.equal(r.get("completed"), "0", "Completed")
        c.equal(number(r.get("bytes")), 0, "Downloaded")
        # At the handshake (or before connecting): far below the firmware's 60 s stall on a silent
        # TLS server and the product's ten-tick wait.
        c.that(number(r.get("ms", "999999")) <= REFUSAL_MS, f"refusal took {r.get('ms')} ms, more than {REFUSAL_MS}")
    c.equal(boot.digests().get(1), "none", "no file buffer")
    c.that(boot.log_has("DEBUG: FileDownloader(): ERROR: Making Http request Failed."), "log lacks the failed request")
    gets = [r["request"].split(" ")[1] for r in nginx.requests() if r["request"].startswith("GET")]
    if enrol:
        check_success(c, boot, after, rounds=(2,))
        c.equal(gets, ["/after.bin"], "requests served")
    else:
        c.equal(gets, [], "requests served")
    return boot, c, [f"refused in {results[0].get('ms')} ms"] if results else []


def case_https_wrong_ca(image, work):
    """The server's certificate comes from another CA than the enrolled one: refused at the
    handshake, ErrorCode 1, no hang; the next download, from a server of the enrolled CA, works."""
    return https_refused(image, work, enrol=True, error_code=1, status=EFI_ABORTED)


def case_https_no_ca(image, work):
    """No CA enrolled at all: refused within the same bound, nothing served. EDK II 2022.11 will not
    connect (EFI_NOT_FOUND, ErrorCode 3); later vintages start the handshake and fail it
    (EFI_ABORTED, ErrorCode 1)."""
    status, error_code = firmware.by_vintage({"2022.11": (EFI_NOT_FOUND, 3), "2025.02": (EFI_ABORTED, 1)},
                                             firmware_in_use().vintage)
    return https_refused(image, work, enrol=False, error_code=error_code, status=status)


CASES = {
    "http": case_http,
    "https": case_https,
    "https-wrong-ca": case_https_wrong_ca,
    "https-no-ca": case_https_no_ca,
    "wireless": case_wireless,
    "resume": case_resume,
    "stall": case_stall,
    "stall-https": case_stall_https,
    "not-found": case_not_found,
    "no-link": case_no_link,
    "link-restored": case_link_restored,
}


# The cases that also run on today's EDK II build (fw2026.CASE): see ../README.md for the split.
FW2026_CASES = ["http", "https", "https-no-ca", "resume", "no-link"]


def test_ids():
    """(name, case, firmware key): CASE on Debian's AAVMF, fw2026.CASE on today's EDK II."""
    return [(c, c, firmware.AAVMF) for c in CASES] + [(f"{firmware.FW2026}.{c}", c, firmware.FW2026)
                                                      for c in FW2026_CASES]


def run_case(test_id, name, image, fw, keep=False, verbose=False):
    global _firmware
    _firmware = fw
    work = tempfile.mkdtemp(prefix=f"orvane-download-{test_id}-")
    try:
        boot, checks, notes = CASES[name](image, work)
        failures = checks.failures
    except Exception as e:  # a broken rig is a failure of the case, with its files kept
        boot, failures, notes = None, [f"rig error: {e!r}"], []
    timing = ""
    if boot is not None:
        net = boot.first("network")
        results = boot.fields("result")
        timing = f"{boot.seconds:.1f} s; bring-up {net.get('ms', '?')} ms"
        if results:
            timing += "; download " + ", ".join(f"{r.get('bytes')} B in {r.get('ms')} ms" for r in results)
    print(f"{'PASS' if not failures else 'FAIL'} download.{test_id} on {fw.title} "
          f"({timing}{'; ' if notes else ''}{'; '.join(notes)})")
    for f in failures:
        print(f"  - {f}")
    if boot is not None and (failures or verbose):
        print("  --- report ---")
        for line in boot.lines:
            print("  | " + line)
        if boot.log is not None:
            print("  --- boot.log (last entries) ---")
            for e in boot.log_entries()[-40:]:
                print("  : " + e)
    if failures or keep:
        print(f"  files kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", help="NetDownload.efi")
    parser.add_argument("--list", action="store_true", help="print the case names")
    parser.add_argument("--firmware-dir", default=firmware.UNPACK_DIR,
                        help="where today's EDK II build is unpacked (the build tree's e2e/firmware)")
    parser.add_argument("--firmware-source", default=firmware.FW2026_SOURCE,
                        help="the shared edk2-stable202605 folder it is unpacked from")
    parser.add_argument("--keep", action="store_true", help="keep the temp directory")
    parser.add_argument("-v", "--verbose", action="store_true", help="print the report also on success")
    parser.add_argument("names", nargs="*", help="cases to run (default: all)")
    args = parser.parse_args()
    table = {test_id: (case, key) for test_id, case, key in test_ids()}
    if args.list:
        print("\n".join(table))
        return 0
    if not args.image or not os.path.exists(args.image):
        parser.error("--image NetDownload.efi is needed")
    unknown = [n for n in args.names if n not in table]
    if unknown:
        parser.error("unknown case(s): " + ", ".join(unknown))
    names = args.names or list(table)
    try:
        firmwares = firmware.get_all([table[n][1] for n in names], args.firmware_source, args.firmware_dir)
    except RuntimeError as e:
        print(f"FAIL: {e}")
        return 1
    ok = True
    for test_id in names:
        case, key = table[test_id]
        ok = run_case(test_id, case, os.path.abspath(args.image), firmwares[key], keep=args.keep,
                      verbose=args.verbose) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
