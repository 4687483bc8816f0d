"""QEMU AArch64 as both QEMU rigs run it (run_scenario.py, download/run_download.py): the machine's
arguments, the start of QEMU in a process group of its own with its serial console on pipes, and
that console read back (arrival times, the screen it draws) and typed into.
"""

import os
import re
import subprocess
import threading
import time

from rig import clean_console

PRODUCT_MARKER = "LAUNCHER: starting product"
# What every machine has: no display, the serial console on standard input and output, no reboot
# (a reset ends QEMU).
CONSOLE = ["-display", "none", "-serial", "stdio", "-no-reboot"]


def machine(fw, vars_path, memory_mib, secure_boot=False):
    """QEMU's virt machine with Fw's CPU, Memory_mib of RAM and its flash (code and Vars_path)."""
    return ["qemu-system-aarch64", "-M", "virt", "-cpu", fw.cpu, "-m", str(memory_mib),
            *fw.pflash(vars_path, secure_boot=secure_boot)]


def monitor(path):
    """QEMU's human monitor on the Unix socket Path (rig.monitor_command talks to it)."""
    return ["-monitor", f"unix:{path},server=on,wait=off"]


def stick(path):
    """A USB stick (the raw image Path) on an xHCI controller."""
    return ["-device", "qemu-xhci", "-drive", f"if=none,id=stick,format=raw,file={path}",
            "-device", "usb-storage,drive=stick"]


def launch(cmd, work):
    """Starts QEMU's command Cmd (written to work/qemu.cmd first) in a process group of its own,
    its standard error in work/qemu.stderr; returns the process and its Serial (work/serial.log)."""
    with open(os.path.join(work, "qemu.cmd"), "w") as f:
        f.write(" ".join(f"'{c}'" if " " in c else c for c in cmd) + "\n")
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(work, "qemu.stderr"), "wb"), start_new_session=True)
    return proc, Serial(proc, os.path.join(work, "serial.log"))


# ANSI colour index -> UEFI colour number (the terminal driver maps them the other way).
ANSI_TO_EFI = [0, 4, 2, 6, 1, 5, 3, 7]
CSI = re.compile(r"\x1b\[([0-9;=?]*)([A-Za-z])")


class Screen:
    """What the serial terminal shows: characters and UEFI attributes per cell, built from the
    VT100 output (cursor moves, clear, colours); enough to check the product's screens."""

    def __init__(self, columns=200, rows=60):
        self.columns, self.rows = columns, rows
        self.clear()
        self.row = self.col = 0
        self.fg, self.bg, self.bright = 7, 0, False

    def clear(self):
        self.chars = [[" "] * self.columns for _ in range(self.rows)]
        self.attrs = [[0x07] * self.columns for _ in range(self.rows)]

    def _sgr(self, params):
        for p in (params.split(";") if params else ["0"]):
            n = int(p) if p.isdigit() else 0
            if n == 0:
                self.fg, self.bg, self.bright = 7, 0, False
            elif n == 1:
                self.bright = True
            elif 30 <= n <= 37:
                self.fg = ANSI_TO_EFI[n - 30]
            elif 40 <= n <= 47:
                self.bg = ANSI_TO_EFI[n - 40]

    def feed(self, text):
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = CSI.match(text, i)
                if m is None:
                    i += 2  # a two-character escape
                    continue
                params, final = m.group(1), m.group(2)
                if final == "H":
                    parts = (params.split(";") + ["1", "1"])[:2]
                    self.row = max(0, min(self.rows - 1, int(parts[0] or 1) - 1))
                    self.col = max(0, min(self.columns - 1, int(parts[1] or 1) - 1))
                elif final == "J" and params == "2":
                    self.clear()
                elif final == "m":
                    self._sgr(params)
                i = m.end()
                continue
            if c == "\r":
                self.col = 0
            elif c == "\n":
                self.row = min(self.rows - 1, self.row + 1)
            elif c == "\b":
                self.col = max(0, self.col - 1)
            elif c >= " " and self.col < self.columns:
                self.chars[self.row][self.col] = c
                self.attrs[self.row][self.col] = (self.fg | (8 if self.bright else 0)) | (self.bg << 4)
                self.col += 1
            i += 1
        return self

    def lines(self):
        return ["".join(r).rstrip() for r in self.chars]

    def find(self, text, row=None, attr=None):
        """(row, column) of the first place that shows text (in attribute attr), or None."""
        rows = range(self.rows) if row is None else [row]
        for r in rows:
            line = "".join(self.chars[r])
            at = line.find(text)
            while at >= 0:
                if attr is None or all(a == attr for a in self.attrs[r][at:at + len(text)]):
                    return r, at
                at = line.find(text, at + 1)
        return None


def ppm_to_png(ppm_path, png_path):
    """QEMU's screendump is a binary PPM; PNG is easier to look at (stdlib only)."""
    import struct
    import zlib
    data = open(ppm_path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    pixels = data[pos + 1:]
    raw = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(png_path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def product_part(text):
    at = text.find(PRODUCT_MARKER)
    return text[at + len(PRODUCT_MARKER):] if at >= 0 else ""


class Serial:
    """QEMU's serial console on its stdin/stdout pipes: collects output with the host's arrival
    time of every chunk, sends keys."""

    def __init__(self, proc, log_path):
        self.proc = proc
        self.raw = bytearray()
        self.chunks = []  # (monotonic seconds, length of raw after the chunk)
        self.lock = threading.Lock()
        self.log = open(log_path, "wb")
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            now = time.monotonic()
            with self.lock:
                self.raw += chunk
                self.chunks.append((now, len(self.raw)))
            self.log.write(chunk)
            self.log.flush()

    def text(self):
        with self.lock:
            return clean_console(bytes(self.raw))

    def product_text(self):
        return product_part(self.text())

    def arrival(self, offset, text):
        """Monotonic time of the chunk that completed Text at Offset of the product's cleaned
        console, None when it never did."""
        with self.lock:
            raw, chunks = bytes(self.raw), list(self.chunks)

        def shown(k):
            return product_part(clean_console(raw[:chunks[k][1]])).startswith(text, offset)

        low, high = 0, len(chunks) - 1
        if high < 0 or not shown(high):
            return None
        while low < high:
            middle = (low + high) // 2
            if shown(middle):
                high = middle
            else:
                low = middle + 1
        return chunks[low][0]

    def product_screen(self):
        with self.lock:
            raw = bytes(self.raw)
        at = raw.find(PRODUCT_MARKER.encode())
        return Screen().feed(raw[at + len(PRODUCT_MARKER):].decode("latin-1") if at >= 0 else "")

    def send(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close(self):
        self.thread.join(timeout=2)
        self.log.close()
        with open(self.log.name + ".times", "w") as f:  # arrival of each chunk: seconds, end offset
            f.writelines(f"{t:.3f} {end}\n" for t, end in self.chunks)
