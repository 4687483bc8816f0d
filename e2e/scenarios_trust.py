"""Answers that are not the file, and a file that changes under a download, on the firmware.

A captive portal (the fault front answering every path with its own HTML page and 200) meets the
recovery entry and an application entry: the page is refused as the signature it stands in for at
once, nothing of it is dumped into the log, the file it would sign is never asked for, and the user
gets the failed-download prompt. And the publisher replaces the recovery image and its signature
while a transfer of it is broken off: the automatic retry resumes with If-Range, nginx sends the
new image whole, its new signature is fetched again, and the new image verifies and boots.

Each row checks the screen, the stick's log and what the server saw: the front's record of every
request (the portal's own access log) and nginx's access log."""

import os
import re
import shutil

from faultfront import Answer, Cut, FaultFront
from scenarios import (DEMO_TREE, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6, LOG_STICK, Elapsed, LogContains,
                       LogInOrder, LogLacks, Machine, Scenario, ScreenHas, Send, Snapshot, Wait, recovery_steps)
from product import (BOOTED_WINRE, DIALOG_ROW, DOWNLOAD_ERROR, DOWNLOAD_FAILED, DOWNLOAD_STARTED, ISO_SEQUENCE,
                     LOADER_RETURNS, LOG_HTTP_200, LOG_ISO_STARTED, RETRY_PROMPT, SIGNATURE, TITLE, VDI_LAUNCHER,
                     WINRE_ISO, WINRE_NAME, auto_retry, iso_auto_retry)
from scenarios import exit_then_reset

ISO_CUT_AFTER = 1_500_000

# A portal's login page, 32 KiB, for whatever path is asked for.
PORTAL_PAGE = (b"<!DOCTYPE html><html><head><title>Sign in to the network</title></head><body>" +
               b"<p>Please sign in to use this network.</p>" * 800)[:32768 - len(b"</body></html>")] + \
    b"</body></html>"
PORTAL = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
          b"Content-Length: " + str(len(PORTAL_PAGE)).encode() + b"\r\n\r\n" + PORTAL_PAGE)


def portal():
    return FaultFront(r".", [Answer(PORTAL) for _ in range(20)])


class FrontSaw:
    """The front's record lists exactly these requests (path, remark), in order."""

    def __init__(self, *expected):
        self.expected = list(expected)

    def check(self, r):
        got = [(m.group(1), m.group(2).strip())
               for m in re.finditer(r"conn \d+: GET (\S+) HTTP/1\.1 Range: \S+(.*)", r.front_log)]
        return got == self.expected, f"the front saw {got}, not {self.expected}"


class FrontInOrder:
    """The front's record holds lines matching these patterns, one after the other."""

    def __init__(self, *patterns):
        self.patterns = patterns

    def check(self, r):
        at = 0
        for p in self.patterns:
            m = re.compile(p).search(r.front_log, at)
            if m is None:
                return False, f"front record lacks {p!r} after the lines before it:\n{r.front_log}"
            at = m.end()
        return True, ""


class NginxSaw:
    """nginx's access log shows exactly these (request path, status, body bytes) lines, in order;
    a size given as a path is that file's size in the served tree after the run, None any size
    (a response the front cut: what nginx counts as sent depends on the socket's buffers)."""

    def __init__(self, *expected):
        self.expected = expected

    def check(self, r):
        def size_of(size):
            return os.path.getsize(os.path.join(r.www, size.lstrip("/"))) if isinstance(size, str) else size

        want = [(path, status, size_of(size)) for path, status, size in self.expected]
        got = [(path, status, int(sent) if size is not None else None)
               for (path, status, sent), (_, _, size) in
               zip(re.findall(r'"GET (\S+) HTTP/1\.1" (\d+) (\d+)', r.http_log), self.expected)]
        seen = re.findall(r'"GET (\S+) HTTP/1\.1" (\d+)', r.http_log)
        ok = len(seen) == len(want) and got == want
        return ok, f"nginx log: {seen}, not {want}"


def portal_row(name, bios, choose, signature, signed, error_text):
    """The portal answers everything; Choose picks the entry whose Signature it answers."""
    return Scenario(
        name=name,
        machine=Machine(bios=bios, lbs="0100"),
        stick=LOG_STICK,
        server=DEMO_TREE.but(front=portal),
        steps=[
            Wait(TITLE), *choose,
            Wait(RETRY_PROMPT, timeout=40, settle=0.3), Snapshot("failed"),
            Send(KEY_ESC),
            Wait(error_text, timeout=10, settle=0.2),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            # One request, the signature's, answered with the page; the file it signs never.
            FrontSaw((signature, "(answered by the front)")),
            NginxSaw(),
            # At once: the prompt follows the download's start within moments.
            Elapsed(DOWNLOAD_STARTED, DOWNLOAD_FAILED, 0.0, 3.0),
            ScreenHas("failed", DOWNLOAD_FAILED, row=DIALOG_ROW[1]),
            ScreenHas("failed", RETRY_PROMPT, row=DIALOG_ROW[3]),
            LogContains(LOG_HTTP_200),
            LogContains(b"DEBUG: FileDownloader(): ERROR: Content-Length [32768] is not the file's size [256]"),
            LogLacks(b"RSIG File Contents"),
            LogLacks(b"Sign in to"),
            LogLacks(b"from http://10.0.2.100:8080" + signed.encode() + b"\r"),
            *exit_then_reset(60, DOWNLOAD_FAILED, error_text, TITLE),
        ],
        timeout=75,
    )


def replace_with_new_release(www):
    """The publisher's new recovery image (the small WinRE image of the rig's tree, signed) and its
    signature in place of the served ones, each a new file (a new inode, as a deployment makes)."""
    source = os.path.join(www, "rig", "small-image", WINRE_ISO.lstrip("/"))
    target = os.path.join(www, WINRE_ISO.lstrip("/"))
    for suffix in (".RSIG", ""):
        shutil.copyfile(source + suffix, target + suffix + ".new")
        os.replace(target + suffix + ".new", target + suffix)
    return f"replaced {WINRE_ISO} ({os.path.getsize(target)} bytes now) and its .RSIG"


SCENARIOS = [
    portal_row("trust-portal-recovery-signature", "Z7MQJ10W", [Send(KEY_ENTER)], WINRE_ISO + SIGNATURE, WINRE_ISO,
               DOWNLOAD_ERROR),
    portal_row("trust-portal-application-signature", "000QJ10W", [Send(KEY_DOWN), Send(KEY_ENTER)],
               VDI_LAUNCHER + SIGNATURE, VDI_LAUNCHER, DOWNLOAD_ERROR),
    Scenario(
        name="trust-recovery-replaced-during-outage",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(front=lambda: FaultFront(re.escape(WINRE_ISO) + "$",
                                                 [Cut(ISO_CUT_AFTER, then=replace_with_new_release)])),
        steps=recovery_steps(BOOTED_WINRE, within=70),
        checks=[
            # The resumption asks for the rest of the old image only if it is still that image
            # (nginx's tag of the old file: its mtime and its size, 3,328,000 bytes); it is not,
            # and the new one comes whole; its signature is fetched again.
            FrontSaw((WINRE_ISO + SIGNATURE, ""), (WINRE_ISO, "(to be cut)"), (WINRE_ISO, ""),
                     (WINRE_ISO + SIGNATURE, "")),
            FrontInOrder(r"cut after \d+ bytes", r"replaced " + re.escape(WINRE_ISO),
                         r"GET " + re.escape(WINRE_ISO) + r" HTTP/1\.1 Range: bytes=[1-9]\d*-",
                         r'If-Range: "[0-9a-f]+-32c800"'),
            NginxSaw((WINRE_ISO + SIGNATURE, "206", 256), (WINRE_ISO, "206", None), (WINRE_ISO, "200", WINRE_ISO),
                     (WINRE_ISO + SIGNATURE, "206", 256)),
            LogInOrder(iso_auto_retry(5),
                       b"DEBUG: FileDownloader(): Request header: If-Range: \"",
                       LOG_HTTP_200,
                       b"DEBUG: FileDownloader(): The file has changed on the server, taken whole from byte 0",
                       ISO_SEQUENCE + f"{WINRE_NAME} has changed, fetching {WINRE_NAME + SIGNATURE} again".encode(),
                       b"DEBUG: RunISOBootSequence2(): SUCCESS. RSIG File Contents:",
                       LOG_ISO_STARTED),
            LogLacks(auto_retry(4)),
            LogLacks(b"Verification Failed"),
            *exit_then_reset(80, LOADER_RETURNS),
        ],
        timeout=95,
    ),
]
