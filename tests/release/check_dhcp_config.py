#!/usr/bin/env python3
"""The deployment guide's dnsmasq configuration is valid and boots ARM64 HTTP clients.

  check_dhcp_config.py CONF

dnsmasq's own test mode checks the syntax (it reads the file, binds nothing and
exits). A syntax check accepts any tag or number, so the lines that make the
HTTP boot work are checked as well: an offer to clients of architecture 19 with
the "HTTPClient" vendor class carries option 60 "HTTPClient" and a boot-file
URL of OrvaneServices.efi. Every address in the file is a private one.
"""
import ipaddress
import re
import shutil
import subprocess
import sys


def tags_of(values):
    return {v[4:] for v in values if v.startswith("tag:")}


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    conf = sys.argv[1]
    dnsmasq = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
    try:
        done = subprocess.run([dnsmasq, "--test", "--conf-file=" + conf], capture_output=True, text=True)
    except FileNotFoundError:
        raise SystemExit("dnsmasq is not installed (bash scripts/install-deps.sh installs dnsmasq-base)")
    print((done.stdout + done.stderr).strip())
    failures = []
    if done.returncode != 0:
        failures.append("dnsmasq --test refused the file")

    lines = []
    with open(conf, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                lines.append((number, key.strip(), [v.strip() for v in value.split(",")]))

    arch, vendor, implied = set(), set(), {}
    for _, key, values in lines:
        sets = {v[4:] for v in values if v.startswith("set:")}
        if key == "dhcp-match" and values[1:] in (["option:client-arch", "19"], ["93", "19"]):
            arch |= sets
        elif key == "dhcp-vendorclass" and values[1:] == ["HTTPClient"]:
            vendor |= sets
        elif key == "tag-if":
            for tag in sets:
                implied.setdefault(tag, set()).update(tags_of(values))

    def conditions(values):
        found, todo = set(), list(tags_of(values))
        while todo:
            tag = todo.pop()
            if tag not in found:
                found.add(tag)
                todo.extend(implied.get(tag, ()))
        return found

    def for_arm64_http(values):
        c = conditions(values)
        return bool(c & arch) and bool(c & vendor)

    boots = [(n, v) for n, k, v in lines if k == "dhcp-boot" and for_arm64_http(v)]
    if not arch:
        failures.append("no dhcp-match of client architecture 19 (option 93)")
    if not vendor:
        failures.append('no dhcp-vendorclass match of "HTTPClient" (option 60)')
    if len(boots) != 1:
        failures.append(f"expected one dhcp-boot for ARM64 HTTP clients, found {len(boots)}")
    for number, values in boots:
        url = [v for v in values if not v.startswith("tag:")]
        if len(url) != 1 or not re.fullmatch(r"https?://[^/\s]+/\S*OrvaneServices\.efi", url[0]):
            failures.append(f"line {number}: the boot file is not a URL of OrvaneServices.efi: {values}")
    if not any(k == "dhcp-option-force" and for_arm64_http(v) and
               [x for x in v if not x.startswith("tag:")] in (["option:vendor-class", "HTTPClient"], ["60", "HTTPClient"])
               for _, k, v in lines):
        failures.append('ARM64 HTTP clients are not sent option 60 "HTTPClient" (dhcp-option-force)')

    with open(conf, encoding="utf-8") as f:
        for address in re.findall(r"(?<![\d.])\d{1,3}(?:\.\d{1,3}){3}(?![\d.])", f.read()):
            ip = ipaddress.ip_address(address)
            if not ip.is_private or ip.is_loopback:
                failures.append(f"{address} is not a private network address")

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
