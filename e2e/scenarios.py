"""The QEMU scenarios: machine, stick, network, keys, and what a user or technician must see."""

import dataclasses
import os
import re
import shutil
from dataclasses import dataclass, field
from typing import Callable, Optional

from firmware import AAVMF, FW2026, KEYS, by_vintage
from linkrig import GUEST_TAP
from product import (BOOTED_WINRE, EXIT_SELECTED, HANDED_CONSOLE, LICENSE_ENTRY, LICENSE_PAGE_1, LICENSE_PROMPT,
                     LOADER_RETURNS, LOG_DEBUG_ENABLED, PRESS_TO_RETURN, PRESS_TO_RETURN_TO_MENU, PRODUCT_IMAGE,
                     RECOVERY_ENTRY, REFRESH_ENTRY, SERVICE_ENTRY, SIGNATURE, TERMINATED, TITLE, VALIDATING, VDI_APP,
                     VDI_LAUNCHER, VDI_OPTIONS, VDI_RETURNS, WINRE_ISO, app_started, client_check_failed, http_get,
                     terminated)

# ---- Keys as the firmware's VT100 terminal understands them --------------------------------
KEY_UP = b"\x1b[A"
KEY_DOWN = b"\x1b[B"
KEY_ENTER = b"\r"
KEY_F6 = b"\x1bOu"
KEY_ESC = b"\x1b"  # leave ~0.5 s before the next key (Send's pause)


@dataclass
class Wait:
    """Wait until the product's console shows Text, then let it settle."""
    text: str
    timeout: float = 40.0
    settle: float = 1.0
    mark: Optional[str] = None    # keep the text's arrival time (serial timestamps) under this name


@dataclass
class Send:
    keys: bytes
    pause: float = 0.6
    mark: Optional[str] = None    # keep the time the keys were written under this name


@dataclass
class RestartServer:
    """End the server's process and start it again after Down seconds, on the same port; its
    connections break off as when a server restarts."""
    down: float = 0.5
    mark: Optional[str] = None    # keep the time the server was killed under this name


@dataclass
class Snapshot:
    """Keep what the serial terminal shows now, for Screen checks under this name."""
    name: str


@dataclass
class Screendump:
    """Save the graphics screen as screen-NAME.png in the run's directory (see --keep)."""
    name: str


@dataclass
class Stop:
    """End QEMU now: for runs that nothing in the guest ends (the firmware waits at its own prompt)."""


# ---- Log file bytes --------------------------------------------------------------------------
def log_file(*entries: str) -> bytes:
    """The bytes boot.log holds after these entries were written into an empty file: each entry
    starts on the last byte of the one before (it replaces that entry's LF)."""
    out = b""
    for e in entries:
        data = e.encode("latin-1")
        out = out[:-1] + data if out else data
    return out


def log_block(*entries: str) -> bytes:
    """The bytes these entries leave in the middle of boot.log, when another entry follows."""
    return log_file(*entries)[:-1]


BANNER_RULE = "=" * 54 + "\r\n"
BANNER = [
    BANNER_RULE,
    f"|        {TITLE}\r\n",
    "|        DEBUG MODE, Version 1.7.007AD (Feb 4, 2024)\r\n",
    "|        For Orvane approved purposes only\r\n",
    BANNER_RULE,
    "\r\n",
]


# ---- Checks ----------------------------------------------------------------------------------
class ConsoleHas:
    def __init__(self, text):
        self.text = text

    def check(self, r):
        return self.text in r.product_console, f"console lacks {self.text!r}"


class ConsoleLacks:
    def __init__(self, text):
        self.text = text

    def check(self, r):
        return self.text not in r.product_console, f"console shows {self.text!r}"


class ConsoleInOrder:
    """The texts appear on a console one after the other: by default the product's (what followed
    the launcher's start marker); with whole=True the whole serial console, the launcher's own
    lines before the product starts included."""

    def __init__(self, *texts, whole=False):
        self.texts, self.whole = texts, whole

    def check(self, r):
        console = r.console if self.whole else r.product_console
        at = 0
        for t in self.texts:
            found = console.find(t, at)
            if found < 0:
                if self.whole:
                    return False, f"the launcher did not say {t!r} (after the texts before it)"
                return False, f"console lacks {t!r} after the texts before it"
            at = found + len(t)
        return True, ""


class ScreenHas:
    """Snapshot Name shows Text (on Row, in UEFI attribute Attr, when given)."""

    def __init__(self, name, text, row=None, attr=None):
        self.name, self.text, self.row, self.attr = name, text, row, attr

    def check(self, r):
        screen = r.screens.get(self.name)
        if screen is None:
            return False, f"no snapshot {self.name!r}"
        where = "" if self.row is None else f" on row {self.row}"
        how = "" if self.attr is None else f" in attribute 0x{self.attr:02X}"
        return screen.find(self.text, self.row, self.attr) is not None, \
            f"snapshot {self.name!r} lacks {self.text!r}{where}{how}"


class ScreenLacks:
    def __init__(self, name, text):
        self.name, self.text = name, text

    def check(self, r):
        screen = r.screens.get(self.name)
        if screen is None:
            return False, f"no snapshot {self.name!r}"
        return screen.find(self.text) is None, f"snapshot {self.name!r} shows {self.text!r}"


class ProductReset:
    """The product itself ended the run with a cold reset within Seconds: QEMU (-no-reboot) reports
    a guest reset as its SHUTDOWN event's reason "guest-reset" (a shutdown, as the launcher makes
    when the product returns, is "guest-shutdown")."""

    def __init__(self, within):
        self.within = within

    def check(self, r):
        if not r.exited:
            return False, "QEMU did not end by itself (killed at the time-out)"
        if r.product_returned:
            return False, "the product returned to the launcher instead of resetting"
        if r.reset_reason != "guest-reset":
            return False, f"QMP SHUTDOWN reason {r.reset_reason!r}, not a guest reset"
        if r.exit_code != 0:
            return False, f"QEMU exit code {r.exit_code}"
        return r.seconds <= self.within, f"reset after {r.seconds:.1f} s, more than {self.within} s"


class PerFirmware:
    """Checks whose expectation differs between firmware vintages: Table maps "YYYY.MM" to a check
    or a list of checks, and the firmware the run booted takes the entry of the newest vintage
    listed that is not newer than its own (firmware.by_vintage); or Table is a function of the
    vintage that gives them. What holds on every vintage belongs in the row's plain checks."""

    def __init__(self, table):
        self.table = table

    def check(self, r):
        vintage = r.firmware.vintage
        chosen = self.table(vintage) if callable(self.table) else by_vintage(self.table, vintage)
        failures = []
        for c in chosen if isinstance(chosen, (list, tuple)) else [chosen]:
            ok, message = c.check(r)
            if not ok:
                failures.append(message)
        return not failures, f"on EDK II {r.firmware.vintage}: " + "; ".join(failures)


# The text mode the firmware's console is in when the product starts, in the product's numbering
# (what a started tool and the reset are handed back), per GPU start resolution: EDK II 2022.11
# has ConOut in mode 2 (100x31) at each; 2026.05 picks one by the resolution (measured).
STARTUP_TEXT_MODES = {
    "2022.11": {},
    "2026.05": {"1280x800": (0, "80x25"), "1360x768": (3, "128x40"), "1024x600": (2, "100x31")},
}


def startup_text_mode(vintage, resolution=None):
    """(mode number, size) of the start-up text mode on that firmware vintage and GPU resolution."""
    modes = by_vintage(STARTUP_TEXT_MODES, vintage)
    return modes.get(resolution or DEFAULT_GPU_RESOLUTION, (2, "100x31"))


class ConsoleHasStartupModes(PerFirmware):
    """ConsoleHas(Template) with {text} the start-up text mode of the run's firmware at the GPU's
    start resolution, e.g. "text mode 2 (100x31)"."""

    def __init__(self, template, resolution=None):
        def make(vintage):
            mode, size = startup_text_mode(vintage, resolution)
            return ConsoleHas(template.format(text=f"text mode {mode} ({size})"))
        super().__init__(make)


# Ends of a timed stretch (Elapsed): a console text, the time kept by a step's mark=, raw serial
# bytes (escapes included), or the reset.
@dataclass(frozen=True)
class Marked:
    name: str


@dataclass(frozen=True)
class Raw:
    data: bytes
    what: str


RESET = "<reset>"
# The console clearing its screen: the text-mode switch that opens every menu pass does it first,
# before the graphics mode set, the string registration and the drawing. The end of a wait that
# leads back to the menu, measured without the work that follows it.
CLEAR_SCREEN = Raw(b"\x1b[2J", "the screen clear")


def _moment(r, point, after):
    if point == RESET:
        return r.reset_at, "the reset"
    if isinstance(point, Marked):
        return r.marks.get(point.name), f"mark {point.name!r}"
    if isinstance(point, Raw):
        return r.raw_time_of(point.data, after), point.what
    return r.time_of(point, after), repr(point)


class Elapsed:
    """From the first arrival of Start on the serial console (at or after the time of mark After,
    when given) to the first arrival of End after it, between Low and High seconds. Times are the
    host's arrival times of serial chunks (and the QMP event for RESET)."""

    def __init__(self, start, end, low, high, after=None):
        self.start, self.end, self.low, self.high, self.after = start, end, low, high, after

    def check(self, r):
        since = 0.0
        if self.after is not None:
            since = r.marks.get(self.after)
            if since is None:
                return False, f"no mark {self.after!r}"
        begin, begin_name = _moment(r, self.start, since)
        if begin is None:
            return False, f"never saw {begin_name}"
        finish, finish_name = _moment(r, self.end, begin)
        if finish is None:
            return False, f"never saw {finish_name} after {begin_name}"
        took = finish - begin
        r.timings.append(f"{begin_name} to {finish_name}: {took:.2f} s (allowed {self.low}..{self.high})")
        return self.low <= took <= self.high, \
            f"{begin_name} to {finish_name} took {took:.2f} s, not within [{self.low}, {self.high}] s"


class LogCheck:
    """A check of the log the stick received; without one it fails, whatever it looks for."""

    def check(self, r):
        if r.log is None:
            return False, "no boot.log on the stick"
        return self.check_log(r.log)


class LogEquals(LogCheck):
    def __init__(self, data: bytes):
        self.data = data

    def check_log(self, log):
        return log == self.data, f"boot.log differs: expected {self.data!r}"


class LogContains(LogCheck):
    def __init__(self, data: bytes, what="bytes"):
        self.data = data
        self.what = what

    def check_log(self, log):
        return self.data in log, f"boot.log lacks the {self.what} {self.data!r}"


class LogLacks(LogCheck):
    def __init__(self, data: bytes):
        self.data = data

    def check_log(self, log):
        return self.data not in log, f"boot.log holds {self.data!r}"


class LogInOrder(LogCheck):
    def __init__(self, *parts: bytes):
        self.parts = parts

    def check_log(self, log):
        at = 0
        for p in self.parts:
            found = log.find(p, at)
            if found < 0:
                return False, f"boot.log lacks {p!r} after the entries before it"
            at = found + len(p)
        return True, ""


class LogStartsWith(LogCheck):
    def __init__(self, data: bytes):
        self.data = data

    def check_log(self, log):
        return log.startswith(self.data), f"boot.log does not start with {self.data!r}"


class LogLineEnds(LogCheck):
    """The file format: entries separated by a single CR, CR LF only after the last entry."""

    def check_log(self, log):
        lfs = log.count(b"\n")
        ok = log.endswith(b"\r\n") and lfs == 1
        return ok, f"boot.log has {lfs} LFs and ends in {log[-2:]!r}"


class NoLog:
    def check(self, r):
        return r.log is None, f"boot.log was written ({len(r.log or b'')} bytes)"


class ImagesUnchanged:
    """Nothing was written to any volume: every disk image is byte-identical afterwards."""

    def check(self, r):
        return r.images_unchanged, f"written to: {', '.join(r.changed_images)}"


class HttpServed:
    def __init__(self, pattern):
        self.pattern = pattern

    def check(self, r):
        return re.search(self.pattern, r.http_log) is not None, f"nginx log lacks {self.pattern!r}"


class NoRequests:
    """The server saw no request at all."""

    def check(self, r):
        return r.http_log.strip() == "", f"nginx served requests: {r.http_log.strip()[:200]!r}"


# ---- What the server holds ---------------------------------------------------------------------
def lay_over(tree):
    """prepare(): lays the demo tree's rig/<tree> over the server root (same paths, other files)."""
    def prepare(www):
        shutil.copytree(os.path.join(www, "rig", tree), www, dirs_exist_ok=True)
    return prepare


# ---- Scenario --------------------------------------------------------------------------------
# The firmware axis (firmware.py): Debian's AAVMF, today's EDK II build.
FIRMWARE_KEYS = KEYS
BOTH_FIRMWARES = (AAVMF, FW2026)
DEFAULT_FIRMWARES = (AAVMF,)
# QEMU's own default; ORVANE_E2E_GPU_RESOLUTION runs every scenario that does not name one at
# another (1360x768, 1024x600), for a run of the whole table at each resolution.
DEFAULT_GPU_RESOLUTION = os.environ.get("ORVANE_E2E_GPU_RESOLUTION", "1280x800")
# A scenario is a row of groups; each group's defaults are a plain run's, so a row names only
# what differs, and any groups combine (README.md, "Scenarios").


class _Group:
    def but(self, **changes):
        """This group with Changes (a row's variation of a shared group)."""
        return dataclasses.replace(self, **changes)


@dataclass(frozen=True)
class Machine(_Group):
    """The machine the product starts on: what the launcher publishes (SMBIOS type 0 strings, the
    LastBootSource answer, the console's mode 5) and the hardware QEMU gives it."""
    bios: Optional[str] = "Z7MQJ10W"  # type 0 BIOS Version; None: the firmware's
    vendor: Optional[str] = None      # type 0 Vendor; None: the firmware's
    smbios: str = "2x"                # 2x | 3only | none (launcher option smbios=)
    lbs: str = "none"                 # LastBootSource: none | HHHH | fail
    mode5: str = "100x31"             # the console's mode 5: COLSxROWS | none
    gpu: bool = True
    # The GPU's start resolution, which the graphics console lays its text out for; 1360x768 also
    # gives it the 170x40 mode. Unless it is 1024x600, GOP mode 5 shows that layout offset (and
    # clipped where the box is tall); the serial console is unaffected. None: DEFAULT_GPU_RESOLUTION.
    gpu_resolution: Optional[str] = None
    memory_mib: int = 1024
    clock: Optional[str] = None       # the real-time clock's start (QEMU -rtc base=), e.g. "2040-06-01T10:00:00"
    # Armed by the launcher just before it starts the product (seconds; None: its default, the
    # boot manager's 5 minutes; 0: left off).
    watchdog: Optional[int] = None
    # The product's load options as a boot option's data: (hex bytes, total size; the bytes
    # repeat up to it). None: what LoadImage left (none).
    load_options: Optional[tuple] = None
    # What the launcher leaves unconnected, as a fast-booting firmware does (launcher option
    # unconnected=): None (everything connected), "usb", "nics" (all but the boot NIC), "usb+nics".
    unconnected: Optional[str] = None


@dataclass(frozen=True)
class Firmware(_Group):
    """The firmware: the vintages the row runs on, and Secure Boot."""
    # firmware.KEYS (e2e.NAME on Debian's AAVMF, e2e.fw2026.NAME on today's EDK II). None: the area
    # file's FIRMWARES, else Debian's AAVMF alone.
    vintages: Optional[tuple] = None
    # Debian's test-enrolled variables, Secure Boot enforcing: the launcher, the product and the
    # served EFI content are signed for it at run time (rig.SignedTree), then sign_content(tree) may
    # change what the server holds; product_signed=False serves and boots the product unsigned.
    secure_boot: bool = False
    product_signed: bool = True
    sign_content: Optional[Callable] = None


@dataclass(frozen=True)
class Start(_Group):
    """How the product is started, and which image."""
    # initrd (QEMU loader FS) | disk (virtio FAT disk) | http (the firmware's HTTP boot): the launcher
    # starts it; boot-manager: no launcher, the firmware's boot manager boots it from a disk's
    # removable-media path (EFI/BOOT/BOOTAA64.EFI), and checks look at the whole console.
    boot: str = "initrd"
    # None: the build's own OrvaneServices.efi; else a variant (e2e/Variants.cmake), found as
    # variants/NAME/NAME.efi beside that image.
    product: Optional[str] = None

    @property
    def by_launcher(self):
        return self.boot != "boot-manager"


@dataclass(frozen=True)
class Stick(_Group):
    """A USB stick (a FAT image): with the \\OrvaneLog folder or without, and a boot.log left on it."""
    folder: bool = True
    log: Optional[bytes] = None
    kib: int = 4096


LOG_STICK = Stick()
EMPTY_STICK = Stick(folder=False)


@dataclass(frozen=True)
class Server(_Group):
    """The file server the guest reaches at 10.0.2.100 (port 8080, with TLS 8443) and what it holds:
    the product always, the demo server tree (run_scenario.py --www) and extra files when asked."""
    # None: the rig's nginx; else the file server of that name in servers.py ("nginx",
    # "lighttpd", "apache"), whose access log records each request's Range, status and Content-Range.
    kind: Optional[str] = None
    demo: bool = False
    served: dict = field(default_factory=dict)  # extra files: path -> bytes
    # Called with the served tree's path once it is laid out, to change what the server holds.
    prepare: Optional[Callable] = None
    # Makes a front that stands between the guest and the server (see faultfront.py): an object
    # with start(work_dir, server_port) -> port, stop() and record() -> text (checks: front_log).
    front: Optional[Callable] = None
    # HTTPS: the server listens with TLS and presents this certificate of the run's rig.TestPki
    # ("server", "other_server", "other_name").
    tls: Optional[str] = None
    # The launcher provisions the run's test CA as the platform's TLS CA (launcher option ca=).
    ca: bool = False
    # The limit of every response's speed, nginx's form (e.g. "400k"), so a transfer lasts long
    # enough to cut (servers.py gives the other servers the same rate).
    rate: Optional[str] = None


DEMO_TREE = Server(demo=True)  # the demo server tree


@dataclass(frozen=True)
class Network(_Group):
    """The guest's NICs in the firmware's order (PCI slot order follows the list): "server" reaches
    the server, "silent" sits on a QEMU hub with no other port, where no DHCP server answers and
    nothing leaves QEMU. A netdev named in links_down ("n0", "n1", ... by position) has no link from
    the start. Link: the server NIC is on a real link to a Linux end (linkrig.py: dnsmasq answering
    Names, nginx) instead of user networking to a server on loopback."""
    nics: tuple = ("server",)
    links_down: tuple = ()
    # Not empty: the launcher starts the product with a loaded-image device path through Wi-Fi(wifi).
    wifi: Optional[str] = None
    link: Optional[object] = None      # linkrig.Link
    names: dict = field(default_factory=dict)  # host name -> address, answered by dnsmasq


@dataclass(frozen=True)
class Scenario:
    """One row of the table: its ctest name (e2e.NAME, e2e.fw2026.NAME), the groups that differ from
    a plain run, the keys, the checks and the hard time-out. The runner (run_scenario.py) reads the
    groups; launcher_options() and network_args() are what the machine, start and network give QEMU."""
    name: str
    machine: Machine = Machine()
    firmware: Firmware = Firmware()
    start: Start = Start()
    stick: Optional[Stick] = None      # None: no stick
    server: Server = Server()
    # None: one NIC reaching the server when the row serves anything, else none.
    network: Optional[Network] = None
    # The keys and waits (Wait, Send, ...), or a function of the firmware that gives them.
    steps: object = ()
    checks: tuple = ()
    timeout: float = 60.0

    @property
    def serves(self):
        """A server runs: the firmware's HTTP boot fetches the product, or the row serves content."""
        return self.start.boot == "http" or self.server.demo or bool(self.server.served)

    @property
    def guest_network(self):
        """The network the guest is on: the row's, else one NIC when it serves anything."""
        if self.network is not None:
            return self.network
        return Network() if self.serves else None

    def launcher_options(self, server, port):
        m = self.machine
        opts = [f"smbios={m.smbios}", f"lbs={m.lbs}", f"mode5={m.mode5}", f"boot={self.start.boot}"]
        if m.bios is not None:
            opts.append(f'bios="{m.bios}"')
        if m.vendor is not None:
            opts.append(f'vendor="{m.vendor}"')
        if self.start.boot == "http":
            opts.append(f"url=http://{server}:{port}/OrvaneServices.efi")
        if m.watchdog is not None:
            opts.append(f"watchdog={m.watchdog}")
        if m.load_options is not None:
            pattern, size = m.load_options
            opts.append(f"optsize={size} opts={pattern}")
        if m.unconnected is not None:
            opts.append(f"unconnected={m.unconnected}")
        if self.network is not None and self.network.wifi:
            opts.append(f'wifi="{self.network.wifi}"')
        return " ".join(opts)

    def network_args(self, server, port, server_port):
        """QEMU's network arguments: each NIC of the row's network, or none. A server NIC reaches
        the server at server:port through restricted user networking (nothing else), or, on a real
        link, is QEMU's tap in the link rig's namespace."""
        net = self.guest_network
        if net is None:
            return ["-nic", "none"]
        if net.link is not None and list(net.nics).count("server") > 1:
            raise ValueError(f"{self.name}: a real link has one server NIC")
        args = []
        for index, kind in enumerate(net.nics):
            netdev = f"n{index}"
            if kind == "server" and net.link is not None:
                args += ["-netdev", f"tap,id={netdev},ifname={GUEST_TAP},script=no,downscript=no"]
            elif kind == "server":
                user = f"user,id={netdev},restrict=on"
                if server_port is not None:
                    user += f",guestfwd=tcp:{server}:{port}-cmd:socat - TCP:127.0.0.1:{server_port}"
                args += ["-netdev", user]
            else:
                args += ["-netdev", f"hubport,id={netdev},hubid={index}"]
            args += ["-device", f"virtio-net-pci,netdev={netdev},romfile=,mac=52:54:00:12:34:{0x56 + index:02x}"]
        return args

    def qemu_extra(self):
        """What the machine adds at the end of QEMU's command."""
        return ["-rtc", f"base={self.machine.clock}"] if self.machine.clock else []

# ---- Steps and checks many rows share ----------------------------------------------------------
# The menu is on screen (its title) and waits for keys; F6 ends the run.
EXIT_THROUGH_MENU = [Wait(TITLE), Send(KEY_F6)]
# The VDI entry chosen at the menu (the second entry of a family 000 machine).
VDI_CHOSEN = [Wait(TITLE), Send(KEY_DOWN), Send(KEY_ENTER)]


def exit_then_reset(within, *before):
    """The checks of a run that F6 ended at the menu: the product says it terminated with 0 (after
    the texts Before, in order, when given) and resets the machine within Within seconds."""
    ended = ConsoleInOrder(*before, TERMINATED) if before else ConsoleHas(TERMINATED)
    return [ended, ProductReset(within=within)]


def app_runs(app, within):
    """The demo application App starts within Within seconds; a key returns from it."""
    return [Wait(app_started(app), timeout=within), Wait(PRESS_TO_RETURN), Send(b" ")]


def vdi_runs(within):
    """The VDI entry chosen; its launcher starts within Within seconds, and a key returns from it."""
    return [*VDI_CHOSEN, *app_runs(VDI_APP, within)]


def recovery_steps(booted, within, watch=()):
    """The recovery entry chosen from the menu; Watch while it downloads; its loader shows Booted
    within Within seconds; a key returns to the menu, and F6 ends the run."""
    return [
        Wait(TITLE), Send(KEY_ENTER), *watch,
        Wait(booted, timeout=within), Wait(PRESS_TO_RETURN_TO_MENU), Send(b" "),
        *EXIT_THROUGH_MENU,
    ]


# Machines many rows use, without the service entry (LastBootSource 01 00): family 000 (wired
# recovery, the VDI entry) and family Z7M (recovery over Ethernet or Wi-Fi, firmware refresh).
FAMILY_000 = Machine(bios="000QJ10W", lbs="0100")
FAMILY_Z7M = Machine(lbs="0100")

SCENARIOS = [
    # The firmware as it is: only the SMBIOS 3.0 entry point.
    Scenario(
        name="no-smbios-2x",
        machine=Machine(smbios="3only"),
        checks=[
            ConsoleInOrder(client_check_failed(21), terminated(21)),
            ProductReset(within=30),
        ],
    ),
    # A series marker that is neither QJ nor ZQ.
    Scenario(
        name="unknown-series",
        machine=Machine(bios="ABCXY10W"),
        stick=EMPTY_STICK,
        checks=[
            ConsoleInOrder(client_check_failed(3), terminated(3)),
            ProductReset(within=30),
        ],
    ),
    # Started the way users' machines start it (HTTP boot), with the log stick present.
    Scenario(
        name="log-banner-http-boot",
        machine=Machine(lbs="0101"),
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        start=Start(boot="http"),
        stick=LOG_STICK,
        steps=EXIT_THROUGH_MENU,
        checks=[
            HttpServed(http_get(PRODUCT_IMAGE, "200")),
            ConsoleHas(VALIDATING),
            LogStartsWith(log_block("DEBUG: UefiMain(): Start\r\n")),
            LogContains(log_block(LOG_DEBUG_ENABLED), "enable line"),
            PerFirmware(lambda vintage: LogContains(
                log_block(f"DEBUG: UefiMain(): Original Text Mode = {startup_text_mode(vintage)[0]}\r\n", *BANNER),
                "banner")),
            LogLineEnds(),
            *exit_then_reset(50, EXIT_SELECTED),
        ],
    ),
    # A stick without \OrvaneLog: the whole run writes nothing anywhere.
    Scenario(
        name="no-log-folder",
        machine=Machine(lbs="0101"),
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        start=Start(boot="disk"),
        stick=EMPTY_STICK,
        steps=EXIT_THROUGH_MENU,
        checks=[
            ConsoleLacks(VALIDATING),
            ConsoleLacks(EXIT_SELECTED),
            NoLog(),
            ImagesUnchanged(),
            *exit_then_reset(40),
        ],
    ),
    # The rig's wide mode: the license pages in 170x40 on the graphics console, back to the menu.
    Scenario(
        name="license-pages-wide-mode",
        machine=Machine(lbs="0101", gpu_resolution="1360x768"),
        stick=LOG_STICK,
        steps=[
            Wait(TITLE), Snapshot("menu"),
            Send(KEY_DOWN), Send(KEY_DOWN), Send(KEY_DOWN), Send(KEY_ENTER),
            Wait(LICENSE_PAGE_1), Snapshot("page1"), Screendump("page1"),
            Send(b"n"),
            Wait(TITLE), Snapshot("menu-again"), Screendump("menu-again"),
            Send(KEY_F6),
        ],
        checks=[
            ScreenHas("menu", RECOVERY_ENTRY, attr=0x7F),
            ScreenHas("menu", LICENSE_ENTRY, attr=0x71),
            ScreenHas("page1", LICENSE_PROMPT),
            ScreenHas("menu-again", RECOVERY_ENTRY, attr=0x7F),
            *exit_then_reset(50),
        ],
    ),
    # The LastBootSource substitute answering 01 00: no service entry. Family 000: VDI, no refresh.
    Scenario(
        name="no-service-entry",
        machine=FAMILY_000,
        steps=[Wait(TITLE), Snapshot("menu"), Send(KEY_F6)],
        checks=[
            ScreenHas("menu", LICENSE_ENTRY, attr=0x71),
            ScreenLacks("menu", SERVICE_ENTRY),
            ScreenLacks("menu", REFRESH_ENTRY),
            *exit_then_reset(40),
        ],
    ),
    # boot.log left by an earlier run: this run's first entry replaces its last byte (the LF).
    Scenario(
        name="log-continues-earlier-run",
        machine=Machine(smbios="3only"),
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=Stick(log=b"DEBUG: earlier run\r\n"),
        checks=[
            LogStartsWith(log_block("DEBUG: earlier run\r\n", "DEBUG: UefiMain(): Start\r\n")),
            LogContains(log_block("DEBUG: Smbios_CheckVendorAndBiosStrings(): ERROR: Smbios_Initialize failed...\r\n"),
                        "SMBIOS failure"),
            LogLineEnds(),
            ConsoleInOrder(VALIDATING, client_check_failed(21),
                           terminated(21)),
            ProductReset(within=30),
        ],
    ),
    # The VDI road against the demo server: DHCP, download, start with "-m", back to the menu.
    Scenario(
        name="vdi-download-and-start",
        machine=FAMILY_000,
        server=DEMO_TREE,
        steps=[*vdi_runs(45), *EXIT_THROUGH_MENU],
        checks=[
            HttpServed(http_get(VDI_LAUNCHER)),
            *exit_then_reset(55, VDI_OPTIONS, VDI_RETURNS),
        ],
    ),
    # The recovery road against the demo server: signature and ISO downloaded, verified, booted
    # from the RAM disk; its boot loader returns and the menu comes back.
    Scenario(
        name="recovery-iso-boot",
        machine=FAMILY_Z7M.but(gpu_resolution="1280x800"),  # the modes the checks name
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        server=DEMO_TREE,
        steps=recovery_steps(BOOTED_WINRE, within=50),
        checks=[
            HttpServed(http_get(WINRE_ISO + SIGNATURE)),
            HttpServed(http_get(WINRE_ISO)),
            # The boot loader and the reset get the start-up modes (the GPU starts at 1280x800, GOP mode 12).
            ConsoleHasStartupModes(HANDED_CONSOLE + "{text}, graphics mode 12 (1280x800)", "1280x800"),
            ConsoleHasStartupModes("LAUNCHER: reset sees {text}, graphics mode 12 (1280x800)", "1280x800"),
            *exit_then_reset(58, LOADER_RETURNS),
        ],
    ),
    # A console without text mode 5 ends the run in the first menu pass, after start-up.
    Scenario(
        name="no-text-mode-5",
        machine=Machine(mode5="none"),
        stick=LOG_STICK,
        checks=[
            ConsoleHas(terminated(3)),
            LogContains(log_block(*BANNER), "banner"),
            LogContains(log_block("DEBUG: UefiMain(): ERROR: SetRowColMode Failed\r\n"), "SetRowColMode failure"),
            LogLineEnds(),
            ProductReset(within=30),
        ],
    ),
]

# Each area keeps its scenarios in its own file, scenarios_<area>.py, with a SCENARIOS list (and
# optionally FIRMWARES, the vintages its rows run on unless a row says otherwise); they are joined
# here in name order so the test list is stable.
def _join_area_scenarios():
    import importlib
    import pathlib
    here = pathlib.Path(__file__).resolve().parent

    def on_vintages(rows, default):
        return [s if s.firmware.vintages else dataclasses.replace(s, firmware=s.firmware.but(vintages=default))
                for s in rows]

    SCENARIOS[:] = on_vintages(SCENARIOS, DEFAULT_FIRMWARES)
    for path in sorted(here.glob("scenarios_*.py")):
        area = importlib.import_module(path.stem)
        SCENARIOS.extend(on_vintages(area.SCENARIOS, getattr(area, "FIRMWARES", DEFAULT_FIRMWARES)))


def test_ids():
    """(ctest name below e2e., scenario, firmware key) of every row on every vintage it runs on:
    NAME on Debian's AAVMF, KEY.NAME on another firmware."""
    return [(s.name if key == AAVMF else f"{key}.{s.name}", s, key)
            for key in FIRMWARE_KEYS for s in SCENARIOS if key in s.firmware.vintages]


_join_area_scenarios()
