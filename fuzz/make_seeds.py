#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a few well-formed inputs per target
and a few of the malformed shapes the host suites already know, in each target's input layout
(described at the top of fuzz/targets/<target>.cpp). Run it again after changing a layout."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- smbios ---------------------------------------------------------------------------------

def smbios_structure(type_, formatted, strings, length=None):
    body = bytes([type_, length if length is not None else 4 + len(formatted), 0, 0]) + bytes(formatted)
    if strings:
        body += b"".join(s.encode() + b"\0" for s in strings) + b"\0"
    else:
        body += b"\0\0"
    return body


def type0(vendor, version):
    f = bytearray(0x18 - 4)
    f[0] = 1  # vendor: string 1
    f[1] = 2  # BIOS version: string 2
    return smbios_structure(0, f, [vendor, version])


def smbios_input(table, count, length=None, offset=0, logging=0):
    length = len(table) if length is None else length
    return struct.pack("<BHHB", logging, length, count, offset) + table


def smbios():
    t1 = smbios_structure(1, bytes(0x1B - 4), ["Orvane", "Book"])
    t4 = smbios_structure(4, bytes([0] * 0x14) + b"\x41" + bytes(0x2A - 0x19), ["CPU0"])
    end = smbios_structure(127, b"", [])
    write("smbios", "z7m_qj", smbios_input(type0("Orvane", "Z7MQJ10W") + t1 + t4 + end, 4))
    write("smbios", "vdi_zq_logging", smbios_input(t1 + type0("Orvane", "000ZQ01") + end, 3, logging=1))
    write("smbios", "server", smbios_input(type0("Orvane", "X1S01") + end, 2))
    write("smbios", "short_type0", smbios_input(smbios_structure(0, b"\x01", ["Orvane"]) + end, 2))
    write("smbios", "unterminated", smbios_input(type0("Orvane", "Z7MQJ10W")[:-3], 1))
    write("smbios", "count_past_end", smbios_input(t1 + end, 40))
    write("smbios", "offset_table", smbios_input(b"\xff" * 7 + type0("o", "abcQJ"), 1, offset=7))


TARGETS = {"smbios": smbios}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
