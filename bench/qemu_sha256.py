#!/usr/bin/env python3
"""SHA-256 on the firmware: OpenSSL's assembly on the ARMv8 SHA-256 instructions against libcrypto's portable C.

bench/efi/Sha256Timer.efi runs in QEMU AArch64 with Debian's AAVMF, on the CPU its vintage needs
(cortex-a57 or max, both with the instructions; bench/bench_support.py), and times, in one run and
alternately, on both of the crypt layer's engines:
SHA-256 of the image in one Sha256Update call, and VerifySignature over the image in memory (the
recovery sequence's whole verification: hash plus RSA-2048 check). The image (fixed pseudo-random
bytes) and its .RSIG, made with the build's signing key, arrive as QEMU's -initrd. Both engines must
give the image's SHA-256, and a copy with its last byte changed must be refused.

Two runs: real time (QEMU runs the generic timer with the host's clock; TCG emulates each SHA-256
instruction with a helper call, so this is QEMU's cost, not a machine's) and instruction-counted
(-icount shift=1: guest time advances 2 ns per instruction, the figure that stands for real
machines). Best of ROUNDS in each. Ratio: throughput instructions/portable.

    bench/qemu_sha256.py [--efi-build build/bench-efi] [--mib 64] [--rounds 3] [--keep]
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys

import bench_support

ANSI = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Z0-9]|.)")
PREFIX = "sha256-timer: "
ENGINES = ("armv8-crypto", "libcrypto")
# bench/run.sh builds exactly these (--print-targets).
IMAGES = {"Sha256Timer": os.path.join("bench", "efi", "Sha256Timer.efi")}


def fields(line):
    return dict(t.split("=", 1) for t in line.split(" ") if "=" in t)


def make_bundle(work, mib, key):
    """The signature, then the image: what Sha256Timer reads from initrd. Returns (path, digest)."""
    image = os.path.join(work, "image.bin")
    data = random.Random(20261220).randbytes(mib << 20)
    with open(image, "wb") as f:
        f.write(data)
    digest = hashlib.sha256(data).hexdigest()
    del data
    signature = os.path.join(work, "image.bin.RSIG")
    subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", signature, image], check=True)
    bundle = os.path.join(work, "bundle.bin")
    with open(bundle, "wb") as out:
        with open(signature, "rb") as f:
            sig = f.read()
        if len(sig) != 256:
            raise RuntimeError(f"signature of {len(sig)} bytes; the image takes RSA-2048")
        out.write(sig)
        with open(image, "rb") as f:
            shutil.copyfileobj(f, out)
    os.remove(image)
    return bundle, digest


def boot(timer, bundle, work, mib, rounds, icount, timeout):
    fw = bench_support.aavmf()
    vars_copy = fw.copy_vars(os.path.join(work, "vars.fd"))
    cmd = [*bench_support.qemu_command(fw, vars_copy, memory=max(1024, 3 * mib + 512)),
           "-kernel", timer, "-initrd", bundle, "-append", f"rounds={rounds}",
           "-no-reboot", "-nographic", "-nic", "none"]
    if icount:
        cmd += ["-icount", "shift=1,sleep=off"]
    try:
        run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        raw = run.stdout
    except subprocess.TimeoutExpired as e:
        raise RuntimeError(f"QEMU stopped after {timeout:.0f} s: {(e.stdout or b'')[-2000:]!r}")
    text = ANSI.sub("", raw.decode("latin-1")).replace("\r", "")
    with open(os.path.join(work, "serial-icount.log" if icount else "serial-real.log"), "w") as f:
        f.write(text)
    return [l[l.find(PREFIX) + len(PREFIX):].strip() for l in text.split("\n") if PREFIX in l]


def measure(timer, bundle, digest, work, mib, rounds, icount):
    # Portable C under QEMU: some 30-90 MiB/s in real time; counted, some 8 s of guest time per 64 MiB.
    timeout = 120.0 + 6.0 * mib * rounds
    lines = boot(timer, bundle, work, mib, rounds, icount, timeout)
    for line in lines:
        print(f"  {line}", flush=True)
    if any(l.startswith("ERROR") for l in lines) or "end" not in lines:
        raise RuntimeError(f"the timer failed: {lines}")
    head = next((fields(l) for l in lines if l.startswith("image ")), {})
    if int(head.get("bytes", "0")) != mib << 20 or int(head.get("frequency", "0")) == 0:
        raise RuntimeError(f"the timer did not take the image: {head}")
    frequency = int(head["frequency"])
    best = {}
    for line in lines:
        f = fields(line)
        if line.startswith("digest ") and f.get("sha256") != digest:
            raise RuntimeError(f"engine {f.get('engine')}: sha256 {f.get('sha256')}, wanted {digest}")
        if line.startswith("best "):
            best[f["engine"]] = (int(f["sha256-ticks"]) / frequency, int(f["verify-ticks"]) / frequency)
    for engine in ENGINES:
        if engine not in best:
            raise RuntimeError(f"no figures for engine {engine} (the CPU model must have the instructions)")
        if not any(l.startswith(f"digest engine={engine} ") for l in lines):
            raise RuntimeError(f"engine {engine}: no digest")
    return best


def report(tag, title, mib, best):
    hw_hash, hw_verify = best["armv8-crypto"]
    c_hash, c_verify = best["libcrypto"]
    print(title)
    for what, hw, c in (("SHA-256", hw_hash, c_hash), ("VerifySignature", hw_verify, c_verify)):
        print(f"  {what:16} instructions {mib / hw:8.1f} MiB/s ({hw * 1000:.0f} ms), "
              f"portable C {mib / c:8.1f} MiB/s ({c * 1000:.0f} ms), ratio {c / hw:6.2f}")
    print(f"result: qemu sha256 {mib} MiB, {tag}\tinstructions {mib / hw_hash:.1f} MiB/s\t"
          f"portable C {mib / c_hash:.1f} MiB/s\t{c_hash / hw_hash:.2f}")
    print(f"result: qemu image verification {mib} MiB, {tag}\tVerifySignature, instructions {mib / hw_verify:.1f} MiB/s\t"
          f"the same, portable C {mib / c_verify:.1f} MiB/s\t{c_verify / hw_verify:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--print-targets", action="store_true", help="print the build targets of the images, then end")
    parser.add_argument("--efi-build", default="build/bench-efi", help="efi preset build tree")
    parser.add_argument("--mib", type=int, default=64, help="image size in MiB")
    parser.add_argument("--rounds", type=int, default=3, help="measurements of each engine per run")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.print_targets:
        print(" ".join(IMAGES))
        return

    timer = os.path.join(args.efi_build, IMAGES["Sha256Timer"])
    key_file = os.path.join(args.efi_build, "bench", "efi", "signing-key.txt")
    for path in (timer, key_file):
        if not os.path.exists(path):
            sys.exit(f"qemu_sha256: {path} is missing (bash bench/run.sh builds it)")
    with open(key_file) as f:
        key = f.read().strip()
    if not key or not os.path.exists(key):
        sys.exit("qemu_sha256: the EFI build has no signing key (configured with a public key alone)")

    with bench_support.work_folder("qemu_sha256", "orvane-bench-sha256-", args.keep) as work:
        bundle, digest = make_bundle(work, args.mib, key)
        print(f"real time, {args.mib} MiB, best of {args.rounds}:", flush=True)
        real = measure(timer, bundle, digest, work, args.mib, args.rounds, icount=False)
        print(f"instruction-counted (-icount shift=1), {args.mib} MiB, best of {args.rounds}:", flush=True)
        counted = measure(timer, bundle, digest, work, args.mib, args.rounds, icount=True)

    cpu = bench_support.aavmf().cpu
    report("real time", f"SHA-256 of {args.mib} MiB in QEMU ({cpu}, AAVMF), real time, best of {args.rounds}",
           args.mib, real)
    report("instructions", f"the same, instruction-counted guest time (-icount shift=1), best of {args.rounds}",
           args.mib, counted)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.CalledProcessError) as e:
        sys.exit(f"qemu_sha256: {e}")
