#!/usr/bin/env python3
"""Turns the license page texts into the viewer's two page tables.

Pages are the files agreement-N.txt (the license agreement) and other-N.txt
(the open-source notices), N counting from 1 without gaps. Each file is one
screen of the 170 x 40 text mode without its prompt: the generator ends every
line with LF CR, writes an empty line as a lone LF (the cursor is already at
the start of the row), fills the page with empty lines so the prompt sits on
the last two rows, and appends the prompt of "page N of M".

The notices must describe the libcrypto the image really contains, so what
depends on it is not typed: the other-N.txt pages name it through @TOKENS@,
and the pages of its license are laid out from the LICENSE.txt of the very
source that was built (--openssl-source), or from the version and license
file given for the system library of the host build. @NAME:W@ fills W columns,
so a table's columns stay where they are.
"""
import argparse
import os
import re
import sys
import textwrap

COLUMNS = 170
ROWS = 40
PROMPT_ROWS = 2
# A line that fills all 170 columns moves the cursor to the next row by
# itself, so its LF would leave an empty row behind: one column is kept free.
MAX_LINE = COLUMNS - 1
MAX_BODY_ROWS = ROWS - PROMPT_ROWS

TABLES = [
    ("agreement", "LicenseAgreementPages", "LicenseAgreementPageCount"),
    ("other", "OtherLicensePages", "OtherLicensePageCount"),
]

# The license pages: a title row and an empty row above the text, which is
# reflowed to this width (the hand-laid pages' measure).
LICENSE_WIDTH = 150
LICENSE_TEXT_ROWS = MAX_BODY_ROWS - 2
# A line indented this far in LICENSE.txt is centred heading text.
HEADING_INDENT = 16


class PageError(Exception):
    pass


def prompt(page, pages):
    if page < pages:
        return (f"Displaying Page {page} of {pages} pages. Do you want to continue?\n\r"
                "Press [Y] to continue. Press any other key to go back to Orvane Ravuvar Menu.")
    return f"Displaying Page {page} of {pages} pages.\n\rPress any key to go back to Orvane Ravuvar Menu."


def read_body(path, tokens=None):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    while lines and lines[-1].strip() == "":
        lines.pop()
    if tokens is not None:
        lines = [fill_tokens(line, tokens, f"{path}:{number}") for number, line in enumerate(lines, 1)]
    return checked(lines, path)


def checked(lines, path):
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        if line != line.rstrip():
            raise PageError(f"{where}: trailing blanks")
        if len(line) > MAX_LINE:
            raise PageError(f"{where}: {len(line)} columns, at most {MAX_LINE}")
        for c in line:
            code = ord(c)
            if code < 0x20 or code == 0x7F or code > 0xFFFF or 0xD800 <= code <= 0xDFFF:
                raise PageError(f"{where}: character U+{code:04X} cannot be shown")
    if len(lines) > MAX_BODY_ROWS:
        raise PageError(f"{path}: {len(lines)} rows, at most {MAX_BODY_ROWS} besides the prompt")
    return lines


def fill_tokens(line, tokens, where):
    def replace(match):
        name, width = match.group(1), match.group(2)
        if name not in tokens:
            raise PageError(f"{where}: unknown token @{name}@")
        value = tokens[name]
        if width is None:
            return value
        if len(value) >= int(width):
            raise PageError(f"{where}: {name} '{value}' does not fit its {width} columns")
        return value.ljust(int(width))
    return re.sub(r"@([A-Z_]+)(?::(\d+))?@", replace, line)


class OpensslNotice:
    """What the notices say about the libcrypto: version, origin, license text."""

    def __init__(self, version, package, license_path):
        self.version = version
        self.package = package
        self.license_path = license_path


def openssl_from_source(folder):
    fields = {}
    try:
        with open(os.path.join(folder, "VERSION.dat"), encoding="utf-8") as source:
            for line in source:
                key, _, value = line.strip().partition("=")
                fields[key] = value.strip('"')
        version = f"{fields['MAJOR']}.{fields['MINOR']}.{fields['PATCH']}"
    except (OSError, KeyError) as error:
        raise PageError(f"{folder}: no OpenSSL version in VERSION.dat ({error})")
    if fields.get("PRE_RELEASE_TAG"):
        version += "-" + fields["PRE_RELEASE_TAG"]
    changelog = os.path.join(folder, "debian", "changelog")
    try:
        with open(changelog, encoding="utf-8") as source:
            first = source.readline()
    except OSError as error:
        raise PageError(f"{changelog}: cannot name the source package ({error})")
    m = re.match(r"^(\S+) \(([^)\s]+)\)", first)
    if not m:
        raise PageError(f"{changelog}: first line names no package and version")
    return OpensslNotice(version, f"{m.group(1)} {m.group(2)}", os.path.join(folder, "LICENSE.txt"))


def reflow(paragraph):
    """One paragraph of LICENSE.txt at the page's measure, its indents kept."""
    indent = len(paragraph[0]) - len(paragraph[0].lstrip())
    if indent >= HEADING_INDENT:
        return ["   " + line.strip() for line in paragraph]
    later = paragraph[1] if len(paragraph) > 1 else paragraph[0]
    later_indent = min(len(later) - len(later.lstrip()), indent + 8)
    words = " ".join(line.strip() for line in paragraph)
    return textwrap.wrap(words, LICENSE_WIDTH, initial_indent=" " * indent,
                         subsequent_indent=" " * later_indent, break_long_words=False,
                         break_on_hyphens=False)


def license_pages(notice):
    try:
        with open(notice.license_path, encoding="utf-8") as source:
            text = source.read().expandtabs()
    except OSError as error:
        raise PageError(f"{notice.license_path}: {error}")
    raw = [line.rstrip() for line in text.split("\n")]
    heading = [line.strip() for line in raw if line.strip()][:2]
    if len(heading) < 2 or heading[0] != "Apache License" or not heading[1].startswith("Version 2.0"):
        raise PageError(f"{notice.license_path}: OpenSSL {notice.version} is not under the Apache License 2.0 "
                        "that the notice page describes; review ui/license/other-1.txt")
    paragraphs, current = [], []
    for line in raw:
        if line:
            current.append(line)
        elif current:
            paragraphs.append(current)
            current = []
    if current:
        paragraphs.append(current)
    blocks = [reflow(p) for p in paragraphs]
    # Pages break between paragraphs; one longer than a page is cut.
    pages, body = [], []
    for block in blocks:
        while block:
            need = len(block) + (1 if body else 0)
            if need <= LICENSE_TEXT_ROWS - len(body):
                body += ([""] if body else []) + block
                block = []
            elif not body:
                body, block = block[:LICENSE_TEXT_ROWS], block[LICENSE_TEXT_ROWS:]
                pages.append(body)
                body = []
            else:
                pages.append(body)
                body = []
    if body:
        pages.append(body)
    title = "OPEN-SOURCE SOFTWARE NOTICES - Apache License, Version 2.0 - the license of OpenSSL's libcrypto"
    return [checked([f"{title} (page {n} of {len(pages)})", ""] + body, notice.license_path)
            for n, body in enumerate(pages, 1)]


def page_text(lines, page, pages):
    lines = lines + [""] * (MAX_BODY_ROWS - len(lines))
    parts = [line + "\n\r" if line else "\n" for line in lines]
    # The prompt is preceded by LF CR whatever the last line was.
    if parts and parts[-1] == "\n":
        parts[-1] = "\n\r"
    return "".join(parts) + prompt(page, pages)


def literal(text):
    out = []
    for c in text:
        code = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif 0x20 <= code < 0x7F:
            out.append(c)
        else:
            out.append(f"\\u{code:04x}")
    return "".join(out)


def c_string(text):
    # One source line per screen line keeps the generated file readable.
    pieces = re.split(r"(?<=\n\r)|(?<=\n)(?!\r)", text)
    pieces = [p for p in pieces if p]
    return "\n".join(f'    u"{literal(p)}"' for p in pieces)


def collect(folder, stem):
    pattern = re.compile(rf"^{stem}-(\d+)\.txt$")
    numbered = {}
    for name in os.listdir(folder):
        m = pattern.match(name)
        if m:
            numbered[int(m.group(1))] = os.path.join(folder, name)
    if not numbered:
        raise PageError(f"{folder}: no {stem}-N.txt pages")
    if sorted(numbered) != list(range(1, len(numbered) + 1)):
        raise PageError(f"{folder}: {stem} pages must be numbered 1..N, got {sorted(numbered)}")
    return [numbered[n] for n in range(1, len(numbered) + 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("folder")
    parser.add_argument("--cpp", required=True)
    parser.add_argument("--openssl-source", help="the OpenSSL source tree the image's libcrypto is built from")
    parser.add_argument("--openssl-version", help="without --openssl-source: the linked libcrypto's version")
    parser.add_argument("--openssl-package", help="without --openssl-source: the package it comes from")
    parser.add_argument("--openssl-license", help="without --openssl-source: its license text")
    args = parser.parse_args()
    try:
        if args.openssl_source:
            notice = openssl_from_source(args.openssl_source)
        elif args.openssl_version and args.openssl_package and args.openssl_license:
            notice = OpensslNotice(args.openssl_version, args.openssl_package, args.openssl_license)
        else:
            parser.error("give --openssl-source, or --openssl-version, --openssl-package and --openssl-license")
        tables = []
        for stem, symbol, count_symbol in TABLES:
            files = collect(args.folder, stem)
            if stem != "other":
                pages = [read_body(path) for path in files]
            else:
                licence = license_pages(notice)
                first = len(files) + 1
                last = len(files) + len(licence)
                tokens = {
                    "OPENSSL_VERSION": notice.version,
                    "OPENSSL_PACKAGE": notice.package,
                    "OPENSSL_LICENSE_PAGES": f"{first}-{last}" if last > first else f"{first}",
                    "OPENSSL_LICENSE_FIRST": str(first),
                    "OPENSSL_LICENSE_LAST": str(last),
                }
                pages = [read_body(path, tokens) for path in files] + licence
            pages = [page_text(body, n, len(pages)) for n, body in enumerate(pages, 1)]
            tables.append((symbol, count_symbol, pages))
    except (PageError, OSError) as error:
        print(f"error: {error}", file=sys.stderr)
        return 1

    with open(args.cpp, "w", encoding="utf-8") as out:
        out.write("// The license viewer's page tables (generated from ui/license; edit the texts there).\n")
        out.write('#include "ui/LicenseViewer.h"\n')
        for symbol, count_symbol, pages in tables:
            out.write(f"\nconst CHAR16 *const {symbol}[] = {{\n")
            for n, page in enumerate(pages, 1):
                out.write(f"  // Page {n}\n{c_string(page)},\n")
            out.write("};\n")
            out.write(f"const UINTN {count_symbol} = {len(pages)};\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
