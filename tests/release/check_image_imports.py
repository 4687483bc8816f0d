#!/usr/bin/env python3
"""An EFI image imports nothing: its import and delay-import directories are empty.

  check_image_imports.py IMAGE...

Firmware loads no DLLs: whatever libcrypto or our own code needs from a C runtime must be in the
image (the crypt layer's platform/crypt/libc). lld-link already fails on a symbol nothing defines;
this checks the result, so a linker option that lets one through into an import table is caught.
"""
import struct
import sys

# Data directory indexes of the PE32+ optional header.
IMPORT, DELAY_IMPORT = 1, 13


def directories(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"MZ":
        raise SystemExit(f"{path}: not a PE image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: no PE signature")
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise SystemExit(f"{path}: not PE32+")
    count = struct.unpack_from("<I", data, optional + 108)[0]
    return [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]


def main():
    problems = []
    for path in sys.argv[1:]:
        entries = directories(path)
        found = []
        for index, name in ((IMPORT, "import"), (DELAY_IMPORT, "delay-import")):
            address, size = entries[index] if index < len(entries) else (0, 0)
            if size != 0 or address != 0:
                found.append(f"{name} directory at 0x{address:x}, {size} bytes")
        print(f"{'FAIL' if found else 'PASS'} {path} imports nothing" + "".join("\n    " + f for f in found))
        problems += found
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
