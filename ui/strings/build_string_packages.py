#!/usr/bin/env python3
"""Turns the menu's string source into HII string packages.

Writes a C++ file holding the packages of every language one after the other,
behind one 32-bit total length (itself included), and a header with the
string ids. Each package: header (type 0x04, HdrSize = StringInfoOffset,
LanguageName = id 1, the ASCII language tag), one UCS-2 string block per id
in id order, and the end block.
"""
import argparse
import re
import struct
import sys

SIBT_END = 0x00
SIBT_STRING_UCS2 = 0x14
PACKAGE_STRINGS = 0x04
LANGUAGE_NAME_ID = 1
MARKERS = {"N": 0xFFF0, "W": 0xFFF1}  # NARROW_CHAR, WIDE_CHAR

SECTION = re.compile(r"^\[(\d+)\s+([A-Z][A-Z0-9_]*)\]$")
ENTRY = re.compile(r'^([A-Za-z]{2,8}(?:-[A-Za-z0-9]{1,8})*):\s*"(.*)"$')


class SourceError(Exception):
    pass


def unescape(text, where):
    units = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text):
                raise SourceError(f"{where}: dangling backslash")
            e = text[i + 1]
            if e in "\"\\":
                units.append(ord(e))
            elif e in MARKERS:
                units.append(MARKERS[e])
            else:
                raise SourceError(f"{where}: unknown escape \\{e}")
            i += 2
            continue
        if c == '"':
            raise SourceError(f"{where}: unescaped quote")
        code = ord(c)
        if code > 0xFFFF or 0xD800 <= code <= 0xDFFF:
            raise SourceError(f"{where}: {c!r} is outside UCS-2")
        units.append(code)
        i += 1
    return units


def parse(path):
    languages = None
    strings = {}  # id -> (name, {language: units})
    current = None
    with open(path, encoding="utf-8") as source:
        for number, raw in enumerate(source, 1):
            line = raw.rstrip("\n").strip()
            where = f"{path}:{number}"
            if not line or line.startswith("#"):
                continue
            if line.startswith("languages:"):
                languages = line.split(":", 1)[1].split()
                if not languages or len(set(languages)) != len(languages):
                    raise SourceError(f"{where}: languages must be distinct and present")
                continue
            m = SECTION.match(line)
            if m:
                sid = int(m.group(1))
                if sid in strings:
                    raise SourceError(f"{where}: id {sid} given twice")
                if any(name == m.group(2) for name, _ in strings.values()):
                    raise SourceError(f"{where}: name {m.group(2)} given twice")
                strings[sid] = (m.group(2), {})
                current = sid
                continue
            m = ENTRY.match(line)
            if m:
                if current is None:
                    raise SourceError(f"{where}: text outside a section")
                language = m.group(1)
                texts = strings[current][1]
                if language in texts:
                    raise SourceError(f"{where}: {language} given twice for id {current}")
                texts[language] = unescape(m.group(2), where)
                continue
            raise SourceError(f"{where}: cannot read {line!r}")
    if languages is None:
        raise SourceError(f"{path}: no languages line")
    ids = sorted(strings)
    if ids != list(range(1, len(ids) + 1)):
        raise SourceError(f"{path}: ids must run from 1 without gaps, got {ids}")
    for sid in ids:
        name, texts = strings[sid]
        for language in languages:
            if language not in texts:
                raise SourceError(f"{path}: id {sid} ({name}) has no {language} text")
        extra = set(texts) - set(languages)
        if extra:
            raise SourceError(f"{path}: id {sid} ({name}) has texts for unlisted {sorted(extra)}")
    return languages, [(sid, strings[sid][0], strings[sid][1]) for sid in ids]


def string_package(language, entries):
    tag = language.encode("ascii") + b"\0"
    header_size = 4 + 4 + 4 + 32 + 2 + len(tag)
    blocks = bytearray()
    for _, _, texts in entries:
        blocks.append(SIBT_STRING_UCS2)
        for unit in texts[language] + [0]:
            blocks += struct.pack("<H", unit)
    blocks.append(SIBT_END)
    length = header_size + len(blocks)
    if length >= 1 << 24:
        raise SourceError(f"{language}: package of {length} bytes does not fit the 24-bit length")
    header = struct.pack("<I", length | (PACKAGE_STRINGS << 24))
    header += struct.pack("<II", header_size, header_size)
    header += bytes(32)  # LanguageWindow
    header += struct.pack("<H", LANGUAGE_NAME_ID)
    header += tag
    return header + bytes(blocks)


def c_bytes(data, indent="  ", per_line=16):
    lines = []
    for offset in range(0, len(data), per_line):
        chunk = data[offset:offset + per_line]
        lines.append(indent + ", ".join(f"0x{b:02x}" for b in chunk) + ",")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("source")
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--symbol", default="MenuStrings")
    args = parser.parse_args()
    try:
        languages, entries = parse(args.source)
        packages = [string_package(language, entries) for language in languages]
    except SourceError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1

    body = b"".join(packages)
    blob = struct.pack("<I", 4 + len(body)) + body
    header_name = args.header.replace("\\", "/").split("/")[-1]
    prefix = re.sub(r"(?<!^)(?=[A-Z])", "_", args.symbol).upper()

    with open(args.header, "w", encoding="utf-8") as out:
        out.write("// String ids and packages of the boot menu (generated from ui/strings; edit the source).\n")
        out.write("#pragma once\n\n#include \"Uefi.h\"\n\n")
        for sid, name, _ in entries:
            out.write(f"#define {name} {sid}\n")
        out.write(f"\n#define {prefix}_COUNT {len(entries)}\n")
        for language, package in zip(languages, packages):
            macro = language.upper().replace("-", "_")
            out.write(f"#define {prefix}_{macro}_PACKAGE_SIZE {len(package)}\n")
        out.write(f"#define {prefix}_TOTAL_SIZE {len(blob)}\n\n")
        out.write("// The packages of every language behind their 32-bit total length.\n")
        out.write(f"extern const UINT8 {args.symbol}[{len(blob)}];\n")

    with open(args.cpp, "w", encoding="utf-8") as out:
        out.write("// The boot menu's HII string packages (generated from ui/strings; edit the source).\n")
        out.write(f"#include \"{header_name}\"\n\n")
        out.write(f"// Languages in order: {', '.join(languages)}; package sizes "
                  f"{', '.join(str(len(p)) for p in packages)} bytes.\n")
        out.write(f"const UINT8 {args.symbol}[{len(blob)}] = {{\n{c_bytes(blob)}\n}};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
