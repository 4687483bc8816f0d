"""The servers a fleet runs (servers.py): the VDI and recovery roads against lighttpd and Apache
httpd as well as nginx, and a recovery whose server is restarted mid-image on each of the three.

Each server's own access log (the request's Range, the status, the Content-Range it answered with)
shows what the product asked for and what came back: the first request of every file asks for
`bytes=0-` and gets 206 with the whole file's range; after a restart the automatic retry asks for
exactly the bytes the product had not kept yet, and gets 206 with their range."""

import os

import servers
from scenarios import (DEMO_TREE, EXIT_THROUGH_MENU, FAMILY_000, FAMILY_Z7M, LOG_STICK, LogInOrder, LogLacks,
                       RestartServer, Scenario, Wait, exit_then_reset, recovery_steps, vdi_runs)
from product import (BOOTED_WINRE, IN_PROGRESS, KEPT_AT_FAILURE, LOADER_RETURNS, LOG_ISO_STARTED, LOG_RESUMED,
                     SIGNATURE, VDI_LAUNCHER, VDI_OPTIONS, VDI_RETURNS, WINRE_ISO, auto_retry, iso_auto_retry)

# started lands mid-file, however the guest's chunks fall and however late the console shows it.
RESUME_RATE = "256k"
RESTART_AFTER = 4.0
# What the product keeps when a transfer breaks off (its failure line in the log).


def served_size(r, path):
    return os.path.getsize(os.path.join(r.www, path.lstrip("/")))


def requests_for(r, path):
    return [q for q in servers.requests(r.http_log) if q["request"] == f"GET {path} HTTP/1.1"]


class ServedWhole:
    """The server's log shows Path requested with `Range: bytes=0-` and answered 206 with the whole
    file's Content-Range, and nothing else for it."""

    def __init__(self, path):
        self.path = path

    def check(self, r):
        size = served_size(r, self.path)
        want = [{"range": "bytes=0-", "status": "206", "content_range": f"bytes 0-{size - 1}/{size}"}]
        got = [{k: q[k] for k in ("range", "status", "content_range")} for q in requests_for(r, self.path)]
        return got == want, f"server log for {self.path}: {got}, not {want}"


class ResumedAtKept:
    """The transfer of Path broke off once, where the product's log says how many bytes it kept
    (N); the server's log then shows the resumption: `Range: bytes=N-`, 206, `Content-Range: bytes
    N-(size-1)/size`, as the last request for Path. Any request before it asked for bytes=0- (the
    cut one, which some servers do not log when their process ends during it)."""

    def __init__(self, path):
        self.path = path

    def check(self, r):
        if r.log is None:
            return False, "no boot.log on the stick"
        kept = KEPT_AT_FAILURE.findall(r.log)
        if len(kept) != 1:
            return False, f"boot.log shows {len(kept)} broken-off transfers, not one"
        n, size = int(kept[0]), served_size(r, self.path)
        if not 0 < n < size:
            return False, f"the product kept {n} of {size} bytes: the restart did not land mid-file"
        seen = requests_for(r, self.path)
        want = {"range": f"bytes={n}-", "status": "206", "content_range": f"bytes {n}-{size - 1}/{size}"}
        last = {k: seen[-1][k] for k in want} if seen else None
        earlier = [q["range"] for q in seen[:-1]]
        ok = last == want and all(rng == "bytes=0-" for rng in earlier) and len(earlier) <= 1
        return ok, f"server log for {self.path} after {n} bytes kept: {[dict(q) for q in seen]}, last not {want}"


def vdi(server):
    return Scenario(
        name=f"server-{server}-vdi",
        machine=FAMILY_000,
        stick=LOG_STICK,
        server=DEMO_TREE.but(kind=server),
        steps=[*vdi_runs(50), *EXIT_THROUGH_MENU],
        checks=[
            ServedWhole(VDI_LAUNCHER + SIGNATURE),
            ServedWhole(VDI_LAUNCHER),
            *exit_then_reset(70, VDI_OPTIONS, VDI_RETURNS),
        ],
        timeout=85,
    )


def recovery(server):
    return Scenario(
        name=f"server-{server}-recovery",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(kind=server),
        steps=recovery_steps(BOOTED_WINRE, within=60),
        checks=[
            ServedWhole(WINRE_ISO + SIGNATURE),
            ServedWhole(WINRE_ISO),
            LogInOrder(LOG_ISO_STARTED),
            *exit_then_reset(75, LOADER_RETURNS),
        ],
        timeout=90,
    )


def resumed(server):
    """The server is restarted while it sends the image: the connection ends, the
    automatic retry resumes at the bytes kept, the image verifies and boots."""
    return Scenario(
        name=f"server-{server}-restart-resumed",
        machine=FAMILY_Z7M,
        stick=LOG_STICK,
        server=DEMO_TREE.but(kind=server, rate=RESUME_RATE),
        steps=recovery_steps(BOOTED_WINRE, within=60, watch=[
            Wait(IN_PROGRESS, timeout=50, settle=RESTART_AFTER),  # the image's download (the signature's is done)
            RestartServer()]),
        checks=[
            ServedWhole(WINRE_ISO + SIGNATURE),
            ResumedAtKept(WINRE_ISO),
            LogInOrder(iso_auto_retry(5),
                       b"DEBUG: " + LOG_RESUMED,
                       LOG_ISO_STARTED),
            LogLacks(auto_retry(4)),
            *exit_then_reset(90, LOADER_RETURNS),
        ],
        timeout=105,  # below ctest's backstop of 120 s
    )


SCENARIOS = [vdi(s) for s in ("lighttpd", "apache")] + [recovery(s) for s in ("lighttpd", "apache")] + \
    [resumed(s) for s in servers.KINDS]
