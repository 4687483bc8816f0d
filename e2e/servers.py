"""The servers the rigs put in front of the guest: nginx, lighttpd and Apache httpd serving a static
tree, each from a configuration written into the run's directory and run in the foreground (never
a system service), and the fault front (faultfront.py) that stands between the guest and one of
them. All of them start(), stop() and give requests(); the file servers also restart(down).

A file server listens on one or more ports of an address (default: free loopback ports), one per
entry of `listeners`: None for plain HTTP, (certificate, key, dhparam) for HTTPS with TLS 1.2 and
the suites without elliptic curves (rig.TestPki.listener() gives them). `rate` (nginx's
limit_rate form: "256k", "1m" or bytes; None: unlimited) limits each response's speed, so that a
transfer lasts long enough to be cut mid-file. `prefix` is a command the server is started under
(the link rig's network namespace). `graceful`: stop() and restart() end the server with SIGTERM,
its own way of stopping, which lets it finish the log lines of what it was serving; without it
(nginx's default) the process is killed, its connections break off at once.

Every server keeps its access log in one format, one line per request:

    "GET /path HTTP/1.1" 206 10 range="bytes=0-" if_range="-" content_range="bytes 0-9/10" length="10"
      host="10.0.2.100" agent="..." connection="keep-alive" protocol="TLSv1.2" cipher="AES256-GCM-SHA384"

(on one line: the request, the status, the body bytes sent, the request's Range and If-Range
headers, the response's Content-Range and Content-Length, the request's Host, User-Agent and
Connection headers, the connection's TLS protocol and suite; "-" where there was none), read back
by requests() as one dict per line.

Run as a program, it starts one of them in the foreground for a caller outside Python (the host
tests' nginx), prints "listening PORT" once it listens and stops it on SIGTERM or SIGINT or when
its standard input closes, so that a caller that dies leaves no server behind:

    python3 e2e/servers.py serve nginx --work DIR --root DIR [--address A] [--port P]
        [--forbidden PREFIX] [--sendfile]
"""

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

from rig import NON_EC_CIPHERS, free_port, kill_group

APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
KINDS = ("nginx", "lighttpd", "apache")

# The fields of an access-log line, in order; each server's format below writes them.
FIELDS = ("request", "status", "bytes", "range", "if_range", "content_range", "length", "host", "agent",
          "connection", "protocol", "cipher")
QUOTED = FIELDS[3:]
# A quoted value as the servers escape it: nginx writes a quote as \x22, lighttpd and Apache as \".
VALUE = r'((?:[^"\\]|\\.)*)'
LOG_LINE = re.compile(r'^"(?P<request>' + VALUE[1:] + r'" (?P<status>\d+) (?P<bytes>\S+) '
                      + " ".join(f'{name}="(?P<{name}>{VALUE[1:]}"' for name in QUOTED))
ESCAPE = re.compile(r"\\x([0-9A-Fa-f]{2})|\\(.)")


def unescape(value):
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)) if m.group(1) else m.group(2), value)


def log_format(request, status, sent, headers, protocol="-", cipher="-"):
    """A server's access-log format from its own spellings of the fields (headers: one per QUOTED
    field but the TLS ones)."""
    quoted = dict(zip(QUOTED, list(headers) + [protocol, cipher]))
    return f'"{request}" {status} {sent} ' + " ".join(f'{name}="{quoted[name]}"' for name in QUOTED)


def requests(log_text, server=""):
    """One dict of FIELDS (and "server": the kind that logged it) per line of an access log in the
    format above; "-" values become "" ("0" for bytes)."""
    out = []
    for line in log_text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            q = {k: ("" if v == "-" else unescape(v)) for k, v in m.groupdict().items()}
            q["bytes"] = q["bytes"] or "0"
            q["server"] = server
            out.append(q)
    return out


def bytes_per_second(rate):
    """nginx's rate form ("256k", "1m", "65536") in bytes per second."""
    m = re.fullmatch(r"(\d+)([kKmM]?)", str(rate))
    if m is None:
        raise ValueError(f"a rate is a number with an optional k or m, not {rate!r}")
    return int(m.group(1)) * {"": 1, "k": 1024, "m": 1024 * 1024}[m.group(2).lower()]


# lighttpd's TLS module with mbedTLS (lighttpd-mod-mbedtls), the DHE-capable HTTPS server of
# Debian's packages (this host's OpenSSL, and so nginx, has no DHE suite). Its listeners allow
# TLS 1.2 with these suites alone (mbedTLS's "EDH+AESGCM"); its access log cannot give the
# connection's protocol and suite (lighttpd fills those fields only for CGI-like back ends).
LIGHTTPD_TLS_VERSION = "TLSv1.2"
LIGHTTPD_TLS_SUITES = ("DHE-RSA-AES256-GCM-SHA384", "DHE-RSA-AES128-GCM-SHA256")

# An HTTPS server's error-log line for a handshake that did not complete: nginx's, lighttpd's.
HANDSHAKE_FAILED = re.compile(r"while SSL handshaking|mod_mbedtls_ssl_handshake: ")


def served_tls(request):
    """(protocol, suites) a served request (a requests() dict) went over: nginx logs the
    connection's own; for lighttpd the only ones its listener allows."""
    if request.get("server") == "lighttpd":
        return LIGHTTPD_TLS_VERSION, LIGHTTPD_TLS_SUITES
    return request["protocol"], (request["cipher"],)


class FileServer:
    """What the three servers share: the ports (kept over restarts), the process, the logs."""

    name = ""
    graceful = True

    def __init__(self, work, root, listeners=(None,), rate=None, address="127.0.0.1", port=None, prefix=(),
                 graceful=None):
        self.dir = os.path.abspath(work)
        self.root = os.path.abspath(root)
        self.listeners = list(listeners)
        self.rate = rate
        self.address = address
        self.fixed_port = port
        self.prefix = list(prefix)
        if graceful is not None:
            self.graceful = graceful
        self.ports = []
        self.proc = None

    @property
    def port(self):
        """The first listener's port, None before start()."""
        return self.ports[0] if self.ports else None

    def path(self, name):
        return os.path.join(self.dir, f"{self.name}-{name}")

    def _command(self, conf):
        raise NotImplementedError

    def _config(self, ports):
        raise NotImplementedError

    def _prepare(self):
        """Whatever the server needs beside its configuration (folders, permissions)."""

    def _launch(self, ports):
        conf = self.path("server.conf")
        with open(conf, "w") as f:
            f.write(self._config(ports))
        pid_file = self.path("server.pid")
        if os.path.exists(pid_file):
            os.unlink(pid_file)  # a killed server leaves it behind
        self.proc = subprocess.Popen(self.prefix + self._command(conf), stdin=subprocess.DEVNULL,
                                     stdout=open(self.path("stdout.log"), "ab"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        return self._wait_listening(ports)

    def _wait_listening(self, ports):
        """nginx and lighttpd write their pid file once every listening socket is open (they exit
        when one cannot be bound): nothing connects to find out, so the logs hold what the clients
        did alone."""
        pid_file = self.path("server.pid")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with open(pid_file) as f:
                    if f.read().strip() == str(self.proc.pid):
                        return True
            except FileNotFoundError:
                pass
            time.sleep(0.01)
        return False

    def start(self):
        self._prepare()
        for _ in range(5):
            ports = [self.fixed_port] if self.fixed_port is not None else [free_port() for _ in self.listeners]
            if len(set(ports)) != len(ports):
                continue
            if self._launch(ports):
                self.ports = ports
                return self
            kill_group(self.proc)  # most likely a port was taken meanwhile: try others
        raise RuntimeError(f"{self.name} did not start; see {self.path('stdout.log')} and {self.path('error.log')}")

    def stop(self):
        """Ends the server: killed, or (graceful) SIGTERM and after 5 s whatever is left killed."""
        if self.graceful and self.proc is not None and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        kill_group(self.proc)

    def restart(self, down=0.0):
        """Stops the server (its open connections break off) and starts it again on the same ports
        after Down seconds, from the same configuration; the logs go on."""
        self.stop()
        time.sleep(down)
        deadline = time.monotonic() + 10
        while not self._launch(self.ports):
            kill_group(self.proc)
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not start again on port {self.port}")
            time.sleep(0.2)

    def _read(self, name):
        path = self.path(name)
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def access_log(self):
        return self._read("access.log")

    def error_log(self):
        return self._read("error.log")

    def requests(self):
        """One dict of FIELDS per served request, in log order."""
        return requests(self.access_log(), self.name)

    def kib_per_second(self):
        return max(1, bytes_per_second(self.rate) // 1024)


class Nginx(FileServer):
    """nginx; besides the family's options, `forbidden`: a path prefix every server answers with
    403 (None: none), and `sendfile`: files sent by the kernel's sendfile() instead of read and
    written by nginx (the way a stock nginx serves)."""

    name = "nginx"
    graceful = False
    LOG_FORMAT = log_format("$request", "$status", "$body_bytes_sent",
                            ("$http_range", "$http_if_range", "$sent_http_content_range",
                             "$sent_http_content_length", "$http_host", "$http_user_agent", "$http_connection"),
                            "$ssl_protocol", "$ssl_cipher")

    def __init__(self, work, root, forbidden=None, sendfile=False, **options):
        super().__init__(work, root, **options)
        self.forbidden = forbidden
        self.sendfile = sendfile

    def _prepare(self):
        os.makedirs(self.path("temp"), exist_ok=True)

    def _command(self, conf):
        return ["nginx", "-p", self.dir, "-c", conf, "-e", self.path("error.log")]

    def _server(self, port, tls):
        forbidden = "" if self.forbidden is None else f"\n  location {self.forbidden} {{ return 403; }}"
        if tls is None:
            return f"server {{ listen {self.address}:{port}; root {self.root};{forbidden} }}"
        cert, key, dhparam = tls
        return (f"server {{ listen {self.address}:{port} ssl; root {self.root};\n"
                f"  ssl_certificate {cert}; ssl_certificate_key {key}; ssl_dhparam {dhparam};\n"
                f"  ssl_protocols TLSv1.2; ssl_ciphers \"{NON_EC_CIPHERS}\"; ssl_prefer_server_ciphers on;{forbidden} }}")

    def _config(self, ports):
        temp = self.path("temp")
        rate = "" if self.rate is None else f"limit_rate {self.rate};"
        sendfile = "sendfile on;" if self.sendfile else ""
        servers = "\n  ".join(self._server(p, tls) for p, tls in zip(ports, self.listeners))
        return f"""
daemon off;
master_process off;
worker_processes 1;
pid {self.path("server.pid")};
error_log {self.path("error.log")} info;
events {{ worker_connections 64; }}
http {{
  log_format probe '{self.LOG_FORMAT}';
  access_log {self.path("access.log")} probe;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  default_type application/octet-stream;
  keepalive_timeout 30s;
  {sendfile}
  {rate}
  {servers}
}}
"""


class Lighttpd(FileServer):
    """lighttpd; HTTPS through mod_mbedtls (TLS 1.2 with LIGHTTPD_TLS_SUITES): the first listener
    is the server's own port, every further one a socket of its own."""

    name = "lighttpd"
    PLAIN = 'ssl.engine = "disable"\n'  # a plain socket beside TLS ones (they inherit the server's engine)
    LOG_FORMAT = log_format("%r", "%s", "%b", ("%{Range}i", "%{If-Range}i", "%{Content-Range}o",
                                               "%{Content-Length}o", "%{Host}i", "%{User-Agent}i",
                                               "%{Connection}i")).replace('"', '\\"')

    def _command(self, conf):
        return ["lighttpd", "-D", "-f", conf]

    @staticmethod
    def _tls(tls):
        if tls is None:
            return ""
        cert, key, dhparam = tls
        return (f'ssl.engine = "enable"\nssl.pemfile = "{cert}"\nssl.privkey = "{key}"\n'
                f'ssl.openssl.ssl-conf-cmd = ("MinProtocol" => "TLSv1.2", "MaxProtocol" => "TLSv1.2",\n'
                f'  "CipherString" => "EDH+AESGCM", "DHParameters" => "{dhparam}")\n')

    def _config(self, ports):
        tls = any(t is not None for t in self.listeners)
        modules = '"mod_accesslog", "mod_mbedtls"' if tls else '"mod_accesslog"'
        # Every handshake that ends unfinished noted in the error log (as nginx's level info does).
        noise = 'debug.log-ssl-noise = "enable"\n' if tls else ""
        rate = "" if self.rate is None else f"connection.kbytes-per-second = {self.kib_per_second()}\n"
        others = "".join(f'$SERVER["socket"] == "{self.address}:{p}" {{\n{self._tls(t) or (self.PLAIN if tls else "")}}}\n'
                         for p, t in zip(ports[1:], self.listeners[1:]))
        return f"""
server.modules = ( {modules} )
server.document-root = "{self.root}"
server.bind = "{self.address}"
server.port = {ports[0]}
{self._tls(self.listeners[0])}server.pid-file = "{self.path("server.pid")}"
server.errorlog = "{self.path("error.log")}"
{noise}server.max-keep-alive-idle = 30
mimetype.assign = ( "" => "application/octet-stream" )
accesslog.filename = "{self.path("access.log")}"
accesslog.format = "{self.LOG_FORMAT}"
{rate}{others}"""


class Apache(FileServer):
    """Apache httpd 2.4 (event MPM) with only the modules a static tree needs, loaded by the
    configuration itself; mod_ratelimit for the rate; plain HTTP. Run as root, its children serve
    as www-data, so the tree and the run's directory are made readable for it."""

    name = "apache"
    LOG_FORMAT = log_format("%r", "%>s", "%B", ("%{Range}i", "%{If-Range}i", "%{Content-Range}o",
                                                "%{Content-Length}o", "%{Host}i", "%{User-Agent}i",
                                                "%{Connection}i")).replace('"', '\\"')

    def _prepare(self):
        if any(t is not None for t in self.listeners) or len(self.listeners) != 1:
            raise ValueError("the rig's Apache serves one plain HTTP listener")
        for top in (self.dir, self.root):
            os.chmod(top, 0o755)
        for folder, dirs, files in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)

    def _command(self, conf):
        return [APACHE, "-f", conf, "-DFOREGROUND"]

    def _wait_listening(self, ports):
        """Apache is ready once a connection is taken (one without a request, which it does not log)."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection((self.address, ports[0]), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def _config(self, ports):
        modules = ["mpm_event", "authz_core", "mime"] + (["ratelimit", "env"] if self.rate is not None else [])
        loads = "\n".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so" for m in modules)
        rate = "" if self.rate is None else \
            f"  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit {self.kib_per_second()}\n"
        user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
        return f"""
{loads}
ServerRoot "{self.dir}"
ServerName {self.address}
Listen {self.address}:{ports[0]}
PidFile "{self.path("server.pid")}"
DefaultRuntimeDir "{self.dir}"
Mutex file:{self.dir} default
ErrorLog "{self.path("error.log")}"
LogLevel warn
{user}StartServers 1
ServerLimit 1
ThreadsPerChild 16
MaxRequestWorkers 16
KeepAlive On
KeepAliveTimeout 30
TypesConfig /dev/null
DocumentRoot "{self.root}"
<Directory "{self.root}">
  Require all granted
{rate}</Directory>
LogFormat "{self.LOG_FORMAT}" probe
CustomLog "{self.path("access.log")}" probe
"""


CLASSES = {"nginx": Nginx, "lighttpd": Lighttpd, "apache": Apache}


def server(kind, work, root, **options):
    """A file server of this kind ("nginx", "lighttpd", "apache"), not yet started; options as
    FileServer takes them."""
    if kind not in CLASSES:
        raise ValueError(f"unknown server {kind!r}; one of {', '.join(KINDS)}")
    return CLASSES[kind](work, root, **options)


def https_server(fw, work, root, listeners, rate=None):
    """The HTTPS server for the firmware Fw (firmware.Firmware), not yet started: nginx where the
    firmware offers suites with RSA key exchange, lighttpd with mbedTLS where it offers the DHE-RSA
    suites alone (this host's OpenSSL, nginx's, has none of them)."""
    kind = "lighttpd" if all(suite.startswith("DHE-RSA-") for suite in fw.tls_suites) else "nginx"
    return server(kind, work, root, listeners=listeners, rate=rate)


def _end_with_stdin(stop):
    """Sets Stop once standard input closes."""
    while os.read(0, 4096):  # the descriptor itself: a daemon thread must hold no lock of sys.stdin
        pass
    stop.set()


def serve(argv=None):
    parser = argparse.ArgumentParser(prog="servers.py", description="Serves a tree with one of the rig's servers.")
    commands = parser.add_subparsers(dest="command", required=True)
    one = commands.add_parser("serve", help="run one server in the foreground until stopped")
    one.add_argument("kind", choices=KINDS)
    one.add_argument("--work", required=True, help="the folder for its configuration and logs")
    one.add_argument("--root", required=True, help="the tree it serves")
    one.add_argument("--address", default="127.0.0.1")
    one.add_argument("--port", type=int, help="the port (default: a free one)")
    one.add_argument("--forbidden", metavar="PREFIX", help="a path prefix answered with 403 (nginx)")
    one.add_argument("--sendfile", action="store_true", help="files sent with sendfile() (nginx)")
    args = parser.parse_args(argv)
    options = {"address": args.address, "port": args.port}
    if args.forbidden is not None:
        options["forbidden"] = args.forbidden
    if args.sendfile:
        options["sendfile"] = True
    srv = server(args.kind, args.work, args.root, **options)
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    try:
        srv.start()
    except RuntimeError as e:
        print(e, file=sys.stderr)
        srv.stop()
        return 1
    try:
        print(f"listening {srv.port}", flush=True)
        threading.Thread(target=_end_with_stdin, args=(stop,), daemon=True).start()
        while not stop.is_set():  # polled (a signal handler must not wait for the event's lock), often: a
            time.sleep(0.01)      # host test waits for the server's end at every case's end
            if srv.proc.poll() is not None:
                print(f"{srv.name} ended on its own (status {srv.proc.returncode}); see {srv.path('error.log')}",
                      file=sys.stderr)
                return 1
        return 0
    finally:
        srv.stop()


if __name__ == "__main__":
    sys.exit(serve())
