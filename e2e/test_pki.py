#!/usr/bin/env python3
"""Checks of the rig's test PKI (rig.TestPki) without QEMU: each certificate verifies, or not,
against the CAs as today's firmware verifies it (OpenSSL's security level 3 and strict X.509
checks: RSA keys of 3072 bits and more in the whole chain, key usage, key identifiers), for the
address the guest connects to, and the DH parameters are a group of 3072 bits or more."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import rig  # noqa: E402


def verifies(certificate, ca, address):
    done = subprocess.run(["openssl", "verify", "-x509_strict", "-auth_level", "3", "-purpose", "sslserver",
                           "-verify_ip", address, "-CAfile", ca, certificate], capture_output=True, text=True)
    return done.returncode == 0


class TestPkiChains(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="orvane-test-pki-")
        cls.pki = rig.TestPki(cls.work.name)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_chains(self):
        p = self.pki
        cases = [  # (certificate, CA, address, verifies)
            (p.server[0], p.ca, rig.GUEST_SERVER, True),
            (p.other_server[0], p.other_ca, rig.GUEST_SERVER, True),
            (p.other_server[0], p.ca, rig.GUEST_SERVER, False),   # tls-foreign-ca
            (p.other_name[0], p.ca, rig.GUEST_SERVER, False),     # tls-wrong-name
            (p.other_name[0], p.ca, rig.OTHER_SERVER, True),
        ]
        for certificate, ca, address, want in cases:
            with self.subTest(certificate=os.path.basename(certificate), ca=os.path.basename(ca), address=address):
                self.assertEqual(verifies(certificate, ca, address), want)

    def test_dh_group(self):
        text = subprocess.run(["openssl", "pkeyparam", "-in", self.pki.dhparam, "-noout", "-text"],
                              capture_output=True, text=True, check=True).stdout
        bits = int(re.search(r"\((\d+) bit\)", text).group(1))
        self.assertGreaterEqual(bits, 3072)


if __name__ == "__main__":
    unittest.main()
