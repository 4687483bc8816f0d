"""The signed release manifest on the firmware: the product variant OrvaneServicesManifest (the build's
servers, ORVANE_RELEASE_MANIFEST on) against the demo tree, whose every download folder holds release 7
(demo/CMakeLists.txt). The listed files start and boot; another entry's signed file under this entry's
names, an older release, an expired release, a clock before the build date and a tampered manifest end
in "Generic Error." with nothing started, each seen on the screen, in the log and in the server's access
log. The build's own image (setting off) still works against a server without any manifest. Each row
runs again on the Secure Boot firmware, where the rig signs the content at run time and the publisher's
release is signed again over it. Joined to scenarios.SCENARIOS."""

import datetime
import os
import re
import shutil
import subprocess
import sys

from rig import SIGN_TOOL
from scenarios import (DEMO_TREE, EXIT_THROUGH_MENU, FAMILY_000, KEY_ENTER, KEY_ESC, KEY_F6, LOG_STICK, VDI_CHOSEN,
                       ConsoleLacks, Firmware, HttpServed, LogCheck, LogContains, LogLacks, Scenario, Send, Start,
                       Wait, recovery_steps, vdi_runs)
from scenarios_boot import HttpCount
from scenarios_secureboot import ends_clean
from product import (BOOTED_WINPE, DOWNLOAD_FAILED, EFI_SEQUENCE, GENERIC_ERROR, ISO_DIR, LOADER_RETURNS,
                     LOG_APP_STARTED, MANIFEST, REFRESH_TOOL, RETRY_PROMPT, SIGNATURE, TITLE, VDI_APP, VDI_DIR,
                     VDI_LAUNCHER, VDI_OPTIONS, VDI_RETURNS, VDI_STARTED, WINPE_ISO, WINPE_NAME, http_get, in_tree,
                     secure_boot_enforced, signature_verified)

PRODUCT = "OrvaneServicesManifest"
VDI_TREE = in_tree(VDI_DIR)
ISO_TREE = in_tree(ISO_DIR)


def log_line(text):
    return LogContains(("DEBUG: CheckReleaseManifest(): " + text).encode(), "manifest line")


class LogMatches(LogCheck):
    def __init__(self, pattern: bytes):
        self.pattern = pattern

    def check_log(self, log):
        return re.search(self.pattern, log) is not None, f"boot.log has nothing matching {self.pattern!r}"


# ---- What the server holds: the demo tree, then one change -----------------------------------------
def manifests(www):
    """The folders of the tree that hold a release manifest (the rig's overlay trees aside)."""
    out = []
    for top, dirs, files in os.walk(www):
        dirs[:] = [d for d in dirs if not (top == www and d == "rig")]
        if MANIFEST in files:
            out.append(top)
    return sorted(out)


def sign_releases_again(tree):
    """Secure Boot: the rig signed the content for the firmware, so its bytes changed; the publisher
    signs each folder's release 7 again over them."""
    expires = (datetime.date.today() + datetime.timedelta(days=365)).isoformat()
    for folder in manifests(tree.www):
        subprocess.run([sys.executable, SIGN_TOOL, "manifest", tree.key, folder, "--serial", "7",
                        "--expires", expires], check=True, capture_output=True)


def another_entrys_file(www):
    """The field refresh tool and its own good .RSIG served under the VDI launcher's names."""
    for suffix in ("", SIGNATURE):
        shutil.copyfile(os.path.join(www, in_tree(REFRESH_TOOL) + suffix),
                        os.path.join(www, in_tree(VDI_LAUNCHER) + suffix))


def older_release_of_the_images(www):
    """The recovery folder's release 6 (built beside the tree, rig/release-6/) in place of release 7."""
    for name in (MANIFEST, MANIFEST + SIGNATURE):
        shutil.copyfile(os.path.join(www, "rig", "release-6", ISO_TREE, name), os.path.join(www, ISO_TREE, name))


def tampered_manifest(www):
    """The VDI folder's manifest edited after signing: a higher serial."""
    path = os.path.join(www, VDI_TREE, MANIFEST)
    text = open(path, "rb").read()
    open(path, "wb").write(text.replace(b"serial 7\n", b"serial 9\n"))


def without_manifests(www):
    for folder in manifests(www):
        for name in (MANIFEST, MANIFEST + SIGNATURE):
            os.remove(os.path.join(folder, name))


def row(name, change=None, secure_boot=False, clock=None, **kw):
    """A row with the manifest variant on a family 000 machine (its clock at Clock) with the log
    stick; Change alters the served tree after the demo tree (and, under Secure Boot, after the rig
    signed it and the publisher signed the releases again)."""
    common = dict(machine=FAMILY_000.but(clock=clock), start=Start(product=PRODUCT), stick=LOG_STICK, **kw)
    if secure_boot:
        def sign_content(tree, change=change):
            sign_releases_again(tree)
            if change is not None:
                change(tree.www)
        return Scenario(name="manifest-secure-boot-" + name, server=DEMO_TREE,
                        firmware=Firmware(secure_boot=True, sign_content=sign_content), **common)
    return Scenario(name="manifest-" + name, server=DEMO_TREE.but(prepare=change), **common)


VDI_THEN_REFUSED = [*VDI_CHOSEN, Wait(GENERIC_ERROR, timeout=45, settle=0.2), Wait(TITLE, timeout=10), Send(KEY_F6)]
VDI_RUNS = vdi_runs(45)


def refused_before_the_file(logged):
    """The VDI entry refused at its manifest: the launcher never asked for."""
    return [
        HttpServed(http_get(VDI_DIR + MANIFEST)),
        HttpServed(http_get(VDI_DIR + MANIFEST + SIGNATURE)),
        HttpCount(http_get(VDI_LAUNCHER, r"\d+"), 0),
        ConsoleLacks(VDI_STARTED),
        LogLacks(b"DEBUG: CheckReleaseManifest(): Release 7 accepted"),
        logged,
        *ends_clean(60, GENERIC_ERROR, TITLE),
    ]


def rows(secure_boot):
    return [
        # The listed files: the VDI launcher starts, then the recovery ISO boots.
        row("release-accepted", secure_boot=secure_boot,
            steps=[*VDI_RUNS, *recovery_steps(BOOTED_WINPE, within=50)],
            checks=[
                HttpServed(http_get(VDI_DIR + MANIFEST)), HttpServed(http_get(ISO_DIR + MANIFEST)),
                HttpServed(http_get(WINPE_ISO)),
                log_line("Release 7 accepted"), log_line(f"{VDI_APP} matches release 7"),
                log_line(f"{VDI_APP + SIGNATURE} matches release 7"), log_line(f"{WINPE_NAME} matches release 7"),
                *([LogContains(secure_boot_enforced(VDI_APP),
                               "firmware's check")] if secure_boot else []),
                *ends_clean(70, VDI_OPTIONS, VDI_RETURNS, LOADER_RETURNS),
            ],
            timeout=90),
        # Mix and match: another entry's signed tool with its own good .RSIG under the VDI names.
        row("mix-and-match-refused", another_entrys_file, secure_boot=secure_boot,
            steps=VDI_THEN_REFUSED,
            checks=[
                HttpServed(http_get(VDI_DIR + MANIFEST)), HttpServed(http_get(VDI_LAUNCHER)),
                ConsoleLacks(VDI_STARTED), ConsoleLacks("FwRefreshA.efi started"),
                LogContains(EFI_SEQUENCE + signature_verified(VDI_APP), "publisher's check"),
                # The demo tools are of one size, unless Secure Boot signing makes them differ.
                LogMatches(rb"DEBUG: CheckReleaseManifest\(\): ERROR: (vdilaunch\.efi has \d+ bytes, release 7 lists "
                           rb"\d+|The SHA-256 of vdilaunch\.efi is not the one release 7 lists)"),
                LogLacks(LOG_APP_STARTED),
                *ends_clean(60, GENERIC_ERROR, TITLE),
            ]),
        # Rollback: release 7 accepted for the VDI entry; the recovery folder then serves release 6,
        # and neither its signature nor its image is asked for.
        row("rollback-refused", older_release_of_the_images, secure_boot=secure_boot,
            steps=[*VDI_RUNS, Wait(TITLE), Send(KEY_ENTER), Wait(GENERIC_ERROR, timeout=45, settle=0.2),
                   Wait(TITLE, timeout=10), Send(KEY_F6)],
            checks=[
                HttpServed(http_get(ISO_DIR + MANIFEST)),
                HttpCount(http_get(WINPE_ISO + SIGNATURE, r"\d+"), 0),
                HttpCount(http_get(WINPE_ISO, r"\d+"), 0),
                ConsoleLacks("[Orvane demo] BOOTAA64.efi"),
                log_line("Release 7 accepted"),
                log_line("ERROR: Release 6 is older than release 7 accepted before"),
                *ends_clean(80, VDI_STARTED, GENERIC_ERROR, TITLE),
            ],
            timeout=100),
        # Freeze: the machine's clock is past the release's expiry.
        row("expired-refused", secure_boot=secure_boot, clock="2040-06-01T10:00:00",
            steps=VDI_THEN_REFUSED,
            checks=refused_before_the_file(log_line("ERROR: Release 7 expired on "))),
        # The manifest edited after it was signed.
        row("tampered-refused", tampered_manifest, secure_boot=secure_boot,
            steps=VDI_THEN_REFUSED,
            checks=refused_before_the_file(log_line("ERROR: Signature check of orvane-release failed [26]"))),
    ]


SCENARIOS = [
    *rows(secure_boot=False),
    *rows(secure_boot=True),
    # A folder without its manifest: a failed download, the retry prompt; Esc leads back to the menu.
    row("missing-is-a-failed-download",
        lambda www: [os.remove(os.path.join(www, VDI_TREE, n)) for n in (MANIFEST, MANIFEST + SIGNATURE)],
        steps=[*VDI_CHOSEN, Wait(RETRY_PROMPT, timeout=45), Send(KEY_ESC, pause=1.0), Wait(TITLE, timeout=15),
               Send(KEY_F6)],
        checks=[
            HttpServed(http_get(VDI_DIR + MANIFEST, "404")),
            HttpCount(http_get(VDI_LAUNCHER, r"\d+"), 0),
            ConsoleLacks(GENERIC_ERROR),
            LogContains(b"DEBUG: RunEFISequence2(): ERROR: HTTP Download Failed for the release manifest", "failure"),
            *ends_clean(55, DOWNLOAD_FAILED, RETRY_PROMPT, TITLE),
        ],
        timeout=70),
    # A clock that reads before the build date vouches for no release.
    row("clock-before-build-refused", clock="2020-01-01T10:00:00",
        steps=VDI_THEN_REFUSED,
        checks=refused_before_the_file(log_line("ERROR: The clock reads 2020-01-01, before this build's date "))),
    # The build's own image (the setting off) against a fleet server without any manifest.
    Scenario(
        name="manifest-off-server-without-manifest",
        machine=FAMILY_000,
        stick=LOG_STICK,
        server=DEMO_TREE.but(prepare=without_manifests),
        steps=[*VDI_RUNS, *EXIT_THROUGH_MENU],
        checks=[
            HttpServed(http_get(VDI_LAUNCHER)),
            HttpCount(http_get(VDI_DIR + MANIFEST, r"\d+"), 0),
            LogLacks(b"CheckReleaseManifest"),
            *ends_clean(60, VDI_OPTIONS),
        ]),
]
