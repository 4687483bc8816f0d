#!/usr/bin/env python3
"""Checks of firmware.py without QEMU: the vintage read from a package version, the choice of a
per-vintage expectation, and the unpacking of a firmware folder against its SHA256SUMS (made here
from small stand-in files: the real folder is checked by every run that uses it)."""

import base64
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import firmware  # noqa: E402


class Vintage(unittest.TestCase):
    def test_package_versions(self):
        cases = [
            ("2022.11-6+deb12u2", "2022.11"),   # Debian 12
            ("2025.02-8", "2025.02"),           # Debian 13
            ("1:2026.05-1", "2026.05"),         # with an epoch
            ("2022.11", "2022.11"),
            ("0~20191122.bd85bf54-2", None),    # not a release
            ("", None),
            ("2022.1-1", None),
        ]
        for version, vintage in cases:
            self.assertEqual(firmware._vintage_of_version(version), vintage, version)

    def test_cpu_by_vintage(self):
        self.assertEqual(firmware.cpu_for("2022.11"), "cortex-a57")
        self.assertEqual(firmware.cpu_for("2025.02"), "max")
        self.assertEqual(firmware.cpu_for("2026.05"), "max")

    def test_by_vintage_takes_the_newest_entry_not_newer(self):
        table = {"2022.11": "old", "2025.02": "new"}
        cases = [("2022.11", "old"), ("2023.08", "old"), ("2025.02", "new"), ("2026.05", "new"),
                 ("2021.08", "old")]  # older than every entry: the oldest
        for vintage, wanted in cases:
            self.assertEqual(firmware.by_vintage(table, vintage), wanted, vintage)


class Unpack(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="orvane-firmware-test-")
        self.source = os.path.join(self.work.name, "source")
        self.into = os.path.join(self.work.name, "build")
        os.mkdir(self.source)
        lines = []
        for k, name in enumerate(firmware.FW2026_FILES):
            data = bytes([k]) * (4096 + k)
            path = os.path.join(self.source, name)
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run(["xz", path], check=True)
            lines.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
        self.sums = os.path.join(self.source, "SHA256SUMS")
        with open(self.sums, "w") as f:
            f.writelines(lines)

    def tearDown(self):
        self.work.cleanup()

    def test_unpacks_checked_files_once(self):
        folder = firmware.unpack_fw2026(self.source, self.into)
        for k, name in enumerate(firmware.FW2026_FILES):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertEqual(f.read(), bytes([k]) * (4096 + k))
        stamp = os.path.getmtime(os.path.join(folder, "CODE.fd"))
        self.assertEqual(firmware.unpack_fw2026(self.source, self.into), folder)
        self.assertEqual(os.path.getmtime(os.path.join(folder, "CODE.fd")), stamp, "unpacked again")

    def test_a_file_that_does_not_match_is_refused(self):
        with open(self.sums) as f:
            text = f.read()
        with open(self.sums, "w") as f:
            f.write(text.replace(text[:64], "0" * 64, 1))  # CODE.fd's digest
        with self.assertRaisesRegex(RuntimeError, r"CODE\.fd\.xz unpacks to SHA-256 [0-9a-f]{64}, not 0{64}"):
            firmware.unpack_fw2026(self.source, self.into)
        self.assertFalse(os.path.exists(os.path.join(self.into, firmware.FW2026_RELEASE, "CODE.fd")))

    def test_a_changed_folder_is_unpacked_again(self):
        firmware.unpack_fw2026(self.source, self.into)
        path = os.path.join(self.source, "VARS.fd")
        subprocess.run(["xz", "-d", path + ".xz"], check=True)
        with open(path, "wb") as f:
            f.write(b"new variables")
        subprocess.run(["xz", path], check=True)
        with open(self.sums) as f:
            lines = [line for line in f if not line.rstrip().endswith(" VARS.fd")]
        with open(self.sums, "w") as f:
            f.writelines(lines + [f"{hashlib.sha256(b'new variables').hexdigest()}  VARS.fd\n"])
        folder = firmware.unpack_fw2026(self.source, self.into)
        with open(os.path.join(folder, "VARS.fd"), "rb") as f:
            self.assertEqual(f.read(), b"new variables")

    def test_a_missing_folder_says_where_to_point(self):
        with self.assertRaisesRegex(RuntimeError, "ORVANE_FIRMWARE_SOURCE"):
            firmware.unpack_fw2026(os.path.join(self.work.name, "nowhere"), self.into)


class SecureBootStore(unittest.TestCase):
    """Today's EDK II with Secure Boot takes the folder's VARS_SB.fd when it enrolls the installed
    test certificate, else the store the installed package enrolled that certificate in."""

    CERT_DER = bytes(range(7, 250)) * 3        # stands in for the installed certificate's DER
    OTHER_DER = bytes(range(250, 6, -1)) * 3   # another release's certificate

    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="orvane-firmware-test-")
        self.cert = self.path("PkKek-1-snakeoil.pem")
        body = base64.encodebytes(self.CERT_DER).decode()
        with open(self.cert, "w") as f:
            f.write(f"-----BEGIN CERTIFICATE-----\n{body}-----END CERTIFICATE-----\n")

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def store(self, name, der):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(b"\xff" * 4096 + b"ESL header" + der + b"\xff" * 4096)
        return path

    def test_the_store_that_enrolls_the_installed_certificate(self):
        cases = [
            # VARS_SB.fd enrolls, package store enrolls -> VARS_SB.fd, nothing said
            (self.CERT_DER, self.CERT_DER, "VARS_SB.fd", None),
            # VARS_SB.fd enrolls another release's certificate -> the package's store, said so
            (self.OTHER_DER, self.CERT_DER, "AAVMF_VARS.snakeoil.fd",
             r"PkKek-1-snakeoil\.pem is not enrolled in VARS_SB\.fd; using .*AAVMF_VARS\.snakeoil\.fd"),
            # neither enrolls it -> VARS_SB.fd, and the run says the images will not be trusted
            (self.OTHER_DER, self.OTHER_DER, "VARS_SB.fd", r"neither VARS_SB\.fd nor .* enrolls"),
        ]
        for folder_der, package_der, wanted, note in cases:
            folder_vars = self.store("VARS_SB.fd", folder_der)
            package_vars = self.store("AAVMF_VARS.snakeoil.fd", package_der)
            chosen, said = firmware.fw2026_secure_boot_vars(folder_vars, self.cert, package_vars)
            self.assertEqual(os.path.basename(chosen), wanted)
            if note is None:
                self.assertEqual(said, "")
            else:
                self.assertRegex(said, note)

    def test_no_installed_certificate_keeps_vars_sb(self):
        folder_vars = self.store("VARS_SB.fd", self.OTHER_DER)
        package_vars = self.store("AAVMF_VARS.snakeoil.fd", self.CERT_DER)
        self.assertEqual(firmware.fw2026_secure_boot_vars(folder_vars, self.path("none.pem"), package_vars),
                         (folder_vars, ""))

    def test_fw2026_takes_the_choice(self):
        source = self.path("source")
        os.mkdir(source)
        lines = []
        for name in firmware.FW2026_FILES:
            data = (b"\xff" * 64 + self.OTHER_DER) if name == "VARS_SB.fd" else name.encode() * 100
            path = os.path.join(source, name)
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run(["xz", path], check=True)
            lines.append(f"{hashlib.sha256(data).hexdigest()}  {name}\n")
        with open(os.path.join(source, "SHA256SUMS"), "w") as f:
            f.writelines(lines)
        package_vars = self.store("AAVMF_VARS.snakeoil.fd", self.CERT_DER)
        fw = firmware.fw2026(source, self.path("build"), self.cert, package_vars)
        self.assertEqual(fw.secure_boot_vars, package_vars)
        self.assertEqual(fw.secure_boot_code, fw.code)
        self.assertIn("using", fw.secure_boot_note)
        target = self.path("copy.fd")
        fw.copy_vars(target, secure_boot=True)
        with open(target, "rb") as f:
            self.assertIn(self.CERT_DER, f.read())


if __name__ == "__main__":
    unittest.main()
