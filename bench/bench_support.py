"""What the QEMU benchmarks share (the Python side of BenchSupport.h): the firmware they boot and
its QEMU command, the work folder every run keeps on failure, and the download rig's nginx.

The firmware is Debian's AAVMF as the QEMU rigs take it (e2e/firmware.py): its files, and the CPU
its vintage needs (a vintage whose network stack wants a random-number source runs on -cpu max).
"""

import contextlib
import functools
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "download"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import firmware  # noqa: E402  (the firmware vintages)
import run_download as rig  # noqa: E402  (the download rig: QEMU command, nginx, report lines)
import qemu  # noqa: E402  (QEMU's machine)
import servers  # noqa: E402  (the file servers)


@functools.lru_cache(maxsize=None)
def aavmf():
    """Debian's AAVMF as the QEMU rigs take it (files, vintage, CPU), read once per run."""
    return firmware.aavmf()


def qemu_command(fw, vars_copy, memory=1024):
    """The start of a QEMU AArch64 command on firmware Fw, with Vars_copy as its variables."""
    return qemu.machine(fw, vars_copy, memory)


@contextlib.contextmanager
def work_folder(tool, prefix, keep=False):
    """A fresh temporary folder, removed when the body ends well and Keep is off, else kept and named."""
    work = tempfile.mkdtemp(prefix=prefix)
    ok = False
    try:
        yield work
        ok = True
    finally:
        if ok and not keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print(f"{tool}: work folder kept: {work}", file=sys.stderr)


@contextlib.contextmanager
def nginx(work, www):
    """The download rig's nginx serving Www, stopped when the body ends."""
    server = servers.Nginx(work, www).start()
    try:
        yield server
    finally:
        server.stop()
