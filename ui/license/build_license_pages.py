#!/usr/bin/env python3
"""Turns the license page texts into the viewer's two page tables.

Pages are the files agreement-N.txt (the license agreement) and other-N.txt
(the open-source notices), N counting from 1 without gaps. Each file is one
screen of the 170 x 40 text mode without its prompt: the generator ends every
line with LF CR, writes an empty line as a lone LF (the cursor is already at
the start of the row), fills the page with empty lines so the prompt sits on
the last two rows, and appends the prompt of "page N of M".
"""
import argparse
import os
import re
import sys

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


class PageError(Exception):
    pass


def prompt(page, pages):
    if page < pages:
        return (f"Displaying Page {page} of {pages} pages. Do you want to continue?\n\r"
                "Press [Y] to continue. Press any other key to go back to Orvane Ravuvar Menu.")
    return f"Displaying Page {page} of {pages} pages.\n\rPress any key to go back to Orvane Ravuvar Menu."


def read_body(path):
    with open(path, encoding="utf-8") as source:
        text = source.read()
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    while lines and lines[-1].strip() == "":
        lines.pop()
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
    args = parser.parse_args()
    try:
        tables = []
        for stem, symbol, count_symbol in TABLES:
            files = collect(args.folder, stem)
            pages = [page_text(read_body(path), n, len(files)) for n, path in enumerate(files, 1)]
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
