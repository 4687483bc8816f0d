"""The product on the Secure Boot firmware (Debian's test-enrolled variables, Secure Boot enforced):
the launcher, the product and the demo content are signed for it at run time with the package's
test key (rig.SecureBootSigner), and the content carries the publisher's .RSIG over the signed bytes.
Every flow runs with content both checks accept; then content that one of them refuses: the
product (no .RSIG, or another file's), the firmware (unsigned, or signed with a key its db lacks),
a recovery ISO whose loader is unsigned, and the unsigned product itself before the boot manager.
Joined to scenarios.SCENARIOS."""

import os
import re
import shutil

from scenarios import (DEMO_TREE, EXIT_THROUGH_MENU, FAMILY_000, FAMILY_Z7M, KEY_DOWN, KEY_ENTER, KEY_ESC, KEY_F6,
                       LOG_STICK, VDI_CHOSEN, ConsoleInOrder, ConsoleLacks, Firmware, HttpServed, LogCheck,
                       LogContains, LogLacks, Machine, ProductReset, Scenario, Send, Server, Start, Stop, Wait,
                       app_runs, exit_then_reset, recovery_steps, vdi_runs)
from scenarios import BOTH_FIRMWARES, PerFirmware  # the firmware axis
from scenarios_boot import RUN_START, HttpCount, LogStretch
from product import (BOOTED_WINRE, DEMO, DOWNLOAD_FAILED, EFI_SEQUENCE, GENERIC_ERROR, ISO_LOADER, LOADER_RETURNS,
                     LOG_APP_STARTED, LOG_LOAD_IMAGE, PRESS_TO_RESTART, PRODUCT_IMAGE, REFRESH_APP, REFRESH_TOOL,
                     RETRY_PROMPT, SERIES_SERVICE_APP, SERVICE_APP, SIGNATURE, TITLE, VDI_APP, VDI_LAUNCHER,
                     VDI_OPTIONS, VDI_RETURNS, WINRE_ISO, app_returns, client_check_failed, firmware_checks, http_get,
                     in_tree, secure_boot_enforced, signature_refused, signature_verified, started, terminated)

VDI = in_tree(VDI_LAUNCHER)
REFRESH = in_tree(REFRESH_TOOL)
WINRE = in_tree(WINRE_ISO)
GET_VDI = http_get(VDI_LAUNCHER)
GET_VDI_RSIG = http_get(VDI_LAUNCHER + SIGNATURE)
# The product's disk in the boot-manager rows (no NIC, no GPU: the first PCI slot).
DISK = "PciRoot(0x0)/Pci(0x1,0x0)"
BOOT_MANAGER_MACHINE = Machine(gpu=False)
# What the firmware's check answers for an image its db does not accept (EFI_ACCESS_DENIED).
FIRMWARE_REFUSED = b"DEBUG: RunEFISequence2(): ERROR: LoadImage Failed. Check the File Type. Status = 15"


def both_checks(name):
    """The log lines of an application that both checks passed."""
    return [LogContains(EFI_SEQUENCE + signature_verified(name), "publisher's check"),
            LogContains(secure_boot_enforced(name), "firmware's check")]


class LogCount(LogCheck):
    def __init__(self, data: bytes, count):
        self.data, self.count = data, count

    def check_log(self, log):
        n = log.count(self.data)
        return n == self.count, f"boot.log holds {self.data!r} {n} times, not {self.count}"


RESET_LINE = re.compile(r"LAUNCHER: reset sees (\d+) RAM disk\(s\), (\d+) loaded image\(s\) \((\d+) when the product started\)")


class NothingLeftAtReset:
    """At the product's reset the launcher saw no RAM disk and as many loaded images as when the
    product started: nothing the product downloaded, loaded or registered was left behind."""

    def check(self, r):
        m = RESET_LINE.search(r.console)
        if m is None:
            return False, "the launcher reported no reset"
        disks, images, at_start = (int(g) for g in m.groups())
        return disks == 0 and images == at_start, \
            f"at the reset: {disks} RAM disk(s), {images} loaded images ({at_start} at the product's start)"


def ends_clean(within, *before):
    """The run ends as exit_then_reset says (the product terminated with 0, after Before, and reset
    within Within seconds), leaving nothing behind it (NothingLeftAtReset)."""
    return [NothingLeftAtReset(), *exit_then_reset(within, *before)]


# ---- What the server holds, after everything was signed for the firmware and by the publisher ----
def without_signature(tree):
    os.remove(tree.path(VDI + SIGNATURE))


def signature_of_another_file(tree):
    shutil.copyfile(tree.path(REFRESH + SIGNATURE), tree.path(VDI + SIGNATURE))


def not_signed_for_the_firmware(tree):
    tree.put_app(VDI, trusted=None)


def signed_with_an_untrusted_key(tree):
    tree.put_app(VDI, trusted=False)


def iso_with_unsigned_loader(tree):
    tree.put_iso(WINRE, loader="unsigned")


def sb(name, machine=FAMILY_000, sign_content=None, product_signed=True, stick=LOG_STICK, server=DEMO_TREE, **row):
    """A row on the Secure Boot firmware: by default a family 000 machine with the log stick, against
    the demo tree signed for the firmware and by the publisher, then changed by Sign_content."""
    return Scenario(name=name, machine=machine, stick=stick, server=server, **row,
                    firmware=Firmware(secure_boot=True, product_signed=product_signed, sign_content=sign_content))


def chosen_and_refused(*keys, timeout):
    """At the menu, Keys choose an entry; within Timeout seconds it ends in "Generic Error.", and
    the menu comes back."""
    return [*(Send(k) for k in keys), Wait(GENERIC_ERROR, timeout=timeout, settle=0.2), Wait(TITLE, timeout=10)]


VDI_TWICE = [*vdi_runs(45), *vdi_runs(20), *EXIT_THROUGH_MENU]


def refused_by_the_firmware(name, content):
    """A VDI launcher with a good .RSIG that the firmware refuses: "Generic Error." and the menu,
    twice; the second choice downloads it again (its record went with the refusal)."""
    return sb(
        name,
        sign_content=content,
        steps=[
            Wait(TITLE), *chosen_and_refused(KEY_DOWN, KEY_ENTER, timeout=45),
            *chosen_and_refused(KEY_DOWN, KEY_ENTER, timeout=30), Send(KEY_F6),
        ],
        checks=[
            ConsoleLacks(started(VDI_APP)),
            HttpCount(GET_VDI, 2),
            HttpCount(GET_VDI_RSIG, 2),
            LogCount(EFI_SEQUENCE + signature_verified(VDI_APP), 2),
            LogCount(FIRMWARE_REFUSED, 2),
            LogLacks(LOG_APP_STARTED),
            *ends_clean(60, GENERIC_ERROR, TITLE, GENERIC_ERROR, TITLE),
        ],
        timeout=75,
    )


# The whole Secure Boot table runs on both firmware vintages (each with its own code image and
# test-enrolled variables: firmware.py).
FIRMWARES = BOTH_FIRMWARES

SCENARIOS = [
    # ---- Every flow, with content both checks accept ----
    # The VDI launcher runs, then again from memory: one download, both checks each time.
    sb(
        "secure-boot-vdi-twice",
        steps=VDI_TWICE,
        checks=[
            HttpCount(GET_VDI, 1),
            HttpCount(GET_VDI_RSIG, 1),
            LogStretch(RUN_START, 2, LOG_APP_STARTED,
                       has=(signature_verified(VDI_APP), firmware_checks(VDI_APP)),
                       lacks=(b"FileDownloader",)),
            *ends_clean(60, VDI_OPTIONS, VDI_RETURNS, VDI_OPTIONS, VDI_RETURNS),
        ] + both_checks(VDI_APP),
        timeout=75,
    ),
    # The firmware-refresh tool returns to the menu; the field-service tool then ends in the
    # restart prompt.
    sb(
        "secure-boot-refresh-then-field-service",
        machine=Machine(lbs="0101"),
        steps=[
            Wait(TITLE), Send(KEY_DOWN), Send(KEY_DOWN), Send(KEY_ENTER),
            *app_runs(REFRESH_APP, 45),
            Wait(TITLE), Send(KEY_DOWN), Send(KEY_ENTER),
            *app_runs(SERIES_SERVICE_APP, 30),
            Wait(PRESS_TO_RESTART, timeout=10, settle=0.5), Send(b" "),
        ],
        checks=[
            *ends_clean(65, app_returns(REFRESH_APP), TITLE, DEMO + 'load options: "--production"',
                        app_returns(SERIES_SERVICE_APP), PRESS_TO_RESTART),
        ] + both_checks(REFRESH_APP) + both_checks(SERIES_SERVICE_APP),
        timeout=80,
    ),
    # A second-series machine's own tool, then the restart prompt.
    sb(
        "secure-boot-second-series-tool",
        machine=Machine(bios="Z7MZQ10W", lbs="0101"),
        steps=[
            *app_runs(SERVICE_APP, 45),
            Wait(PRESS_TO_RESTART, timeout=10, settle=0.5), Send(b" "),
        ],
        checks=[
            *ends_clean(50, app_returns(SERVICE_APP), PRESS_TO_RESTART),
        ] + both_checks(SERVICE_APP),
    ),
    # A recovery ISO whose loader is signed for the firmware boots from the RAM disk.
    sb(
        "secure-boot-recovery-signed-loader",
        machine=FAMILY_Z7M,
        steps=recovery_steps(BOOTED_WINRE, within=50),
        checks=[
            HttpServed(http_get(WINRE_ISO)),
            *ends_clean(60, LOADER_RETURNS, TITLE),
        ],
        timeout=75,
    ),
    # Started over the firmware's HTTP boot, which checks the product's signature itself.
    sb(
        "secure-boot-http-boot-start",
        start=Start(boot="http"),
        steps=[
            Wait(TITLE, timeout=40), Send(KEY_DOWN), Send(KEY_ENTER),
            *app_runs(VDI_APP, 45),
            *EXIT_THROUGH_MENU,
        ],
        checks=[
            HttpServed(http_get(PRODUCT_IMAGE, "200")),
            *ends_clean(70, VDI_RETURNS, TITLE),
        ] + both_checks(VDI_APP),
        timeout=85,
    ),
    # ---- Signed for the firmware, refused by the product ----
    # No .RSIG beside it: a failed download (the retry prompt); Esc leads back to the menu.
    sb(
        "secure-boot-app-without-rsig",
        sign_content=without_signature,
        steps=[
            *VDI_CHOSEN, Wait(RETRY_PROMPT, timeout=45), Send(KEY_ESC, pause=1.0),
            Wait(TITLE, timeout=15), Send(KEY_F6),
        ],
        checks=[
            HttpServed(http_get(VDI_LAUNCHER + SIGNATURE, "404")),
            ConsoleLacks(started(VDI_APP)),
            LogLacks(LOG_LOAD_IMAGE),
            *ends_clean(55, DOWNLOAD_FAILED, RETRY_PROMPT, TITLE),
        ],
        timeout=70,
    ),
    # Another file's .RSIG beside it: "Generic Error.", the menu.
    sb(
        "secure-boot-app-rsig-of-another-file",
        sign_content=signature_of_another_file,
        steps=[
            Wait(TITLE), *chosen_and_refused(KEY_DOWN, KEY_ENTER, timeout=45), Send(KEY_F6),
        ],
        checks=[
            ConsoleLacks(started(VDI_APP)),
            LogContains(EFI_SEQUENCE + signature_refused(VDI_APP), "refusal"),
            LogLacks(firmware_checks(VDI_APP)),
            LogLacks(b"LoadImage Failed"),
            *ends_clean(50, GENERIC_ERROR, TITLE),
        ],
    ),
    # ---- The publisher's signature good, refused by the firmware ----
    refused_by_the_firmware("secure-boot-app-unsigned-refused-by-firmware", not_signed_for_the_firmware),
    refused_by_the_firmware("secure-boot-app-untrusted-key-refused-by-firmware", signed_with_an_untrusted_key),
    # A recovery ISO whose loader is not signed for the firmware: refused, the RAM disk removed.
    sb(
        "secure-boot-recovery-unsigned-loader",
        machine=FAMILY_Z7M,
        sign_content=iso_with_unsigned_loader,
        steps=[
            Wait(TITLE), *chosen_and_refused(KEY_ENTER, timeout=50), Send(KEY_F6),
        ],
        checks=[
            ConsoleLacks(ISO_LOADER),
            LogContains(b"DEBUG: BootIsoImage(): ERROR: LoadImage Failed. Status = 15", "firmware's refusal"),
            *ends_clean(55, GENERIC_ERROR, TITLE),
        ],
        timeout=70,
    ),
    # ---- The configuration enforces: the unsigned product never starts ----
    # The same start with the product signed: the boot manager starts it (without the launcher's
    # bridges it ends at its client check, as on this firmware's own HTTP boot).
    sb(
        "secure-boot-signed-product-from-boot-manager",
        machine=BOOT_MANAGER_MACHINE,
        start=Start(boot="boot-manager"),
        stick=None,
        server=Server(),
        checks=[
            ConsoleInOrder("BdsDxe: starting Boot", f"from {DISK}", client_check_failed(21),
                           terminated(21)),
            ConsoleLacks("Access Denied"),
            ProductReset(within=40),
        ],
        timeout=50,
    ),
    # The boot manager boots the disk's removable-media path and refuses it; nothing of the
    # product appears, and the firmware ends at its own prompt.
    sb(
        "secure-boot-unsigned-product-refused",
        machine=BOOT_MANAGER_MACHINE,
        start=Start(boot="boot-manager"),
        product_signed=False,
        stick=None,
        server=Server(),
        steps=[Wait("BdsDxe: No bootable option or device was found.", timeout=40, settle=0), Stop()],
        checks=[
            ConsoleInOrder("BdsDxe: failed to load Boot", f"from {DISK}: Access Denied",
                           "BdsDxe: No bootable option or device was found."),
            # Debian's 2022.11 build has a UEFI Shell boot option, which Secure Boot refuses too;
            # today's EDK II builds none with Secure Boot (2025.02's not seen here: no expectation).
            PerFirmware({
                "2022.11": ConsoleInOrder('"EFI Internal Shell"', "Security Violation",
                                          "BdsDxe: No bootable option or device was found."),
                "2025.02": [],
                "2026.05": ConsoleLacks("EFI Internal Shell"),
            }),
            ConsoleLacks("Orvane"),
            ConsoleLacks("LAUNCHER"),
        ],
        timeout=50,
    ),
]
