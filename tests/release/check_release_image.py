#!/usr/bin/env python3
"""A release image is reproducible, and the build signs it for Secure Boot.

  check_release_image.py reproducible --source SRC --scratch DIR --openssl-source DIR
  check_release_image.py secure-boot  --source SRC --scratch DIR

reproducible: copies the source's files into two folders of different names
(and so different absolute paths), each with its own copy of the fetched
openssl source, and builds each from nothing with the efi preset and one
explicit publisher key. The two OrvaneServices.efi must be byte-identical;
when they are not, the differing bytes are named by header field or section.
The first tree is left built, for the secure-boot check.

secure-boot: in that first tree, with certificates made for the check:
1. settings the build cannot sign with stop the configure with a message
   (one setting alone, a missing file, a certificate given as the key, an
   encrypted key, the key of another certificate);
2. signed with one key, the image verifies with its certificate and not with
   another, and is the unsigned image of the other tree with this signature
   attached (sbsign puts its signing time into the signature, so a signed
   release is reproduced by attaching the release's signature to a rebuild);
3. reconfigured with another key it is signed again; new content under the
   same file names signs again too, and a key that no longer matches its
   certificate stops the build with the message;
4. with both settings empty again the image is the unsigned one, byte for byte.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

TREES = ("first", "second-tree-at-a-longer-path")
IMAGE = os.path.join("build", "efi", "OrvaneServices.efi")


def run(args, cwd=None, check=True):
    print("+ " + " ".join(args), flush=True)
    done = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if check and done.returncode != 0:
        sys.stdout.write(done.stdout[-4000:])
        sys.stderr.write(done.stderr[-4000:])
        raise SystemExit(f"failed ({done.returncode}): {' '.join(args)}")
    return done


def source_files(source):
    """The source's own files: what git tracks (and new files it does not ignore), else all but build/."""
    listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
        return [n for n in names if os.path.isfile(os.path.join(source, n))]
    names = []
    for top, dirs, files in os.walk(source):
        dirs[:] = [d for d in dirs if not (top == source and d in ("build", ".git"))]
        names += [os.path.relpath(os.path.join(top, f), source) for f in files]
    return names


def copy_tree(source, files, openssl_source, tree):
    shutil.rmtree(tree, ignore_errors=True)
    src = os.path.join(tree, "src")
    for name in files:
        os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
        shutil.copy2(os.path.join(source, name), os.path.join(src, name))
    # The fetched openssl source, copied rather than fetched again: the same package, at this tree's own path.
    shutil.copytree(openssl_source, os.path.join(src, "build", "efi", "openssl", "source"), symlinks=True)
    return src


def publisher_key(source, scratch):
    key = os.path.join(scratch, "keys", "publisher.pem")
    tool = [sys.executable, os.path.join(source, "tools", "orvane-sign")]
    if not os.path.exists(key):
        run(tool + ["keygen", key])
    n = run(tool + ["pubkey", key, "--format", "hex-n"]).stdout.strip()
    e = run(tool + ["pubkey", key, "--format", "hex-e"]).stdout.strip()
    return ["-DORVANE_RSA_PUBLIC_KEY_N=" + n, "-DORVANE_RSA_PUBLIC_KEY_E=" + e]


def pe_regions(data):
    """(start, end, name) of the headers' fields that vary between links, and of each section."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    regions = [(pe + 8, pe + 12, "COFF TimeDateStamp"), (optional + 64, optional + 68, "CheckSum"),
               (optional + 144, optional + 152, "certificate table entry")]
    table = optional + optional_size
    for i in range(count):
        name, _, _, raw_size, raw_pointer = struct.unpack_from("<8sIIII", data, table + 40 * i)
        regions.append((raw_pointer, raw_pointer + raw_size, "section " + name.rstrip(b"\0").decode()))
    return regions


def describe_difference(a, b):
    if len(a) != len(b):
        return f"sizes differ: {len(a)} and {len(b)} bytes"
    offsets = [i for i in range(len(a)) if a[i] != b[i]]
    where = {}
    for offset in offsets:
        name = next((n for s, e, n in pe_regions(a) if s <= offset < e), "elsewhere")
        where.setdefault(name, []).append(offset)
    return "; ".join(f"{name}: {len(o)} byte(s) from {o[0]:#x}" for name, o in where.items())


def same_bytes(path_a, path_b):
    with open(path_a, "rb") as f:
        a = f.read()
    with open(path_b, "rb") as f:
        b = f.read()
    return a == b, (None if a == b else describe_difference(a, b))


def reproducible(args):
    files = source_files(args.source)
    if not files:
        raise SystemExit(f"no source files found in {args.source}")
    key = publisher_key(args.source, args.scratch)
    images = []
    for name in TREES:
        src = copy_tree(args.source, files, args.openssl_source, os.path.join(args.scratch, name))
        run(["cmake", "--preset", "efi"] + key, cwd=src)
        run(["cmake", "--build", "--preset", "efi", "-j", args.jobs, "--target", "OrvaneServices"], cwd=src)
        images.append(os.path.join(src, IMAGE))
    identical, difference = same_bytes(*images)
    if not identical:
        print(f"error: two clean builds of one source differ: {difference}", file=sys.stderr)
        return 1
    print(f"{len(files)} source files built in {' and '.join(TREES)}: "
          f"{os.path.getsize(images[0])} identical bytes", flush=True)
    return 0


def make_signer(scratch, name):
    key = os.path.join(scratch, "keys", name + ".key")
    cert = os.path.join(scratch, "keys", name + ".crt")
    if not (os.path.exists(key) and os.path.exists(cert)):
        run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "3650",
             "-subj", f"/CN=Orvane release check {name}/", "-keyout", key, "-out", cert])
    return key, cert


def secure_boot(args):
    src = os.path.join(args.scratch, TREES[0], "src")
    first, reference = os.path.join(src, IMAGE), os.path.join(args.scratch, TREES[1], "src", IMAGE)
    if not (os.path.isfile(first) and os.path.isfile(reference)):
        raise SystemExit(f"no built trees in {args.scratch}: run the reproducible check first")
    key_a, cert_a = make_signer(args.scratch, "signer-a")
    key_b, cert_b = make_signer(args.scratch, "signer-b")
    encrypted = os.path.join(args.scratch, "keys", "signer-a-encrypted.key")
    run(["openssl", "pkey", "-in", key_a, "-aes256", "-passout", "pass:release-check", "-out", encrypted])
    failures = []

    def configure(key, cert):
        return run(["cmake", "--preset", "efi", "-DORVANE_SECURE_BOOT_KEY=" + key,
                    "-DORVANE_SECURE_BOOT_CERT=" + cert], cwd=src, check=False)

    def build():
        return run(["cmake", "--build", "--preset", "efi", "-j", args.jobs, "--target", "OrvaneServices"],
                   cwd=src, check=False)

    def verifies(cert):
        return run(["sbverify", "--cert", cert, first], check=False).returncode == 0

    # 1. What the build cannot sign with: (key, certificate, what the message says).
    refusals = [
        (key_a, "", "sign the image together"),
        ("", cert_a, "sign the image together"),
        (os.path.join(args.scratch, "keys", "missing.key"), cert_a, "no such file"),
        (cert_a, cert_a, "is not a PEM private key"),
        (encrypted, cert_a, "is encrypted"),
        (key_b, cert_a, "is not the private key of the certificate"),
    ]
    for key, cert, message in refusals:
        done = configure(key, cert)
        text = " ".join((done.stdout + done.stderr).split())
        if done.returncode == 0 or message not in text:
            failures.append(f"configure with key {key!r}, certificate {cert!r}: expected a stop saying "
                            f"'{message}', got status {done.returncode}")
        print(f"refused: key {os.path.basename(key) or '(none)'}, certificate "
              f"{os.path.basename(cert) or '(none)'}: status {done.returncode}", flush=True)

    def signed_with(step, key, cert, good, bad, reconfigure=True):
        if reconfigure and configure(key, cert).returncode != 0:
            failures.append(f"{step}: the configure refused a matching key and certificate")
            return
        done = build()
        if done.returncode != 0:
            failures.append(f"{step}: the build failed: {done.stdout[-600:]}")
            return
        if not verifies(good):
            failures.append(f"{step}: sbverify with {os.path.basename(good)} fails")
        if verifies(bad):
            failures.append(f"{step}: sbverify with {os.path.basename(bad)} passes")
        print(f"{step}: verifies with {os.path.basename(good)} only", flush=True)

    # 2. Signed, and the signature is all that the unsigned image of the other tree lacks.
    signed_with("signer A", key_a, cert_a, cert_a, cert_b)
    signature = os.path.join(args.scratch, "release.sig")
    rebuilt = os.path.join(args.scratch, "rebuilt-with-signature.efi")
    shutil.copyfile(reference, rebuilt)
    run(["sbattach", "--detach", signature, first])
    run(["sbattach", "--attach", signature, rebuilt])
    identical, difference = same_bytes(first, rebuilt)
    if not identical:
        failures.append(f"the signed image is not the other build with its signature attached: {difference}")

    # 3. Another key re-signs; so does new content under the same names; a mismatch stops the build.
    current_key = os.path.join(args.scratch, "keys", "current.key")
    current_cert = os.path.join(args.scratch, "keys", "current.crt")
    shutil.copyfile(key_b, current_key)
    shutil.copyfile(cert_b, current_cert)
    signed_with("reconfigured for signer B", current_key, current_cert, cert_b, cert_a)
    shutil.copyfile(key_a, current_key)
    shutil.copyfile(cert_a, current_cert)
    signed_with("signer A's files under signer B's names", current_key, current_cert, cert_a, cert_b,
                reconfigure=False)
    shutil.copyfile(key_b, current_key)
    done = build()
    if done.returncode == 0 or "is not the private key of the certificate" not in " ".join((done.stdout + done.stderr).split()):
        failures.append(f"a key that no longer matches its certificate: expected the build to stop with the "
                        f"message, got status {done.returncode}")
    print(f"mismatched key file: build status {done.returncode}", flush=True)

    # 4. Unsigned again: the very bytes of an unsigned build.
    if configure("", "").returncode != 0 or build().returncode != 0:
        failures.append("unsigned again: the build failed")
    else:
        identical, difference = same_bytes(first, reference)
        if not identical:
            failures.append(f"with both settings empty the image is not the unsigned build: {difference}")
        print("settings emptied: the image is the unsigned build again", flush=True)

    for failure in failures:
        print("error: " + failure, file=sys.stderr)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["reproducible", "secure-boot"])
    parser.add_argument("--source", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--openssl-source", help="reproducible: the fetched openssl source the trees build from")
    parser.add_argument("--jobs", default="4")
    args = parser.parse_args()
    args.source, args.scratch = os.path.abspath(args.source), os.path.abspath(args.scratch)
    os.makedirs(os.path.join(args.scratch, "keys"), exist_ok=True)
    if args.check == "reproducible":
        if not args.openssl_source or not os.path.isfile(os.path.join(args.openssl_source, "Configure")):
            raise SystemExit(f"no fetched openssl source at {args.openssl_source}")
        return reproducible(args)
    return secure_boot(args)


if __name__ == "__main__":
    sys.exit(main())
