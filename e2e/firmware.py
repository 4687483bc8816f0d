"""The firmware vintages the QEMU rigs boot, one ctest axis:

  aavmf   Debian's AAVMF as the package manager installed it (EDK II 2022.11 on Debian 12, 2025.02 on
          Debian 13); its vintage is read from the installed package's version.
  fw2026  today's EDK II (edk2-stable202605) for the same QEMU platform, from the shared firmware
          folder beside the repository; unpacked into the build tree at first use, each file checked
          against the folder's SHA256SUMS.

Firmware of 2024 and later starts its network stack only with a random-number source: such a
vintage runs on `-cpu max` (the CPU's RNDR instruction, as real notebooks have a hardware source).

Checks that differ between vintages choose by `by_vintage()`: the entry of the newest vintage
listed that is not newer than the firmware's.
"""

import base64
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
from dataclasses import dataclass

AAVMF = "aavmf"
FW2026 = "fw2026"
KEYS = (AAVMF, FW2026)

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
# The shared folder lies beside the repository (a clean clone gets a copy of it there).
FW2026_SOURCE = os.environ.get("ORVANE_FIRMWARE_SOURCE",
                               os.path.join(REPOSITORY, "..", "shared", "firmware", "edk2-stable202605"))
FW2026_RELEASE = "edk2-stable202605"
FW2026_VINTAGE = "2026.05"
FW2026_FILES = ("CODE.fd", "VARS.fd", "VARS_SB.fd")
# Where it is unpacked unless told otherwise: the efi preset's build tree.
UNPACK_DIR = os.path.join(REPOSITORY, "build", "efi", "e2e", "firmware")

AAVMF_DIR = "/usr/share/AAVMF"
AAVMF_PACKAGE = "qemu-efi-aarch64"
# The package's test certificate (its key signs what the Secure Boot runs start) and the variable
# store the package enrolled it in. Each Debian release ships its own test key pair.
SECURE_BOOT_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
AAVMF_SECURE_BOOT_VARS = os.path.join(AAVMF_DIR, "AAVMF_VARS.snakeoil.fd")
# The first vintage whose network stack needs a random-number source.
NEEDS_RANDOM_SOURCE = "2024.02"


# The TLS suites each vintage's HTTPS offers (its ClientHello, TLS 1.2; OpenSSL's names): 2022.11
# offers DHE-RSA and RSA key exchange; 2026.05 DHE-RSA alone, as it runs at OpenSSL's security
# level 3 (forward-secret suites only; RSA keys and DH groups of 3072 bits or more, rig.TestPki).
# Neither offers elliptic curves.
DHE_RSA_SUITES = ["DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES128-GCM-SHA256", "DHE-RSA-AES256-SHA256",
                  "DHE-RSA-AES128-SHA256", "DHE-RSA-AES256-SHA", "DHE-RSA-AES128-SHA"]
RSA_SUITES = ["AES256-GCM-SHA384", "AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA256", "AES256-SHA", "AES128-SHA"]
TLS_SUITES = {"2022.11": DHE_RSA_SUITES + RSA_SUITES, "2026.05": DHE_RSA_SUITES}


@dataclass(frozen=True)
class Firmware:
    key: str              # the axis value: AAVMF or FW2026
    vintage: str          # EDK II release, "YYYY.MM"
    code: str             # pflash unit 0, read-only
    vars: str             # pflash unit 1, copied per run
    secure_boot_code: str
    secure_boot_vars: str  # Debian's test keys enrolled, Secure Boot enforcing
    cpu: str
    secure_boot_note: str = ""  # one line for a Secure Boot run's output, when the store is not the usual one

    @property
    def title(self):
        return f"{self.key} (EDK II {self.vintage}, -cpu {self.cpu})"

    @property
    def tls_suites(self):
        return by_vintage(TLS_SUITES, self.vintage)

    def pflash(self, vars_copy, secure_boot=False):
        """QEMU's two flash drives: the code image and the run's copy of the variables."""
        code = self.secure_boot_code if secure_boot else self.code
        return ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]

    def copy_vars(self, target, secure_boot=False):
        shutil.copyfile(self.secure_boot_vars if secure_boot else self.vars, target)
        return target


def cpu_for(vintage):
    return "max" if vintage >= NEEDS_RANDOM_SOURCE else "cortex-a57"


def by_vintage(table, vintage):
    """The entry of Table ({"YYYY.MM": value}) for Vintage: that of the newest vintage listed that
    is not newer than it (the oldest entry for a vintage older than every one listed)."""
    keys = sorted(table)
    chosen = keys[0]
    for k in keys:
        if k <= vintage:
            chosen = k
    return table[chosen]


def _vintage_of_version(version):
    """"2022.11-6+deb12u2", "1:2025.02-8" -> "2022.11", "2025.02"; None for anything else."""
    m = re.match(r"^(?:\d+:)?(\d{4})\.(\d{2})(?:\D|$)", version.strip())
    return f"{m.group(1)}.{m.group(2)}" if m else None


def aavmf_vintage():
    """The EDK II release of the installed AAVMF: ORVANE_AAVMF_VINTAGE when set, else the version of
    Debian's package that holds /usr/share/AAVMF."""
    told = os.environ.get("ORVANE_AAVMF_VINTAGE")
    if told:
        if _vintage_of_version(told) is None:
            raise RuntimeError(f"ORVANE_AAVMF_VINTAGE={told!r} is not of the form YYYY.MM")
        return _vintage_of_version(told)
    try:
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", AAVMF_PACKAGE], check=True,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        raise RuntimeError(f"cannot tell the vintage of {AAVMF_DIR}: dpkg-query {AAVMF_PACKAGE} failed ({e}); "
                           "install the package (scripts/install-deps.sh) or set ORVANE_AAVMF_VINTAGE=YYYY.MM")
    vintage = _vintage_of_version(version)
    if vintage is None:
        raise RuntimeError(f"cannot tell the vintage of {AAVMF_DIR}: {AAVMF_PACKAGE} version {version!r} "
                           "does not start with an EDK II release YYYY.MM; set ORVANE_AAVMF_VINTAGE")
    return vintage


def aavmf():
    """Debian's AAVMF. Secure Boot takes the snakeoil code image (on Debian 13 the plain one is built
    without Secure Boot; on Debian 12 both are the same file) with the test-enrolled variables."""
    vintage = aavmf_vintage()
    return Firmware(key=AAVMF, vintage=vintage,
                    code=os.path.join(AAVMF_DIR, "AAVMF_CODE.fd"),
                    vars=os.path.join(AAVMF_DIR, "AAVMF_VARS.fd"),
                    secure_boot_code=os.path.join(AAVMF_DIR, "AAVMF_CODE.snakeoil.fd"),
                    secure_boot_vars=os.path.join(AAVMF_DIR, "AAVMF_VARS.snakeoil.fd"),
                    cpu=cpu_for(vintage))


def _sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _read_sums(path):
    sums = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                sums[parts[1].lstrip("*")] = parts[0].lower()
    return sums


def unpack_fw2026(source=FW2026_SOURCE, into=UNPACK_DIR):
    """The folder holding the unpacked CODE.fd, VARS.fd and VARS_SB.fd of today's EDK II build.
    Unpacks them (xz) from Source into Into/edk2-stable202605 when they are not there yet or the
    folder's SHA256SUMS changed, checks each against it, and only then marks the folder done
    (its copy of SHA256SUMS); runs in parallel wait for each other on a lock file."""
    sums_file = os.path.join(source, "SHA256SUMS")
    if not os.path.isfile(sums_file):
        raise RuntimeError(f"today's EDK II build is not at {os.path.abspath(source)} (the shared firmware "
                           "folder beside the repository): set ORVANE_FIRMWARE_SOURCE to its folder")
    sums = _read_sums(sums_file)
    missing = [n for n in FW2026_FILES if n not in sums]
    if missing:
        raise RuntimeError(f"{sums_file} lacks {', '.join(missing)}")
    target = os.path.join(into, FW2026_RELEASE)
    os.makedirs(target, exist_ok=True)
    stamp = os.path.join(target, "SHA256SUMS")
    with open(os.path.join(into, ".unpack.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isfile(stamp) and _read_sums(stamp) == sums and \
                all(os.path.isfile(os.path.join(target, n)) for n in FW2026_FILES):
            return target
        if os.path.exists(stamp):
            os.unlink(stamp)
        for name in FW2026_FILES:
            packed = os.path.join(source, name + ".xz")
            if not os.path.isfile(packed):
                raise RuntimeError(f"{packed} is missing")
            part = os.path.join(target, name + ".part")
            with open(part, "wb") as out:
                subprocess.run(["xz", "-dc", packed], check=True, stdout=out)
            got = _sha256(part)
            if got != sums[name]:
                os.unlink(part)
                raise RuntimeError(f"{packed} unpacks to SHA-256 {got}, not {sums[name]} as {sums_file} says")
            os.chmod(part, 0o444)
            os.replace(part, os.path.join(target, name))
        shutil.copyfile(sums_file, stamp)
    return target


def _pem_der(path):
    """The DER bytes of the first certificate in the PEM file Path; None when it cannot be read."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return None
    m = re.search(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    if not m:
        return None
    try:
        return base64.b64decode("".join(m.group(1).split()), validate=True)
    except ValueError:
        return None


def _holds(path, data):
    try:
        with open(path, "rb") as f:
            return data in f.read()
    except OSError:
        return False


def fw2026_secure_boot_vars(folder_vars, cert=SECURE_BOOT_CERT, package_vars=AAVMF_SECURE_BOOT_VARS):
    """(variable store, note) for today's EDK II with Secure Boot. The folder's VARS_SB.fd enrolls
    one Debian release's test certificate (an EFI signature list holds the DER as it is); the runs
    sign with the installed package's key. When that certificate is not in VARS_SB.fd (another
    release, another key), the store the installed package enrolled it in is taken instead: the
    same flash layout and variable-store format, so the machine's db trusts the key that signs.
    The note says so; it is empty when VARS_SB.fd is used."""
    der = _pem_der(cert)
    if der is None or _holds(folder_vars, der):
        return folder_vars, ""
    if not _holds(package_vars, der):
        return folder_vars, (f"Secure Boot: neither {os.path.basename(folder_vars)} nor {package_vars} "
                             f"enrolls {cert}; the signed images will not be trusted")
    return package_vars, (f"Secure Boot: {cert} is not enrolled in {os.path.basename(folder_vars)}; "
                          f"using {package_vars}, where the installed package enrolled it")


def fw2026(source=FW2026_SOURCE, into=UNPACK_DIR, cert=SECURE_BOOT_CERT, package_vars=AAVMF_SECURE_BOOT_VARS):
    folder = unpack_fw2026(source, into)
    code = os.path.join(folder, "CODE.fd")
    sb_vars, note = fw2026_secure_boot_vars(os.path.join(folder, "VARS_SB.fd"), cert, package_vars)
    return Firmware(key=FW2026, vintage=FW2026_VINTAGE, code=code,
                    vars=os.path.join(folder, "VARS.fd"),
                    secure_boot_code=code,
                    secure_boot_vars=sb_vars,
                    cpu=cpu_for(FW2026_VINTAGE),
                    secure_boot_note=note)


def get(key, source=None, into=None):
    """The firmware of axis value Key."""
    if key == AAVMF:
        return aavmf()
    if key == FW2026:
        return fw2026(source or FW2026_SOURCE, into or UNPACK_DIR)
    raise ValueError(f"unknown firmware {key!r} (known: {', '.join(KEYS)})")


def get_all(keys, source=None, into=None):
    """{key: Firmware} for the axis values Keys (each once, in key order), as the rigs load them for
    the rows they run; a RuntimeError names the key whose firmware could not be had."""
    firmwares = {}
    for key in sorted(set(keys)):
        try:
            firmwares[key] = get(key, source, into)
        except RuntimeError as e:
            raise RuntimeError(f"firmware {key}: {e}") from e
    return firmwares


if __name__ == "__main__":
    import argparse
    import sys
    parser = argparse.ArgumentParser(description="Shows (and unpacks) the firmware of the QEMU rigs.")
    parser.add_argument("--firmware-source", default=FW2026_SOURCE, help="the shared edk2-stable202605 folder")
    parser.add_argument("--firmware-dir", default=UNPACK_DIR, help="where to unpack it (the build tree)")
    parser.add_argument("keys", nargs="*", default=list(KEYS))
    args = parser.parse_args()
    try:
        for k in args.keys:
            fw = get(k, args.firmware_source, args.firmware_dir)
            print(f"{fw.title}: {fw.code}")
            if fw.secure_boot_note:
                print(f"  {fw.secure_boot_note}")
    except RuntimeError as e:
        print(f"firmware: {e}", file=sys.stderr)
        sys.exit(1)
