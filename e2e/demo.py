#!/usr/bin/env python3
"""Boots OrvaneServices.efi in QEMU for a person to try, against the bundled demo server.

The rig of the scenarios (run_scenario.py) with a person at the keys: nginx on loopback serves
the demo tree at the address the demo build settings use, a USB stick holds \\OrvaneLog, and the
serial console is this terminal. Keys are passed through, with the forms a usual terminal sends
for F1..F10, Home, End, Insert, Delete and Backspace turned into the ones the firmware's VT100
terminal understands (F6 leaves the menu). Ctrl-] (or Ctrl-C) ends QEMU at once. When the product resets,
QEMU ends; nginx is stopped and boot.log is copied out of the stick.

    demo.py --product OrvaneServices.efi --launcher OrvaneLauncher.efi --www demo/www [--bios TEXT]
            [--no-service] [--wifi SSID] [--secure-boot --publisher-key KEY] [--graphics auto|on|off]
            [--log-out PATH] [--keep]

With --secure-boot the firmware enforces Secure Boot (Debian's test-enrolled variables): the
launcher, the product and the demo content are signed for it at run time with the package's test
key, and the content's .RSIG is made again over the signed bytes with KEY (the build's signing key).
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import firmware  # noqa: E402  (Debian's AAVMF: its vintage decides the CPU and the Secure Boot image)
import run_scenario as rig  # noqa: E402
import servers  # noqa: E402
from scenarios import DEMO_TREE, LOG_STICK, Firmware, Machine, Network, Scenario  # noqa: E402

# The display starts as the product's machines start theirs: at the resolution of graphics mode 5
# (1024x600 on QEMU's GPU). The firmware's graphics console lays its text out for the resolution it
# started in and keeps that layout, so from any other start the menu would be drawn off-centre, and
# clipped, once the product switches the GOP to mode 5.
MACHINE_START_RESOLUTION = "1024x600"

QUIT_KEYS = (b"\x1d", b"\x03")  # Ctrl-], Ctrl-C (the product has no use for either)

# What xterm-like terminals send -> what the firmware's VT100 terminal turns into UEFI keys.
KEY_FORMS = {
    b"\x1bOR": b"\x1bOw", b"\x1bOS": b"\x1bOx",                       # F3, F4
    b"\x1b[11~": b"\x1bOP", b"\x1b[12~": b"\x1bOQ", b"\x1b[13~": b"\x1bOw", b"\x1b[14~": b"\x1bOx",
    b"\x1b[15~": b"\x1bOt", b"\x1b[17~": b"\x1bOu", b"\x1b[18~": b"\x1bOq", b"\x1b[19~": b"\x1bOr",
    b"\x1b[20~": b"\x1bOp", b"\x1b[21~": b"\x1bOM",                   # F5..F10
    b"\x1bOA": b"\x1b[A", b"\x1bOB": b"\x1b[B", b"\x1bOC": b"\x1b[C", b"\x1bOD": b"\x1b[D",
    b"\x1b[1~": b"\x1b[H", b"\x1bOH": b"\x1b[H", b"\x1b[7~": b"\x1b[H",
    b"\x1b[4~": b"\x1b[K", b"\x1bOF": b"\x1b[K", b"\x1b[F": b"\x1b[K", b"\x1b[8~": b"\x1b[K",
    b"\x1b[2~": b"\x1b[L", b"\x1b[3~": b"\x1b[P",
    b"\x7f": b"\x08",
}
LONGEST_FORM = max(len(k) for k in KEY_FORMS)


def translate(pending: bytes, final: bool):
    """(bytes to send, bytes kept back): known key forms replaced; an unfinished escape
    sequence at the end is kept for the next read unless Final."""
    out = bytearray()
    i = 0
    while i < len(pending):
        if pending[i] in (0x1b, 0x7f):
            for length in range(LONGEST_FORM, 0, -1):
                form = pending[i:i + length]
                if len(form) == length and form in KEY_FORMS:
                    out += KEY_FORMS[form]
                    i += length
                    break
            else:
                rest = pending[i:]
                if not final and len(rest) < LONGEST_FORM and any(k.startswith(rest) for k in KEY_FORMS):
                    return bytes(out), rest
                out.append(pending[i])
                i += 1
            continue
        out.append(pending[i])
        i += 1
    return bytes(out), b""


def display_backend(wanted):
    """A QEMU display for a graphics window, or None for the serial console alone."""
    if wanted == "off":
        return None
    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        if wanted == "on":
            print("demo: no DISPLAY for a graphics window; serial console only", file=sys.stderr)
        return None
    r = subprocess.run(["qemu-system-aarch64", "-display", "help"], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    names = r.stdout.split()
    for name in ("gtk", "sdl"):
        if name in names:
            return name
    print("demo: QEMU has no gtk/sdl display here (Debian package qemu-system-gui); serial console only",
          file=sys.stderr)
    return None


def relay(proc, serial_log):
    """Terminal <-> QEMU serial until QEMU ends or the user presses Ctrl-]; True when QEMU
    ended by itself."""
    import termios
    import tty
    stdin, stdout = sys.stdin.fileno(), sys.stdout.fileno()
    qemu_out = proc.stdout.fileno()
    saved = termios.tcgetattr(stdin)
    tty.setraw(stdin)
    pending = b""
    pending_since = 0.0
    try:
        while True:
            ready, _, _ = select.select([stdin, qemu_out], [], [], 0.05)
            if qemu_out in ready:
                data = os.read(qemu_out, 65536)
                if not data:
                    return True
                os.write(stdout, data)
                serial_log.write(data)
            if stdin in ready:
                data = os.read(stdin, 1024)
                if any(k in data for k in QUIT_KEYS):
                    return False
                pending += data
                pending_since = time.monotonic()
            if pending:
                # A lone Esc is a key of its own once nothing follows it for a moment.
                send, pending = translate(pending, final=time.monotonic() - pending_since > 0.1)
                if send:
                    try:
                        proc.stdin.write(send)
                        proc.stdin.flush()
                    except BrokenPipeError:
                        return True
    finally:
        termios.tcsetattr(stdin, termios.TCSADRAIN, saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--product", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--www", required=True, help="the demo server tree (build/efi/demo/www)")
    parser.add_argument("--bios", default="Z7MQJ10W", help="SMBIOS type 0 BIOS Version (family and series)")
    parser.add_argument("--no-service", action="store_true", help="no service entry in the menu")
    parser.add_argument("--wifi", help="start the product as if it came over Wi-Fi(SSID)")
    parser.add_argument("--secure-boot", action="store_true",
                        help="Secure Boot enforced; everything signed for it at run time")
    parser.add_argument("--publisher-key", help="the build's signing key, for the .RSIG of content signed at run time")
    parser.add_argument("--graphics", choices=("auto", "on", "off"), default="auto",
                        help="graphics window when a display is available (default), always asked, never")
    parser.add_argument("--log-out", help="where to copy boot.log (default: beside the demo tree)")
    parser.add_argument("--keep", action="store_true", help="keep the run's temp directory")
    args = parser.parse_args()

    if not (os.isatty(0) and os.isatty(1)):
        print("demo: needs a terminal on standard input and output (the serial console is interactive)",
              file=sys.stderr)
        return 2
    if args.secure_boot and not args.publisher_key:
        parser.error("--secure-boot needs --publisher-key")
    fw = firmware.aavmf()
    vars_file = fw.secure_boot_vars if args.secure_boot else fw.vars
    code_file = fw.secure_boot_code if args.secure_boot else fw.code
    needed = (args.product, args.launcher, args.www, code_file, vars_file)
    if args.secure_boot:
        needed += (args.publisher_key, rig.SECURE_BOOT_KEY, rig.SECURE_BOOT_CERT)
    for path in needed:
        if not os.path.exists(path):
            print(f"demo: missing {path}", file=sys.stderr)
            return 1
    log_out = os.path.abspath(args.log_out or os.path.join(os.path.dirname(os.path.abspath(args.www)), "boot.log"))

    scenario = Scenario(name="demo", machine=Machine(bios=args.bios, lbs="0100" if args.no_service else "0101",
                                                     gpu_resolution=MACHINE_START_RESOLUTION),
                        firmware=Firmware(secure_boot=args.secure_boot), stick=LOG_STICK, server=DEMO_TREE,
                        network=Network(wifi=args.wifi))
    launcher = os.path.abspath(args.launcher)
    work = tempfile.mkdtemp(prefix="orvane-demo-")
    nginx = None
    proc = None
    ended_by_itself = False
    try:
        shutil.copyfile(vars_file, os.path.join(work, "vars.fd"))
        www = os.path.join(work, "www")
        shutil.copytree(os.path.abspath(args.www), www)
        shutil.copyfile(args.product, os.path.join(www, "OrvaneServices.efi"))
        if args.secure_boot:
            print("demo: Secure Boot enforced; signing the launcher, the product and the demo content for it")
            launcher = rig.prepare_secure_boot(scenario, work, www, os.path.abspath(args.product), launcher,
                                               os.path.abspath(args.www), os.path.abspath(args.publisher_key))
        stick = os.path.join(work, "usb.img")
        rig.build_stick(stick, scenario)
        nginx = servers.Nginx(work, www)
        nginx.start()

        cmd = rig.qemu_command(scenario, work, launcher, {"stick": stick}, nginx.port, fw=fw)
        backend = display_backend(args.graphics)
        if backend is not None:
            at = cmd.index("-display")
            cmd[at + 1] = backend
            cmd += ["-device", "usb-kbd"]  # keys typed into the window (the xHCI is there for the stick)
        with open(os.path.join(work, "qemu.cmd"), "w") as f:
            f.write(" ".join(f"'{c}'" if " " in c else c for c in cmd) + "\n")

        print(f"demo: BIOS Version {args.bios}, service entry {'off' if args.no_service else 'on'}"
              f"{', started over Wi-Fi(' + args.wifi + ')' if args.wifi else ''}"
              f"{', Secure Boot enforced' if args.secure_boot else ''}; "
              f"demo server http://{rig.GUEST_SERVER}:{rig.GUEST_PORT}/ (nginx on 127.0.0.1:{nginx.port})")
        print("demo: keys: Up/Down, Enter, F6 leaves the menu, R/Esc in dialogs; Ctrl-] or Ctrl-C ends QEMU at once."
              " The menu needs a terminal of 100x31 or more.")
        time.sleep(1)
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=open(os.path.join(work, "qemu.stderr"), "wb"), start_new_session=True)
        with open(os.path.join(work, "serial.log"), "wb") as serial_log:
            ended_by_itself = relay(proc, serial_log)
    finally:
        rig.kill_group(proc)
        if nginx is not None:
            nginx.stop()
    # The terminal's own settings are back: plain lines again.
    print("\r")
    print("demo: the product reset the machine; QEMU ended" if ended_by_itself else "demo: QEMU stopped at your request")
    print("demo: nginx stopped")
    log = rig.read_stick_log(os.path.join(work, "usb.img"), work)
    if log is not None:
        os.makedirs(os.path.dirname(log_out), exist_ok=True)
        with open(log_out, "wb") as f:
            f.write(log)
        print(f"demo: boot.log ({len(log)} bytes) copied to {log_out}")
    else:
        print("demo: the stick holds no boot.log")
    if args.keep:
        print(f"demo: files kept in {work} (serial.log, qemu.cmd, nginx logs)")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.exit(main())
