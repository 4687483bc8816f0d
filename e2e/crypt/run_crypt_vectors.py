#!/usr/bin/env python3
"""Boots the crypt vector program on QEMU AArch64 with Debian's AAVMF and checks its counts.

The program reads its vectors from QEMU's loader file system ("initrd"): the SHA-256 ShortMsg and
LongMsg files and the RSA PKCS#1 v1.5 verification files of python3-cryptography-vectors, one after
another, each behind a "#%SHA256" or "#%RSA" line; it also checks its C runtime. The expected counts are taken from the same files
here, independently of the program.

SHA-256 runs on the engine the crypt layer picks for the CPU model (--cpu; QEMU's cortex-a57 has the
SHA-256 instructions), or, with --engine libcrypto, on libcrypto's portable code, which the program
is told to use through its load options: QEMU has no AArch64 CPU model without the instructions.
The program reports the engine and the CPU's own SHA2 field, so a detection that fails is seen.
"""
import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
HASH_FILES = ["hashes/SHA2/SHA256ShortMsg.rsp", "hashes/SHA2/SHA256LongMsg.rsp"]
RSA_FILES = ["asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp", "asymmetric/RSA/SigVer15EMTest.txt"]
ANSI = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Z0-9]|.)")


def vector_root():
    override = os.environ.get("ORVANE_CRYPT_VECTORS")
    if override:
        return override
    listing = subprocess.run(["dpkg", "-L", "python3-cryptography-vectors"], capture_output=True, text=True)
    for line in listing.stdout.splitlines():
        if line.endswith("/cryptography_vectors"):
            return line
    sys.exit("run_crypt_vectors: python3-cryptography-vectors is not installed (scripts/install-deps.sh)")


def expected_counts(root):
    hashes = 0
    for name in HASH_FILES:
        with open(os.path.join(root, name), encoding="ascii") as f:
            hashes += sum(1 for line in f if line.startswith("MD ="))
    valid = invalid = 0
    for name in RSA_FILES:
        mod = alg = None
        with open(os.path.join(root, name), encoding="ascii") as f:
            for line in f:
                line = line.strip()
                if line.startswith("[mod"):
                    mod = line.split("=")[1].strip(" ]")
                elif line.startswith("SHAAlg"):
                    alg = line.split("=")[1].strip()
                elif line.startswith("Result") and mod == "2048" and alg == "SHA256":
                    verdict = line.split("=")[1].strip()[0]
                    valid += verdict == "P"
                    invalid += verdict == "F"
    return hashes, valid, invalid


def long_message_digest(mib):
    """SHA-256 of the program's long message: bytes I mod 256, mib MiB of them."""
    block = bytes(range(256)) * (1 << 12)  # 1 MiB
    h = hashlib.sha256()
    for _ in range(mib):
        h.update(block)
    return h.hexdigest()


def build_bundle(root, path):
    with open(path, "wb") as out:
        for marker, names in (("#%SHA256", HASH_FILES), ("#%RSA", RSA_FILES)):
            for name in names:
                out.write(f"{marker} {name}\n".encode())
                with open(os.path.join(root, name), "rb") as f:
                    out.write(f.read())
                out.write(b"\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--image", required=True, help="CryptVectors.efi")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds before QEMU is stopped")
    parser.add_argument("--cpu", default="cortex-a57", help="QEMU CPU model")
    parser.add_argument("--engine", choices=("detected", "libcrypto"), default="detected",
                        help="SHA-256 on the engine the layer detects, or held to libcrypto's portable code")
    parser.add_argument("--expect-engine", choices=("armv8-crypto", "libcrypto"),
                        help="the engine the program must report (default: from --engine and the CPU's field)")
    args = parser.parse_args()

    root = vector_root()
    hashes, valid, invalid = expected_counts(root)
    if hashes == 0 or valid == 0 or invalid == 0:
        sys.exit(f"run_crypt_vectors: too few vectors found under {root}")

    work = tempfile.mkdtemp(prefix="crypt-e2e-")
    try:
        bundle = os.path.join(work, "vectors.txt")
        build_bundle(root, bundle)
        vars_copy = os.path.join(work, "vars.fd")
        shutil.copyfile(AAVMF_VARS, vars_copy)
        cmd = ["qemu-system-aarch64", "-M", "virt", "-cpu", args.cpu, "-m", "1024",
               "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={AAVMF_CODE}",
               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}",
               "-kernel", args.image, "-initrd", bundle,
               "-no-reboot", "-nographic", "-nic", "none"]
        if args.engine == "libcrypto":
            cmd += ["-append", "sha256=libcrypto"]
        try:
            run = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
            raw = run.stdout
        except subprocess.TimeoutExpired as e:
            raw = e.stdout or b""
            print(f"run_crypt_vectors: QEMU stopped after {args.timeout:.0f} s", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    text = ANSI.sub("", raw.decode("latin-1")).replace("\r", "")
    lines = [line for line in text.split("\n") if line.startswith("crypt-e2e:")]
    print("\n".join(lines))

    wanted = {
        "sha256": f"crypt-e2e: sha256 run={hashes} passed={hashes} pieces-passed={hashes}",
        "rsa": f"crypt-e2e: rsa run={valid + invalid} passed={valid + invalid} valid={valid} invalid={invalid} malformed=0",
    }
    ok = True
    for what, line in wanted.items():
        if line not in lines:
            print(f"run_crypt_vectors: FAIL: expected \"{line}\"", file=sys.stderr)
            ok = False
    engine = next((re.match(r"crypt-e2e: sha256 engine (\S+) cpu-sha2=(\d+)$", line) for line in lines
                   if line.startswith("crypt-e2e: sha256 engine ")), None)
    if engine is None:
        print("run_crypt_vectors: FAIL: no engine reported", file=sys.stderr)
        ok = False
    else:
        expected = args.expect_engine
        if expected is None:
            has = int(engine.group(2)) > 0
            expected = "armv8-crypto" if has and args.engine == "detected" else "libcrypto"
        if engine.group(1) != expected:
            print(f"run_crypt_vectors: FAIL: SHA-256 engine {engine.group(1)}, expected {expected}", file=sys.stderr)
            ok = False
    # The layer keeps the length count itself on the assembly's path: there a message of more than
    # 2^32 bits must hash right.
    long_line = next((line for line in lines if line.startswith("crypt-e2e: sha256 long ")), "")
    long_fields = dict(t.split("=", 1) for t in long_line.split(" ") if "=" in t)
    if engine is None or engine.group(1) != "armv8-crypto":
        pass
    elif not long_fields.get("mib", "").isdigit() or int(long_fields["mib"]) << 23 <= 1 << 32:
        print(f"run_crypt_vectors: FAIL: no long message of more than 2^32 bits (\"{long_line}\")", file=sys.stderr)
        ok = False
    elif long_fields.get("digest") != long_message_digest(int(long_fields["mib"])):
        print(f"run_crypt_vectors: FAIL: wrong digest of the {long_fields['mib']} MiB message", file=sys.stderr)
        ok = False
    libc = [line for line in lines if line.startswith("crypt-e2e: libc run=")]
    counts = re.match(r"crypt-e2e: libc run=(\d+) passed=(\d+)$", libc[0]) if libc else None
    if not counts or int(counts.group(1)) == 0 or counts.group(1) != counts.group(2):
        print("run_crypt_vectors: FAIL: the C runtime checks did not all pass", file=sys.stderr)
        ok = False
    if "crypt-e2e: end" not in lines:
        print("run_crypt_vectors: FAIL: the program did not finish", file=sys.stderr)
        ok = False
    if any(" FAIL " in line or "ERROR" in line for line in lines):
        ok = False
    print("run_crypt_vectors: " + ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
