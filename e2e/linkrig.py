"""A real, impaired link between the guest and a Linux end, for the QEMU scenarios.

    guest NIC -- tap "guest" --+ bridge "br0" +-- tap "sw" of vde_switch A      (namespace <id>-g)
                                                  | A's socket
                                               wirefilter: delay, jitter, loss, bandwidth
                                                  | B's socket
    dnsmasq (DHCP, DNS), nginx on 10.0.2.100 -- tap "sw" of vde_switch B         (namespace <id>-l)

QEMU runs in the guest's namespace on a tap there (QEMU 7.2 has no VDE back-end of its own);
everything else of the run runs in one of its two namespaces, made for the run and named after
the runner's process, so parallel runs never meet and a run's leftovers are found by its name.
The Linux end holds the address the demo build settings name (10.0.2.100) on a segment of its
own; dnsmasq hands the guest 10.0.2.15 and itself as router and DNS server, answers the names it
is given, says NXDOMAIN for every other name under orvane.test and forwards nothing. Nothing
leaves the two namespaces.

wirefilter's management socket changes the link while the guest runs (Loss, Silence).
"""

import ctypes
import os
import signal
import subprocess
import threading
import time

import servers
from rig import kill_group, prompt_command

SERVER = "10.0.2.100"
GUEST = "10.0.2.15"
GUEST_TAP = "guest"  # QEMU's tap in the guest's namespace (-netdev tap,ifname=...)
PREFIX = "orvlink-"

_PR_SET_PDEATHSIG = 1


def _die_with_runner():
    """In the child before exec: end with the runner, should it be killed before its clean-up."""
    os.setsid()
    ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _run(args):
    subprocess.run(args, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def _namespaces():
    out = subprocess.run(["ip", "netns", "list"], stdout=subprocess.PIPE, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _remove_namespace(name):
    pids = subprocess.run(["ip", "netns", "pids", name], stdout=subprocess.PIPE, text=True).stdout.split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass
    subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sweep_abandoned():
    """Removes the namespaces (and what still runs in them) of runs whose runner is gone."""
    for name in _namespaces():
        if not name.startswith(PREFIX):
            continue
        owner = name[len(PREFIX):].split("-")[0]
        if owner.isdigit() and not os.path.exists(f"/proc/{owner}"):
            _remove_namespace(name)


class Link:
    """What wirefilter does to both directions: delay "MS+JITTER" (uniform), loss in percent,
    bandwidth in bytes per second; None leaves that part out (a clean wire)."""

    def __init__(self, delay=None, loss=None, bandwidth=None):
        self.delay, self.loss, self.bandwidth = delay, loss, bandwidth

    def args(self):
        out = []
        if self.delay is not None:
            out += ["-d", f"{self.delay}U" if "+" in str(self.delay) else str(self.delay)]
        if self.loss is not None:
            out += ["-l", str(self.loss)]
        if self.bandwidth is not None:
            out += ["-b", str(self.bandwidth)]
        return out

    def __str__(self):
        parts = []
        if self.delay is not None:
            parts.append(f"delay {self.delay} ms")
        if self.loss is not None:
            parts.append(f"loss {self.loss} %")
        if self.bandwidth is not None:
            parts.append(f"{self.bandwidth} B/s")
        return ", ".join(parts) or "clean"


def _wait_listening(netns, kind, port, proc, seconds=5.0):
    """True once something in Netns listens on Port (kind "t" TCP, "u" UDP) while Proc runs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        out = subprocess.run(["ss", "-N", netns, f"-Hl{kind}n", f"sport = :{port}"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        if out.strip():
            return True
        time.sleep(0.05)
    return False


def _wait_path(path, proc, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline or proc.poll() is not None:
            return False
        time.sleep(0.05)
    return True


class LinkRig:
    """One run's two namespaces, switches, wirefilter, dnsmasq and nginx. start() lays it out,
    stop() removes all of it; record() is the link's log (each line stamped with the seconds
    since start)."""

    def __init__(self, link, names=(), port=8080):
        self.link = link
        self.names = dict(names)  # host name -> address dnsmasq answers
        self.port = port
        tag = f"{PREFIX}{os.getpid()}-{os.urandom(3).hex()}"
        self.guest_ns, self.end_ns = tag + "-g", tag + "-l"
        self.procs = []
        self.server = None
        self.lines = []
        self.loss = link.loss or 0
        self.lock = threading.Lock()
        self.started = None
        self.timers = []

    # ---- life ------------------------------------------------------------------------------
    def _spawn(self, name, args, netns, stdin=subprocess.DEVNULL):
        with open(os.path.join(self.work, f"{name}.log"), "wb") as log:
            proc = subprocess.Popen(["ip", "netns", "exec", netns] + args, stdin=stdin, stdout=log,
                                    stderr=subprocess.STDOUT, preexec_fn=_die_with_runner)
        self.procs.append(proc)
        return proc

    def start(self, work, www):
        if os.geteuid() != 0:
            raise RuntimeError("the link rig makes network namespaces and taps: run it as root")
        self.work = work
        sweep_abandoned()
        self.started = time.monotonic()
        for ns in (self.guest_ns, self.end_ns):
            _run(["ip", "netns", "add", ns])
            _run(["ip", "-n", ns, "link", "set", "lo", "up"])
        g, e = self.guest_ns, self.end_ns
        # The guest's side: QEMU's tap and switch A's tap on one bridge.
        _run(["ip", "-n", g, "tuntap", "add", "dev", GUEST_TAP, "mode", "tap"])
        _run(["ip", "-n", g, "link", "add", "br0", "type", "bridge", "forward_delay", "0", "stp_state", "0"])
        switches = {}
        for side, ns in (("a", g), ("b", e)):
            sock = os.path.join(work, f"switch-{side}")
            # The switch's console reads its standard input: keep it open (a pipe never written).
            proc = self._spawn(f"vde-switch-{side}", ["vde_switch", "--hub", "--sock", sock, "--tap", "sw"], ns,
                               stdin=subprocess.PIPE)
            if not _wait_path(os.path.join(sock, "ctl"), proc):
                raise RuntimeError(f"vde_switch {side} did not start; see {work}/vde-switch-{side}.log")
            switches[side] = sock
        for dev in (GUEST_TAP, "sw"):
            _run(["ip", "-n", g, "link", "set", dev, "master", "br0"])
            _run(["ip", "-n", g, "link", "set", dev, "up"])
        _run(["ip", "-n", g, "link", "set", "br0", "up"])
        # The Linux end.
        _run(["ip", "-n", e, "addr", "add", f"{SERVER}/24", "dev", "sw"])
        _run(["ip", "-n", e, "link", "set", "sw", "up"])
        self.mgmt = os.path.join(work, "wirefilter.mgmt")
        wirefilter = self._spawn(
            "wirefilter", ["wirefilter", "-v", f"{switches['a']}:{switches['b']}", "-M", self.mgmt]
            + self.link.args(), g, stdin=subprocess.PIPE)
        if not _wait_path(self.mgmt, wirefilter):
            raise RuntimeError(f"wirefilter did not start; see {work}/wirefilter.log")
        self.note(f"link {self.link}")
        shown = self.command("showinfo", note=False).decode(errors="replace").splitlines()
        self.note("wirefilter: " + "; ".join(" ".join(line.split()) for line in shown
                                            if line.startswith(("Loss ", "Delay ", "Bandw "))))
        dns = [f"--address=/{name}/{address}" for name, address in self.names.items()]
        dnsmasq = self._spawn("dnsmasq", [
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--user=root", "--group=root",
            "--interface=sw", "--bind-interfaces", "--except-interface=lo",
            f"--dhcp-range={GUEST},{GUEST},255.255.255.0,1h", "--dhcp-authoritative",
            f"--dhcp-leasefile={os.path.join(work, 'dnsmasq.leases')}", f"--pid-file={os.path.join(work, 'dnsmasq.pid')}",
            "--no-resolv", "--no-hosts", "--local=/orvane.test/", *dns, "--log-queries", "--log-dhcp",
            "--log-facility=-"], e)
        if not _wait_listening(e, "u", 67, dnsmasq):
            raise RuntimeError(f"dnsmasq did not start; see {work}/dnsmasq.log")
        self.server = servers.Nginx(work, www, address=SERVER, port=self.port, prefix=self.command_prefix(e)).start()
        return self

    def stop(self):
        for timer in self.timers:
            timer.cancel()
        if self.server is not None:
            self.server.stop()
        for proc in reversed(self.procs):
            kill_group(proc)
        for ns in (self.guest_ns, self.end_ns):
            _remove_namespace(ns)

    # ---- what the runner asks ---------------------------------------------------------------
    def command_prefix(self, netns=None):
        """QEMU runs in the guest's namespace (nginx in the Linux end's), and dies with the runner too."""
        return ["ip", "netns", "exec", netns or self.guest_ns, "setpriv", "--pdeathsig", "KILL", "--"]

    def access_log(self):
        return self.server.access_log() if self.server is not None else ""

    def requests(self):
        return self.server.requests() if self.server is not None else []

    def tcp_counters(self):
        """The Linux end's TCP counters (its /proc/net/snmp): {"OutSegs": N, "RetransSegs": M, ...}."""
        out = subprocess.run(["ip", "netns", "exec", self.end_ns, "cat", "/proc/net/snmp"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        rows = [line.split()[1:] for line in out.splitlines() if line.startswith("Tcp:")]
        return dict(zip(rows[0], map(int, rows[1]))) if len(rows) == 2 else {}

    def record(self):
        """The link's changes, the server's TCP segments sent and sent again, then dnsmasq's log
        (DHCP and every DNS query with its answer)."""
        counters = self.tcp_counters()
        self.note(f"server TCP: OutSegs {counters.get('OutSegs', '?')} RetransSegs {counters.get('RetransSegs', '?')}")
        with self.lock:
            notes = "".join(self.lines)
        return notes + "--- dnsmasq ---\n" + self.dnsmasq_log()

    def note(self, text):
        with self.lock:
            self.lines.append(f"[{time.monotonic() - self.started:8.3f}] {text}\n")

    def dnsmasq_log(self):
        path = os.path.join(self.work, "dnsmasq.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    # ---- changing the link while the guest runs --------------------------------------------
    def command(self, line, note=True):
        """One wirefilter management command, e.g. "loss 100"; fails unless it succeeded. Returns
        wirefilter's reply."""
        reply = prompt_command(self.mgmt, line, b"$ ", timeout=5)
        if b"1000 Success" not in reply:
            raise RuntimeError(f"wirefilter refused {line!r}: {reply!r}")
        if note:
            self.note(f"wirefilter: {line}")
        return reply

    def set_loss(self, percent):
        """The link loses Percent of the packets in either direction from now on."""
        self.command(f"loss {percent}")
        self.loss = percent

    def silence(self, seconds):
        """Every packet in either direction is lost from now for Seconds, then the link's loss
        before comes back."""
        self.command("loss 100")
        timer = threading.Timer(seconds, lambda: self.command(f"loss {self.loss}"))
        self.timers.append(timer)
        timer.start()


# ---- A step of a scenario that acts on the link (run_scenario.py calls act(rig, result)) ----
class Loss:
    """The link loses Percent of the packets in either direction from now on."""

    def __init__(self, percent, mark=None):
        self.percent, self.mark = percent, mark

    def act(self, rig, result):
        rig.set_loss(self.percent)


class Silence:
    """The link drops everything for Seconds from now; the steps go on meanwhile."""

    def __init__(self, seconds, mark=None):
        self.seconds, self.mark = seconds, mark

    def act(self, rig, result):
        rig.silence(self.seconds)
