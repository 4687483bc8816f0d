"""The file servers a fleet uses, each serving a static tree on a free loopback port from a
configuration written into the run's directory and run in the foreground (never a system service):
nginx, lighttpd and Apache httpd.

Each keeps an access log in one format, one line per request:

    "GET /path HTTP/1.1" 206 range="bytes=0-" content_range="bytes 0-9/10" length="10"

(the request's Range header, the status, and the Content-Range and Content-Length the response
carried; "-" or an empty value where there was none), so checks read any server's log alike.
`rate` (nginx's limit_rate form: "256k", "1m" or bytes; None: unlimited) limits each response's
speed, so that a transfer lasts long enough to be cut mid-file. `restart(down)` ends the server
process and starts it again on the same port after `down` seconds, as an operator restarting a
server does.
"""

import os
import re
import signal
import socket
import subprocess
import time

import rig

APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
ACCESS_LOG = "access.log"
KINDS = ("nginx", "lighttpd", "apache")

# One access-log line: the request, status, Range, Content-Range and Content-Length.
LOG_LINE = re.compile(r'^"(?P<request>[^"]*)" (?P<status>\d+) range="(?P<range>[^"]*)" '
                      r'content_range="(?P<content_range>[^"]*)" length="(?P<length>[^"]*)"')


def bytes_per_second(rate):
    """nginx's rate form ("256k", "1m", "65536") in bytes per second."""
    m = re.fullmatch(r"(\d+)([kKmM]?)", str(rate))
    if m is None:
        raise ValueError(f"a rate is a number with an optional k or m, not {rate!r}")
    return int(m.group(1)) * {"": 1, "k": 1024, "m": 1024 * 1024}[m.group(2).lower()]


def requests(log_text):
    """One dict per line of an access log in the common format above; "-" values become ""."""
    out = []
    for line in log_text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            out.append({k: ("" if v == "-" else v) for k, v in m.groupdict().items()})
    return out


class FileServer:
    """What the three servers share: a free port (kept over restarts), the process, the log."""

    name = ""

    def __init__(self, work, root, rate=None):
        self.dir = work
        self.root = os.path.abspath(root)
        self.rate = rate
        self.port = None
        self.proc = None

    def _path(self, name):
        return os.path.join(self.dir, f"{self.name}-{name}")

    def _command(self, conf):
        raise NotImplementedError

    def _config(self, port):
        raise NotImplementedError

    def _prepare(self):
        """Whatever the server needs beside its configuration (folders, permissions)."""

    def _launch(self, port):
        conf = self._path("server.conf")
        with open(conf, "w") as f:
            f.write(self._config(port))
        self.proc = subprocess.Popen(self._command(conf), stdin=subprocess.DEVNULL,
                                     stdout=open(self._path("stdout.log"), "ab"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        return self._wait_listening(port)

    def _wait_listening(self, port):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    return True
            except OSError:
                time.sleep(0.05)
        return False

    def start(self):
        self._prepare()
        for _ in range(5):
            port = rig.free_port()
            if self._launch(port):
                self.port = port
                return self
            rig.kill_group(self.proc)  # most likely the port was taken meanwhile: try another
        raise RuntimeError(f"{self.name} did not start; see {self._path('stdout.log')} and its error log")

    def stop(self):
        """Ends the server: SIGTERM (each server's own way of stopping, which lets it write the
        log lines of what it was serving), after 5 s whatever is left is killed."""
        if self.proc is None or self.proc.poll() is not None:
            rig.kill_group(self.proc)
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        rig.kill_group(self.proc)

    def restart(self, down=0.0):
        """Stops the server and starts it again on the same port after Down seconds."""
        self.stop()
        time.sleep(down)
        deadline = time.monotonic() + 10
        while not self._launch(self.port):
            rig.kill_group(self.proc)
            if time.monotonic() > deadline:
                raise RuntimeError(f"{self.name} did not start again on port {self.port}")
            time.sleep(0.2)

    def access_log(self):
        path = self._path(ACCESS_LOG)
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def error_log(self):
        path = self._path("error.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def kib_per_second(self):
        return max(1, bytes_per_second(self.rate) // 1024)


class Nginx(FileServer):
    name = "nginx"
    LOG_FORMAT = ('\'"$request" $status range="$http_range" content_range="$sent_http_content_range" '
                  'length="$sent_http_content_length"\'')

    def _prepare(self):
        os.makedirs(self._path("temp"), exist_ok=True)

    def _command(self, conf):
        return ["nginx", "-p", self.dir, "-c", conf, "-e", self._path("error.log")]

    def _config(self, port):
        temp = self._path("temp")
        rate = "" if self.rate is None else f"limit_rate {self.rate};"
        return f"""
daemon off;
master_process off;
worker_processes 1;
pid {self._path("server.pid")};
error_log {self._path("error.log")} info;
events {{ worker_connections 64; }}
http {{
  log_format probe {self.LOG_FORMAT};
  access_log {self._path(ACCESS_LOG)} probe;
  client_body_temp_path {temp}/body;
  proxy_temp_path {temp}/proxy;
  fastcgi_temp_path {temp}/fastcgi;
  uwsgi_temp_path {temp}/uwsgi;
  scgi_temp_path {temp}/scgi;
  default_type application/octet-stream;
  keepalive_timeout 30s;
  {rate}
  server {{ listen 127.0.0.1:{port}; root {self.root}; }}
}}
"""


class Lighttpd(FileServer):
    name = "lighttpd"

    def _command(self, conf):
        return ["lighttpd", "-D", "-f", conf]

    def _config(self, port):
        rate = "" if self.rate is None else f"connection.kbytes-per-second = {self.kib_per_second()}\n"
        return f"""
server.modules = ( "mod_accesslog" )
server.document-root = "{self.root}"
server.bind = "127.0.0.1"
server.port = {port}
server.pid-file = "{self._path("server.pid")}"
server.errorlog = "{self._path("error.log")}"
server.max-keep-alive-idle = 30
mimetype.assign = ( "" => "application/octet-stream" )
accesslog.filename = "{self._path(ACCESS_LOG)}"
accesslog.format = "\\"%r\\" %s range=\\"%{{Range}}i\\" content_range=\\"%{{Content-Range}}o\\" length=\\"%{{Content-Length}}o\\""
{rate}"""


class Apache(FileServer):
    """Apache httpd 2.4 (event MPM) with only the modules a static tree needs, loaded by the
    configuration itself; mod_ratelimit for the rate. Run as root, its children serve as
    www-data, so the tree and the run's directory are made readable for it."""

    name = "apache"

    def _prepare(self):
        for top in (self.dir, self.root):
            os.chmod(top, 0o755)
        for folder, dirs, files in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
            for f in files:
                os.chmod(os.path.join(folder, f), 0o644)

    def _command(self, conf):
        return [APACHE, "-f", conf, "-DFOREGROUND"]

    def _config(self, port):
        modules = ["mpm_event", "authz_core", "mime"] + (["ratelimit", "env"] if self.rate is not None else [])
        loads = "\n".join(f"LoadModule {m}_module {APACHE_MODULES}/mod_{m}.so" for m in modules)
        rate = "" if self.rate is None else \
            f"  SetOutputFilter RATE_LIMIT\n  SetEnv rate-limit {self.kib_per_second()}\n"
        user = "User www-data\nGroup www-data\n" if os.geteuid() == 0 else ""
        return f"""
{loads}
ServerRoot "{self.dir}"
ServerName 127.0.0.1
Listen 127.0.0.1:{port}
PidFile "{self._path("server.pid")}"
DefaultRuntimeDir "{self.dir}"
Mutex file:{self.dir} default
ErrorLog "{self._path("error.log")}"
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
LogFormat "\\"%r\\" %>s range=\\"%{{Range}}i\\" content_range=\\"%{{Content-Range}}o\\" length=\\"%{{Content-Length}}o\\"" probe
CustomLog "{self._path(ACCESS_LOG)}" probe
"""


def server(kind, work, root, rate=None):
    """A file server of this kind ("nginx", "lighttpd", "apache"), not yet started."""
    classes = {"nginx": Nginx, "lighttpd": Lighttpd, "apache": Apache}
    if kind not in classes:
        raise ValueError(f"unknown server {kind!r}; one of {', '.join(KINDS)}")
    return classes[kind](work, root, rate)
