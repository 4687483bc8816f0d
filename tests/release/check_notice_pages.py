#!/usr/bin/env python3
"""The notice page generator takes the libcrypto's version and license from the source tree it is given.

  check_notice_pages.py --source SRC --scratch DIR

Lays the pages out from small OpenSSL source trees (VERSION.dat, debian/changelog,
LICENSE.txt) and checks that the version, the package and the license page
numbers follow the tree, and that a tree whose license is not the one the
summary page describes, or that lacks what names the version, stops the build
with a message instead of yielding pages that describe another library.
"""
import argparse
import os
import re
import subprocess
import sys

APACHE = "/usr/share/common-licenses/Apache-2.0"


def make_tree(root, version, package, license_text, changelog=True):
    os.makedirs(os.path.join(root, "debian"), exist_ok=True)
    major, minor, patch = version.split(".")
    with open(os.path.join(root, "VERSION.dat"), "w") as f:
        f.write(f'MAJOR={major}\nMINOR={minor}\nPATCH={patch}\nPRE_RELEASE_TAG=\nBUILD_METADATA=\n'
                f'RELEASE_DATE="1 Jan 2030"\nSHLIB_VERSION=3\n')
    path = os.path.join(root, "debian", "changelog")
    if changelog:
        with open(path, "w") as f:
            f.write(f"openssl ({package}) bookworm-security; urgency=medium\n\n  * test\n")
    elif os.path.exists(path):
        os.remove(path)
    with open(os.path.join(root, "LICENSE.txt"), "w") as f:
        f.write(license_text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    tool = os.path.join(args.source, "ui", "license", "build_license_pages.py")
    pages = os.path.join(args.source, "ui", "license")
    with open(APACHE, encoding="utf-8") as f:
        apache = f.read()
    # The license text at half its length: fewer pages, which the summary page must then name.
    short = apache[:apache.index("5. Submission of Contributions")]

    # name, version, package, license, changelog, expected in page 1 (None: refused, with this message)
    cases = [
        ("a later release", "3.0.99", "3.0.99-1~deb12u1", apache, True,
         ["OpenSSL libcrypto                   3.0.99      SHA-256",
          "from the OpenSSL 3.0.99 source as distributed by Debian (package openssl 3.0.99-1~deb12u1)",
          "(pages 2-{last})", "follows on pages 2 to {last}."]),
        ("a shorter license text", "3.0.20", "3.0.20-1~deb12u2", short, True, ["(pages 2-{last})", "pages 2 to {last}."]),
        ("another license", "3.0.20", "3.0.20-1", "OpenSSL License\n\nRedistribution and use ...\n", True,
         "is not under the Apache License 2.0"),
        ("no debian/changelog", "3.0.20", "3.0.20-1", apache, False, "cannot name the source package"),
    ]
    failures = []
    counts = []
    for n, (name, version, package, license_text, changelog, expected) in enumerate(cases):
        tree = os.path.join(args.scratch, f"openssl-{n}")
        make_tree(tree, version, package, license_text, changelog)
        out = os.path.join(args.scratch, f"LicensePages-{n}.cpp")
        done = subprocess.run([sys.executable, tool, pages, "--cpp", out, "--openssl-source", tree],
                              capture_output=True, text=True)
        if isinstance(expected, str):
            if done.returncode == 0 or expected not in done.stderr:
                failures.append(f"{name}: expected a refusal naming '{expected}', got {done.returncode}: "
                                f"{done.stderr.strip()!r}")
            print(f"{name}: {done.stderr.strip()}", flush=True)
            continue
        if done.returncode != 0:
            failures.append(f"{name}: the generator failed: {done.stderr.strip()}")
            continue
        with open(out, encoding="utf-8") as f:
            text = f.read()
        last = int(re.search(r"OtherLicensePageCount = (\d+);", text).group(1))
        counts.append(last)
        first = text[text.index("OtherLicensePages"):]
        first = first[:first.index("  // Page 2")]
        for want in (w.format(last=last) for w in expected):
            if want not in first:
                failures.append(f"{name}: page 1 lacks '{want}'")
        if "@" in first:
            failures.append(f"{name}: a token was left in page 1")
        print(f"{name}: ok", flush=True)

    if len(set(counts)) != 2:
        failures.append(f"the license page count does not follow the license text: {counts}")

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
