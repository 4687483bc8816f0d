#!/usr/bin/env python3
"""Start-up to the menu on the firmware: the product against itself without the connection of what a
fast boot left unconnected, on a machine without a log stick.

When no USB volume holds \\OrvaneLog, the product connects the USB host controllers and USB devices
(once) and looks again. On a machine without a stick that is pure cost; this measures it. QEMU
AArch64 on Debian's AAVMF (with the CPU its vintage needs: bench/bench_support.py), the QEMU rig's
launcher (e2e/launcher) and the product from -initrd; the machine has a USB host controller with a
USB keyboard on it and no stick. The launcher says the generic timer's count just before it starts
the product and at the product's first screen clear, which opens the menu (ticks=on). Two machines: the firmware's devices all connected (the
rig's default), and the USB devices left unconnected as a fast boot leaves them (unconnected=usb).
Three images on each: OrvaneServices.efi; OrvaneServicesNoConnect.efi, the same sources with the
connection taken out (the peer); OrvaneServicesConnectAll.efi, with every handle connected instead
of those that can lead to a stick (what the choice saves; bench/efi/Variants.cmake).
Instruction-counted (-icount shift=1: guest time advances 2 ns per instruction, the figure that
stands for real machines), best of ROUNDS.

    bench/qemu_startup.py [--efi-build build/bench-efi] [--rounds 3] [--keep]
"""

import argparse
import os
import re
import subprocess
import sys
import time

import bench_support

# bench/run.sh builds exactly these (--print-targets).
IMAGES = {
    "OrvaneServices": "OrvaneServices.efi",
    "OrvaneServicesNoConnect": os.path.join("variants", "OrvaneServicesNoConnect", "OrvaneServicesNoConnect.efi"),
    "OrvaneServicesConnectAll": os.path.join("variants", "OrvaneServicesConnectAll", "OrvaneServicesConnectAll.efi"),
    "OrvaneLauncher": os.path.join("e2e", "OrvaneLauncher.efi"),
}
MACHINES = [("all connected", ""), ("USB devices left unconnected", " unconnected=usb")]
START = re.compile(rb"LAUNCHER: ticks at the start (\d+), frequency (\d+)")
MENU = re.compile(rb"LAUNCHER: ticks at the first screen clear (\d+)")
TIMEOUT = 120.0


def boot(launcher, product, work, extra):
    """Guest seconds from the product's start to its menu."""
    fw = bench_support.aavmf()
    vars_copy = fw.copy_vars(os.path.join(work, "vars.fd"))
    options = 'smbios=2x lbs=0101 mode5=100x31 boot=initrd bios="Z7MQJ10W" ticks=on' + extra
    cmd = [*bench_support.qemu_command(fw, vars_copy),
           "-kernel", launcher, "-initrd", product, "-append", options,
           "-display", "none", "-serial", "stdio", "-no-reboot", "-nic", "none",
           "-device", "virtio-gpu-pci,xres=1280,yres=800", "-device", "qemu-xhci", "-device", "usb-kbd",
           "-icount", "shift=1,sleep=off"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    deadline = time.monotonic() + TIMEOUT
    try:
        os.set_blocking(proc.stdout.fileno(), False)
        while time.monotonic() < deadline and proc.poll() is None:
            chunk = proc.stdout.read()
            if chunk:
                out += chunk
                if MENU.search(out):
                    break
            else:
                time.sleep(0.05)
    finally:
        proc.kill()
        proc.wait()
    with open(os.path.join(work, "serial.log"), "ab") as f:
        f.write(out + b"\n----\n")
    start, menu = START.search(out), MENU.search(out)
    if start is None or menu is None:
        raise RuntimeError(f"no start-up figure (the launcher's ticks lines are missing): {out[-1500:]!r}")
    if b"fast boot: USB devices disconnected" not in out and extra:
        raise RuntimeError("the launcher did not leave the USB devices unconnected")
    return (int(menu.group(1)) - int(start.group(1))) / int(start.group(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--print-targets", action="store_true", help="print the build targets of the images, then end")
    parser.add_argument("--efi-build", default="build/bench-efi", help="efi preset build tree")
    parser.add_argument("--rounds", type=int, default=3, help="start-ups of each image on each machine")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.print_targets:
        print(" ".join(IMAGES))
        return

    paths = {name: os.path.join(args.efi_build, path) for name, path in IMAGES.items()}
    for path in paths.values():
        if not os.path.exists(path):
            sys.exit(f"qemu_startup: {path} is missing (bash bench/run.sh builds it)")

    results = []
    with bench_support.work_folder("qemu_startup", "orvane-bench-startup-", args.keep) as work:
        for machine, extra in MACHINES:
            best = {}
            for image in ("OrvaneServices", "OrvaneServicesNoConnect", "OrvaneServicesConnectAll"):
                figures = [boot(paths["OrvaneLauncher"], paths[image], work, extra) for _ in range(args.rounds)]
                print(f"  {machine}, {image}: " + ", ".join(f"{s * 1000:.1f} ms" for s in figures), flush=True)
                best[image] = min(figures)
            results.append((machine, best["OrvaneServices"], best["OrvaneServicesNoConnect"],
                            best["OrvaneServicesConnectAll"]))

    print(f"start-up to the menu without a log stick, instruction-counted guest time (-icount shift=1), "
          f"best of {args.rounds}:")
    for machine, product, peer, everything in results:
        print(f"  {machine:30} product {product * 1000:7.1f} ms, without the connection {peer * 1000:7.1f} ms: "
              f"cost {(product - peer) * 1000:6.1f} ms, ratio {product / peer:.3f}; "
              f"connecting every handle instead: cost {(everything - peer) * 1000:6.1f} ms")
        print(f"result: qemu start-up to the menu, no stick, {machine}\tproduct {product * 1000:.1f} ms\t"
              f"without the connection {peer * 1000:.1f} ms\t{product / peer:.3f}")
        print(f"result: qemu start-up to the menu, no stick, {machine}\tproduct {product * 1000:.1f} ms\t"
              f"connecting every handle {everything * 1000:.1f} ms\t{product / everything:.3f}")


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        sys.exit(f"qemu_startup: {e}")
