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

Both times come from the guest's generic timer (CNTVCT_EL0; QEMU runs it in real time), around the
transfer alone: address configuration is outside both. Each side runs ROUNDS times, alternately;
the best time counts. Both must deliver the file's SHA-256, and nginx must have served it whole
each time.

    bench/qemu_download.py [--efi-build build/bench-efi] [--mib 64] [--rounds 2] [--keep]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "download"))
import run_download as rig  # noqa: E402  (the download rig: QEMU command, nginx, report lines)

FILE_NAME = "payload.efi"  # the firmware's HTTP boot takes .efi, .iso and .img files only
TIMER_PREFIX = "httpboot-timer: "


def fields(line):
    return dict(t.split("=", 1) for t in line.split(" ") if "=" in t)


def product_round(image, work, url, forwards, size, digest, timeout):
    boot = rig.boot_download(image, work, url, forwards, stick=False, timeout=timeout)
    results = boot.fields("result")
    sums = boot.digests()
    if not results or results[-1].get("status") != "0x0" or int(results[-1].get("bytes", "0")) != size:
        raise RuntimeError(f"product download failed: {results} (see {work}/serial.log)")
    if sums.get(1) != digest:
        raise RuntimeError(f"product download: sha256 {sums.get(1)}, wanted {digest}")
    return int(results[-1]["ms"])


def firmware_round(image, work, url, forwards, size, digest, timeout):
    boot = rig.boot_download(image, work, url, forwards, stick=False, timeout=timeout)
    lines = [l[l.find(TIMER_PREFIX) + len(TIMER_PREFIX):].strip()
             for l in boot.console.split("\n") if TIMER_PREFIX in l]
    result = next((fields(l) for l in lines if l.startswith("result ")), {})
    got = next((l.split(" ")[1] for l in lines if l.startswith("sha256 ")), None)
    if result.get("status") != "0x0" or int(result.get("bytes", "0")) != size:
        raise RuntimeError(f"firmware HTTP boot failed: {lines} (see {work}/serial.log)")
    if got != digest:
        raise RuntimeError(f"firmware HTTP boot: sha256 {got}, wanted {digest}")
    return int(result["ms"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--efi-build", default="build/bench-efi", help="efi preset build tree")
    parser.add_argument("--mib", type=int, default=64, help="file size in MiB")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()

    product = os.path.join(args.efi_build, "e2e", "download", "NetDownload.efi")
    timer = os.path.join(args.efi_build, "bench", "efi", "HttpBootTimer.efi")
    for path in (product, timer):
        if not os.path.exists(path):
            sys.exit(f"qemu_download: {path} is missing (bash bench/run.sh builds it)")

    size = args.mib << 20
    data = rig.payload(size, 64)
    digest = hashlib.sha256(data).hexdigest()
    work = tempfile.mkdtemp(prefix="orvane-bench-qemu-")
    www = os.path.join(work, "www")
    os.makedirs(www)
    with open(os.path.join(www, FILE_NAME), "wb") as f:
        f.write(data)
    del data
    nginx = rig.Nginx(work, www, [None]).start()
    forwards = {rig.GUEST_HTTP_PORT: nginx.ports[0]}
    url = f"http://{rig.GUEST_SERVER}:{rig.GUEST_HTTP_PORT}/{FILE_NAME}"
    # A slow emulation of a large file: let each boot take a second per MiB, and a minute more.
    timeout = 60.0 + args.mib

    ok = False
    try:
        best_product = best_firmware = None
        for n in range(args.rounds):
            for side, run, image in (("product", product_round, product), ("firmware", firmware_round, timer)):
                run_dir = os.path.join(work, f"{side}-{n + 1}")
                os.makedirs(run_dir)
                served_before = len(nginx.requests())
                ms = run(image, run_dir, url, forwards, size, digest, timeout)
                whole = [r for r in nginx.requests()[served_before:]
                         if r["request"].startswith("GET ") and int(r["bytes"]) == size]
                if len(whole) != 1:
                    raise RuntimeError(f"{side}: nginx served {nginx.requests()[served_before:]}")
                print(f"  {side:8} round {n + 1}: {ms} ms", flush=True)
                if side == "product":
                    best_product = ms if best_product is None else min(best_product, ms)
                else:
                    best_firmware = ms if best_firmware is None else min(best_firmware, ms)
        ok = True
    finally:
        nginx.stop()
        if ok and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"qemu_download: work folder kept: {work}", file=sys.stderr)

    mib = float(args.mib)
    p = mib / (best_product / 1000.0)
    fw = mib / (best_firmware / 1000.0)
    print(f"download of {args.mib} MiB in QEMU (AAVMF, virtio-net, user network, nginx), best of {args.rounds}")
    print(f"  product FileDownloader:        {p:8.1f} MiB/s  ({best_product} ms)")
    print(f"  firmware HTTP boot (LoadFile): {fw:8.1f} MiB/s  ({best_firmware} ms)")
    print(f"  ratio product/firmware:        {p / fw:8.2f}")
    print(f"result: qemu download {args.mib} MiB\tFileDownloader {p:.1f} MiB/s\tfirmware HTTP boot {fw:.1f} MiB/s\t"
          f"{p / fw:.2f}")


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"qemu_download: {e}")
