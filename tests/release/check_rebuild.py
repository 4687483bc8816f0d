#!/usr/bin/env python3
"""A reconfigured build tree carries its new settings.

Configures a scratch tree of the product (the image, or the host build's
product objects), builds it, reconfigures the same tree with another download
base URL and host and another public key, builds again, and checks that the
output holds the new values and none of the old. Nothing is cleaned between
the steps: that is the case a publisher meets when moving to a new key.

  check_rebuild.py --mode efi  --source SRC --scratch DIR --openssl-source DIR
  check_rebuild.py --mode host --source SRC --scratch DIR

The scratch tree is kept, so a second run rebuilds only what changed.
"""
import argparse
import glob
import os
import subprocess
import sys

# Two sites' settings (private addresses only).
SITES = [
    {"url": "http://10.0.2.100:8080/site-a/", "host": "10.0.2.100"},
    {"url": "http://192.168.40.7/orvane/", "host": "orvane-boot.site-b.internal"},
]


def run(args, **kwargs):
    print("+ " + " ".join(args), flush=True)
    done = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if done.returncode != 0:
        sys.stdout.write(done.stdout[-4000:])
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"failed ({done.returncode}): {' '.join(args)}")
    return done.stdout


def public_key(tool, key):
    n = run([sys.executable, tool, "pubkey", key, "--format", "hex-n"]).strip()
    e = run([sys.executable, tool, "pubkey", key, "--format", "hex-e"]).strip()
    return n, e


def outputs(args):
    if args.mode == "efi":
        return [os.path.join(args.scratch, "OrvaneServices.efi")]
    return sorted(glob.glob(os.path.join(args.scratch, "CMakeFiles", "orvane_product.dir", "**", "*.o"),
                            recursive=True))


def carried(files, needle):
    for path in files:
        with open(path, "rb") as f:
            if needle in f.read():
                return True
    return False


def values(site, key):
    # The URL is a UTF-16 literal, the Host header text ASCII, the modulus raw bytes.
    return {
        "base URL " + site["url"]: site["url"].encode("utf-16-le"),
        "Host " + site["host"]: site["host"].encode("ascii") + b"\0",
        "public key modulus " + key[0][:16] + "…": bytes.fromhex(key[0]),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--mode", choices=["efi", "host"], required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--openssl-source", help="efi: the fetched openssl source to build libcrypto from")
    parser.add_argument("--jobs", default="4")
    args = parser.parse_args()
    args.scratch = os.path.abspath(args.scratch)
    tool = os.path.join(args.source, "tools", "orvane-sign")

    os.makedirs(args.scratch, exist_ok=True)
    if args.mode == "efi":
        # The tree builds its own libcrypto from the source already fetched, instead of fetching again.
        if not args.openssl_source or not os.path.isfile(os.path.join(args.openssl_source, "Configure")):
            raise SystemExit(f"no fetched openssl source at {args.openssl_source}")
        link = os.path.join(args.scratch, "openssl", "source")
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if not os.path.islink(link):
            os.symlink(os.path.abspath(args.openssl_source), link)
        base = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(args.source, "cmake", "EfiToolchain.cmake")]
        target = "OrvaneServices"
    else:
        base = ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc"]
        target = "orvane_product"

    keys = []
    for name in ("site-a-key.pem", "site-b-key.pem"):
        path = os.path.join(args.scratch, "keys", name)
        if not os.path.exists(path):
            run([sys.executable, tool, "keygen", path])
        keys.append(path)
    numbers = [public_key(tool, k) for k in keys]

    failures = []
    for step, (site, key, (n, e)) in enumerate(zip(SITES, keys, numbers)):
        settings = ["-DORVANE_CLOUD_BASE_URL=" + site["url"], "-DORVANE_CLOUD_HOST=" + site["host"],
                    "-DORVANE_SERVICE_BASE_URL=" + site["url"], "-DORVANE_SERVICE_HOST=" + site["host"]]
        if step == 0:
            # The first site lets the build take the public key from its signing key ...
            settings += ["-DORVANE_RSA_SIGNING_KEY=" + key, "-DORVANE_RSA_PUBLIC_KEY_N=", "-DORVANE_RSA_PUBLIC_KEY_E="]
        else:
            # ... the second gives only the public key, as a publisher with an offline key does.
            settings += ["-DORVANE_RSA_SIGNING_KEY=", "-DORVANE_RSA_PUBLIC_KEY_N=" + n, "-DORVANE_RSA_PUBLIC_KEY_E=" + e]
        run(["cmake", "-S", args.source, "-B", args.scratch] + base + settings)
        run(["cmake", "--build", args.scratch, "-j", args.jobs, "--target", target])
        files = outputs(args)
        if not files:
            raise SystemExit("no build output to check")
        for what, needle in values(site, (n, e)).items():
            if not carried(files, needle):
                failures.append(f"step {step + 1}: the build does not carry the new {what}")
        if step > 0:
            for what, needle in values(SITES[step - 1], numbers[step - 1]).items():
                if carried(files, needle):
                    failures.append(f"step {step + 1}: the build still carries the old {what}")
        print(f"step {step + 1}: checked {len(files)} file(s) for {site['url']}", flush=True)

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
