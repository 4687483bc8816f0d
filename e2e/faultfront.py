"""A TCP front between QEMU's guestfwd and nginx that injects faults into chosen exchanges.

The guest's connections reach the front (one socat per connection, started by guestfwd); the
front passes requests and responses through unchanged and records each request line with its
Range header, each line stamped with the seconds since the front started ("[  12.345] ...").
The requests whose path matches Pattern get, one after the other, the faults of a plan (the
first matching request the plan's first entry, and so on; None or the end of the plan passes
a request through):

- Cut(N): forward only N bytes of the response (headers included), then close both sides, as a
  server or a link that drops mid-transfer;
- Stall(N): forward N bytes of the response, then nothing more, with the connection left open
  until the guest closes it (a server that stops sending);
- DropRange(): remove the request's Range header, so nginx answers 200 with the whole file, as
  a server that ignores byte ranges;
- RefuseRange(): replace the Range value by one beyond any file, so nginx answers 416;
- Answer(Response): answer the request with these bytes itself, nginx never sees it (a captive
  portal that answers every path with its own page).

A Cut may also change what nginx serves the moment it cuts (then=, called with the served tree's
folder; what it returns is recorded), as when the publisher replaces a file during an outage.
A request's If-Range header, when it has one, is recorded on a line of its own after it.

Faults fall at fixed byte counts, so runs repeat exactly. The firmware's HTTP client sends one
request at a time per connection (no pipelining) and GET requests without a body, so the
response bytes that follow a request belong to it.

It is not the host suites' fault server (tests/support/TestServer.h): that one answers the
model's HTTP layer itself, with the bytes the tests give it; this one stands in QEMU's guestfwd
path in front of the real nginx that serves the demo tree, so the guest meets a fault on the file
nginx serves and nginx's own answers to everything else.
"""

import os
import re
import socket
import threading
import time


class Cut:
    def __init__(self, after, then=None):
        self.after = after
        self.then = then


class Stall:
    def __init__(self, after):
        self.after = after


class DropRange:
    pass


class RefuseRange:
    RANGE = "bytes=999999999999-"


class Answer:
    def __init__(self, response):
        self.response = response


class FaultFront:
    def __init__(self, pattern, plan):
        self.pattern = re.compile(pattern)
        self.plan = list(plan)
        self.lock = threading.Lock()
        self.lines = []
        self.listener = None
        self.upstream_port = None
        self.threads = []
        self.sockets = []
        self.stopping = False
        self.connections = 0
        self.started = time.monotonic()

    # ---- the runner's side --------------------------------------------------------------
    def start(self, work_dir, upstream_port):
        self.upstream_port = upstream_port
        self.www = os.path.join(work_dir, "www")
        self.started = time.monotonic()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self._spawn(self._accept)
        return self.listener.getsockname()[1]

    def stop(self):
        self.stopping = True
        for s in [self.listener] + self.sockets:
            try:
                s.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=2)

    def record(self):
        with self.lock:
            return "".join(line + "\n" for line in self.lines)

    # ---- connections ----------------------------------------------------------------------
    def _note(self, text):
        with self.lock:
            self.lines.append(f"[{time.monotonic() - self.started:8.3f}] {text}")

    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        t.start()
        self.threads.append(t)

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
                upstream.settimeout(None)
            except OSError as e:
                self._note(f"upstream refused: {e}")
                client.close()
                continue
            self.connections += 1
            state = {"id": self.connections, "fault": None, "budget": None, "closed": False, "stalled": False}
            self.sockets += [client, upstream]
            self._spawn(self._requests, client, upstream, state)
            self._spawn(self._responses, upstream, client, state)

    def _close(self, a, b, state):
        state["closed"] = True
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _next_fault(self, path):
        with self.lock:
            if self.pattern.search(path) and self.plan:
                return self.plan.pop(0)
        return None

    def _rewrite(self, lines, fault):
        """The request head as it goes on to nginx, and what the record says about it."""
        if isinstance(fault, DropRange):
            return [l for l in lines if not l.lower().startswith("range:")], " (range dropped)"
        if isinstance(fault, RefuseRange):
            return [f"Range: {RefuseRange.RANGE}" if l.lower().startswith("range:") else l for l in lines], \
                f" (range replaced by {RefuseRange.RANGE})"
        if isinstance(fault, Cut):
            return lines, " (to be cut)"
        if isinstance(fault, Stall):
            return lines, " (to be stalled)"
        if isinstance(fault, Answer):
            return lines, " (answered by the front)"
        return lines, ""

    def _requests(self, client, upstream, state):
        pending = b""
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            if not data:
                if state["stalled"]:
                    self._note(f"conn {state['id']}: the guest closed the stalled connection")
                if not state["closed"]:
                    self._close(client, upstream, state)
                return
            pending += data
            while b"\r\n\r\n" in pending:
                head, pending = pending.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                parts = lines[0].split(" ")
                path = parts[1] if len(parts) > 1 else ""
                rng = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("range:")), "-")
                fault = self._next_fault(path)
                lines, remark = self._rewrite(lines, fault)
                # Armed before the request goes on, so that the whole response is counted.
                state["fault"] = fault
                state["budget"] = fault.after if isinstance(fault, (Cut, Stall)) else None
                self._note(f"conn {state['id']}: {lines[0]} Range: {rng}{remark}")
                if_range = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("if-range:")),
                                None)
                if if_range is not None:
                    self._note(f"conn {state['id']}: If-Range: {if_range}")
                if isinstance(fault, Answer):
                    state["fault"], state["budget"] = None, None
                    try:
                        client.sendall(fault.response)
                    except OSError:
                        return
                    continue
                try:
                    upstream.sendall("\r\n".join(lines).encode("latin-1") + b"\r\n\r\n")
                except OSError:
                    return

    def _responses(self, upstream, client, state):
        headers_seen = b""
        while True:
            try:
                data = upstream.recv(65536)
            except OSError:
                data = b""
            if not data:
                if not state["closed"]:
                    self._close(upstream, client, state)
                return
            if state["stalled"]:
                continue  # nginx goes on sending; none of it reaches the guest
            budget = state["budget"]
            if budget is not None:
                if len(headers_seen) < 65536 and b"\r\n\r\n" not in headers_seen:
                    headers_seen += data[:budget]
                if len(data) >= budget:
                    try:
                        client.sendall(data[:budget])
                    except OSError:
                        pass
                    fault = state["fault"]
                    head_len = headers_seen.find(b"\r\n\r\n")
                    body = fault.after - (head_len + 4) if head_len >= 0 else 0
                    if isinstance(fault, Stall):
                        state["stalled"] = True
                        self._note(f"conn {state['id']}: stalled after {fault.after} bytes ({body} body bytes)")
                        continue
                    self._note(f"conn {state['id']}: cut after {fault.after} bytes ({body} body bytes)")
                    self._close(upstream, client, state)
                    if fault.then is not None:
                        self._note(f"conn {state['id']}: {fault.then(self.www)}")
                    return
                state["budget"] = budget - len(data)
            try:
                client.sendall(data)
            except OSError:
                return


class CuttingFront(FaultFront):
    """Cuts the first Cuts responses to requests matching Pattern after CutAfter bytes."""

    def __init__(self, pattern, cut_after, cuts=1):
        super().__init__(pattern, [Cut(cut_after) for _ in range(cuts)])
        self.cut_after = cut_after
