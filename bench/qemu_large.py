#!/usr/bin/env python3
"""A recovery image past 4 GiB on the firmware, end to end: from Enter in the menu to the ISO's
boot loader, split into its phases.

Runs the real OrvaneServices.efi through the QEMU scenario rig (e2e/run_scenario.py: AAVMF, nginx
on host loopback reached through QEMU's user network, a guest of 12 GiB) on the demo server tree,
whose WinRE recovery ISO is replaced for the run by one of --gib GiB made here: the demo ISO's
El Torito EFI boot image (FAT, holding the demo BOOTAA64.efi) and a sparse padding file, put
together by xorriso (ISO level 3, so that a file may pass 4 GiB), signed with the build's signing
key (`openssl dgst -sha256 -sign`, the same bytes as tools/orvane-sign). No stick: nothing is logged.

The phases, from the host's arrival times of the serial console's output:

- to the image: Enter to "Download Started at" of the image (bring-up, DHCP, the .RSIG download);
- download: the image's "Download Started at" to its "Download Completed at";
- verification: "Move on to the next step...." to the console's clear that starts the boot path
  (SHA-256 of the image in place and the RSA check; the RAM disk's registration, milliseconds on
  this firmware, falls in here too);
- RAM disk boot: that clear to the boot loader's first line (device path search on the RAM disk's
  file system, LoadImage and StartImage of EFI\\BOOT\\BOOTAA64.efi).

    bench/qemu_large.py [--efi-build build/bench-efi] [--gib 4.5] [--memory-mib 12288] [--keep]

With --allocation-probe MIB[,MIB...] it only finds out, for each guest memory size, whether the
image's one pool allocation succeeds: the run stops a while after the image's download has begun
and reports "allocated" (the progress reached 1 %) or "refused" (the automatic retries ended in
"please check your network").
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.dont_write_bytecode = True

import run_scenario  # noqa: E402  (the scenario rig)
from scenarios import KEY_ENTER, KEY_F6, Send, Wait  # noqa: E402
from scenarios import DEMO_TREE, FAMILY_Z7M, Scenario  # noqa: E402
from product import (BOOTED_WINRE, DOWNLOAD_STARTED, ISO_DIR, NEXT_STEP, PRESS_TO_RETURN_TO_MENU,  # noqa: E402
                     SIGNATURE, TITLE, WINRE_ISO, in_tree)

ISO_FOLDER = in_tree(ISO_DIR)
ISO_NAME = os.path.basename(WINRE_ISO)
CLEAR = b"\x1b[2J"


def make_large_iso(demo_iso, out, size, work):
    """An ISO of about Size bytes: the demo ISO's boot image and a sparse padding file."""
    root = os.path.join(work, "iso-root")
    os.makedirs(os.path.join(root, "SOURCES"), exist_ok=True)
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", demo_iso, "-extract", "/efiboot.img",
                    os.path.join(root, "efiboot.img")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    boot_image = os.path.getsize(os.path.join(root, "efiboot.img"))
    with open(os.path.join(root, "SOURCES", "BOOT.WIM"), "wb") as f:
        f.truncate(size - boot_image - 512 * 1024)  # the ISO's own structures take the rest
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-R", "-J", "-V", "WINRE",
                    "-e", "efiboot.img", "-no-emul-boot", "-o", out, root], check=True)
    shutil.rmtree(root)


def sign(key, path):
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", path + ".RSIG", path], check=True)


class AllocationOutcome:
    """A check that only looks: did the image's download get past its first percent, or end in
    the failure dialog?"""

    def __init__(self):
        self.outcome = None

    def check(self, r):
        text = r.product_console
        signature_done = text.find("Download Completed at")
        image = text.find(DOWNLOAD_STARTED, signature_done)
        if signature_done < 0 or image < 0:
            return False, "the image's download never started"
        failed = text.find("please check your network", image)
        progressed = text.find(" 1%", image)
        if progressed >= 0 and (failed < 0 or progressed < failed):
            self.outcome = "allocated"
        elif failed >= 0:
            self.outcome = "refused"
        else:
            return False, "neither progress nor the failure dialog after the image's start"
        return True, ""


class Phases:
    """A check that only measures: the moments of the phases, from the serial console."""

    def __init__(self):
        self.figures = {}
        self.clear_seen = False

    def raw_time_after(self, r, text, after):
        """Seconds from QEMU's start to the arrival of the raw serial bytes Text that follow the
        raw position After (None when absent)."""
        serial = r._serial
        with serial.lock:
            raw, chunks = bytes(serial.raw), list(serial.chunks)
        at = raw.find(text, after)
        if at < 0:
            return None, -1
        end = at + len(text)
        for when, length in chunks:
            if length >= end:
                return when - r._start, at
        return None, -1

    def check(self, r):
        enter = r.marks.get("enter")
        signature_done = r.time_of("Download Completed at", after=enter or 0.0)
        started = r.time_of(DOWNLOAD_STARTED, after=signature_done or 0.0)
        completed = r.time_of("Download Completed at", after=started or 0.0)
        next_step = r.time_of(NEXT_STEP, after=completed or 0.0)
        loader = r.time_of(BOOTED_WINRE, after=next_step or 0.0)
        if None in (enter, signature_done, started, completed, next_step, loader):
            return False, "the console lacks a phase's text (see the console below)"
        with r._serial.lock:
            raw = bytes(r._serial.raw)
        move_on = raw.rfind(b"Move on to the next step....")
        cleared, _ = self.raw_time_after(r, CLEAR, move_on)
        self.clear_seen = cleared is not None and cleared <= loader
        if not self.clear_seen:
            cleared = loader  # no clear seen: the boot path counts with the verification
        self.figures = {
            "to_image": started - enter,
            "download": completed - started,
            "verification": cleared - next_step,
            "ramdisk_boot": loader - cleared,
            "total": loader - enter,
        }
        return True, ""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--efi-build", default="build/bench-efi")
    parser.add_argument("--gib", type=float, default=4.5)
    parser.add_argument("--memory-mib", type=int, default=12288)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--allocation-probe", help="guest memory sizes in MiB, comma-separated")
    parser.add_argument("--print-targets", action="store_true", help="the EFI build targets this needs")
    args = parser.parse_args()
    if args.print_targets:
        print("OrvaneServices OrvaneLauncher demo")
        return 0

    build = os.path.abspath(args.efi_build)
    product = os.path.join(build, "OrvaneServices.efi")
    launcher = os.path.join(build, "e2e", "OrvaneLauncher.efi")
    www = os.path.join(build, "demo", "www")
    key = os.path.join(build, "keys", "development-key.pem")
    for path in (product, launcher, www, key):
        if not os.path.exists(path):
            print(f"large-image: missing {path} (build the efi preset there first)", file=sys.stderr)
            return 1
    size = int(args.gib * (1 << 30))
    work = tempfile.mkdtemp(prefix="orvane-bench-large-")
    try:
        iso = os.path.join(work, ISO_NAME)
        make_large_iso(os.path.join(www, ISO_FOLDER, ISO_NAME), iso, size, work)
        sign(key, iso)
        size = os.path.getsize(iso)

        def put_large_iso(tree):
            folder = os.path.join(tree, ISO_FOLDER)
            for name in (ISO_NAME, ISO_NAME + SIGNATURE):
                os.unlink(os.path.join(folder, name))
                os.link(os.path.join(work, name), os.path.join(folder, name))

        if args.allocation_probe:
            outcomes = []
            for memory in [int(m) for m in args.allocation_probe.split(",")]:
                probe = AllocationOutcome()
                scenario = Scenario(
                    name=f"bench-large-allocation-{memory}", machine=FAMILY_Z7M.but(memory_mib=memory),
                    server=DEMO_TREE.but(prepare=put_large_iso),
                    steps=[Wait(TITLE, timeout=120), Send(KEY_ENTER)],
                    checks=[probe], timeout=120)
                run_scenario.run(scenario, product, launcher, keep=args.keep, demo_www=www)
                outcomes.append((memory, probe.outcome))
            for memory, outcome in outcomes:
                print(f"image {size} bytes, guest memory {memory} MiB: {outcome or 'unknown'}")
            return 0 if all(o is not None for _, o in outcomes) else 1

        phases = Phases()
        # Time-outs for a loaded 2-core host: the notes saw 498 s for 4.6 GiB on an idle one.
        scenario = Scenario(
            name="bench-large-image",
            machine=FAMILY_Z7M.but(memory_mib=args.memory_mib),
            server=DEMO_TREE.but(prepare=put_large_iso),
            steps=[
                Wait(TITLE, timeout=120), Send(KEY_ENTER, mark="enter"),
                Wait(BOOTED_WINRE, timeout=3000),
                Wait(PRESS_TO_RETURN_TO_MENU), Send(b" "),
                Wait(TITLE, timeout=60), Send(KEY_F6),
            ],
            checks=[phases],
            timeout=3300,
        )
        ok = run_scenario.run(scenario, product, launcher, keep=args.keep, demo_www=www)
        if not ok or not phases.figures:
            return 1
        f = phases.figures
        mib = size / (1 << 20)
        print(f"image {size} bytes ({size / (1 << 30):.2f} GiB), guest memory {args.memory_mib} MiB")
        print(f"  Enter to the image's download      {f['to_image']:8.1f} s")
        print(f"  download                           {f['download']:8.1f} s  {mib / f['download']:6.1f} MiB/s")
        print(f"  verification (SHA-256 + RSA)       {f['verification']:8.1f} s  {mib / f['verification']:6.1f} MiB/s")
        print(f"  RAM disk boot to the loader        {f['ramdisk_boot']:8.2f} s"
              + ("" if phases.clear_seen else "  (no console clear seen: counted with the verification)"))
        print(f"  Enter to the ISO's loader          {f['total']:8.1f} s")
        print(f"result: large image, {size / (1 << 30):.2f} GiB, Enter to loader\t{f['total']:.0f} s in all\t"
              f"download {f['download']:.0f} s, verification {f['verification']:.0f} s, "
              f"RAM disk boot {f['ramdisk_boot']:.2f} s\t-")
        return 0
    finally:
        if args.keep:
            print(f"large-image: files kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
