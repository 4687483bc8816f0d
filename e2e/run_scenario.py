#!/usr/bin/env python3
"""Boots the real OrvaneServices.efi on QEMU AArch64, one scenario at a time, on Debian's AAVMF or on
today's EDK II build (firmware.py: NAME runs on the former, fw2026.NAME on the latter).

Each run gets its own temp directory (firmware variables, USB stick, optional disk, nginx), a hard
time-out that kills QEMU's whole process group, and checks on the serial console, the stick's
\\OrvaneLog\\boot.log and the way QEMU ended. Scenarios are described in scenarios.py.

    run_scenario.py --product OrvaneServices.efi --launcher OrvaneLauncher.efi [--firmware-dir DIR] NAME...
    run_scenario.py --list
"""

import argparse
import bisect
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # keep the source tree clean

import firmware  # noqa: E402
import scenarios  # noqa: E402  (the table lives next to this file)
from rig import (GUEST_SERVER,  # noqa: E402
                 SECURE_BOOT_CERT, SECURE_BOOT_KEY, QmpEvents, SecureBootSigner, SignedTree, TestPki,
                 kill_group, monitor_command, read_stick_log, run_quiet)
import qemu  # noqa: E402  (QEMU's machine and serial console)
from qemu import PRODUCT_MARKER  # noqa: E402
import servers  # noqa: E402
from linkrig import LinkRig  # noqa: E402

GUEST_PORT = 8080
GUEST_HTTPS_PORT = 8443
RETURN_MARKER = "LAUNCHER: product returned"

def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Result:
    def __init__(self):
        self.console = ""          # the whole serial console, cleaned
        self.product_console = ""  # what followed the launcher's start marker
        self.log = None            # bytes of \OrvaneLog\boot.log, None when absent
        self.exited = False        # QEMU ended by itself (reset or shutdown), not by the time-out
        self.exit_code = None
        self.seconds = 0.0         # from QEMU's start to its end
        self.product_returned = False
        self.images_unchanged = True
        self.changed_images = []
        self.http_log = ""
        self.www = ""              # the served tree (checks compare what the server said with it)
        self.http_requests = []    # the server's access log as servers.requests() dicts
        self.server_error_log = ""
        self.front_log = ""        # what the scenario's front between guest and nginx recorded
        self.step_failures = []
        self.screens = {}          # name -> Screen, taken by Snapshot steps
        self.screendumps = {}      # name -> PNG path of the graphics screen
        self.reset_reason = None   # QMP's SHUTDOWN reason: "guest-reset", "guest-shutdown", ...
        self.reset_at = None       # seconds from QEMU's start to that event
        self.marks = {}            # name -> seconds from QEMU's start (Wait and Send steps with mark=)
        self.timings = []          # what the Elapsed checks measured, printed with the verdict
        self.firmware = None       # the firmware.Firmware the run booted (PerFirmware checks read it)
        self._serial = None
        self._start = 0.0

    def raw_time_of(self, data, after=0.0):
        """Seconds from QEMU's start to the arrival of the chunk that completed the first Data (raw
        serial bytes, escapes included) that arrived at or after After seconds, None when none did."""
        with self._serial.lock:
            raw, chunks = bytes(self._serial.raw), list(self._serial.chunks)
        ends = [end for _, end in chunks]
        at = raw.find(data)
        while at >= 0:
            k = bisect.bisect_left(ends, at + len(data))
            if k < len(chunks) and chunks[k][0] - self._start >= after - 1e-6:
                return chunks[k][0] - self._start
            at = raw.find(data, at + 1)
        return None

    def time_of(self, text, after=0.0):
        """Seconds from QEMU's start to the arrival of the first Text on the product's console
        that arrived at or after After seconds, None when there is none."""
        at = self.product_console.find(text)
        while at >= 0:
            when = self._serial.arrival(at, text)
            if when is not None and when - self._start >= after - 1e-6:
                return when - self._start
            at = self.product_console.find(text, at + 1)
        return None


def build_stick(path, scenario):
    stick = scenario.stick
    run_quiet(["mkfs.vfat", "-C", path, str(stick.kib)])
    if stick.folder:
        run_quiet(["mmd", "-i", path, "::OrvaneLog"])
        if stick.log is not None:
            seed = path + ".seed"
            with open(seed, "wb") as f:
                f.write(stick.log)
            run_quiet(["mcopy", "-i", path, seed, "::OrvaneLog/boot.log"])


def build_disk(path, product, folder="Orvane", name="OrvaneServices.efi"):
    run_quiet(["mkfs.vfat", "-C", path, "4096"])
    run_quiet(["mmd", "-i", path, "::EFI", f"::EFI/{folder}"])
    run_quiet(["mcopy", "-i", path, product, f"::EFI/{folder}/{name}"])


def scenario_product(scenario, product):
    """The image the scenario boots: the build's product, or a variant built beside it."""
    variant = scenario.start.product
    if variant is None:
        return product
    path = os.path.join(os.path.dirname(product), "variants", variant, variant + ".efi")
    if not os.path.exists(path):
        raise RuntimeError(f"this scenario boots the variant {variant}: {path} is missing "
                           f"(cmake --build <build dir> --target {variant})")
    return path


def qemu_command(scenario, work, launcher, disks, nginx_port, qmp=None, tls_ca=None, prefix=(), fw=None):
    fw = fw or firmware.aavmf()
    machine, by_launcher = scenario.machine, scenario.start.by_launcher
    guest_port = GUEST_HTTPS_PORT if scenario.server.tls else GUEST_PORT
    options = scenario.launcher_options(GUEST_SERVER, guest_port)
    if tls_ca is not None:
        options += f" ca={tls_ca.hex()}"
    cmd = [*prefix, *qemu.machine(fw, os.path.join(work, "vars.fd"), machine.memory_mib, scenario.firmware.secure_boot)]
    if by_launcher:
        cmd += ["-kernel", launcher, "-append", options]
    cmd += qemu.CONSOLE + qemu.monitor(os.path.join(work, "monitor.sock"))
    if qmp is not None:
        # QEMU waits for this connection before it runs the guest: the reset is never missed.
        cmd += ["-qmp", f"unix:{qmp},server=on,wait=on"]
    if scenario.start.boot == "initrd":
        cmd += ["-initrd", os.path.join(work, "www", "OrvaneServices.efi")]
    if machine.gpu:
        xres, yres = (machine.gpu_resolution or scenarios.DEFAULT_GPU_RESOLUTION).split("x")
        cmd += ["-device", f"virtio-gpu-pci,xres={xres},yres={yres}"]
    cmd += scenario.network_args(GUEST_SERVER, guest_port, nginx_port)
    if links_down(scenario):
        cmd += ["-S"]  # paused until run() has taken those links down: the firmware never sees them up
    if "disk" in disks:
        cmd += ["-drive", f"if=none,id=disk0,format=raw,file={disks['disk']}",
                "-device", "virtio-blk-pci,drive=disk0" + ("" if by_launcher else ",bootindex=0")]
    if "stick" in disks:
        cmd += qemu.stick(disks["stick"])
    cmd += scenario.qemu_extra()
    return cmd


def links_down(scenario):
    """The netdevs whose link is down from the start."""
    return scenario.guest_network.links_down if scenario.guest_network is not None else ()


def run_steps(scenario, serial, proc, result, deadline, work, server, rig=None):
    seen = 0  # each Wait looks at the console output after the previous Wait's match
    console = serial.product_text if scenario.start.by_launcher else serial.text
    # A row whose keys depend on the firmware gives them as a function of it.
    steps = scenario.steps(result.firmware) if callable(scenario.steps) else scenario.steps
    for step in steps:
        if isinstance(step, scenarios.Wait):
            limit = min(deadline, time.monotonic() + step.timeout)
            while True:
                at = console().find(step.text, seen)
                if at >= 0:
                    seen = at + len(step.text)
                    if step.mark is not None:
                        when = serial.arrival(at, step.text)
                        result.marks[step.mark] = (when if when is not None else time.monotonic()) - result._start
                    break
                if time.monotonic() > limit or proc.poll() is not None:
                    result.step_failures.append(f"never saw {step.text!r} on the console")
                    return
                time.sleep(0.1)
            time.sleep(step.settle)
        elif isinstance(step, scenarios.Send):
            try:
                serial.send(step.keys)
                if step.mark is not None:
                    result.marks[step.mark] = time.monotonic() - result._start
            except BrokenPipeError:
                result.step_failures.append(f"QEMU had ended before the keys {step.keys!r}")
                return
            time.sleep(step.pause)
        elif isinstance(step, scenarios.Stop):
            kill_group(proc)
            return
        elif isinstance(step, scenarios.RestartServer):
            if step.mark is not None:
                result.marks[step.mark] = time.monotonic() - result._start
            server.restart(step.down)
        elif isinstance(step, scenarios.Snapshot):
            result.screens[step.name] = serial.product_screen()
            with open(os.path.join(work, f"screen-{step.name}.txt"), "w") as f:
                f.write("\n".join(result.screens[step.name].lines()).rstrip() + "\n")
        elif isinstance(step, scenarios.Screendump):
            ppm = os.path.join(work, f"screen-{step.name}.ppm")
            monitor_command(os.path.join(work, "monitor.sock"), f"screendump {ppm}")
            png = os.path.join(work, f"screen-{step.name}.png")
            qemu.ppm_to_png(ppm, png)
            os.unlink(ppm)
            result.screendumps[step.name] = png
        elif hasattr(step, "act"):  # a step that changes the scenario's network (linkrig.py)
            step.act(rig, result)
            if step.mark is not None:
                result.marks[step.mark] = time.monotonic() - result._start


def prepare_secure_boot(scenario, work, www, product, launcher, demo_www, publisher_key):
    """Signs the launcher, the product and the served content for the Secure Boot firmware (and
    the content by the publisher) in the run's directory; returns the launcher to start."""
    signer = SecureBootSigner(work)
    signed_launcher = signer.sign(launcher, os.path.join(work, "OrvaneLauncher.efi"))
    firmware_group = scenario.firmware
    if firmware_group.product_signed:
        signer.sign(product, os.path.join(www, "OrvaneServices.efi"))
    else:
        signer.unsigned(product, os.path.join(www, "OrvaneServices.efi"))
    if scenario.server.demo or firmware_group.sign_content is not None:
        tree = SignedTree(www, demo_www, signer, publisher_key, work)
        if scenario.server.demo:
            tree.sign_all()
        if firmware_group.sign_content is not None:
            firmware_group.sign_content(tree)
    return signed_launcher


def run(scenario, product, launcher, keep=False, verbose=False, demo_www=None, publisher_key=None, fw=None,
        test_id=None):
    """Runs Scenario once on Fw (default: Debian's AAVMF); prints the verdict, returns whether it passed."""
    fw = fw or firmware.aavmf()
    test_id = test_id or scenario.name
    work = tempfile.mkdtemp(prefix=f"orvane-e2e-{test_id}-")
    result = Result()
    result.firmware = fw
    nginx = None
    front = None
    rig = None
    proc = None
    qmp = None
    server_group, net = scenario.server, scenario.guest_network
    secure_boot = scenario.firmware.secure_boot
    try:
        fw.copy_vars(os.path.join(work, "vars.fd"), secure_boot=secure_boot)
        www = os.path.join(work, "www")
        os.mkdir(www)
        if server_group.demo:
            if demo_www is None or not os.path.isdir(demo_www):
                raise RuntimeError("this scenario needs the demo server tree (--www build/efi/demo/www)")
            shutil.copytree(demo_www, www, dirs_exist_ok=True)
        product = scenario_product(scenario, product)
        shutil.copyfile(product, os.path.join(www, "OrvaneServices.efi"))
        for name, data in server_group.served.items():
            path = os.path.join(www, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        if server_group.prepare is not None:
            server_group.prepare(www)
        if secure_boot:
            launcher = prepare_secure_boot(scenario, work, www, product, launcher, demo_www, publisher_key)

        disks = {}
        if scenario.stick is not None:
            disks["stick"] = os.path.join(work, "usb.img")
            build_stick(disks["stick"], scenario)
        if not scenario.start.by_launcher:
            disks["disk"] = os.path.join(work, "disk.img")
            build_disk(disks["disk"], os.path.join(www, "OrvaneServices.efi"), "BOOT", "BOOTAA64.EFI")
        elif scenario.start.boot == "disk":
            disks["disk"] = os.path.join(work, "disk.img")
            build_disk(disks["disk"], os.path.join(www, "OrvaneServices.efi"))
        before = {k: sha256(v) for k, v in disks.items()}

        pki = TestPki(work) if server_group.tls or server_group.ca else None
        nginx_port = None
        if net is not None and net.link is not None:
            if server_group.tls or server_group.kind or server_group.front or server_group.rate:
                raise RuntimeError("the link rig's server is its own nginx, plain HTTP at full speed: "
                                   "no TLS, other server, front or rate over a real link")
            rig = LinkRig(net.link, net.names)
            rig.start(work, www)
        elif scenario.serves:
            if server_group.tls:
                nginx = servers.https_server(fw, work, www, [pki.listener(server_group.tls)], rate=server_group.rate)
            else:
                # A server the row names stops in its own way; the rig's nginx is killed.
                nginx = servers.server(server_group.kind or "nginx", work, www, rate=server_group.rate,
                                       graceful=server_group.kind is not None)
            nginx.start()
            nginx_port = nginx.port
            if server_group.front is not None:
                front = server_group.front()
                nginx_port = front.start(work, nginx_port)

        qmp_path = os.path.join(work, "qmp.sock")
        tls_ca = None
        if server_group.ca:
            with open(pki.ca_der, "rb") as f:
                tls_ca = f.read()
        cmd = qemu_command(scenario, work, launcher, disks, nginx_port, fw=fw, qmp=qmp_path, tls_ca=tls_ca,
                           prefix=rig.command_prefix() if rig is not None else ())
        start = time.monotonic()
        deadline = start + scenario.timeout
        proc, serial = qemu.launch(cmd, work)
        result._serial, result._start = serial, start
        qmp = QmpEvents(qmp_path).start(proc)
        if links_down(scenario):
            for netdev in links_down(scenario):
                monitor_command(os.path.join(work, "monitor.sock"), f"set_link {netdev} off")
            monitor_command(os.path.join(work, "monitor.sock"), "cont")
        run_steps(scenario, serial, proc, result, deadline, work, nginx, rig)
        try:
            proc.wait(timeout=max(0.0, deadline - time.monotonic()))
            result.exited = True
            result.exit_code = proc.returncode
        except subprocess.TimeoutExpired:
            kill_group(proc)
        result.seconds = time.monotonic() - start
        serial.close()
        qmp.close()
        reset_at, result.reset_reason = qmp.shutdown()
        if reset_at is not None:
            result.reset_at = reset_at - start

        result.console = serial.text()
        # Without the launcher there is no start marker: the checks read the whole console.
        result.product_console = serial.product_text() if scenario.start.by_launcher else result.console
        result.product_returned = RETURN_MARKER in result.console
        if "stick" in disks:
            result.log = read_stick_log(disks["stick"], work)
        for k, v in disks.items():
            if sha256(v) != before[k]:
                result.images_unchanged = False
                result.changed_images.append(k)
        result.www = www
        if nginx is not None:
            result.http_log = nginx.access_log()
            result.server_error_log = nginx.error_log()
            result.http_requests = nginx.requests()
        if front is not None:
            result.front_log = front.record()
        if rig is not None:
            result.http_log = rig.access_log()
            result.http_requests = rig.requests()
            result.front_log = rig.record()
    finally:
        kill_group(proc)
        if qmp is not None:
            qmp.close()
        if front is not None:
            front.stop()
        if nginx is not None:
            nginx.stop()
        if rig is not None:
            rig.stop()

    failures = list(result.step_failures)
    if scenario.start.by_launcher and PRODUCT_MARKER not in result.console:
        failures.insert(0, "the launcher never started the product")
    for check in scenario.checks:
        ok, message = check.check(result)
        if not ok:
            failures.append(message)

    status = "PASS" if not failures else "FAIL"
    if secure_boot and fw.secure_boot_note:
        print(fw.secure_boot_note)
    print(f"{status} {test_id} on {fw.title} ({result.seconds:.1f} s, "
          f"{'exit ' + str(result.exit_code) if result.exited else 'killed at time-out'}, "
          f"QMP SHUTDOWN {result.reset_reason or 'none'})")
    for t in result.timings:
        print(f"  = {t}")
    for f in failures:
        print(f"  - {f}")
    if failures or verbose:
        print("  --- console (cleaned) ---")
        for line in result.console.splitlines()[-60:]:
            print("  | " + line)
        if result.log is not None:
            entries = result.log.split(b"\r")
            print(f"  --- boot.log ({len(result.log)} bytes; last entries, one per line) ---")
            for e in entries[-80:]:
                print("  : " + repr(e)[2:-1])
        if result.front_log:
            print("  --- front record ---\n  " + result.front_log.rstrip().replace("\n", "\n  "))
        stderr = open(os.path.join(work, "qemu.stderr"), errors="replace").read().strip() \
            if os.path.exists(os.path.join(work, "qemu.stderr")) else ""
        if stderr:
            print("  --- QEMU stderr ---\n  " + stderr.replace("\n", "\n  "))
    if failures or keep:
        print(f"  files kept in {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--product", help="OrvaneServices.efi")
    parser.add_argument("--launcher", help="OrvaneLauncher.efi")
    parser.add_argument("--list", action="store_true", help="print the scenario names")
    parser.add_argument("--ctest-timeouts", action="store_true",
                        help="print NAME=SECONDS for each scenario whose own time-out passes 90 s")
    parser.add_argument("--www", help="the demo server tree (build/efi/demo/www), for scenarios that download")
    parser.add_argument("--publisher-key", help="the build's signing key (build/efi/keys/development-key.pem), "
                        "for the Secure Boot scenarios' .RSIG of content signed at run time")
    parser.add_argument("--firmware-dir", default=firmware.UNPACK_DIR,
                        help="where today's EDK II build is unpacked (the build tree's e2e/firmware)")
    parser.add_argument("--firmware-source", default=firmware.FW2026_SOURCE,
                        help="the shared edk2-stable202605 folder it is unpacked from")
    parser.add_argument("--keep", action="store_true", help="keep the temp directory")
    parser.add_argument("-v", "--verbose", action="store_true", help="print console and log also on success")
    parser.add_argument("names", nargs="*", help="scenarios to run: NAME on Debian's AAVMF, "
                        "fw2026.NAME on today's EDK II (default: all)")
    args = parser.parse_args()

    table = {test_id: (s, key) for test_id, s, key in scenarios.test_ids()}
    if args.list:
        print("\n".join(table))
        return 0
    if args.ctest_timeouts:
        print("\n".join(f"{n}={s.timeout:.0f}" for n, (s, _) in table.items() if s.timeout > 90))
        return 0
    if not args.product or not args.launcher:
        parser.error("--product and --launcher are needed")
    for path in (args.product, args.launcher):
        if not os.path.exists(path):
            parser.error(f"missing {path}")
    names = args.names or list(table)
    unknown = [n for n in names if n not in table]
    if unknown:
        parser.error("unknown scenario(s): " + ", ".join(unknown))
    try:
        firmwares = firmware.get_all([table[n][1] for n in names], args.firmware_source, args.firmware_dir)
    except RuntimeError as e:
        print(f"FAIL: {e}")
        return 1
    for fw in firmwares.values():
        for path in (fw.code, fw.vars):
            if not os.path.exists(path):
                parser.error(f"missing {path}")
    ok = True
    for name in names:
        scenario, key = table[name]
        ok = run(scenario, os.path.abspath(args.product), os.path.abspath(args.launcher), fw=firmwares[key],
                 test_id=name, keep=args.keep, verbose=args.verbose,
                 demo_www=os.path.abspath(args.www) if args.www else None,
                 publisher_key=os.path.abspath(args.publisher_key) if args.publisher_key else None) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
