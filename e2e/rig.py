"""What the QEMU rigs share (run_scenario.py, download/run_download.py): the firmware files, the
guest's view of the test server, console cleaning, the test certificates, nginx on loopback (HTTP
and HTTPS), QEMU's monitor, the stick's log.
"""

import json
import os
import re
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


class TestPki:
    """A test CA and a second, unrelated CA, with RSA server certificates made with openssl per
    run, and DH parameters for the DHE suites:
      server        of the test CA, for the address the guest uses (IP SAN GUEST_SERVER);
      other_server  of the unrelated CA, for that address;
      other_name    of the test CA, for another address (OTHER_SERVER).
    ca_der is the test CA's certificate in DER, as the platform's TLS CA holds it."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pki")
        os.mkdir(self.dir)
        self.dhparam = self._path("dh.pem")
        run_quiet(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "dh_param:ffdhe2048",
                   "-out", self.dhparam])
        self.ca = self._authority("ca", "Orvane download test CA")
        self.other_ca = self._authority("other-ca", "Unrelated test CA")
        self.server = self._server("server", "ca", 2, GUEST_SERVER)
        self.other_server = self._server("other-server", "other-ca", 3, GUEST_SERVER)
        self.other_name = self._server("other-name", "ca", 4, OTHER_SERVER)
        self.ca_der = self._path("ca.der")
        run_quiet(["openssl", "x509", "-in", self.ca, "-outform", "DER", "-out", self.ca_der])

    def listener(self, which):
        """An HTTPS listener of Nginx presenting the certificate `which` ("server", "other_server",
        "other_name")."""
        return (*getattr(self, which), self.dhparam)

    def _path(self, name):
        return os.path.join(self.dir, name)

    def _authority(self, name, subject):
        run_quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
                   "-keyout", self._path(name + ".key"), "-out", self._path(name + ".pem"), "-days", "30",
                   "-subj", "/CN=" + subject,
                   "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        return self._path(name + ".pem")

    def _server(self, name, issuer, serial, address):
        ext = self._path(name + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=IP:{address}\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
        run_quiet(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-sha256",
                   "-keyout", self._path(name + ".key"), "-out", self._path(name + ".csr"),
                   "-subj", "/CN=" + address])
        run_quiet(["openssl", "x509", "-req", "-sha256", "-in", self._path(name + ".csr"),
                   "-CA", self._path(issuer + ".pem"), "-CAkey", self._path(issuer + ".key"),
                   "-set_serial", str(serial), "-days", "30", "-extfile", ext,
                   "-out", self._path(name + ".pem")])
        return self._path(name + ".pem"), self._path(name + ".key")


# The access-log fields the checks read (Nginx.requests()), one line per request.
REQUEST_FIELDS = ["request", "status", "bytes", "range", "agent", "host", "protocol", "cipher", "connection"]
REQUEST_FIELDS_FORMAT = ("'$request|$status|$body_bytes_sent|$http_range|$http_user_agent|$http_host|"
                         "$ssl_protocol|$ssl_cipher|$http_connection'")


class Nginx:
    """nginx on free loopback ports serving root, with everything in work: one listener per entry
    of `listeners`, None for plain HTTP, (certificate, key, dhparam) for HTTPS (TLS 1.2, RSA, no
    elliptic-curve suites). log_format, when given, replaces nginx's combined access-log lines
    (REQUEST_FIELDS_FORMAT: the lines requests() reads). rate, when given, is nginx's limit_rate
    for every response (e.g. "400k" bytes a second), so that a transfer lasts long enough to be
    cut part-way."""

    def __init__(self, work, root, listeners=(None,), log_format=None, rate=None):
        self.dir = work
        self.root = root
        self.listeners = list(listeners)
        self.log_format = log_format
        self.rate = rate
        self.ports = []
        self.proc = None

    @property
    def port(self):
        """The first listener's port, None before start()."""
        return self.ports[0] if self.ports else None

    def _server(self, port, tls):
        if tls is None:
            return f"server {{ listen 127.0.0.1:{port}; root {self.root}; }}"
        cert, key, dhparam = tls
        return (f"server {{ listen 127.0.0.1:{port} ssl; root {self.root};\n"
                f"  ssl_certificate {cert}; ssl_certificate_key {key}; ssl_dhparam {dhparam};\n"
                f"  ssl_protocols TLSv1.2; ssl_ciphers \"{NON_EC_CIPHERS}\"; ssl_prefer_server_ciphers on; }}")

    def _config(self, ports):
        d = self.dir
        servers = "\n  ".join(self._server(p, tls) for p, tls in zip(ports, self.listeners))
        if self.log_format is None:
            access_log = f"access_log {d}/nginx-access.log;"
        else:
            access_log = f"log_format probe {self.log_format};\n  access_log {d}/nginx-access.log probe;"
        return f"""
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log info;
events {{ worker_connections 64; }}
http {{
  {access_log}
  client_body_temp_path {d}/nginx-body;
  proxy_temp_path {d}/nginx-proxy;
  fastcgi_temp_path {d}/nginx-fastcgi;
  uwsgi_temp_path {d}/nginx-uwsgi;
  scgi_temp_path {d}/nginx-scgi;
  default_type application/octet-stream;
  keepalive_timeout 30s;
  {"" if self.rate is None else f"limit_rate {self.rate};"}
  {servers}
}}
"""

    def start(self):
        conf = os.path.join(self.dir, "nginx.conf")
        for _ in range(5):
            ports = [free_port() for _ in self.listeners]
            if len(set(ports)) != len(ports):
                continue
            with open(conf, "w") as f:
                f.write(self._config(ports))
            if self._launch(conf):
                self.ports = ports
                return self
            kill_group(self.proc)  # most likely a port was taken meanwhile: try others
        raise RuntimeError("nginx did not start; see " + os.path.join(self.dir, "nginx-error.log"))

    def restart(self, down_seconds):
        """Kills the server (its open connections break off), waits, and starts it again on the
        same ports, from the same configuration; the logs go on."""
        self.stop()
        time.sleep(down_seconds)
        if not self._launch(os.path.join(self.dir, "nginx.conf")):
            raise RuntimeError("nginx did not start again; see " + os.path.join(self.dir, "nginx-error.log"))

    def _launch(self, conf):
        pid_file = os.path.join(self.dir, "nginx.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)  # a killed nginx leaves it behind
        self.proc = subprocess.Popen(
            ["nginx", "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "nginx-error.log")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        return self._wait_listening(pid_file)

    def _wait_listening(self, pid_file):
        """nginx writes its pid file once every listening socket is open (it exits when one cannot
        be bound). Nothing connects to find out, so the logs hold what the clients did alone."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(pid_file) as f:
                    if f.read().strip() == str(self.proc.pid):
                        return True
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        kill_group(self.proc)

    def access_log(self):
        path = os.path.join(self.dir, "nginx-access.log")
        return open(path).read() if os.path.exists(path) else ""

    def error_log(self):
        path = os.path.join(self.dir, "nginx-error.log")
        return open(path).read() if os.path.exists(path) else ""

    def requests(self):
        """One dict of REQUEST_FIELDS per served request (log_format REQUEST_FIELDS_FORMAT)."""
        return [dict(zip(REQUEST_FIELDS, line.rstrip("\n").split("|")))
                for line in self.access_log().splitlines() if line.strip()]


def monitor_command(path, command):
    """One command on QEMU's human monitor socket; returns once QEMU has answered it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        for _ in range(50):  # QEMU may not have made the socket yet
            try:
                s.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                time.sleep(0.1)
        reply = b""
        while not reply.endswith(b"(qemu) "):
            reply += s.recv(4096)
        s.sendall(command.encode() + b"\n")
        reply = b""
        while b"(qemu) " not in reply:
            reply += s.recv(4096)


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
