"""Real links and host names: the guest reaches a Linux end (dnsmasq for DHCP and DNS, nginx)
through vde_switch, wirefilter and vde_switch (see linkrig.py), with delay, jitter, loss, a
bandwidth limit or a stretch of silence; and product builds whose base URLs name a host that
dnsmasq answers, or does not know. Joined to scenarios.SCENARIOS."""

import re

import servers
from linkrig import Link, Loss, Silence
from scenarios import (DEMO_TREE, FAMILY_000, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6, LOG_STICK, VDI_CHOSEN,
                       ConsoleInOrder, ConsoleLacks, Elapsed, HttpServed, LogInOrder, LogLacks, Marked, Network,
                       ProductReset, Scenario, ScreenHas, Send, Snapshot, Start, Wait, app_runs, recovery_steps)
from scenarios import BOTH_FIRMWARES, Firmware, PerFirmware  # the firmware axis
from product import (AUTO_RETRY, BOOTED_WINPE, BOOTED_WINRE, DIALOG_ROW, DOWNLOAD_FAILED, DOWNLOAD_STARTED,
                     ETH0_CONNECTED, EXIT_SELECTED, IN_PROGRESS, LOADER_RETURNS, LOG_ISO_STARTED, LOG_NOT_RESPONDING,
                     LOG_POLL_TIMEOUT, LOG_RESUMED, NOT_RECOVERABLE, PRESS_TO_RETURN_TO_MENU, RESUMED_LENGTH,
                     RETRY_PROMPT, SIGNATURE, TERMINATED, TITLE, UNKNOWN_ERROR, VDI_APP, VDI_LAUNCHER, VDI_OPTIONS,
                     VDI_STARTED, WINPE_ISO, WINRE_ISO, auto_retry, http_get, iso_auto_retry)
from scenarios import NoRequests, exit_then_reset, lay_over

NAME = "images.orvane.test"
NAMED = "OrvaneServicesNamed"


# The Linux end through a real link: clean, or as a row's Link makes it.
def linked(link=None, names=None):
    return Network(link=link or Link(), names=names or {})


# ---- Checks of the Linux end's access log ----------------------------------------------------
def requests_for(log, path):
    """(status, bytes sent, Range, Content-Range, Host) of each request for Path, in log order."""
    return [(int(q["status"]), int(q["bytes"]), q["range"], q["content_range"], q["host"])
            for q in servers.requests(log) if q["request"] == f"GET {path} HTTP/1.1"]


class FetchedWhole:
    """Path was asked for once, with Range: bytes=0-, and came back as one 206 of the whole file
    (Content-Range bytes 0-(N-1)/N): nothing was cut, nothing asked again."""

    def __init__(self, path, host=None):
        self.path, self.host = path, host

    def check(self, r):
        got = requests_for(r.http_log, self.path)
        if len(got) != 1:
            return False, f"{len(got)} requests for {self.path}: {got}"
        status, sent, rng, content_range, host = got[0]
        m = re.fullmatch(r"bytes 0-(\d+)/(\d+)", content_range)
        ok = (status == 206 and rng == "bytes=0-" and m is not None and int(m.group(1)) + 1 == int(m.group(2))
              and sent == int(m.group(2)) and (self.host is None or host == self.host))
        return ok, f"request for {self.path}: {got[0]}, not one 206 of the whole file" + \
            (f" with Host {self.host}" if self.host else "")


class ResumedAtReceived:
    """Two requests for Path: bytes=0-, then bytes=N- answered 206 with Content-Range
    bytes N-(T-1)/T and the T-N bytes left, where T-N is the remaining length the product logged
    for the resumption (so N is exactly what it had received)."""

    def __init__(self, path):
        self.path = path

    def check(self, r):
        got = requests_for(r.http_log, self.path)
        ranges = sorted(g[2] for g in got)
        resumed = [g for g in got if g[2] != "bytes=0-"]
        if len(got) != 2 or "bytes=0-" not in ranges or len(resumed) != 1:
            return False, f"requests for {self.path}: {got}, not bytes=0- and one resumption"
        status, sent, rng, content_range, _ = resumed[0]
        n = int(rng[len("bytes="):-1]) if re.fullmatch(r"bytes=\d+-", rng) else -1
        m = re.fullmatch(r"bytes (\d+)-(\d+)/(\d+)", content_range)
        if status != 206 or m is None or int(m.group(1)) != n or int(m.group(2)) + 1 != int(m.group(3)):
            return False, f"resumption {resumed[0]}: not 206 with Content-Range bytes {n}-(T-1)/T"
        total = int(m.group(3))
        logged = RESUMED_LENGTH.findall(r.log or b"")
        if sent != total - n or logged != [str(total - n).encode()]:
            return False, (f"resumed at {n} of {total}: sent {sent}, product logged remaining {logged}, "
                           f"not {total - n}")
        r.timings.append(f"resumed at byte {n} of {total} ({total - n} bytes left)")
        return True, ""


class ServerResent:
    """The Linux end sent between Low and High percent of its TCP segments again: the link's loss
    was there (and the product's downloads went on through it)."""

    def __init__(self, low, high):
        self.low, self.high = low, high

    def check(self, r):
        m = re.search(r"server TCP: OutSegs (\d+) RetransSegs (\d+)", r.front_log)
        if m is None or int(m.group(1)) == 0:
            return False, "no TCP counters of the Linux end in the rig's record"
        share = 100.0 * int(m.group(2)) / int(m.group(1))
        r.timings.append(f"server resent {m.group(2)} of {m.group(1)} TCP segments ({share:.1f} %)")
        return self.low <= share <= self.high, f"server resent {share:.1f} % of its segments, not {self.low}..{self.high} %"


class DnsAnswered:
    """dnsmasq's log (in the rig's record) has a line matching Pattern."""

    def __init__(self, pattern):
        self.pattern = pattern

    def check(self, r):
        return re.search(self.pattern, r.front_log) is not None, f"dnsmasq log lacks {self.pattern!r}"


# ---- Impaired links --------------------------------------------------------------------------
# The loss starts once the bring-up has its address: the bring-up gives DHCP 15 s, and the
# firmware's DHCP client asks again only after 4 s, then 8 s, so over 300 ms each way a few lost
# packets end it in its retry prompt (seen once in five runs at 5 %) before any download starts.
ADDRESSED = ETH0_CONNECTED


def lossy_from_address(percent):
    return [Wait(ADDRESSED, timeout=60, settle=0), Loss(percent)]


BOOTED_THEN_MENU = ConsoleInOrder(LOADER_RETURNS, TERMINATED)
NO_STALL = [LogLacks(LOG_POLL_TIMEOUT), LogLacks(AUTO_RETRY), LogLacks(b"Response() timeout"),
            ConsoleLacks(RETRY_PROMPT)]

SCENARIOS = [
    # A long-haul link: 50 +- 20 ms each way and 3 % loss in each direction. The recovery image
    # (3.3 MB) and its signature arrive, verify and boot.
    Scenario(
        name="link-lossy-recovery",
        machine=FAMILY_Z7M,
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=linked(Link(delay="50+20")),
        steps=recovery_steps(BOOTED_WINRE, within=150, watch=lossy_from_address(3)),
        checks=[
            HttpServed(http_get(WINRE_ISO + SIGNATURE, "206")),
            HttpServed(http_get(WINRE_ISO, "206")),
            LogInOrder(b"DEBUG: FileDownloader(): Download Completed at", LOG_ISO_STARTED),
            # The share resent is the firmware's TCP: 5.4 % on EDK II 2022.11; 55..68 % on 2025.02,
            # 49..74 % on 2026.05 over the same link and QEMU, 18.9 % once and 90.1 % once on a
            # loaded host: the newer vintages' band starts low enough to hold under load, still
            # shows the loss, and ends only where the link would have to be far lossier than set.
            PerFirmware({"2022.11": ServerResent(1, 20), "2025.02": ServerResent(5, 150)}),
            BOOTED_THEN_MENU,
            ProductReset(within=200),
        ],
        timeout=210,
    ),
    # A slow mobile link: 100,000 B/s, 300 +- 100 ms each way, 5 % loss, on a 1.4 MB image. Slow,
    # but data keeps coming: no stall is taken for one, nothing is asked twice.
    Scenario(
        name="link-slow-lossy-recovery",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(prepare=lay_over("small-image")),
        network=linked(Link(delay="300+100", bandwidth=100000)),
        steps=recovery_steps(BOOTED_WINRE, within=200, watch=lossy_from_address(5)),
        checks=[
            FetchedWhole(WINRE_ISO + SIGNATURE),
            FetchedWhole(WINRE_ISO),
            *NO_STALL,
            # 54 % on EDK II 2026.05.
            PerFirmware({"2022.11": ServerResent(2, 50), "2025.02": ServerResent(2, 80)}),
            LogInOrder(b"DEBUG: FileDownloader(): Download Completed at", LOG_ISO_STARTED),
            BOOTED_THEN_MENU,
            ProductReset(within=250),
        ],
        timeout=260,
    ),
    # The link goes silent for 15 s mid-image (wirefilter drops everything): the attempt ends after
    # the downloader's ten clock ticks, the automatic retry waits out the silence and resumes at the
    # exact byte received, and the image verifies and boots. 200,000 B/s keeps the image (3.3 MB)
    # coming for long enough that the silence starts mid-file.
    Scenario(
        name="link-silent-15s-recovery",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=linked(Link(bandwidth=200000)),
        steps=recovery_steps(BOOTED_WINRE, within=120, watch=[
            Wait(IN_PROGRESS, timeout=60, settle=0), Wait(" 30%", timeout=30, settle=0),
            Silence(15, mark="silent")]),
        checks=[
            ResumedAtReceived(WINRE_ISO),
            LogInOrder(LOG_NOT_RESPONDING,
                       iso_auto_retry(5),
                       b"DEBUG: " + LOG_RESUMED,
                       b"DEBUG: FileDownloader(): Download Completed at",
                       LOG_ISO_STARTED),
            LogLacks(auto_retry(4)),
            ConsoleLacks(RETRY_PROMPT),
            # The stall is taken ten clock ticks after the last bytes (nine to eleven seconds after
            # the silence began), then the retry's 2 s wait.
            Elapsed(Marked("silent"), DOWNLOAD_STARTED, 10.0, 16.0),
            BOOTED_THEN_MENU,
            ProductReset(within=170),
        ],
        timeout=180,
    ),
]

# ---- Host names ------------------------------------------------------------------------------
SCENARIOS += [
    # Base URLs with a host name, which the DHCP-given DNS server answers: the wired recovery and
    # the VDI launcher, one after the other in one run, each request carrying the name and port.
    Scenario(
        name="name-resolved-recovery-and-vdi",
        machine=FAMILY_000,
        start=Start(product=NAMED),
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=linked(names={NAME: "10.0.2.100"}),
        steps=[
            Wait(TITLE), Send(KEY_ENTER),
            Wait(BOOTED_WINPE, timeout=60), Wait(PRESS_TO_RETURN_TO_MENU), Send(b" "),
            Wait(TITLE, timeout=20), Send(KEY_DOWN), Send(KEY_ENTER),
            *app_runs(VDI_APP, 45),
            Wait(TITLE, timeout=20), Send(KEY_F6),
        ],
        checks=[
            FetchedWhole(WINPE_ISO + SIGNATURE, host=f"{NAME}:8080"),
            FetchedWhole(WINPE_ISO, host=f"{NAME}:8080"),
            FetchedWhole(VDI_LAUNCHER, host=f"{NAME}:8080"),
            FetchedWhole(VDI_LAUNCHER + SIGNATURE, host=f"{NAME}:8080"),
            DnsAnswered(r"(?:reply|config) " + re.escape(NAME) + r" is 10\.0\.2\.100"),
            *exit_then_reset(80, LOADER_RETURNS, VDI_OPTIONS),
        ],
        timeout=90,
    ),
    # The DNS server does not know the name (NXDOMAIN): the VDI download fails before any request
    # reaches the server, the retry prompt shows the download-failed texts, and Esc goes back to
    # the menu with nothing started.
    Scenario(
        name="name-unknown-vdi",
        machine=FAMILY_000,
        start=Start(product=NAMED),
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=linked(),
        steps=[
            *VDI_CHOSEN,
            Wait(RETRY_PROMPT, timeout=60, settle=0.3), Snapshot("failed"),
            Send(KEY_ESC),
            Wait(TITLE, timeout=20), Send(KEY_F6),
        ],
        checks=[
            ScreenHas("failed", DOWNLOAD_FAILED, row=DIALOG_ROW[1]),
            ScreenHas("failed", NOT_RECOVERABLE, row=DIALOG_ROW[2]),
            ScreenHas("failed", RETRY_PROMPT, row=DIALOG_ROW[3]),
            DnsAnswered(re.escape(NAME) + r" is NXDOMAIN"),
            NoRequests(),
            # The firmware's DNS gives EFI_TIMEOUT (18) for a name that does not exist.
            LogInOrder(b"DEBUG: FileDownloader(): Request header: Host: images.orvane.test:8080",
                       b"DEBUG: FileDownloader(): ERROR: Making Http request Failed. Status = 18",
                       b"DEBUG: UefiMain(): bootmenu: Status [18]"),
            LogLacks(b"StartImage"),
            ConsoleLacks(VDI_STARTED),
            *exit_then_reset(65, RETRY_PROMPT, UNKNOWN_ERROR, TITLE, EXIT_SELECTED),
        ],
        timeout=75,
    ),
]
