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


# ---- downloader -----------------------------------------------------------------------------

def length(n):
    """A length as the target reads it (fuzzsupport::Reader::Length): small ones in a byte or two."""
    if n < 0xE0:
        return bytes([n])
    if n < 0x1D00:
        return bytes([0xE0 + (n >> 8), n & 0xFF])
    if n < 0x10000:
        return b"\xfd" + struct.pack("<H", n)
    if n < 0x1000000:
        return b"\xfe" + struct.pack("<I", n)[:3]
    return b"\xff" + struct.pack("<I", n)


def u32(n):
    return struct.pack("<I", n)


def text(t):
    b = t.encode()
    return bytes([len(b)]) + b


def hdr_length(n):
    return b"\x30" + length(n)


def hdr_range(first, last, total=None):
    if total is None:
        return b"\x61" + length(first) + length(last)
    return b"\x51" + length(first) + length(last) + length(total)


def body(n):
    return length(n)


def prior(content_length, downloaded):
    """The earlier attempt a record holds (flags bit 2)."""
    return length(content_length) + length(downloaded)


def first_response(code, headers, size, op=0x00):
    return bytes([op, code]) + body(size) + bytes([len(headers)]) + b"".join(headers)


def hdr_length_near(delta=0):
    """Content-Length: the body's length plus delta."""
    return b"\x80" + struct.pack("<b", delta)


def hdr_range_near(start=0, last=0, total=0, star=False):
    """Content-Range: from the requested start, over the body, of the file's size (each plus a delta)."""
    return (b"\xf1" if star else b"\xc1") + struct.pack("<bb", start, last) + (b"" if star else struct.pack("<b", total))


def chunk(size, op=0x00):
    return bytes([op]) + body(size)


def downloader():
    ctype = b"\x04" + text("application/efi")
    write("downloader", "ok_200_two_pieces",
          b"\x00" + b"\x00" + first_response(3, [hdr_length(300), ctype], 200) + chunk(100, 0x08))
    write("downloader", "ok_200_logged",
          b"\xc2" + b"\x04" + first_response(3, [ctype, hdr_length(64), b"\x0c" + text("X-Odd") + text("1"), b"\x2f"], 64, 0x10))
    write("downloader", "resume_206_continues",
          b"\x05" + prior(500, 200) + b"\x04" + first_response(9, [hdr_range(200, 499, 500), hdr_length(300)], 300))
    write("downloader", "resume_206_whole_file",
          b"\x05" + prior(500, 200) + b"\x00" + first_response(9, [hdr_range(0, 99, 100), hdr_length(100)], 100))
    write("downloader", "resume_206_elsewhere",
          b"\x05" + prior(500, 200) + b"\x00" + first_response(9, [hdr_range(100, 499), hdr_length(400)], 50))
    write("downloader", "status_416", b"\x01" + b"\x00" + first_response(33, [hdr_length(0)], 0))
    write("downloader", "status_404", b"\x00" + b"\x00" + first_response(21, [], 0))
    write("downloader", "no_length", b"\x00" + b"\x00" + first_response(3, [ctype], 10))
    write("downloader", "bad_length",
          b"\x00" + b"\x00" + first_response(3, [b"\x00" + text("12x")], 10))
    write("downloader", "huge_length",
          b"\x00" + b"\x00" + first_response(3, [b"\x40" + u32(999999) + u32(99999999)], 10))
    write("downloader", "request_timeout", b"\x00" + b"\x03")
    write("downloader", "response_timeout", b"\x00" + b"\x00" + b"\x04")
    write("downloader", "f6_on_chunk",
          b"\x00" + b"\x00" + first_response(3, [hdr_length(5000)], 100) + chunk(100, 0x06))
    write("downloader", "chunk_reset_then_resume",
          b"\x08" + b"\x00" + first_response(3, [hdr_length(400)], 150) + chunk(100) + bytes([0x63])
          + b"\x00" + first_response(9, [hdr_range(250, 399, 400), hdr_length(150)], 150))
    write("downloader", "chunk_not_started",
          b"\x00" + b"\x00" + first_response(3, [hdr_length(400)], 150) + bytes([0x43]))
    write("downloader", "large_pieces",
          b"\x00" + b"\x00" + first_response(3, [hdr_length(2000000)], 1048576) + chunk(951424, 0x18))
    write("downloader", "clock_fails",
          b"\x00" + b"\x00" + first_response(3, [hdr_length(300)], 100, 0x07) + b"\x05" + chunk(200))
    write("downloader", "ok_length_of_the_body", b"\x00" + b"\x00" + first_response(3, [hdr_length_near()], 5000))
    write("downloader", "ok_length_one_short", b"\x00" + b"\x00" + first_response(3, [hdr_length_near(-1)], 5000))
    write("downloader", "resume_near_range",
          b"\x05" + prior(9000, 4000) + b"\x00" + first_response(9, [hdr_range_near(), hdr_length_near()], 5000))
    write("downloader", "resume_near_range_star",
          b"\x05" + prior(9000, 4000) + b"\x00"
          + first_response(9, [hdr_length_near(), hdr_range_near(star=True)], 3000, 0x08) + chunk(2000))
    write("downloader", "resume_range_one_off",
          b"\x05" + prior(9000, 4000) + b"\x00" + first_response(9, [hdr_range_near(1), hdr_length_near()], 5000))
    write("downloader", "retry_resumes_near",
          b"\x08" + b"\x00" + first_response(3, [hdr_length_near(100)], 700) + bytes([0x23])
          + b"\x00" + first_response(9, [hdr_range_near(0, 0, 0), hdr_length_near()], 100))
    # A file as large as the progress bar's cells: kept in the record, never taken for the bar.
    write("downloader", "file_the_size_of_the_bar", b"\x00" + b"\x00" + first_response(3, [hdr_length(102)], 102))
    write("downloader", "pool_fails", b"\x10\x03" + b"\x00" + first_response(3, [hdr_length(300)], 300))


# ---- signature ------------------------------------------------------------------------------

def signature():
    image = bytes((i * 7 + 3) & 0xFF for i in range(600))
    write("signature", "publisher_form", b"\x01" + b"\x01\x00" + image)
    write("signature", "publisher_form_logged", b"\x05" + b"\x01\x00" + image[:40])
    write("signature", "publisher_form_empty_image", b"\x01" + b"\x01\x00")
    write("signature", "padding_byte_changed", b"\x01" + b"\x03\x01\x32\xfe" + image)
    write("signature", "digest_info_changed", b"\x01" + b"\x03\x01\xd4\x31" + image)
    write("signature", "line_feed_added", b"\x09" + b"\x01\x00" + image)
    write("signature", "last_byte_cut", b"\x11" + b"\x01\x00" + image)
    write("signature", "zero_in_front", b"\x19" + b"\x01\x00" + image)
    write("signature", "hash_context_fails", b"\x41" + b"\x01\x00" + image)

    def composed(bt, pad_len, pad, sep, info, which=0, extra=b"", trailer=b""):
        d = bytes([bt, pad_len, pad, sep, info]) + (extra if info >= 3 else b"") + bytes([which]) + trailer
        return d

    def described(d):
        return bytes([len(d)]) + d

    write("signature", "composed_publisher_form", b"\x02" + described(composed(1, 202, 0xFF, 0, 0, 0, b"", b"\x00")) + image)
    write("signature", "composed_without_null", b"\x02" + described(composed(1, 204, 0xFF, 0, 1, 0, b"", b"\x00")) + image)
    write("signature", "composed_short_padding_trailer",
          b"\x02" + described(composed(1, 8, 0xFF, 0, 0, 0, b"", b"\x07garbage")) + image)
    write("signature", "composed_sha1_info", b"\x02" + described(composed(1, 202, 0xFF, 0, 2, 0, b"", b"\x00")) + image)
    write("signature", "composed_block_type_2", b"\x02" + described(composed(2, 202, 0x5A, 0, 0, 0, b"", b"\x00")) + image)
    write("signature", "composed_hash_cut", b"\x02" + described(composed(1, 202, 0xFF, 0, 0, 2, b"", b"\x10\x00")) + image)
    write("signature", "signature_byte_flipped", b"\x03" + b"\x02\x80\x01" + image)
    write("signature", "raw_256", b"\x00" + struct.pack("<H", 256) + bytes(range(256)) + image)
    write("signature", "raw_empty_null", b"\x20" + struct.pack("<H", 0) + image)
    write("signature", "raw_modulus_sized_ones", b"\x00" + struct.pack("<H", 256) + b"\xff" * 256 + image[:10])


# ---- bootpath -------------------------------------------------------------------------------

def bootpath():
    key = "VirtualCD(0x7F000000,0x7F3FFFFF,0)"
    usb = "PciRoot(0x0)/Pci(0x2,0x0)/USB(0x0,0x0)/HD(1,MBR,0x0,0x800,0x1000)"
    def handle(kind, *texts):
        return bytes([kind]) + b"".join(text(t) for t in texts)
    match = (0 << 2) | 0
    around = (2 << 2) | 0
    seeds = {
        "usb_then_ramdisk": (0, [handle(match, usb), handle(around, "", "/CDROM(0x1,0x44,0x2000)")]),
        "ramdisk_logged": (1, [handle(around, "VenHw(0,0)/", "/CDROM(0x1,0x44,0x2000)")]),
        "no_match": (0, [handle(match, usb), handle(match, "PciRoot(0x0)/Pci(0x1,0x0)/MAC(525400123456,0x1)")]),
        "odd_handles": (0, [handle(2 | 12), handle(3 | 12), handle(1 | 12), handle((3 << 2) | 0), handle(around, "", "")]),
        "too_long": (0, [handle((4 << 2) | 0)]),
        "list_grows": (2 << 2, [handle(match, usb)]),
        "list_shrinks": (3 << 2, [handle(around, "", ""), handle(around, "x/", "")]),
        "size_query_succeeds": (1 << 2, [handle(around, "", "")]),
        "size_query_fails": (4 << 2, [handle(around, "", "")]),
        "second_call_fails": (5 << 2, [handle(around, "", "")]),
        "odd_size": (6 << 2, [handle(match, usb), handle(around, "", "/x")]),
        "buffer_fails": (2, [handle(around, "", "")]),
        "no_handles": (0, []),
    }
    for name, (flags, handles) in seeds.items():
        write("bootpath", name, bytes([flags]) + text(key) + bytes([len(handles)]) + b"".join(handles))
    write("bootpath", "empty_key", b"\x00" + text("") + b"\x01" + handle(match, usb))
    write("bootpath", "text_with_nul", b"\x00" + text(key) + b"\x01" + handle(match, "ab\0" + key))


# ---- manifest --------------------------------------------------------------------------------
def manifest():
    head = b"orvane-release 1\nserial 7\nexpires 2027-06-30\n"
    digest = b"3e2b233629a3845af648e465868636c55af07324ca88808abadad1d1807ddcdf"

    def line(size, path, d=digest):
        return b"file %s %s %s\n" % (size, d, path)

    good = head + line(b"4608", b"vdilaunch.efi") + line(b"256", b"vdilaunch.efi.RSIG")
    seeds = {
        "two_files": (b"vdilaunch.efi", good),
        "nested": (b"sub/ORX.ISO", head + line(b"0", b"a") + line(b"999999999999999", b"sub/ORX.ISO")),
        "not_listed": (b"vdilaunch.ef", good),
        "crlf": (b"a", good.replace(b"\n", b"\r\n")),
        "unsorted": (b"a", head + line(b"1", b"b") + line(b"1", b"a")),
        "bad_date": (b"a", good.replace(b"2027-06-30", b"2027-02-29")),
        "leap_date": (b"a", good.replace(b"2027-06-30", b"2028-02-29")),
        "no_final_lf": (b"a", good[:-1]),
        "dot_dot": (b"../a", head + line(b"1", b"../a")),
        "upper_hex": (b"a", head + line(b"1", b"a", digest.upper())),
        "header_only": (b"a", head),
    }
    for name, (wanted, text) in seeds.items():
        write("manifest", name, bytes([len(wanted)]) + wanted + text)


TARGETS = {"smbios": smbios, "downloader": downloader, "signature": signature, "bootpath": bootpath,
           "manifest": manifest}

if __name__ == "__main__":
    for name in sys.argv[1:] or TARGETS:
        TARGETS[name]()
