#!/usr/bin/env python3
"""tools/orvane-check against the servers a publisher runs and the faults it must name.

Against nginx, lighttpd and Apache httpd serving the demo tree of a configured image tree, every
check passes (exit 0). Against nginx behind the rig's fault front (e2e/faultfront.py), which gives
the requests for one file one fault at a time, the check exits 1 and names exactly that fault, in one line per failure; every
other file passes. A build with the release manifest checks each folder's manifest against what is
served, and --tree checks a folder's manifest against its files. HTTPS: with the CA that signed the server's certificate the check passes, with
another it fails at the handshake, and without --ca it refuses to start (exit 2).

    check_server_check.py --build-dir build/efi --scratch DIR
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import ssl
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "e2e"))
sys.dont_write_bytecode = True
import servers  # noqa: E402
from faultfront import DropRange, FaultFront, Reframe, ShiftRange  # noqa: E402
from rig import NON_EC_CIPHERS  # noqa: E402

CHECK = os.path.join(SOURCE, "tools", "orvane-check")
SIGN = os.path.join(SOURCE, "tools", "orvane-sign")
GUEST = "10.0.2.100:8080"  # the demo build's base URLs
VDI = "vdiboot/efi_staging/arm/vdilaunch.efi"
SERVICE = "static_file/download2/cloud/production/arm/KrService.efi"
FIRMWARE = "fwupdate/efi_staging/arm/FwRefreshA.efi"
SERIES = "efi_staging/arm/boot_dqsvc.efi"
WINRE = "bimage/wim_staging/ORX_WinRE_ARM64.ISO"
WINPE = "bimage/wim_staging/ORX_WinPE_ARM64.ISO"
APPS = (VDI, SERVICE, FIRMWARE, SERIES)


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


# ---- A server of the tree with one fault -------------------------------------------------------------
class FaultyServer:
    """nginx serving Root behind the fault front (e2e/faultfront.py), which gives every request for
    Target the Fault; with tls (an ssl.SSLContext) the front speaks HTTPS to the check."""

    def __init__(self, root, fault=None, target=None, tls=None):
        self.work = tempfile.mkdtemp(prefix="orvane-server-check-front-")
        self.nginx = servers.Nginx(self.work, root)
        self.front = FaultFront("^/" + re.escape(target) + "$" if fault else "(?!)", every=fault, tls=tls)
        self.port = None

    def __enter__(self):
        self.nginx.start()
        self.port = self.front.start(self.work, self.nginx.port)
        return self

    def __exit__(self, *exc):
        self.front.stop()
        self.nginx.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def tls_context(cert, key, ciphers, dhparam):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if ciphers is not None:
        context.set_ciphers(ciphers)
    if dhparam is not None:
        context.load_dh_params(dhparam)
    return context


# ---- The trees and keys the cases use --------------------------------------------------------------
class Fixture:
    def __init__(self, build_dir, scratch):
        self.build_dir = build_dir
        self.scratch = scratch
        self.key = os.path.join(build_dir, "keys", "development-key.pem")
        self.demo = os.path.join(build_dir, "demo", "www")
        shutil.rmtree(scratch, ignore_errors=True)
        os.makedirs(scratch)

    def path(self, *parts):
        return os.path.join(self.scratch, *parts)

    def tree(self, name, change=None):
        """A copy of the demo tree, changed by Change(tree) when given."""
        tree = self.path(name)
        shutil.copytree(self.demo, tree)
        if change is not None:
            change(tree)
        return tree

    def sign(self, tree, file, key=None):
        run([sys.executable, SIGN, "sign", key or self.key, os.path.join(tree, file),
             "-o", os.path.join(tree, file + ".RSIG")])

    def certificate(self, name, issuer=None, ip=None, signer=False, bits=3072):
        """A key and certificate, made as real ones are made (strict X.509 checks, such as Python's
        TLS since 3.13, accept them): a CA (self-signed), a code signer's self-signed certificate
        (signer), or a TLS server's, issued by Issuer (a CA made before), for IP. RSA keys of Bits
        (today's firmware takes 3072 and more in a TLS chain)."""
        key, pem = self.path(name + ".key"), self.path(name + ".pem")
        if issuer is None:
            usage = (["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature",
                      "extendedKeyUsage=codeSigning"] if signer else
                     ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"])
            extensions = usage + ["subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always"]
            run(["openssl", "req", "-x509", "-newkey", f"rsa:{bits}", "-nodes", "-sha256", "-keyout", key, "-out", pem,
                 "-days", "30", "-subj", f"/CN={name}"] + [a for e in extensions for a in ("-addext", e)])
            return pem, key
        csr, ext = self.path(name + ".csr"), self.path(name + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{ip}\nbasicConstraints=critical,CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
        run(["openssl", "req", "-newkey", f"rsa:{bits}", "-nodes", "-keyout", key, "-out", csr, "-subj", f"/CN={ip}"])
        run(["openssl", "x509", "-req", "-sha256", "-in", csr, "-CA", self.path(issuer + ".pem"), "-CAkey",
             self.path(issuer + ".key"), "-set_serial", "7", "-days", "30", "-extfile", ext, "-out", pem])
        return pem, key

    def settings_build_dir(self, name, old, new):
        """A build tree's settings as the check reads them, with one setting changed (Old by New
        in ProductConfig.h)."""
        out = self.path(name, "generated")
        os.makedirs(out)
        text = open(os.path.join(self.build_dir, "generated", "ProductConfig.h")).read()
        assert old in text, old
        with open(os.path.join(out, "ProductConfig.h"), "w") as f:
            f.write(text.replace(old, new))
        shutil.copy(os.path.join(self.build_dir, "generated", "RemoteFiles.json"), out)
        return self.path(name)


def check(build_dir, port, *extra, guest=GUEST):
    done = subprocess.run([sys.executable, CHECK, "--build-dir", build_dir,
                           "--connect-to", f"{guest}=127.0.0.1:{port}", *extra],
                          capture_output=True, text=True, timeout=300)
    return done.returncode, done.stdout + done.stderr


def failures(output):
    return [line for line in output.splitlines() if line.startswith("FAIL ")]


def url(file):
    return f"http://{GUEST}/{file}"


# ---- Tree changes -------------------------------------------------------------------------------------
def tamper(file):
    def change(tree):
        path = os.path.join(tree, file)
        data = bytearray(open(path, "rb").read())
        data[len(data) // 2] ^= 0x01
        open(path, "wb").write(bytes(data))
    return change


def machine(file, value, fixture):
    """The application built for another machine (its PE machine field), signed again."""
    def change(tree):
        path = os.path.join(tree, file)
        data = bytearray(open(path, "rb").read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        struct.pack_into("<H", data, pe + 4, value)
        open(path, "wb").write(bytes(data))
        fixture.sign(tree, file)
    return change


def iso_without_el_torito(file, fixture):
    def change(tree):
        content = fixture.path("plain-iso")
        os.makedirs(content, exist_ok=True)
        open(os.path.join(content, "README.TXT"), "w").write("no boot image\n")
        run(["xorriso", "-as", "mkisofs", "-quiet", "-o", os.path.join(tree, file), content])
        fixture.sign(tree, file)
    return change


def remove(file):
    def change(tree):
        os.unlink(os.path.join(tree, file))
    return change


def resign_with_other_key(file, fixture):
    def change(tree):
        other = fixture.path("other-key.pem")
        if not os.path.exists(other):
            run([sys.executable, SIGN, "keygen", other])
        fixture.sign(tree, file, key=other)
    return change


def authenticode(fixture, cert):
    def change(tree):
        pem, key = cert
        for app in APPS:
            path = os.path.join(tree, app)
            run(["sbsign", "--key", key, "--cert", pem, "--output", path + ".signed", path])
            os.replace(path + ".signed", path)
            fixture.sign(tree, app)
    return change


# (name, server fault (faultfront.py) and its file, tree change, extra arguments, the failure lines: (url, reason pattern))
def fault_cases(f, cert_a, cert_b):
    return [
        ("ignored range", (DropRange(), VDI), None, [],
         [(url(VDI), r"bytes=0-: the Range is ignored \(200 with the whole file\), not 206")]),
        ("wrong range", (ShiftRange(), WINRE), None, [],
         [(url(WINRE), r"resumption bytes=1664000-: Content-Range 'bytes 1664001-3327999/3328000', "
                       r"not 'bytes 1664000-3327999/3328000'")]),
        ("no length", (Reframe("no-length"), SERVICE), None, [],
         [(url(SERVICE), r"bytes=0-: no Content-Length")]),
        ("bad length", (Reframe("bad-length"), FIRMWARE), None, [],
         [(url(FIRMWARE), r"bytes=0-: Content-Length 5608, but the body ended after 4608 bytes")]),
        ("short length", (Reframe("short-length"), SERVICE + ".RSIG"), None, [],
         [(url(SERVICE + ".RSIG"), r"bytes=0-: Content-Length 255, but 1 more byte\(s\) followed the body")]),
        ("two Content-Length headers", (Reframe("two-lengths"), VDI), None, [],
         [(url(VDI), r"bytes=0-: a length header sent twice \(Content-Length: 4608 / 4608\)")]),
        ("chunked body", (Reframe("chunked"), SERIES), None, [],
         [(url(SERIES), r"bytes=0-: a chunked body")]),
        ("content encoding", (Reframe("gzip"), WINPE), None, [],
         [(url(WINPE), r"bytes=0-: Content-Encoding gzip")]),
        ("past the end answered 200", (DropRange(only=r"bytes=256-"), VDI + ".RSIG"), None, [],
         [(url(VDI + ".RSIG"), r"range past the end bytes=256-: status 200, not 416")]),
        ("missing signature", None, remove(SERVICE + ".RSIG"), [],
         [(url(SERVICE + ".RSIG"), r"status 404 to Range bytes=0-, not 206")]),
        ("another key", None, resign_with_other_key(WINPE, f), [],
         [(url(WINPE), r"the \.RSIG does not verify the file with the build's key")]),
        ("tampered file", None, tamper(WINRE), [],
         [(url(WINRE), r"the \.RSIG does not verify the file with the build's key")]),
        ("x64 application", None, machine(FIRMWARE, 0x8664, f), [],
         [(url(FIRMWARE), r"the file is not for AArch64 \(machine 0x8664, not 0xAA64\)")]),
        ("ISO without El Torito", None, iso_without_el_torito(WINRE, f), [],
         [(url(WINRE), r"the ISO has no El Torito boot record")]),
        ("applications signed for the given certificate", None, authenticode(f, cert_a), ["--cert", cert_a[0]], []),
        ("applications signed for another certificate", None, authenticode(f, cert_a), ["--cert", cert_b[0]],
         [(url(app), r"not Authenticode-signed for " + re.escape(cert_b[0])) for app in APPS]),
        ("unsigned applications", None, None, ["--cert", cert_a[0]],
         [(url(app), r"not Authenticode-signed for ") for app in APPS]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    f = Fixture(os.path.abspath(args.build_dir), os.path.abspath(args.scratch))
    problems = []

    def expect(name, status, output, want_status, want):
        got = failures(output)
        ok = status == want_status and len(got) == len(want) and all(
            any(re.fullmatch(re.escape(f"FAIL {u}: ") + reason + ".*", line) for line in got) for u, reason in want)
        print(f"{'PASS' if ok else 'FAIL'} {name}: exit {status}, {len(got)} failure line(s)")
        for line in got:
            print(f"    {line}")
        if not ok:
            problems.append(name)
            print("    --- output ---\n    " + output.rstrip().replace("\n", "\n    "))

    # The servers a fleet runs, serving the demo tree.
    # Each serves from a folder of its own in the system's temp folder: Apache's children run as
    # www-data and must reach the tree, which the build tree's parents may not let them do.
    for kind in servers.KINDS:
        work = tempfile.mkdtemp(prefix=f"orvane-server-check-{kind}-")
        try:
            www = os.path.join(work, "www")
            shutil.copytree(f.demo, www)
            server = servers.server(kind, work, www).start()
            try:
                status, output = check(f.build_dir, server.port)
            finally:
                server.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)
        expect(f"{kind} serving the demo tree", status, output, 0, [])

    # One fault at a time.
    cert_a, cert_b = f.certificate("publisher-a", signer=True), f.certificate("publisher-b", signer=True)
    def fault_case(index, case):
        name, fault, change, extra, want = case
        tree = f.tree(f"case-{index}", change)
        fault, target = fault if fault else (None, None)
        with FaultyServer(tree, fault, target) as server:
            return check(f.build_dir, server.port, *extra)

    cases = fault_cases(f, cert_a, cert_b)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:  # each case has a server and tree of its own
        outcomes = list(pool.map(fault_case, range(len(cases)), cases))
    for (name, _, _, _, want), (status, output) in zip(cases, outcomes):
        expect(name, status, output, 1 if want else 0, want)

    # A build that starts applications unsigned never asks for their .RSIG; the images' stay needed.
    unsigned_build = f.settings_build_dir("unsigned-apps-build", "#define REQUIRE_SIGNED_EFI_APPLICATIONS 1",
                                          "#define REQUIRE_SIGNED_EFI_APPLICATIONS 0")

    def without_signatures(tree):
        for file in APPS + (WINPE,):
            os.unlink(os.path.join(tree, file + ".RSIG"))

    with FaultyServer(f.tree("unsigned-apps", without_signatures)) as server:
        status, output = check(unsigned_build, server.port)
    expect("applications started unsigned, no .RSIG beside them but the images'", status, output, 1,
           [(url(WINPE + ".RSIG"), r"status 404 to Range bytes=0-, not 206")])

    # A build with the release manifest: each folder's orvane-release is checked against what is served.
    manifest_build = f.settings_build_dir("manifest-build", "#define ORVANE_RELEASE_MANIFEST 0",
                                          "#define ORVANE_RELEASE_MANIFEST 1")
    winre_dir = os.path.dirname(WINRE) + "/"
    manifest_url = url(winre_dir + "orvane-release")

    def resigned_without_a_new_manifest(tree):
        tamper(VDI)(tree)
        f.sign(tree, VDI)

    def expired_manifest(tree):
        path = os.path.join(tree, winre_dir, "orvane-release")
        text = open(path).read()
        open(path, "w").write(re.sub(r"expires [0-9-]+", "expires 2020-01-01", text))
        f.sign(tree, os.path.join(winre_dir, "orvane-release"))

    def missing_manifest(tree):
        os.unlink(os.path.join(tree, os.path.dirname(SERVICE), "orvane-release"))

    manifest_cases = [
        ("release manifests as built", None, []),
        ("a file signed again without a new manifest", resigned_without_a_new_manifest,
         [(url(VDI), r"release 7 lists vdilaunch\.efi with 4608 bytes and another SHA-256 than served"),
          (url(VDI + ".RSIG"), r"release 7 lists vdilaunch\.efi\.RSIG with 256 bytes and another SHA-256")]),
        ("an expired manifest", expired_manifest,
         [(manifest_url, r"release 7 expired on 2020-01-01: every machine refuses it"),
          (url(WINRE), r"no usable release manifest in its folder"),
          (url(WINPE), r"no usable release manifest in its folder")]),
        ("a folder without its manifest", missing_manifest,
         [(url(os.path.dirname(SERVICE) + "/orvane-release"), r"status 404 to Range bytes=0-, not 206"),
          (url(SERVICE), r"no usable release manifest in its folder")]),
    ]
    def manifest_case(index, case):
        with FaultyServer(f.tree(f"manifest-{index}", case[1])) as server:
            return check(manifest_build, server.port)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(manifest_case, range(len(manifest_cases)), manifest_cases))
    for (name, _, want), (status, output) in zip(manifest_cases, outcomes):
        expect(name, status, output, 1 if want else 0, want)

    # --tree: a folder's manifest against its files, before it is published.
    folder = f.path("tree-check")
    shutil.copytree(os.path.join(f.demo, winre_dir), folder)
    for name, change, want_status, want in [
            ("--tree of a folder as signed", None, 0, []),
            ("--tree of a folder with a file the manifest lacks",
             lambda: open(os.path.join(folder, "NOTES.TXT"), "w").write("new\n"), 1,
             [(os.path.join(folder, "orvane-release"), r"release 7 does not list NOTES\.TXT")])]:
        if change is not None:
            change()
        done = subprocess.run([sys.executable, CHECK, "--tree", folder, "--build-dir", f.build_dir],
                              capture_output=True, text=True, timeout=60)
        expect(name, done.returncode, done.stdout + done.stderr, want_status, want)

    # HTTPS: the CA the machines trust, another one, none.
    f.certificate("site-ca")
    f.certificate("other-ca")
    tls = f.certificate("server", issuer="site-ca", ip="10.0.2.100")
    weak = f.certificate("server-2048", issuer="site-ca", ip="10.0.2.100", bits=2048)
    dhparam = f.path("ffdhe3072.pem")
    run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_param:ffdhe3072", "-out", dhparam])
    https_build = f.settings_build_dir("https-build", f'u"http://{GUEST}/"', 'u"https://10.0.2.100:8443/"')
    https = "https://10.0.2.100:8443/"
    everything = [https + file + sig for file in APPS + (WINRE, WINPE) for sig in ("", ".RSIG")]
    # A server that keeps only elliptic-curve suites shares none with the firmware. Named here, not
    # Python's default: that kept to them on Debian 12, while Debian 13's Python also offers RSA ones.
    with FaultyServer(f.demo, tls=tls_context(*tls, "ECDHE+AESGCM:ECDHE+CHACHA20", None)) as server:
        status, output = check(https_build, server.port, "--ca", f.path("site-ca.pem"), guest="10.0.2.100:8443")
        expect("HTTPS with elliptic-curve suites only", status, output, 1,
               [(u, r"TLS handshake failed: SSLV3_ALERT_HANDSHAKE_FAILURE") for u in everything])
    with FaultyServer(f.demo, tls=tls_context(*tls, NON_EC_CIPHERS, dhparam)) as server:
        status, output = check(https_build, server.port, "--ca", f.path("site-ca.pem"), guest="10.0.2.100:8443")
        expect("HTTPS with the CA that signed the server's certificate", status, output, 0, [])
        status, output = check(https_build, server.port, "--ca", f.path("other-ca.pem"), guest="10.0.2.100:8443")
        expect("HTTPS with another CA", status, output, 1,
               [(u, r"TLS handshake failed: CERTIFICATE_VERIFY_FAILED") for u in everything])
        status, output = check(https_build, server.port, guest="10.0.2.100:8443")
        ok = status == 2 and "give --ca PEM" in output
        print(f"{'PASS' if ok else 'FAIL'} HTTPS without --ca: exit {status}")
        if not ok:
            problems.append("HTTPS without --ca")
            print("    " + output.rstrip().replace("\n", "\n    "))
    # An RSA-2048 server certificate: EDK II 2022.11 takes it, today's firmware does not. Where this
    # machine's OpenSSL offers DHE at security level 3, every handshake of the check fails as well.
    with FaultyServer(f.demo, tls=tls_context(*weak, NON_EC_CIPHERS, dhparam)) as server:
        status, output = check(https_build, server.port, "--ca", f.path("site-ca.pem"), guest="10.0.2.100:8443")
        handshakes = [(u, r"TLS handshake failed: CERTIFICATE_VERIFY_FAILED") for u in everything] \
            if "TLS: the suites today's firmware offers" in output else []
        expect("HTTPS with an RSA-2048 server certificate", status, output, 1,
               [(https, r"the server's certificate has an RSA-2048 key")] + handshakes)

    status, output = subprocess.run([sys.executable, CHECK, "--build-dir", f.scratch],
                                    capture_output=True, text=True).returncode, ""
    print(f"{'PASS' if status == 2 else 'FAIL'} not a build tree: exit {status}")
    if status != 2:
        problems.append("not a build tree")

    if problems:
        print(f"{len(problems)} case(s) failed: {', '.join(problems)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
