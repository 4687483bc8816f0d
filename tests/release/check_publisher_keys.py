#!/usr/bin/env python3
"""Publisher keys the product cannot use are refused before anything is signed or built.

  check_publisher_keys.py --source SRC --scratch DIR

1. `orvane-sign sign` with keys of other sizes, exponents or kinds ends with
   status 2 and a message, and writes no .RSIG; keys the product can hold sign.
2. The configure step fails with a clear message when ORVANE_RSA_SIGNING_KEY
   and the explicit ORVANE_RSA_PUBLIC_KEY_N/_E are not one key pair, and
   passes when they are.
"""
import argparse
import os
import shutil
import subprocess
import sys

# name, openssl genpkey options, whether the product can verify with it, what the refusal names
KEYS = [
    ("rsa2048-65537", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"], True, None),
    ("rsa2048-e3", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt", "rsa_keygen_pubexp:3"],
     True, None),
    ("rsa3072", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"], False, "3072 bits"),
    ("rsa2040", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2040"], False, "2040 bits"),
    ("rsa2048-e-2^32+1", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                          "-pkeyopt", "rsa_keygen_pubexp:4294967297"], False, "does not fit in 3 bytes"),
    ("ec-p256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], False, "not an RSA key"),
]


def run(args):
    return subprocess.run(args, capture_output=True, text=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    tool = [sys.executable, os.path.join(args.source, "tools", "orvane-sign")]
    keys_dir = os.path.join(args.scratch, "keys")
    os.makedirs(keys_dir, exist_ok=True)
    image = os.path.join(args.scratch, "ORX_Test.ISO")
    with open(image, "wb") as f:
        f.write(b"an image to sign\n" * 64)
    failures = []

    keys = {}
    for name, options, usable, refusal in KEYS:
        key = os.path.join(keys_dir, name + ".pem")
        if not os.path.exists(key):
            made = run(["openssl", "genpkey"] + options + ["-out", key])
            if made.returncode != 0:
                raise SystemExit(f"{name}: openssl genpkey failed: {made.stderr}")
        keys[name] = key
        signature = os.path.join(args.scratch, name + ".RSIG")
        if os.path.exists(signature):
            os.remove(signature)
        signed = run(tool + ["sign", key, image, "-o", signature])
        if usable:
            checked = run(tool + ["verify", image, signature, "--key", key])
            if signed.returncode != 0 or checked.returncode != 0:
                failures.append(f"sign {name}: refused a usable key ({signed.returncode}: {signed.stderr.strip()})")
        else:
            if signed.returncode != 2 or refusal not in signed.stderr or "RSA-2048" not in signed.stderr:
                failures.append(f"sign {name}: expected status 2 naming '{refusal}', got {signed.returncode}: "
                                f"{signed.stderr.strip()!r}")
            if os.path.exists(signature):
                failures.append(f"sign {name}: wrote {signature} with a key the product cannot use")
        print(f"sign {name}: status {signed.returncode} {signed.stderr.strip()}", flush=True)

    def public(key):
        n = run(tool + ["pubkey", key, "--format", "hex-n"]).stdout.strip()
        e = run(tool + ["pubkey", key, "--format", "hex-e"]).stdout.strip()
        return n, e

    a, b = keys["rsa2048-65537"], keys["rsa2048-e3"]
    (na, ea), (nb, eb) = public(a), public(b)
    build = os.path.join(args.scratch, "configure")
    shutil.rmtree(build, ignore_errors=True)
    base = ["cmake", "-S", args.source, "-B", build, "-G", "Ninja", "-DCMAKE_CXX_COMPILER=g++", "-DCMAKE_C_COMPILER=gcc"]
    # name, settings, whether configuring succeeds
    cases = [
        ("signing key A with the public key of B", [a, nb, eb], False),
        ("signing key A with B's modulus and A's exponent", [a, nb, ea], False),
        ("signing key A with A's modulus and B's exponent", [a, na, eb], False),
        ("no signing key, only a modulus (development key)", ["", nb, ""], False),
        ("signing key A with its own public key, in capitals", [a, na.upper(), ea], True),
        ("no signing key, both halves of B", ["", nb, eb], True),
    ]
    for name, (key, n, e), passes in cases:
        done = run(base + ["-DORVANE_RSA_SIGNING_KEY=" + key, "-DORVANE_RSA_PUBLIC_KEY_N=" + n,
                           "-DORVANE_RSA_PUBLIC_KEY_E=" + e])
        text = done.stdout + done.stderr
        if passes and done.returncode != 0:
            failures.append(f"configure, {name}: failed: {text[-2000:]}")
        if not passes and (done.returncode == 0 or "is not the public key of the signing key" not in text):
            failures.append(f"configure, {name}: expected the key pair message, got {done.returncode}: {text[-2000:]}")
        print(f"configure, {name}: status {done.returncode}", flush=True)

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
