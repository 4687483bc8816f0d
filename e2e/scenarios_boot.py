"""Boot-sequence scenarios on the real firmware: an application started again from memory, a
tampered application and a tampered recovery image, a dropped image download resumed by range,
a start over Wi-Fi that falls back to the wired network, and the second-series machine's own tool."""

import os
import re

from faultfront import CuttingFront
from scenarios import (DEMO_TREE, EXIT_THROUGH_MENU, FAMILY_000, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_F6, LOG_STICK,
                       VDI_CHOSEN, ConsoleLacks, Firmware, HttpServed, LogCheck, LogContains, LogInOrder, LogLacks,
                       LogLineEnds, Machine, Network, Scenario, ScreenHas, ScreenLacks, Send, Snapshot, Wait, app_runs,
                       exit_then_reset, recovery_steps, vdi_runs)
from scenarios import BOTH_FIRMWARES  # the firmware axis
from product import (APPLICATION_TERMINATED, BOOTED_WINRE, EFI_SEQUENCE, GENERIC_ERROR, ISO_DIR, ISO_LOADER,
                     LICENSE_ENTRY, LOADER_RETURNS, LOG_APP_STARTED, LOG_ISO_STARTED, LOG_LOAD_IMAGE, LOG_RAM_DISK,
                     LOG_RESUMED, NEXT_STEP, NIC_FAILED, NO_NETWORK_DEVICE, NO_OPTIONS, PRESS_TO_RESTART, RECOVERY,
                     RECOVERY_ENTRY_WIRED, RETRY_PROMPT, SERIES_TOOL, SERVICE_APP, SIGNATURE, TITLE, VDI_APP,
                     VDI_LAUNCHER, VDI_OPTIONS, VDI_RETURNS, WINPE_NAME, WINRE_ISO, WINRE_NAME, app_returns,
                     auto_retry, download_failed_for, error_auto_retry, http_get, in_tree, signature_refused, started)

ISO_WINRE = re.escape(WINRE_ISO)


# ---- Checks of this area ---------------------------------------------------------------------
class HttpCount:
    """nginx served requests matching Pattern exactly Count times."""

    def __init__(self, pattern, count):
        self.pattern, self.count = pattern, count

    def check(self, r):
        n = len(re.findall(self.pattern, r.http_log))
        return n == self.count, f"nginx log has {n} requests matching {self.pattern!r}, not {self.count}"


class LogStretch(LogCheck):
    """The log between the Nth occurrence of Start (1-based) and the next End holds every
    entry of Has and none of Lacks."""

    def __init__(self, start: bytes, nth: int, end: bytes, has=(), lacks=()):
        self.start, self.nth, self.end, self.has, self.lacks = start, nth, end, has, lacks

    def check_log(self, log):
        at = -1
        for _ in range(self.nth):
            at = log.find(self.start, at + 1)
            if at < 0:
                return False, f"boot.log has fewer than {self.nth} of {self.start!r}"
        stop = log.find(self.end, at)
        if stop < 0:
            return False, f"boot.log lacks {self.end!r} after occurrence {self.nth} of {self.start!r}"
        stretch = log[at:stop]
        for h in self.has:
            if h not in stretch:
                return False, f"run {self.nth} of {self.start!r} lacks {h!r}"
        for l in self.lacks:
            if l in stretch:
                return False, f"run {self.nth} of {self.start!r} holds {l!r}"
        return True, ""


class ResumedAtCut:
    """The front cut the first transfer of Path, and the next request for Path asked for
    exactly the body bytes that had got through (Range: bytes=N-)."""

    def __init__(self, path):
        self.path = path

    def check(self, r):
        cut = re.search(r"cut after \d+ bytes \((\d+) body bytes\)", r.front_log)
        if cut is None:
            return False, "the front cut no transfer"
        requests = re.findall(r"GET " + self.path + r" HTTP/1\.1 Range: (\S+)", r.front_log)
        if len(requests) < 2:
            return False, f"only {len(requests)} request(s) for {self.path}"
        if requests[0] != "bytes=0-":
            return False, f"the first request asked for {requests[0]}"
        expected = f"bytes={cut.group(1)}-"
        return requests[1] == expected, f"the resumed request asked for {requests[1]}, not {expected}"


class FrontHas:
    def __init__(self, pattern):
        self.pattern = pattern

    def check(self, r):
        return re.search(self.pattern, r.front_log) is not None, f"front record lacks {self.pattern!r}"


# ---- Server trees ----------------------------------------------------------------------------
def tamper_recovery_images(www):
    """Changes 16 bytes in the middle of each recovery ISO; the .RSIG files stay as signed."""
    folder = os.path.join(www, in_tree(ISO_DIR))
    for name in (WINRE_NAME, WINPE_NAME):
        path = os.path.join(folder, name)
        with open(path, "r+b") as f:
            f.seek(0, os.SEEK_END)
            middle = f.tell() // 2
            f.seek(middle)
            data = bytearray(f.read(16))
            f.seek(middle)
            f.write(bytes(b ^ 0xFF for b in data))


def tamper_vdi_launcher(www):
    """Changes the last 16 bytes of the VDI launcher (end of its last section: the image would
    still load); its .RSIG stays as signed."""
    path = os.path.join(www, in_tree(VDI_LAUNCHER))
    with open(path, "r+b") as f:
        f.seek(-16, os.SEEK_END)
        data = f.read(16)
        f.seek(-16, os.SEEK_END)
        f.write(bytes(b ^ 0x5A for b in data))


# Past the first 1 MiB chunk of the 3.2 MiB image, inside the second.
ISO_CUT_AFTER = 1_500_000

RUN_START = b"DEBUG: RunEFISequence2(): Start\r"
NETWORK_ENTRIES = (b"GetNetworkInterface", b"Found network device", b"NIC has already been configured",
                   b"Download vdilaunch.efi", b"FileDownloader", b"IfConfig")

SCENARIOS = [
    # The VDI launcher runs, returns, and a second choice of the entry starts it from memory:
    # one download in all, and no network step in the second run's log.
    Scenario(
        name="vdi-again-from-memory",
        machine=FAMILY_000,
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE,
        steps=[
            *vdi_runs(45),
            Wait(TITLE), Snapshot("menu-after-first"), Send(KEY_DOWN), Send(KEY_ENTER),
            *app_runs(VDI_APP, 20),
            *EXIT_THROUGH_MENU,
        ],
        checks=[
            ScreenHas("menu-after-first", RECOVERY_ENTRY_WIRED, attr=0x7F),
            HttpCount(http_get(VDI_LAUNCHER), 1),
            HttpCount(http_get(VDI_LAUNCHER + SIGNATURE), 1),
            LogStretch(RUN_START, 1, LOG_APP_STARTED, has=(b"Found network device",
                                                                  b"Download vdilaunch.efi and execute")),
            LogStretch(RUN_START, 2, LOG_APP_STARTED, has=(LOG_LOAD_IMAGE, b"Signature of vdilaunch.efi"),
                       lacks=NETWORK_ENTRIES),
            LogLineEnds(),
            *exit_then_reset(58, VDI_OPTIONS, VDI_RETURNS, VDI_OPTIONS, VDI_RETURNS),
        ],
        timeout=75,
    ),
    # A downloaded application whose bytes changed after signing is not started (its .RSIG
    # decides, Secure Boot or not): the error dialog, then the menu.
    Scenario(
        name="vdi-tampered-app-refused",
        machine=FAMILY_000,
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE.but(prepare=tamper_vdi_launcher),
        steps=[
            *VDI_CHOSEN,
            Wait(GENERIC_ERROR, timeout=45, settle=0.2), Snapshot("error"),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            HttpServed(http_get(VDI_LAUNCHER)),
            HttpServed(http_get(VDI_LAUNCHER + SIGNATURE)),
            ScreenHas("error", GENERIC_ERROR),
            ConsoleLacks(started(VDI_APP)),
            LogContains(EFI_SEQUENCE + signature_refused(VDI_APP), "refusal"),
            LogLacks(LOG_APP_STARTED),
            *exit_then_reset(50, GENERIC_ERROR, TITLE),
        ],
    ),
    # An image whose bytes changed after signing: refused, nothing booted, the menu returns.
    Scenario(
        name="recovery-tampered-iso-refused",
        machine=FAMILY_Z7M,
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE.but(prepare=tamper_recovery_images),
        steps=[
            Wait(TITLE), Send(KEY_ENTER),
            Wait(NEXT_STEP, timeout=50), Wait(GENERIC_ERROR, settle=0.2),
            Snapshot("error"),
            Wait(TITLE, timeout=10), Send(KEY_F6),
        ],
        checks=[
            HttpServed(http_get(WINRE_ISO + SIGNATURE)),
            HttpServed(http_get(WINRE_ISO)),
            ScreenHas("error", GENERIC_ERROR),
            ConsoleLacks(ISO_LOADER),
            LogContains(b"DEBUG: RunISOBootSequence2(): ERROR: Verification Failed", "refusal"),
            LogLacks(LOG_RAM_DISK),
            LogLacks(b"BootIsoImage"),
            *exit_then_reset(50, GENERIC_ERROR, TITLE),
        ],
    ),
    # The server drops the image transfer part-way: the automatic retry asks for the rest with a
    # byte range, and the image, whole again, verifies and boots.
    Scenario(
        name="recovery-dropped-transfer-resumed",
        machine=FAMILY_Z7M,
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE.but(front=lambda: CuttingFront(ISO_WINRE + "$", ISO_CUT_AFTER)),
        steps=recovery_steps(BOOTED_WINRE, within=55),
        checks=[
            FrontHas(re.escape(WINRE_NAME) + r" HTTP/1\.1 Range: bytes=0- \(to be cut\)"),
            ResumedAtCut(ISO_WINRE),
            HttpServed(http_get(WINRE_ISO, "206")),
            LogInOrder(download_failed_for(WINRE_NAME),
                       error_auto_retry(5), LOG_RESUMED,
                       LOG_ISO_STARTED),
            LogLacks(auto_retry(4)),
            *exit_then_reset(60, LOADER_RETURNS),
        ],
        timeout=75,
    ),
    # Started over Wi-Fi (the launcher's path holds a Wi-Fi node) on a machine with only a wired
    # NIC: the VDI entry finds no wireless interface, and after R the wired one is used.
    Scenario(
        name="vdi-wifi-start-falls-back-to-wired",
        machine=FAMILY_000,
        stick=LOG_STICK,
        server=DEMO_TREE,
        network=Network(wifi="OrvaneLab"),
        steps=[
            *VDI_CHOSEN,
            Wait(NO_NETWORK_DEVICE, timeout=30),
            Wait(RETRY_PROMPT, timeout=10), Snapshot("no-wireless"),
            Send(b"r"),
            *app_runs(VDI_APP, 45),
            *EXIT_THROUGH_MENU,
        ],
        checks=[
            ScreenHas("no-wireless", NIC_FAILED),
            LogInOrder(b"DEBUG: IsWirelessSelected(): SUCCESS with ", b"Wi-Fi(OrvaneLab)",
                       b"DEBUG: IsWirelessSelected(): End [1]"),
            LogStretch(RUN_START, 1, LOG_APP_STARTED,
                       has=(b"DEBUG: RunEFISequence2(): Not an WiFi [", b"DEBUG: RunEFISequence2(): Found network device [",
                            b"SUCCESS Initialize")),
            LogInOrder(b"Not an WiFi [", b"Found network device [", b"SUCCESS Initialize"),
            HttpServed(http_get(VDI_LAUNCHER)),
            *exit_then_reset(58, NO_NETWORK_DEVICE, NIC_FAILED,
                           VDI_OPTIONS),
        ],
        timeout=75,
    ),
    # A second-series machine: no menu; its tool is downloaded and run, then the restart prompt
    # waits for a key, and only the key resets the machine.
    Scenario(
        name="second-series-tool-then-restart",
        machine=Machine(bios="Z7MZQ10W", lbs="0101"),
        firmware=Firmware(vintages=BOTH_FIRMWARES),
        stick=LOG_STICK,
        server=DEMO_TREE,
        steps=[
            *app_runs(SERVICE_APP, 45),
            Wait(PRESS_TO_RESTART, timeout=10, settle=3.0), Snapshot("prompt"),
            Send(b" "),
        ],
        checks=[
            HttpServed(http_get(SERIES_TOOL)),
            ConsoleLacks(LICENSE_ENTRY),
            ConsoleLacks(RECOVERY),
            ScreenLacks("prompt", APPLICATION_TERMINATED),
            LogContains(b"ZQ detected OvxZQMachineMode[1]", "series"),
            LogLacks(b"User selected bootoption"),
            *exit_then_reset(50, NO_OPTIONS, app_returns(SERVICE_APP), PRESS_TO_RESTART),
        ],
    ),
]
