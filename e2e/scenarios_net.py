"""Network scenarios through the product's own sequences: a DHCP server that never answers, two
NICs (the first silent or without a link, or the second one left alone), and recovery downloads
whose server ignores or refuses the resumption's byte range or stops sending mid-file.

Nothing here reaches the real network: a silent NIC sits on a QEMU hub with no other port
(nothing answers, nothing leaves the process), and the NIC that reaches a server uses
restricted user networking with only nginx behind it."""

import re

from faultfront import Cut, DropRange, FaultFront, RefuseRange, Stall
from scenarios import (DEMO_TREE, EXIT_THROUGH_MENU, FAMILY_000, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6,
                       LOG_STICK, ConsoleInOrder, ConsoleLacks, Elapsed, HttpServed, LogContains, LogInOrder, LogLacks,
                       Machine, Marked, Network, ProductReset, Scenario, ScreenHas, Send, Snapshot, Wait,
                       exit_then_reset, recovery_steps, vdi_runs)
from product import (AUTO_RETRY, BOOTED_WINRE, DIALOG_ROW, DOWNLOAD_FAILED, DOWNLOAD_STARTED, ETH0_CONNECTED,
                     INITIALIZING_NETWORK, IN_PROGRESS, ISO_SEQUENCE, LOADER_RETURNS, LOG_HTTP_200, LOG_ISO_STARTED,
                     LOG_NOT_RESPONDING, LOG_POLL_TIMEOUT, LOG_RAM_DISK, LOG_RESUMED, NIC_FAILED, NO_CONNECTION_ETH0,
                     NO_NETWORK_ERROR, RETRY_PROMPT, TITLE, USER_CANCELED, VDI_LAUNCHER, VDI_OPTIONS, WINRE_ISO,
                     WINRE_NAME, auto_retry, download_failed_for, http_get, iso_auto_retry)

ISO_WINRE = re.escape(WINRE_ISO)
# Past the first 1 MiB chunk of the 3.2 MiB image, inside the second.
ISO_FAULT_AFTER = 1_500_000


def countdown(name, seconds):
    return f"Ethernet [{name}]: Obtaining IP address. Waiting for {seconds} sec."


COUNTDOWN_ETH0 = [countdown("eth0", s) for s in range(14, 0, -1)]
TIMED_OUT_ETH0 = "Ethernet [eth0]: Getting IP address from DHCP timedout [18]"


# ---- Checks of this area ---------------------------------------------------------------------
def front_requests(record, path):
    """(seconds, Range, remark) of each request for Path in the front's record."""
    return [(float(m.group(1)), m.group(2), m.group(3))
            for m in re.finditer(r"\[\s*([\d.]+)\] conn \d+: GET " + path + r" HTTP/1\.1 Range: (\S+)(.*)", record)]


class FrontRanges:
    """The front saw exactly these requests for Path, each given as (Range, remark) where Range
    "CUT" stands for bytes=<the body bytes the guest got before the fault>-."""

    def __init__(self, path, *expected):
        self.path, self.expected = path, expected

    def check(self, r):
        fault = re.search(r"(?:cut|stalled) after \d+ bytes \((\d+) body bytes\)", r.front_log)
        got = [(rng, remark.strip()) for _, rng, remark in front_requests(r.front_log, self.path)]
        want = [(f"bytes={fault.group(1)}-" if rng == "CUT" and fault else rng, remark)
                for rng, remark in self.expected]
        return got == want, f"requests for {self.path}: {got}, not {want}"


class FrontGap:
    """Seconds from the front's first line matching After to its next line matching Until,
    between Low and High."""

    def __init__(self, after, until, low, high):
        self.after, self.until, self.low, self.high = after, until, low, high

    def check(self, r):
        stamp = r"\[\s*([\d.]+)\] [^\n]*"
        a = re.search(stamp + self.after, r.front_log)
        b = re.compile(stamp + self.until).search(r.front_log, a.end()) if a else None
        if b is None:
            return False, f"front record lacks {self.after!r} followed by {self.until!r}"
        gap = float(b.group(1)) - float(a.group(1))
        return self.low <= gap <= self.high, \
            f"{gap:.2f} s from {self.after!r} to {self.until!r}, not within {self.low}..{self.high} s"


# ---- A DHCP server that never answers ----------------------------------------------------------
# Each entry with its machine, the keys to it, and the texts after the count-down: the bring-up's
# 1.5 s failure wait, then its R / Esc prompt; Esc ends the action, whose error dialog shows
# ErrorCode 2's text, and the menu comes back.
SILENT_CASES = [
    # (name, BIOS, keys to the entry, row 1 after the wait)
    ("dhcp-silent-vdi", "000QJ10W", [Send(KEY_DOWN), Send(KEY_ENTER)], NIC_FAILED),
    ("dhcp-silent-recovery-wired", "000QJ10W", [Send(KEY_ENTER)],
     "Orvane Ravuvar Restore will use a wired network."),
    ("dhcp-silent-recovery-wireless-platform", "Z7MQJ10W", [Send(KEY_ENTER)], NIC_FAILED),
]


def silent_dhcp(name, bios, keys, failed_row1):
    return Scenario(
        name=name,
        machine=Machine(bios=bios, lbs="0100"),
        stick=LOG_STICK,
        network=Network(nics=("silent",)),
        steps=[
            Wait(TITLE), *keys,
            Wait(COUNTDOWN_ETH0[0], timeout=20, settle=0),
            Wait(TIMED_OUT_ETH0, timeout=25, settle=0.3), Snapshot("timed-out"),
            Wait(RETRY_PROMPT, timeout=10, settle=0.3), Snapshot("prompt"),
            Send(KEY_ESC),
            Wait(NO_NETWORK_ERROR, timeout=10, settle=0.2), Snapshot("error"),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            # The count-down from 14 to 1, one line a second, and no 0.
            ConsoleInOrder(*COUNTDOWN_ETH0, TIMED_OUT_ETH0, failed_row1, RETRY_PROMPT),
            ConsoleLacks(countdown("eth0", 0)),
            # 14 reads a second apart, the last one followed by its wait too; then the bring-up's
            # 1.5 s failure wait before the prompt's texts.
            Elapsed(COUNTDOWN_ETH0[0], TIMED_OUT_ETH0, 13.5, 16.5),
            Elapsed(TIMED_OUT_ETH0, failed_row1, 1.2, 2.5),
            ScreenHas("timed-out", TIMED_OUT_ETH0, row=DIALOG_ROW[2]),
            ScreenHas("prompt", failed_row1, row=DIALOG_ROW[1]),
            ScreenHas("prompt", "Please check your network connection and setting.", row=DIALOG_ROW[2]),
            ScreenHas("prompt", RETRY_PROMPT, row=DIALOG_ROW[3]),
            ScreenHas("error", NO_NETWORK_ERROR, row=DIALOG_ROW[3]),
            LogContains(b"DEBUG: IfConfigSetDhcpPolicy(): End [18]", "time-out"),
            LogLacks(b"PrintStationAddress(): SUCCESS"),
            LogLacks(b"FileDownloader"),
            *exit_then_reset(55, NO_NETWORK_ERROR, TITLE),
        ],
        timeout=70,
    )


# ---- Two NICs: the firmware's order, and the fall-back to the second ---------------------------
# (name, NICs, links down, what the first NIC leaves in the log and on the console, the time
# from the start of the bring-up to the second NIC's count-down: a silent first NIC uses up its
# 15 s, one without a link is passed at once; the second waits its one second first)
TWO_NIC_CASES = [
    ("two-nics-first-silent", ("silent", "server"), (),
     b"DEBUG: RunEFISequence2(): ERROR: [eth0] DHCP timout [18]", TIMED_OUT_ETH0, (15.0, 19.5)),
    ("two-nics-first-without-link", ("silent", "server"), ("n0",),
     b"DEBUG: RunEFISequence2(): ERROR: [eth0] Media check no connection [12]",
     NO_CONNECTION_ETH0, (0.8, 3.0)),
]


def two_nics(name, nics, links_down, first_log, first_line, to_second):
    return Scenario(
        name=name,
        machine=FAMILY_000,
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=Network(nics=nics, links_down=links_down),
        steps=[*vdi_runs(50), *EXIT_THROUGH_MENU],
        checks=[
            # Discovery lists the NICs in the firmware's order; the first is tried first.
            LogInOrder(b"DEBUG: IfConfigGetInterfaceInfo2(): HandleIndex [0]",
                       b"DEBUG: IfConfigGetInterfaceInfo2(): INFO: IfInfo->Name [eth0]",
                       b"DEBUG: IfConfigGetInterfaceInfo2(): HandleIndex [1]",
                       b"DEBUG: IfConfigGetInterfaceInfo2(): INFO: IfInfo->Name [eth1]",
                       b"DEBUG: RunEFISequence2(): Found network device [eth0]", first_log,
                       b"DEBUG: RunEFISequence2(): Found network device [eth1]",
                       b"DEBUG: RunEFISequence2(): [eth1] SUCCESS Initialize",
                       b"DEBUG: RunEFISequence2(): Download vdilaunch.efi and boot to the file"),
            ConsoleLacks(RETRY_PROMPT),
            Elapsed(INITIALIZING_NETWORK, countdown("eth1", 14), *to_second),
            HttpServed(http_get(VDI_LAUNCHER)),
            *exit_then_reset(70, first_line, countdown("eth1", 14), "Ethernet [eth1] connection success", VDI_OPTIONS),
        ],
        timeout=90,
    )


# ---- Recovery downloads whose server misbehaves on the image ------------------------------------
# 1,499,709 of the image's 3,328,000 body bytes reach the guest before a fault at
# ISO_FAULT_AFTER: the fault comes right after the progress line shows 45 %.
AT_FAULT = [Wait(IN_PROGRESS, timeout=40, settle=0), Wait(" 45%", timeout=20, settle=0, mark="at-fault")]


def recovery(name, plan, steps_timeout, checks, timeout=80, watch=()):
    return Scenario(
        name=name,
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(front=lambda: FaultFront(ISO_WINRE + "$", plan)),
        steps=recovery_steps(BOOTED_WINRE, steps_timeout, watch),
        checks=checks + [
            *exit_then_reset(timeout - 10, LOADER_RETURNS),
        ],
        timeout=timeout,
    )


SCENARIOS = [silent_dhcp(*case) for case in SILENT_CASES] + [two_nics(*case) for case in TWO_NIC_CASES] + [
    # The first NIC gets its address: the second is never tried.
    Scenario(
        name="two-nics-first-answers",
        machine=FAMILY_000,
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=Network(nics=("server", "silent")),
        steps=[*vdi_runs(40), *EXIT_THROUGH_MENU],
        checks=[
            LogInOrder(b"DEBUG: IfConfigGetInterfaceInfo2(): INFO: IfInfo->Name [eth1]",
                       b"DEBUG: RunEFISequence2(): Found network device [eth0]",
                       b"DEBUG: RunEFISequence2(): [eth0] SUCCESS Initialize"),
            LogLacks(b"Found network device [eth1]"),
            ConsoleLacks("[eth1]"),
            ConsoleInOrder(ETH0_CONNECTED, VDI_OPTIONS),
            ProductReset(within=60),
        ],
        timeout=75,
    ),
    # The image transfer drops; the server ignores the resumption's range and sends the whole
    # file with 200: the product starts the image over in a fresh buffer, and it verifies.
    recovery("recovery-resume-answered-200", [Cut(ISO_FAULT_AFTER), DropRange()], 60, [
        FrontRanges(ISO_WINRE, ("bytes=0-", "(to be cut)"), ("CUT", "(range dropped)")),
        HttpServed(http_get(WINRE_ISO, "200")),
        LogInOrder(iso_auto_retry(5),
                   LOG_HTTP_200,
                   b"DEBUG: FileDownloader(): Forced resume OFF",
                   LOG_ISO_STARTED),
        LogLacks(auto_retry(4)),
        LogLacks(LOG_RESUMED),
    ]),
    # The resumption is refused with 416: one automatic retry at once (no 2 s wait), from byte 0.
    recovery("recovery-resume-answered-416", [Cut(ISO_FAULT_AFTER), RefuseRange()], 60, [
        FrontRanges(ISO_WINRE, ("bytes=0-", "(to be cut)"), ("CUT", f"(range replaced by {RefuseRange.RANGE})"),
                    ("bytes=0-", "")),
        HttpServed(http_get(WINRE_ISO, "416")),
        FrontGap(r"\(range replaced", r"GET " + ISO_WINRE + r" HTTP/1\.1 Range: bytes=0-", 0.0, 1.8),
        LogInOrder(iso_auto_retry(5),
                   b"DEBUG: FileDownloader(): ERROR: Response() with HTTP_STATUS_416_REQUESTED_RANGE_NOT_SATISFIED",
                   b"DEBUG: RunISOBootSequence2(): NETWORK_HTTP_RANGE_ERROR auto-retry 4 remaining",
                   LOG_ISO_STARTED),
        LogLacks(auto_retry(3)),
    ]),
    # The server stops sending mid-image and keeps the connection open: the attempt ends after
    # the downloader's ten clock ticks (nine to ten seconds) and closes the connection, the
    # automatic retry waits 2 s and resumes at the bytes received, and the image verifies.
    recovery("recovery-stalled-server-resumed", [Stall(ISO_FAULT_AFTER)], 70, [
        FrontRanges(ISO_WINRE, ("bytes=0-", "(to be stalled)"), ("CUT", "")),
        # Ten ticks of the clock's seconds from the last bytes, then the retry's 2 s pause, which
        # follows the cancelled connection.
        Elapsed(Marked("at-fault"), DOWNLOAD_STARTED, 10.5, 15.0),
        FrontGap(r"the guest closed the stalled connection", r"GET " + ISO_WINRE, 1.9, 4.5),
        HttpServed(http_get(WINRE_ISO, "206")),
        LogInOrder(LOG_NOT_RESPONDING,
                   iso_auto_retry(5),
                   b"DEBUG: " + LOG_RESUMED,
                   LOG_ISO_STARTED),
        LogLacks(auto_retry(4)),
    ], timeout=90, watch=AT_FAULT),
    # F6 while the server has stalled: the downloader reads the key only once its wait for the
    # next chunk has run out, and then ends as cancelled: straight to the failure dialog, no
    # automatic retry. Esc there: the error dialog says so, and the menu comes back.
    Scenario(
        name="recovery-stalled-server-f6",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(front=lambda: FaultFront(ISO_WINRE + "$", [Stall(ISO_FAULT_AFTER)])),
        steps=[
            Wait(TITLE), Send(KEY_ENTER), *AT_FAULT,
            Send(KEY_F6, mark="f6"),
            Wait(RETRY_PROMPT, timeout=20, settle=0.3), Snapshot("failed"),
            Send(KEY_ESC),
            Wait(USER_CANCELED, timeout=10, settle=0.2), Snapshot("error"),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            # Not before the ten ticks from the last bytes have run out.
            Elapsed(Marked("at-fault"), DOWNLOAD_FAILED, 8.5, 12.5),
            FrontRanges(ISO_WINRE, ("bytes=0-", "(to be stalled)")),
            ScreenHas("failed", DOWNLOAD_FAILED, row=DIALOG_ROW[1]),
            ScreenHas("failed", RETRY_PROMPT, row=DIALOG_ROW[3]),
            ScreenHas("error", USER_CANCELED, row=DIALOG_ROW[3]),
            LogInOrder(b"DEBUG: FileDownloader(): " + USER_CANCELED.encode(),
                       ISO_SEQUENCE + download_failed_for(WINRE_NAME)),
            LogLacks(AUTO_RETRY),
            LogLacks(LOG_POLL_TIMEOUT),
            LogLacks(LOG_RAM_DISK),
            *exit_then_reset(65, USER_CANCELED, TITLE),
        ],
        timeout=80,
    ),
]
