#!/usr/bin/env python3
"""Where the instructions of a download go, by firmware module: the instruction profile behind the
QEMU download benchmark's instruction-counted figures.

Each side of bench/qemu_download.py (the product's FileDownloader, the firmware's HTTP boot, the
firmware's HTTP boot after the product's bring-up) downloads a small and a large file under
-icount with a TCG plugin of ours (bench/profile/insn_profile.c, built here with cc) that counts
the guest instructions each translated block executes. The difference large - small is the cost of
the extra bytes alone (boot, DHCP and the request are the same in both), divided into instructions
per KiB by module: the firmware's drivers as HttpBootTimer images=on lists them (name from each
image's debug directory), the product's image as "application".

    bench/qemu_profile.py [--efi-build build/bench-efi] [--small 2] [--large 10] [--blocks MODULE]

With --blocks, the translated blocks of one module whose instructions per KiB differ most between
the product and the firmware's HTTP boot are listed too, with their executions per KiB on each side
and their code, so that a difference of a module can be followed down to the loop that makes it.
"""

import argparse
import bisect
import collections
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "download"))
sys.path.insert(0, HERE)
import run_download as rig  # noqa: E402
import qemu  # noqa: E402  (QEMU and its console)
import servers  # noqa: E402
import qemu_download as bench  # noqa: E402

SIDES = [("product", bench.product_round, 0, ""), ("firmware", bench.firmware_round, 1, "images=on"),
         ("firmware after bring-up", bench.firmware_round, 1, "bringup=product images=on")]


def build_images(tree):
    """The two programs, built as bench/run.sh builds them (a no-op when they are up to date)."""
    root = os.path.join(HERE, "..")
    subprocess.run(["bash", "scripts/install-deps.sh"], cwd=root, check=True)
    subprocess.run(["cmake", "--preset", "efi", "-B", tree], cwd=root, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", tree, "-j", str(os.cpu_count() or 2), "--target", *bench.IMAGES], cwd=root,
                   check=True, stdout=subprocess.DEVNULL)


def build_plugin(work):
    out = os.path.join(work, "libinsn_profile.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-o", out,
                    os.path.join(HERE, "profile", "insn_profile.c")], check=True)
    return out


def load_profile(path):
    counts = collections.Counter()
    with open(path) as f:
        for line in f:
            pc, insns, execs = line.split()
            counts[int(pc, 16)] += int(insns) * int(execs)
    return counts


def load_disas(path):
    """Address -> instruction text, from the plugin's disas= listing."""
    text = {}
    with open(path) as f:
        for line in f:
            pc, _, insn = line.rstrip("\n").partition(" ")
            text[int(pc, 16)] = insn
    return text


def block_table(profiles, sides, small, large, image, kib):
    """Per translated block of one image: (instructions, executions per KiB of each side)."""
    base, size, _ = image
    table = {}
    for side in sides:
        small_counts, large_counts = profiles[(side, small)][2], profiles[(side, large)][2]
        for pc in set(small_counts) | set(large_counts):
            if base <= pc < base + size:
                insns = max(small_counts.get(pc, (0, 0))[0], large_counts.get(pc, (0, 0))[0])
                execs = (large_counts.get(pc, (0, 0))[1] - small_counts.get(pc, (0, 0))[1]) / kib
                row = table.setdefault(pc, [insns, {}])
                row[0] = max(row[0], insns)
                row[1][side] = execs
    return table


def print_blocks(table, image, sides, disas, top):
    base, _, name = image
    subject, peer = sides
    rows = sorted(table.items(), key=lambda r: -abs(r[1][0] * (r[1][1].get(subject, 0) - r[1][1].get(peer, 0))))
    print(f"blocks of {name} whose instructions per KiB differ most, {subject} against {peer}")
    print(f"  {'offset':>8} {'insns':>5} {'execs/KiB ' + subject:>22} {'execs/KiB ' + peer:>22} {'insns/KiB diff':>15}  code")
    for pc, (insns, execs) in rows[:top]:
        diff = insns * (execs.get(subject, 0) - execs.get(peer, 0))
        code = "; ".join(disas.get(pc + 4 * i, "?") for i in range(insns))
        print(f"  {pc - base:8x} {insns:5d} {execs.get(subject, 0):22.2f} {execs.get(peer, 0):22.2f} {diff:15.0f}  {code}")


def blocks_of(path):
    """Address -> (instructions, executions) of each translated block, retranslations merged."""
    blocks = {}
    with open(path) as f:
        for line in f:
            pc, insns, execs = line.split()
            pc = int(pc, 16)
            old = blocks.get(pc, (0, 0))
            blocks[pc] = (max(old[0], int(insns)), old[1] + int(execs))
    return blocks


def images_of(console):
    rows = []
    for line in console.split("\n"):
        at = line.find("httpboot-timer: image ")
        if at >= 0:
            base, size, name = line[at + len("httpboot-timer: image "):].strip().split(" ", 2)
            rows.append((int(base, 16), int(size, 16), name))
    return sorted(rows)


def by_module(counts, images):
    bases = [r[0] for r in images]
    out = collections.Counter()
    for pc, n in counts.items():
        i = bisect.bisect_right(bases, pc) - 1
        # Outside every firmware image: the program the run started (NetDownload or HttpBootTimer).
        inside = i >= 0 and pc < images[i][0] + images[i][1] and images[i][2] != "HttpBootTimer"
        out[images[i][2] if inside else "application"] += n
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--efi-build", default="build/bench-efi")
    parser.add_argument("--small", type=int, default=2, help="MiB")
    parser.add_argument("--large", type=int, default=10, help="MiB")
    parser.add_argument("--top", type=int, default=14)
    parser.add_argument("--blocks", metavar="MODULE",
                        help="also list the blocks of MODULE (e.g. DxeCore.dll) that differ most between "
                             "the product and the firmware's HTTP boot")
    parser.add_argument("--block-top", type=int, default=12)
    args = parser.parse_args()
    images = (os.path.join(args.efi_build, bench.IMAGES["NetDownload"]),
              os.path.join(args.efi_build, bench.IMAGES["HttpBootTimer"]))
    build_images(args.efi_build)
    work = tempfile.mkdtemp(prefix="orvane-profile-")
    plugin = build_plugin(work)
    www = os.path.join(work, "www")
    os.makedirs(www)
    nginx = servers.Nginx(work, www).start()
    forwards = {rig.GUEST_HTTP_PORT: nginx.ports[0]}
    module_map = []
    profiles = {}
    try:
        for mib in (args.small, args.large):
            data = rig.payload(mib << 20, mib)
            digest = hashlib.sha256(data).hexdigest()
            name = f"payload-{mib}MiB.efi"
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
            url = f"http://{rig.GUEST_SERVER}:{rig.GUEST_HTTP_PORT}/{name}"
            for side, run, image, options in SIDES:
                run_dir = os.path.join(work, f"{side}-{mib}".replace(" ", "-"))
                os.makedirs(run_dir)
                out = os.path.join(run_dir, "profile.txt")
                plugin_args = f"{plugin},out={out}"
                if args.blocks:
                    plugin_args += f",disas={os.path.join(run_dir, 'disas.txt')}"
                qemu_args = ("-icount", "shift=1,sleep=off", "-plugin", plugin_args)
                ms = run(images[image], run_dir, url, forwards, mib << 20, digest, 60.0 + 4 * mib, qemu_args, options)
                if image == 1 and not module_map:
                    with open(os.path.join(run_dir, "serial.log"), "rb") as f:
                        module_map = images_of(qemu.clean_console(f.read()))
                profiles[(side, mib)] = (ms, load_profile(out), blocks_of(out) if args.blocks else None,
                                         run_dir)
                print(f"  {side}, {mib} MiB: {ms} ms", flush=True)
    finally:
        nginx.stop()
    if not module_map:
        sys.exit(f"qemu_profile: no image list in the firmware runs (see {work})")
    kib = (args.large - args.small) * 1024
    table = {}
    for side, _, _, _ in SIDES:
        small = by_module(profiles[(side, args.small)][1], module_map)
        large = by_module(profiles[(side, args.large)][1], module_map)
        table[side] = {m: (large[m] - small[m]) / kib for m in set(large) | set(small)}
    modules = sorted(set().union(*table.values()), key=lambda m: -max(abs(t.get(m, 0)) for t in table.values()))
    print(f"instructions per KiB of the {args.large - args.small} MiB between the two downloads, by module")
    print(f"  {'module':28}" + "".join(f"{s:>26}" for s, _, _, _ in SIDES))
    for m in modules[:args.top]:
        print(f"  {m:28}" + "".join(f"{table[s].get(m, 0):26.0f}" for s, _, _, _ in SIDES))
    print(f"  {'all':28}" + "".join(f"{sum(table[s].values()):26.0f}" for s, _, _, _ in SIDES))
    if args.blocks:
        image = next((r for r in module_map if r[2] == args.blocks), None)
        if image is None:
            sys.exit(f"qemu_profile: no module {args.blocks} in the firmware's image list")
        disas = {}
        for key in profiles:
            disas.update(load_disas(os.path.join(profiles[key][3], "disas.txt")))
        pair = (SIDES[0][0], SIDES[1][0])
        print_blocks(block_table(profiles, pair, args.small, args.large, image, kib), image, pair, disas,
                     args.block_top)
    print(f"qemu_profile: runs and profiles kept in {work}")


if __name__ == "__main__":
    main()
