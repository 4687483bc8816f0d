#!/usr/bin/env python3
"""What the release manifest costs the VDI and recovery actions end to end on the firmware.

bench/efi/ReleaseFlowTimer.efi runs in QEMU AArch64 with AAVMF and the download rig's QEMU options
(e2e/download/run_download.py: virtio-net, closed user network, nginx at 10.0.2.100:8080 through
guestfwd, no USB stick so nothing is logged) against a copy of the demo server tree, whose every
download folder holds its signed release manifest. Each round runs the VDI action and the wired
recovery action as the menu does, with the manifest off and then on: network bring-up with DHCP,
the downloads (with the setting on, the folder's orvane-release and its .RSIG first), the checks,
up to the start of the application or of the ISO's boot loader, timed on the guest's generic timer:
first from no configured interface (the first action of a run), then again at once with the network
already up (a later action, "-network-up").
Instruction-counted (-icount shift=1,sleep=off: 2 ns of guest time per instruction; the guest's
waits for the user network still follow the host, and only ever add, so the best of the rounds is
the figure), and once in real time. Ratio: time with the manifest / time without.

    bench/qemu_manifest.py [--efi-build build/bench-efi] [--www build/bench-efi/demo/www] [--rounds 5]
"""
import argparse
import os
import re
import shutil
import sys

import bench_support
from bench_support import rig
from product import MANIFEST, VDI_DIR, in_tree  # noqa: E402  (bench_support puts e2e on the path)

IMAGES = {"ReleaseFlowTimer": os.path.join("bench", "efi", "ReleaseFlowTimer.efi")}
LINE = re.compile(r"release-flow: flow=([\w-]+) manifest=(on|off) round=(\d+) status=0x([0-9a-fA-F]+) ms=(\d+)")
FLOWS = ("vdi", "recovery", "vdi-network-up", "recovery-network-up")


def measure(image, work, nginx, rounds, qemu_args, tag):
    forwards = {rig.GUEST_HTTP_PORT: nginx.ports[0]}
    run_dir = os.path.join(work, tag.replace(" ", "-"))
    os.makedirs(run_dir)
    served_before = len(nginx.requests())
    boot = rig.boot_download(image, run_dir, f"http://{rig.GUEST_SERVER}:{rig.GUEST_HTTP_PORT}/", forwards,
                             stick=False, timeout=120.0 + 60.0 * rounds, qemu_args=qemu_args,
                             extra_options=f"rounds={rounds}")
    best = {}
    runs = LINE.findall(boot.console)
    if len(runs) != 8 * rounds:
        raise RuntimeError(f"{tag}: {len(runs)} runs reported, not {8 * rounds} (see {run_dir}/serial.log)")
    for flow, manifest, round_, status, ms in runs:
        if int(status, 16) != 0:
            raise RuntimeError(f"{tag}: {flow} with the manifest {manifest}, round {round_}: status 0x{status}")
        print(f"  {tag}, {flow}, manifest {manifest}, round {round_}: {ms} ms", flush=True)
        key = (flow, manifest)
        best[key] = int(ms) if key not in best else min(best[key], int(ms))
    # What the server saw: the manifests asked for with the setting on only, once per action.
    served = [r["request"] for r in nginx.requests()[served_before:]]
    manifests = sum(1 for r in served if r.startswith("GET ") and f"/{MANIFEST} " in r)
    if manifests != 4 * rounds:
        raise RuntimeError(f"{tag}: nginx served {manifests} manifests, not {4 * rounds}")
    return best


def report(title, tag, best):
    print(f"\n{title}")
    for flow in FLOWS:
        off, on = best[(flow, "off")], best[(flow, "on")]
        growth = (on - off) * 100.0 / off if off else float("inf")
        print(f"  {flow}: {off} ms without the manifest, {on} ms with it: {growth:+.2f} %")
        print(f"result: release manifest, {flow} action ({tag})\t{on} ms\t{off} ms\t{on / off if off else 0:.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--print-targets", action="store_true", help="print the build targets, then end")
    parser.add_argument("--efi-build", default="build/bench-efi", help="efi preset build tree")
    parser.add_argument("--www", help="the demo server tree (default: the build tree's demo/www)")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of each action and side")
    parser.add_argument("--real-rounds", type=int, default=2, help="rounds of the real-time run (0: none)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    if args.print_targets:
        print(" ".join(list(IMAGES) + ["demo"]))
        return
    image = os.path.join(args.efi_build, IMAGES["ReleaseFlowTimer"])
    demo = args.www or os.path.join(args.efi_build, "demo", "www")
    for path in (image, os.path.join(demo, in_tree(VDI_DIR), MANIFEST)):
        if not os.path.exists(path):
            sys.exit(f"qemu_manifest: {path} is missing (bash bench/run.sh builds it)")

    with bench_support.work_folder("qemu_manifest", "orvane-bench-manifest-", args.keep) as work:
        www = os.path.join(work, "www")
        shutil.copytree(demo, www)
        with bench_support.nginx(work, www) as nginx:
            counted = measure(image, work, nginx, args.rounds, ("-icount", "shift=1,sleep=off"), "instructions")
            real = measure(image, work, nginx, args.real_rounds, (), "real time") if args.real_rounds > 0 else None
    report(f"VDI and recovery actions end to end, instruction-counted guest time (-icount shift=1), "
           f"best of {args.rounds}", "instructions", counted)
    if real is not None:
        report(f"the same in real time, best of {args.real_rounds}", "real time", real)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as e:
        sys.exit(f"qemu_manifest: {e}")
