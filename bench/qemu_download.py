#!/usr/bin/env python3
"""Download speed on the firmware: the product's downloader against the firmware's own HTTP boot.

Both fetch the same file from the same nginx through the firmware's HTTP protocol, in QEMU
AArch64 with Debian's AAVMF and the same QEMU options (the download rig's: virtio-net on a closed
user network whose only peer is nginx on host loopback, reached at 10.0.2.100 through guestfwd,
no USB stick so that nothing is logged):

- the product: NetDownload.efi (e2e/download), which runs the product's interface discovery, DHCP
  bring-up and FileDownloader and prints the time FileDownloader took;
- the peer: HttpBootTimer.efi (bench/efi), which loads the file through the firmware's HTTP boot
  (EFI_LOAD_FILE_PROTOCOL of the IPv4 HTTP boot handle) and prints the time of the download call.

Both times come from the guest's generic timer (CNTVCT_EL0), around the transfer alone: address
configuration is outside both. Two measurements:

- real time (QEMU runs the timer with the host's clock): what a user of QEMU sees; limited by the
  emulation and QEMU's user network as much as by the software, and moved by the host's load;
- instruction-counted (-icount shift=1: guest time advances 2 ns per instruction): the cost of the
  software per byte, nearly whatever the host's load (the guest's polls while a packet is still on
  its way through the user network count too; they only add, hence the best of more rounds). Here the firmware side also runs a third
  time after the product's own network bring-up (HttpBootTimer bringup=product), so that both
  downloads run in the same network configuration.

Each side runs ROUNDS times (ICOUNT_ROUNDS when counted), alternately; the best time counts. Both
must deliver the file's SHA-256, and nginx must have served it whole each time.

    bench/qemu_download.py [--efi-build build/bench-efi] [--mib 64] [--rounds 3] [--icount-mib 16] [--icount-rounds 5] [--keep]
"""

import argparse
import hashlib
import os
import sys

import bench_support
from bench_support import rig  # the download rig: QEMU command, nginx, report lines

TIMER_PREFIX = "httpboot-timer: "


def fields(line):
    return dict(t.split("=", 1) for t in line.split(" ") if "=" in t)


def product_round(image, work, url, forwards, size, digest, timeout, qemu_args, options):
    boot = rig.boot_download(image, work, url, forwards, stick=False, timeout=timeout, qemu_args=qemu_args,
                             extra_options=options)
    results = boot.fields("result")
    sums = boot.digests()
    if not results or results[-1].get("status") != "0x0" or int(results[-1].get("bytes", "0")) != size:
        raise RuntimeError(f"product download failed: {results} (see {work}/serial.log)")
    if sums.get(1) != digest:
        raise RuntimeError(f"product download: sha256 {sums.get(1)}, wanted {digest}")
    return int(results[-1]["ms"])


def firmware_round(image, work, url, forwards, size, digest, timeout, qemu_args, options):
    boot = rig.boot_download(image, work, url, forwards, stick=False, timeout=timeout, qemu_args=qemu_args,
                             extra_options=options)
    lines = [l[l.find(TIMER_PREFIX) + len(TIMER_PREFIX):].strip()
             for l in boot.console.split("\n") if TIMER_PREFIX in l]
    result = next((fields(l) for l in lines if l.startswith("result ")), {})
    got = next((l.split(" ")[1] for l in lines if l.startswith("sha256 ")), None)
    if result.get("status") != "0x0" or int(result.get("bytes", "0")) != size:
        raise RuntimeError(f"firmware HTTP boot failed: {lines} (see {work}/serial.log)")
    if got != digest:
        raise RuntimeError(f"firmware HTTP boot: sha256 {got}, wanted {digest}")
    return int(result["ms"])


def measure(images, work, www, nginx, mib, rounds, qemu_args, tag, same_setup=False):
    """Best times in ms over `rounds` alternate boots of each side: product, firmware and, with
    same_setup, the firmware after the product's own network bring-up."""
    size = mib << 20
    data = rig.payload(size, mib)
    digest = hashlib.sha256(data).hexdigest()
    name = f"payload-{mib}MiB.efi"  # the firmware's HTTP boot takes .efi, .iso and .img files only
    with open(os.path.join(www, name), "wb") as f:
        f.write(data)
    del data
    forwards = {rig.GUEST_HTTP_PORT: nginx.ports[0]}
    url = f"http://{rig.GUEST_SERVER}:{rig.GUEST_HTTP_PORT}/{name}"
    # A slow emulation of a large file: let each boot take a second per MiB, and a minute more.
    timeout = 60.0 + mib
    sides = [("product", product_round, images[0], ""), ("firmware", firmware_round, images[1], "")]
    if same_setup:
        sides.append(("firmware after bring-up", firmware_round, images[1], "bringup=product"))
    best = {side[0]: None for side in sides}
    for n in range(rounds):
        for side, run, image, options in sides:
            run_dir = os.path.join(work, f"{tag}-{side}-{n + 1}".replace(" ", "-"))
            os.makedirs(run_dir)
            served_before = len(nginx.requests())
            ms = run(image, run_dir, url, forwards, size, digest, timeout, qemu_args, options)
            whole = [r for r in nginx.requests()[served_before:]
                     if r["request"].startswith("GET ") and int(r["bytes"]) == size]
            if len(whole) != 1:
                raise RuntimeError(f"{side}: nginx served {nginx.requests()[served_before:]}")
            print(f"  {tag}, {side} round {n + 1}: {ms} ms", flush=True)
            best[side] = ms if best[side] is None else min(best[side], ms)
    return best


def report(title, tag, mib, best):
    p = mib / (best["product"] / 1000.0)
    fw = mib / (best["firmware"] / 1000.0)
    print(title)
    print(f"  product FileDownloader:        {p:8.1f} MiB/s  ({best['product']} ms)")
    print(f"  firmware HTTP boot (LoadFile): {fw:8.1f} MiB/s  ({best['firmware']} ms)")
    print(f"  ratio product/firmware:        {p / fw:8.2f}")
    same = best.get("firmware after bring-up")
    if same is not None:
        fs = mib / (same / 1000.0)
        print(f"  firmware HTTP boot after the product's bring-up: {fs:8.1f} MiB/s  ({same} ms)")
        print(f"  ratio product/that:            {p / fs:8.2f}")
        print(f"  ratio that/firmware:           {fs / fw:8.2f}  (the cost the product's bring-up leaves)")
    print(f"result: qemu download {mib} MiB, {tag}\tFileDownloader {p:.1f} MiB/s\tfirmware HTTP boot {fw:.1f} MiB/s\t"
          f"{p / fw:.2f}")
    if same is not None:
        print(f"result: qemu download {mib} MiB, {tag}, same set-up\tFileDownloader {p:.1f} MiB/s\t"
              f"firmware HTTP boot after bring-up {fs:.1f} MiB/s\t{p / fs:.2f}")
        print(f"result: qemu download {mib} MiB, {tag}, what the bring-up leaves\t"
              f"firmware HTTP boot after bring-up {fs:.1f} MiB/s\tfirmware HTTP boot {fw:.1f} MiB/s\t{fs / fw:.2f}")


# The images this benchmark boots: CMake target of the efi preset, path in its build tree.
# bench/run.sh builds exactly these (--print-targets).
IMAGES = {
    "NetDownload": os.path.join("e2e", "download", "NetDownload.efi"),
    "HttpBootTimer": os.path.join("bench", "efi", "HttpBootTimer.efi"),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--print-targets", action="store_true", help="print the build targets of the images, then end")
    parser.add_argument("--efi-build", default="build/bench-efi", help="efi preset build tree")
    parser.add_argument("--mib", type=int, default=64, help="file size in MiB (real-time runs)")
    parser.add_argument("--rounds", type=int, default=3, help="boots of each side (real-time runs)")
    parser.add_argument("--icount-mib", type=int, default=16,
                        help="file size in MiB of the instruction-counted runs (0: none)")
    parser.add_argument("--icount-rounds", type=int, default=5,
                        help="boots of each side (instruction-counted runs)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.print_targets:
        print(" ".join(IMAGES))
        return

    product = os.path.join(args.efi_build, IMAGES["NetDownload"])
    timer = os.path.join(args.efi_build, IMAGES["HttpBootTimer"])
    for path in (product, timer):
        if not os.path.exists(path):
            sys.exit(f"qemu_download: {path} is missing (bash bench/run.sh builds it)")

    with bench_support.work_folder("qemu_download", "orvane-bench-qemu-", args.keep) as work:
        www = os.path.join(work, "www")
        os.makedirs(www)
        with bench_support.nginx(work, www) as nginx:
            real = measure((product, timer), work, www, nginx, args.mib, args.rounds, (), "real time")
            counted = None
            if args.icount_mib > 0:
                # Instruction-counted: guest time advances 2 ns per instruction, so the figure is the
                # software's cost per byte, whatever the host's load. Not quite: while the guest polls
                # for a packet the user network has not delivered yet, its instructions count too, and
                # that wait follows the host. It only ever adds, so the best of more rounds is the
                # steadier figure.
                counted = measure((product, timer), work, www, nginx, args.icount_mib, args.icount_rounds,
                                  ("-icount", "shift=1,sleep=off"), "instructions", same_setup=True)

    report(f"download of {args.mib} MiB in QEMU (AAVMF, virtio-net, user network, nginx), real time, "
           f"best of {args.rounds}", "real time", args.mib, real)
    if counted is not None:
        report(f"download of {args.icount_mib} MiB, instruction-counted guest time (-icount shift=1), "
               f"best of {args.icount_rounds}",
               "instructions", args.icount_mib, counted)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"qemu_download: {e}")
