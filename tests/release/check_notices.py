#!/usr/bin/env python3
"""The open-source notices inside an image name the libcrypto it was linked with.

Reads the version that OpenSSL compiled into the built libcrypto.a (its
OPENSSL_VERSION_TEXT, "OpenSSL 3.0.20 7 Apr 2026") and the notice page's table
row and source sentence from the image's UTF-16 strings, and fails unless they
agree. Exit status 0 when they do.
"""
import argparse
import re
import sys


def libcrypto_version(path):
    with open(path, "rb") as archive:
        data = archive.read()
    found = set(m.group(1).decode() for m in
                re.finditer(rb"OpenSSL (\d+\.\d+\.\d+(?:-[0-9A-Za-z.]+)?) +\d{1,2} [A-Z][a-z]{2} \d{4}\x00", data))
    if len(found) != 1:
        raise SystemExit(f"{path}: expected one OpenSSL version text, found {sorted(found) or 'none'}")
    return found.pop()


def image_texts(path):
    with open(path, "rb") as image:
        data = image.read()
    # The strings are UTF-16LE at even or odd file offsets, depending on their section.
    return [data[start:].decode("utf-16-le", "replace") for start in (0, 1)]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--efi", required=True, help="the image (OrvaneServices.efi)")
    parser.add_argument("--libcrypto", required=True, help="the libcrypto.a it was linked with")
    args = parser.parse_args()

    built = libcrypto_version(args.libcrypto)
    rows, sentences = set(), set()
    for text in image_texts(args.efi):
        rows.update(re.findall(r"OpenSSL libcrypto +(\S+) ", text))
        sentences.update(re.findall(r"from the OpenSSL (\S+) source as distributed", text))
    print(f"built libcrypto: {built}; notice table: {sorted(rows)}; notice text: {sorted(sentences)}")
    if rows != {built} or sentences != {built}:
        print(f"error: the notices of {args.efi} do not name the libcrypto {built} it contains", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
