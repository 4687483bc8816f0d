"""HTTPS through the product's own menu: the image built for an HTTPS server (the variant
OrvaneServicesTls: https://10.0.2.100:8443/, Host 10.0.2.100:8443), a server with TLS 1.2 and the
suites this firmware offers (servers.https_server: nginx, or lighttpd with mbedTLS for the vintages
that offer DHE-RSA alone), and the TLS CA the launcher provisions as a machine's firmware carries
it. Checked on what the user sees, the product's log and the server's own logs."""

import re

from firmware import by_vintage
from servers import HANDSHAKE_FAILED, served_tls

from scenarios import (DEMO_TREE, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6, LOG_STICK, VDI_CHOSEN, ConsoleLacks, Elapsed,
                       LogContains, LogInOrder, LogLacks, LogLineEnds, Machine, RestartServer, Scenario, ScreenHas,
                       Send, Snapshot, Start, Wait, app_runs, recovery_steps, vdi_runs)
from scenarios import BOTH_FIRMWARES, Firmware, PerFirmware  # the firmware axis
from scenarios_boot import NETWORK_ENTRIES, RUN_START, LogStretch
from product import (AUTO_RETRY, BOOTED_WINRE, DIALOG_ROW, DOWNLOAD_ERROR, DOWNLOAD_FAILED, DOWNLOAD_STARTED,
                     IN_PROGRESS, ISO_LOADER, KEPT_AT_FAILURE, LOADER_RETURNS, LOG_APP_STARTED, LOG_ISO_STARTED,
                     LOG_RESUMED, NOT_RECOVERABLE, RESUMED_LENGTH, RETRY_PROMPT, SIGNATURE, TITLE, VDI_APP,
                     VDI_LAUNCHER, VDI_OPTIONS, VDI_RETURNS, VDI_STARTED, WINRE_ISO, WINRE_NAME, auto_retry,
                     download_failed_for, error_auto_retry, in_tree, response_failed, signature_verified)
from scenarios import EXIT_THROUGH_MENU, exit_then_reset

HOST = "10.0.2.100:8443"
BASE_URL = "https://" + HOST + "/"
DOWNLOAD_FAILED_LINES = [DOWNLOAD_FAILED,
                   NOT_RECOVERABLE, RETRY_PROMPT]
# The dialog on the launcher's 100x31 mode 5: its three text rows.
# The request fails before anything is sent: the dialog's status row has no HTTP status.
NO_HTTP_STATUS = "ERROR 0 (HTTP_STATUS_UNSUPPORTED_STATUS)"
# What the firmware's Response gives once the server has closed the connection mid-body.
EFI_CONNECTION_FIN = 104
# The firmware's Request: no CA provisioned; the handshake refused the server's certificate.
EFI_NOT_FOUND = 14
EFI_ABORTED = 21


# The image built for the HTTPS server, against the demo tree over TLS with the test CA's certificate
# for 10.0.2.100 and that CA provisioned, on a machine without the service entry and the log stick.
TLS_START = Start(product="OrvaneServicesTls")
TLS_SERVER = DEMO_TREE.but(tls="server", ca=True)


def tls_row(name, bios="Z7MQJ10W", server=TLS_SERVER, **row):
    return Scenario(name=name, machine=Machine(bios=bios, lbs="0100"), start=TLS_START, stick=LOG_STICK,
                    server=server, **row)


# ---- Checks of this area ---------------------------------------------------------------------
RESUMED = "RESUMED"  # in TlsServed: bytes=N-, N the bytes the product had kept when the server went


def resumed_at(log):
    """The bytes the product had when the transfer broke off (its log's failed response)."""
    m = KEPT_AT_FAILURE.search(log or b"")
    return int(m.group(1)) if m else None


class TlsServed:
    """The server served exactly these requests, in this order: (path, Range) pairs, each answered
    206 over TLS 1.2 with a suite without elliptic curves, with the product's Host header."""

    def __init__(self, *expected):
        self.expected = expected

    def check(self, r):
        cut = resumed_at(r.log)
        want = [(path, f"bytes={cut}-" if rng == RESUMED else rng) for path, rng in self.expected]
        got = [(q["request"].split(" ")[1] if " " in q["request"] else q["request"], q["range"])
               for q in r.http_requests]
        if got != want:
            return False, f"the server served {got}, not {want}"
        for q in r.http_requests:
            protocol, suites = served_tls(q)
            if q["status"] != "206" or protocol != "TLSv1.2" or q["host"] != HOST:
                return False, f"request {q}: not 206 over TLSv1.2 with Host {HOST}"
            if any(s in ("", "-") or "EC" in s for s in suites):
                return False, f"request {q['request']!r} used the suite {suites}"
        used = {f"{protocol} {'/'.join(suites)}" for protocol, suites in map(served_tls, r.http_requests)}
        r.timings.append("served over " + ", ".join(sorted(used)))
        return True, ""


class ResumedRemainder:
    """The resumed request got from the server exactly the bytes the product's log says remained,
    and with the bytes kept they are the whole image the RAM disk was made of."""

    def __init__(self, path):
        self.path = path

    def check(self, r):
        cut = resumed_at(r.log)
        remaining = RESUMED_LENGTH.search(r.log or b"")
        disk = re.search(rb"Size of Ramdisk = (\d+)", r.log or b"")
        if cut is None or remaining is None or disk is None:
            return False, "boot.log lacks the break, the remaining length or the RAM disk's size"
        sent = [q["bytes"] for q in r.http_requests if q["request"].startswith(f"GET {self.path} ")
                and q["range"] == f"bytes={cut}-"]
        whole = int(disk.group(1))
        ok = sent == [remaining.group(1).decode()] and cut + int(remaining.group(1)) == whole and 0 < cut < whole
        r.timings.append(f"server restarted after {cut} of {whole} bytes; resumed for {remaining.group(1).decode()}")
        return ok, f"cut at {cut}, remaining {remaining.group(1).decode()}, the server sent {sent}, image {whole}"


class ServerSawNothing:
    """No connection reached nginx: no request, and its error log (level info, which notes every
    client connection that ends) names no client."""

    def check(self, r):
        clients = [line for line in r.server_error_log.splitlines() if "client" in line]
        return not r.http_requests and not clients, f"nginx saw {r.http_requests} {clients}"


class HandshakeRefused:
    """Connections reached the server and ended in the TLS handshake (its error log, HANDSHAKE_FAILED):
    no request was served."""

    def check(self, r):
        handshakes = [line for line in r.server_error_log.splitlines() if HANDSHAKE_FAILED.search(line)]
        r.timings.extend("server: " + line.split("] ", 1)[-1] for line in handshakes[:1])
        return not r.http_requests and handshakes != [], \
            f"the server served {r.http_requests}; handshake lines {handshakes}"


# ---- Rows ------------------------------------------------------------------------------------
def vdi_twice():
    """The VDI launcher over HTTPS, run, left, and chosen again: started from memory the
    second time, one download of it and of its signature in all."""
    return tls_row(
        "tls-vdi-twice",
        bios="000QJ10W",
        steps=[*vdi_runs(45), *vdi_runs(20), *EXIT_THROUGH_MENU],
        checks=[
            # The signature first: an answer that is no signature ends the attempt before the tool is asked for.
            TlsServed((VDI_LAUNCHER + SIGNATURE, "bytes=0-"), (VDI_LAUNCHER, "bytes=0-")),
            LogContains(f"from {BASE_URL}{in_tree(VDI_LAUNCHER)}\r".encode(), "HTTPS URL"),
            LogContains(f"Request header: Host: {HOST}\r".encode(), "Host header"),
            LogStretch(RUN_START, 2, LOG_APP_STARTED, has=(signature_verified(VDI_APP),),
                       lacks=NETWORK_ENTRIES),
            LogLineEnds(),
            *exit_then_reset(60, VDI_OPTIONS, VDI_RETURNS, VDI_OPTIONS, VDI_RETURNS),
        ],
        timeout=75,
    )


def recovery(name, steps, checks, server_rate=None, firmwares=None):
    """The recovery entry of a Z7M machine over HTTPS: signature and WinRE image downloaded,
    verified, booted from the RAM disk; its loader returns and the menu comes back."""
    return tls_row(
        name,
        server=TLS_SERVER.but(rate=server_rate),
        firmware=Firmware(vintages=firmwares),
        steps=recovery_steps(BOOTED_WINRE, within=55, watch=steps),
        checks=checks + [
            LogInOrder(b"VerifySignature(): SignatureSize[256]", b"CreateRamDisk(): RAMDisk Created",
                       LOG_ISO_STARTED),
            *exit_then_reset(70, LOADER_RETURNS),
        ],
        timeout=85,
    )


# The refusals: (name, machine, keys to its entry, the certificate the server presents, CA
# provisioned, {firmware vintage: (the status of the failed request, where the firmware stopped)},
# the vintages it runs on). Without a CA, EDK II 2022.11 refuses before connecting; 2025.02 and
# later connect and fail the handshake; today's firmware refuses a certificate of another CA too.
REFUSALS = [
    ("tls-no-ca", "000QJ10W", [Send(KEY_DOWN), Send(KEY_ENTER)], "server", False,
     {"2022.11": (EFI_NOT_FOUND, ServerSawNothing()), "2025.02": (EFI_ABORTED, HandshakeRefused())}, BOTH_FIRMWARES),
    ("tls-foreign-ca", "Z7MQJ10W", [Send(KEY_ENTER)], "other_server", True,
     {"2022.11": (EFI_ABORTED, HandshakeRefused())}, BOTH_FIRMWARES),
    ("tls-wrong-name", "000QJ10W", [Send(KEY_DOWN), Send(KEY_ENTER)], "other_name", True,
     {"2022.11": (EFI_ABORTED, HandshakeRefused())}, None),
]


def failed_request(status, server_check):
    return [LogContains(f"DEBUG: FileDownloader(): ERROR: Making Http request Failed. Status = {status} ".encode(),
                        "failed request"), server_check]


def refusal(name, bios, keys, certificate, tls_ca, ends, firmwares):
    """The first download of the entry fails at once, without any request: the retry prompt
    with the download-failed texts, Esc, the error text, and the menu again."""
    return tls_row(
        name,
        bios=bios,
        server=TLS_SERVER.but(tls=certificate, ca=tls_ca),
        firmware=Firmware(vintages=firmwares),
        steps=[
            Wait(TITLE), *keys,
            Wait(RETRY_PROMPT, timeout=40, settle=0.3), Snapshot("prompt"),
            Send(KEY_ESC),
            Wait(DOWNLOAD_ERROR, timeout=10, settle=0.2), Snapshot("error"),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            # Before any connection, or at the handshake: far below a silent server's stall.
            Elapsed(DOWNLOAD_STARTED, DOWNLOAD_FAILED_LINES[0], 0.0, 5.0),
            ScreenHas("prompt", DOWNLOAD_FAILED_LINES[0], row=DIALOG_ROW[1]),
            ScreenHas("prompt", RETRY_PROMPT, row=DIALOG_ROW[3]),
            ScreenHas("error", DOWNLOAD_ERROR, row=DIALOG_ROW[3]),
            ConsoleLacks(VDI_STARTED),
            ConsoleLacks(ISO_LOADER),
            PerFirmware({vintage: failed_request(*end) for vintage, end in ends.items()}),
            LogLacks(b"EFI_HTTP_STATUS_CODE["),
            LogLacks(AUTO_RETRY),
            *exit_then_reset(55, DOWNLOAD_STARTED, NO_HTTP_STATUS, *DOWNLOAD_FAILED_LINES, DOWNLOAD_ERROR, TITLE),
        ],
        timeout=70,
    )


# What the firmware's HTTPS does against the rig's server with the test CA provisioned, per vintage.
# Every vintage completes the handshake with a server made as today's firmware needs it: 2026.05's
# TLS verifies at OpenSSL's security level 3 (RSA keys of 3072 bits or more in every certificate
# of the chain, DH groups of 3072 bits or more, forward-secret suites only, so DHE-RSA alone as
# it offers no elliptic curves): the rig's PKI is RSA-3072 with ffdhe3072 (rig.TestPki), and as
# this host's OpenSSL (nginx's) has no DHE suite, lighttpd with mbedTLS serves that vintage
# (servers.https_server). With the test PKI's former RSA-2048 keys 2026.05 closed the connection right
# after the server's Certificate message, without an alert.
HTTPS_HANDSHAKE = {"2022.11": "completed", "2026.05": "completed"}


class HandshakeOutcome:
    """Completed: the tool's .RSIG and the tool were served over TLS 1.2 with a suite the firmware offers.
    Refused: the handshake ended in the server's error log, nothing was served, and the product logged
    the refused request (EFI_ABORTED)."""

    def check(self, r):
        suites = r.firmware.tls_suites
        if by_vintage(HTTPS_HANDSHAKE, r.firmware.vintage) == "completed":
            served = [(q["request"].split(" ")[1], *served_tls(q)) for q in r.http_requests]
            ok = [p for p, _, _ in served] == [VDI_LAUNCHER + SIGNATURE, VDI_LAUNCHER] and \
                all(proto == "TLSv1.2" and set(used) <= set(suites) for _, proto, used in served)
            return ok, f"the server served {served}, not the .RSIG and the tool over TLS 1.2 with one of {suites}"
        handshakes = [line for line in r.server_error_log.splitlines() if HANDSHAKE_FAILED.search(line)]
        r.timings.extend("server: " + line.split("] ", 1)[-1] for line in handshakes[:1])
        logged = f"Making Http request Failed. Status = {EFI_ABORTED} ".encode() in (r.log or b"")
        return handshakes != [] and logged and not r.http_requests, \
            f"refused: server handshake lines {handshakes}, product logged EFI_ABORTED {logged}, " \
            f"served {r.http_requests}"


def handshake_steps(fw):
    """The VDI entry; the tool runs where the handshake completes, else the retry prompt, Esc, the menu."""
    if by_vintage(HTTPS_HANDSHAKE, fw.vintage) == "completed":
        ending = app_runs(VDI_APP, 45)
    else:
        ending = [Wait(RETRY_PROMPT, timeout=40, settle=0.3), Send(KEY_ESC), Wait(DOWNLOAD_ERROR, timeout=10)]
    return [*VDI_CHOSEN, *ending, Wait(TITLE, timeout=10), Send(KEY_F6)]


def vdi_on_each_firmware():
    """The VDI launcher over HTTPS with the test CA provisioned, on both vintages: on every one the
    user gets the tool or the download-failed dialog within seconds, then the menu, and the run ends
    in the reset; which of the two is the firmware's (HTTPS_HANDSHAKE)."""
    return tls_row(
        "tls-vdi-on-each-firmware",
        bios="000QJ10W",
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        steps=handshake_steps,
        checks=[
            HandshakeOutcome(),
            ConsoleLacks(ISO_LOADER),
            LogLacks(AUTO_RETRY),
            LogLineEnds(),
            *exit_then_reset(60, DOWNLOAD_STARTED, TITLE),
        ],
        timeout=75,
    )


SCENARIOS = [
    vdi_on_each_firmware(),
    vdi_twice(),
    recovery("tls-recovery", [], [TlsServed((WINRE_ISO + SIGNATURE, "bytes=0-"), (WINRE_ISO, "bytes=0-"))]),
    # The server, rate-limited so that the image takes seconds, is killed once the progress shows 30 %
    # and started again half a second later: the transfer breaks off (the connection is closed),
    # and the automatic retry, two seconds on, resumes at the bytes kept.
    recovery("tls-recovery-server-restart", [
        Wait(IN_PROGRESS, timeout=40, settle=0), Wait(" 30%", timeout=30, settle=0),
        RestartServer(down=0.5),
    ], [
        TlsServed((WINRE_ISO + SIGNATURE, "bytes=0-"), (WINRE_ISO, RESUMED)),
        ResumedRemainder(WINRE_ISO),
        LogInOrder(f"from {BASE_URL}{in_tree(WINRE_ISO)}\r".encode(), b"Request header: Range: bytes=0-",
                   response_failed(EFI_CONNECTION_FIN),
                   download_failed_for(WINRE_NAME),
                   error_auto_retry(5), LOG_RESUMED),
        LogLacks(auto_retry(4)),
    ], server_rate="500k", firmwares=BOTH_FIRMWARES),  # today's firmware: lighttpd and mbedTLS (servers.https_server)
] + [refusal(*row) for row in REFUSALS]
