"""What the QEMU rigs share (run_scenario.py, download/run_download.py): the firmware files, the
guest's view of the test server, console cleaning, the test certificates (the servers themselves
are in servers.py), QEMU's monitor, the stick's log.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

AAVMF_CODE = "/usr/share/AAVMF/AAVMF_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF_VARS.fd"
# Inside the guest the test server is reached through QEMU's guestfwd; the guest can reach
# nothing else (restrict=on).
GUEST_SERVER = "10.0.2.100"
# An address the guest never uses: what the certificate for another server names.
OTHER_SERVER = "10.0.2.99"

ANSI = re.compile(r"\x1b(\[[0-9;=?]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z=>])")
NON_EC_CIPHERS = "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-GCM-SHA256"


def clean_console(raw: bytes) -> str:
    """Serial text without terminal escapes and CRs, as a reader would match it."""
    text = raw.decode("latin-1")
    return ANSI.sub("", text).replace("\r", "")


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_quiet(args, **kw):
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, **kw)


def kill_group(proc):
    """Ends a process started with start_new_session and whatever it left in its group
    (QEMU's guestfwd starts one socat per connection)."""
    if proc is None:
        return
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    proc.wait()


# Key sizes as today's firmware accepts them: its TLS (EDK II from late 2025 on) verifies at
# OpenSSL's security level 3, which refuses RSA keys below 3072 bits in every certificate of the
# chain, the CA's too ("CA certificate key too weak": the client closes the connection once the
# Certificate message is in) and DH groups below 3072 bits (it closes after ServerKeyExchange).
RSA_BITS = 3072
DH_GROUP = "ffdhe3072"


class TestPki:
    """A test CA and a second, unrelated CA, with RSA-3072 server certificates made with openssl
    per run, and DH parameters (RFC 7919 ffdhe3072) for the DHE suites:
      server        of the test CA, for the address the guest uses (IP SAN GUEST_SERVER);
      other_server  of the unrelated CA, for that address;
      other_name    of the test CA, for another address (OTHER_SERVER).
    ca_der is the test CA's certificate in DER, as the platform's TLS CA holds it."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pki")
        os.mkdir(self.dir)
        self.dhparam = self._path("dh.pem")
        run_quiet(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_param:" + DH_GROUP,
                   "-out", self.dhparam])
        # The five RSA-3072 keys side by side: one after the other they take seconds.
        keygens = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     f"rsa_keygen_bits:{RSA_BITS}", "-out", self._path(name + ".key")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                   for name in ("ca", "other-ca", "server", "other-server", "other-name")]
        for keygen in keygens:
            _, err = keygen.communicate()
            if keygen.returncode != 0:
                raise RuntimeError(f"openssl genpkey failed: {err.decode(errors='replace').strip()}")
        self.ca = self._authority("ca", "Orvane download test CA")
        self.other_ca = self._authority("other-ca", "Unrelated test CA")
        self.server = self._server("server", "ca", 2, GUEST_SERVER)
        self.other_server = self._server("other-server", "other-ca", 3, GUEST_SERVER)
        self.other_name = self._server("other-name", "ca", 4, OTHER_SERVER)
        self.ca_der = self._path("ca.der")
        run_quiet(["openssl", "x509", "-in", self.ca, "-outform", "DER", "-out", self.ca_der])

    def listener(self, which):
        """An HTTPS listener of a file server (servers.py) presenting the certificate `which` ("server", "other_server",
        "other_name")."""
        return (*getattr(self, which), self.dhparam)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _authority(self, name, subject):
        run_quiet(["openssl", "req", "-x509", "-key", self._path(name + ".key"), "-sha256",
                   "-out", self._path(name + ".pem"), "-days", "30",
                   "-subj", "/CN=" + subject,
                   "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                   "-addext", "subjectKeyIdentifier=hash", "-addext", "authorityKeyIdentifier=keyid:always"])
        return self._path(name + ".pem")

    def _server(self, name, issuer, serial, address):
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{address}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n")
        run_quiet(["openssl", "req", "-new", "-key", self._path(name + ".key"), "-sha256",
                   "-out", self._path(name + ".csr"),
                   "-subj", "/CN=" + address])
        run_quiet(["openssl", "x509", "-req", "-sha256", "-in", self._path(name + ".csr"),
                   "-CA", self._path(issuer + ".pem"), "-CAkey", self._path(issuer + ".key"),
                   "-set_serial", str(serial), "-days", "30", "-extfile", ext,
                   "-out", self._path(name + ".pem")])
        return self._path(name + ".pem"), self._path(name + ".key")


def recv_until(s, marker, at_end=False):
    """What Socket S sends until Marker has come (with At_end: until it ends with Marker), or until
    the peer closes it."""
    data = b""
    while not (data.endswith(marker) if at_end else marker in data):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def prompt_command(path, line, prompt, timeout):
    """One command line on a prompting Unix socket (QEMU's human monitor, wirefilter's management):
    waits for the prompt, sends Line, returns the reply up to the next prompt (what came, if the
    peer closed the socket first)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        for attempt in range(50):  # the program may not have made the socket yet
            try:
                s.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if attempt == 49:
                    raise
                time.sleep(0.1)
        recv_until(s, prompt, at_end=True)
        s.sendall(line.encode() + b"\n")
        return recv_until(s, prompt)


def monitor_command(path, command):
    """One command on QEMU's human monitor socket; returns once QEMU has answered it."""
    prompt_command(path, command, b"(qemu) ", timeout=10)


class QmpEvents:
    """QEMU's QMP socket (made with server=on,wait=on, so QEMU runs the guest only once this is
    connected and no event can be missed): records every event with the host's monotonic time
    of its arrival until QEMU ends."""

    def __init__(self, path):
        self.path = path
        self.events = []  # (monotonic seconds, name, data)
        self.lock = threading.Lock()
        self.sock = None
        self.thread = None

    def start(self, proc, timeout=20.0):
        deadline = time.monotonic() + timeout
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("QEMU's QMP socket never accepted a connection")
                time.sleep(0.05)
        self.sock = s
        s.sendall(b'{"execute": "qmp_capabilities"}\n')
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        return self

    def _read(self):
        pending = b""
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                break
            if not data:
                break
            now = time.monotonic()
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    message = json.loads(line)
                except ValueError:
                    continue
                if "event" in message:
                    with self.lock:
                        self.events.append((now, message["event"], message.get("data", {})))

    def close(self):
        if self.thread is not None:
            self.thread.join(timeout=2)
        if self.sock is not None:
            self.sock.close()

    def shutdown(self):
        """(monotonic time, reason) of the first SHUTDOWN event, or (None, None)."""
        with self.lock:
            for when, name, data in self.events:
                if name == "SHUTDOWN":
                    return when, data.get("reason")
        return None, None


def read_stick_log(stick, work):
    """The bytes of \\OrvaneLog\\boot.log on the stick image, None when there is none."""
    out = os.path.join(work, "boot.log")
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    r = subprocess.run(["mcopy", "-n", "-i", stick, "::OrvaneLog/boot.log", out],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if r.returncode != 0 or not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        return f.read()


# ---- Secure Boot ---------------------------------------------------------------------------------
# Debian's test-enrolled variables: PK, KEK and db hold its test certificate and Secure Boot is
# enforced. The matching key ships with the package, encrypted with the passphrase its
# README.Debian gives; it is decrypted only into a run's own directory.
AAVMF_VARS_SECURE_BOOT = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
SECURE_BOOT_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
SECURE_BOOT_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
SECURE_BOOT_PASSPHRASE = "snakeoil"
SIGN_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "orvane-sign")
MAKE_ISO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "demo", "make-iso.sh")


class SecureBootSigner:
    """Signs EFI images for the Secure Boot firmware with sbsign, using the test key decrypted into
    work/secure-boot (mode 0700); also a throwaway key and certificate the firmware does not trust."""

    def __init__(self, work):
        self.dir = os.path.join(work, "secure-boot")
        os.makedirs(self.dir, mode=0o700, exist_ok=True)
        self.key = os.path.join(self.dir, "db.key")
        self.cert = SECURE_BOOT_CERT
        run_quiet(["openssl", "pkey", "-in", SECURE_BOOT_KEY, "-passin", f"pass:{SECURE_BOOT_PASSPHRASE}",
                   "-out", self.key])
        self._untrusted = None

    def sign(self, source, target=None, trusted=True):
        """sbsign Source into Target (default: in place) with the db key, or with a key the db lacks."""
        key, cert = (self.key, self.cert) if trusted else self.untrusted()
        target = target or source
        signed = target + ".sbsign"
        run_quiet(["sbsign", "--key", key, "--cert", cert, "--output", signed, source])
        os.replace(signed, target)
        return target

    @staticmethod
    def unsigned(source, target):
        """Target: Source without any signature (a build may sign the product itself)."""
        shutil.copyfile(source, target)
        for _ in range(8):  # sbattach removes one signature at a time; it fails once none is left
            if subprocess.run(["sbattach", "--remove", target], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode != 0:
                break
        return target

    def untrusted(self):
        if self._untrusted is None:
            key, cert = os.path.join(self.dir, "untrusted.key"), os.path.join(self.dir, "untrusted.pem")
            run_quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                       "-subj", "/CN=Not in the firmware's db", "-keyout", key, "-out", cert])
            self._untrusted = (key, cert)
        return self._untrusted


def publisher_sign(path, key):
    """Writes path.RSIG, the publisher's detached signature, with tools/orvane-sign and Key."""
    run_quiet(["python3", SIGN_TOOL, "sign", key, path, "-o", path + ".RSIG"])


def iso_loader(iso, work):
    """EFI/BOOT/BOOTAA64.EFI of a recovery ISO's El Torito boot image (as make-iso.sh lays it out),
    copied to a file in work."""
    os.makedirs(work, exist_ok=True)
    image = os.path.join(work, "efiboot.img")
    loader = os.path.join(work, "BOOTAA64.EFI")
    run_quiet(["xorriso", "-osirrox", "on", "-indev", iso, "-extract", "/efiboot.img", image])
    os.chmod(image, 0o644)
    run_quiet(["mcopy", "-n", "-i", image, "::EFI/BOOT/BOOTAA64.EFI", loader])
    return loader


def make_iso(loader, iso, work, volume_id):
    """A recovery ISO holding Loader as its boot loader, made as the demo build makes it."""
    env = dict(os.environ, PATH="/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    subprocess.run(["bash", MAKE_ISO, loader, iso, work, volume_id], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE, env=env)


class SignedTree:
    """A served tree whose EFI content is signed for the Secure Boot firmware and by the
    publisher: every .efi (but the product, which the run signs itself) sbsigned and its .RSIG
    made again over the signed bytes; every recovery ISO made again from its loader, sbsigned,
    with a new .RSIG. Original is the tree as the build made it (unsigned for the firmware)."""

    def __init__(self, www, original, signer, publisher_key, work):
        self.www, self.original, self.signer, self.key = www, original, signer, publisher_key
        self.work = os.path.join(work, "signed-tree")
        if not publisher_key or not os.path.exists(publisher_key):
            raise RuntimeError("signed content needs the build's publisher key (--publisher-key)")

    def path(self, relative):
        return os.path.join(self.www, relative)

    def sign_all(self):
        for folder, _, files in os.walk(self.www):
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.lower().endswith(".efi") and name != "OrvaneServices.efi":
                    self.put_app(os.path.relpath(path, self.www), trusted=True)
                elif name.upper().endswith(".ISO"):
                    self.put_iso(os.path.relpath(path, self.www), loader="trusted")

    def put_app(self, relative, trusted=True, source=None):
        """The build's application at Relative (or Source), signed for the firmware (trusted),
        with a key the firmware lacks (trusted=False) or not at all (None); then its .RSIG."""
        target = self.path(relative)
        self.signer.unsigned(source or os.path.join(self.original, relative), target)
        if trusted is not None:
            self.signer.sign(target, trusted=trusted)
        publisher_sign(target, self.key)

    def put_iso(self, relative, loader="trusted"):
        """The build's recovery ISO at Relative made again with its loader signed for the
        firmware ("trusted") or as built ("unsigned"); then its .RSIG."""
        name = os.path.basename(relative)
        scratch = os.path.join(self.work, name)
        built = iso_loader(os.path.join(self.original, relative), scratch)
        if loader == "trusted":
            self.signer.sign(built)
        make_iso(built, self.path(relative), os.path.join(scratch, "iso"), name.rsplit("_ARM64", 1)[0])
        publisher_sign(self.path(relative), self.key)
