"""A TCP front between QEMU's guestfwd and nginx that injects faults into chosen exchanges.

The guest's connections reach the front (one socat per connection, started by guestfwd); the
front passes requests and responses through unchanged and records each request line with its
Range header, each line stamped with the seconds since the front started ("[  12.345] ...").
The requests whose path matches Pattern get, one after the other, the faults of a plan (the
first matching request the plan's first entry, and so on; None or the end of the plan passes
a request through):

- Cut(N): forward only N bytes of the response (headers included; with body=True N bytes of its
  body), then close both sides, as a server or a link that drops mid-transfer;
- Stall(N): forward N bytes of the response (body=True: of its body), then nothing more, with the
  connection left open until the guest closes it (a server that stops sending);
- DropRange(): remove the request's Range header, so nginx answers 200 with the whole file, as
  a server that ignores byte ranges (only=: for a Range value that matches this pattern alone,
  e.g. one past the file's end, which nginx would answer 416);
- RefuseRange(): replace the Range value by one beyond any file, so nginx answers 416;
- ShiftRange(): ask nginx for one byte further than a "bytes=N-" with N > 0 asks for, so the
  206 carries another range than the one asked for;
- Reframe(kind): change how a 200 or 206 answer frames its body ("gzip": it claims
  Content-Encoding gzip; "two-lengths": Content-Length twice; "short-length": one byte less than
  the body; "bad-length": 1000 bytes more, the connection closed after the body; "no-length": none,
  the connection closed after the body; "chunked": the body as one chunk), as a misconfigured
  server or a proxy in between does;
- Answer(Response): answer the request with these bytes itself, nginx never sees it (a captive
  portal that answers every path with its own page).

A Cut may also change what nginx serves the moment it cuts (then=, called with the served tree's
folder; what it returns is recorded), as when the publisher replaces a file during an outage.
A request's If-Range header, when it has one, is recorded on a line of its own after it;
requests() gives every request as a dict ("request", "range", "if_range", "fault": what the front
did to it), as the file servers' requests() do.

With tls=(certificate, key, dhparam) the guest speaks HTTPS to the front (TLS 1.2, the suites
without elliptic curves, as the rig's nginx listeners; or tls= an ssl.SSLContext of the caller's): each connection's TLS ends in the front,
which passes the plain exchange on to its faults and nginx. Where a fault closes the connection,
the guest gets TLS's close_notify first.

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
import select
import socket
import ssl
import threading
import time

from rig import NON_EC_CIPHERS


class Cut:
    def __init__(self, after, then=None, body=False):
        self.after = after
        self.then = then
        self.body = body


class Stall:
    def __init__(self, after, body=False):
        self.after = after
        self.body = body


class DropRange:
    def __init__(self, only=None):
        self.only = only


class ShiftRange:
    pass


class Reframe:
    KINDS = ("gzip", "two-lengths", "short-length", "bad-length", "no-length", "chunked")

    def __init__(self, kind):
        if kind not in self.KINDS:
            raise ValueError(f"unknown framing fault {kind!r}")
        self.kind = kind

    def head(self, lines, length):
        """The response head's lines (status line first) as this fault sends them."""
        kept = [l for l in lines if not (self.kind in ("no-length", "chunked") and l.lower().startswith("content-length:"))
                and not (self.kind in ("no-length", "bad-length") and l.lower().startswith("connection:"))]
        out = []
        for line in kept:
            if line.lower().startswith("content-length:"):
                line = {"short-length": f"Content-Length: {length - 1}",
                        "bad-length": f"Content-Length: {length + 1000}"}.get(self.kind, line)
                out += [line] * (2 if self.kind == "two-lengths" else 1)
            else:
                out.append(line)
        out += {"gzip": ["Content-Encoding: gzip"], "chunked": ["Transfer-Encoding: chunked"],
                "no-length": ["Connection: close"], "bad-length": ["Connection: close"]}.get(self.kind, [])
        return out

    def closes(self):
        return self.kind in ("no-length", "bad-length")


class RefuseRange:
    RANGE = "bytes=999999999999-"


class Answer:
    def __init__(self, response):
        self.response = response


class FaultFront:
    def __init__(self, pattern, plan=(), tls=None, every=None):
        """Every: a fault that every request matching Pattern gets (instead of a plan)."""
        self.pattern = re.compile(pattern)
        self.plan = list(plan)
        self.every = every
        self.lock = threading.Lock()
        self.lines = []
        self.seen = []
        self.context = None
        if isinstance(tls, ssl.SSLContext):
            self.context = tls
        elif tls is not None:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.minimum_version = self.context.maximum_version = ssl.TLSVersion.TLSv1_2
            self.context.set_ciphers(NON_EC_CIPHERS)
            self.context.load_cert_chain(tls[0], tls[1])
            self.context.load_dh_params(tls[2])
        self.listener = None
        self.tls_listener = None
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
        port = self.listener.getsockname()[1]
        if self.context is None:
            return port
        self.tls_listener = socket.create_server(("127.0.0.1", 0), backlog=16)
        self._spawn(self._accept_tls, port)
        return self.tls_listener.getsockname()[1]

    def stop(self):
        self.stopping = True
        for s in [self.listener, self.tls_listener] + self.sockets:
            if s is None:
                continue
            try:
                s.close()
            except OSError:
                pass
        for t in self.threads:
            t.join(timeout=2)

    def record(self):
        with self.lock:
            return "".join(line + "\n" for line in self.lines)

    def requests(self):
        with self.lock:
            return [dict(q) for q in self.seen]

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
            state = {"id": self.connections, "fault": None, "head": b"", "sent": 0, "closed": False,
                     "stalled": False}
            self.sockets += [client, upstream]
            self._spawn(self._requests, client, upstream, state)
            self._spawn(self._responses, upstream, client, state)

    def _accept_tls(self, plain_port):
        while not self.stopping:
            try:
                client, _ = self.tls_listener.accept()
            except OSError:
                return
            self.sockets.append(client)
            self._spawn(self._end_tls, client, plain_port)

    def _end_tls(self, raw, plain_port):
        """One guest connection's TLS: the handshake, then the plain bytes both ways through the
        front's own listener, in one thread (a TLS connection is not to be used from two)."""
        try:
            conn = self.context.wrap_socket(raw, server_side=True)
        except OSError:
            raw.close()  # the guest refused the handshake or went away
            return
        conn.settimeout(20)
        try:
            plain = socket.create_connection(("127.0.0.1", plain_port), timeout=5)
        except OSError:
            conn.close()
            return
        self.sockets.append(plain)
        while True:
            ready = [conn] if conn.pending() else select.select([conn, plain], [], [])[0]
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    if s is plain:  # the front closed: close_notify, then the connection
                        try:
                            conn = conn.unwrap()
                        except OSError:
                            pass
                    self._shut(conn, plain)
                    return
                try:
                    (plain if s is conn else conn).sendall(data)
                except OSError:
                    pass

    @staticmethod
    def _shut(*sockets):
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _close(self, a, b, state):
        state["closed"] = True
        self._shut(a, b)

    def _next_fault(self, path, rng):
        with self.lock:
            if not self.pattern.search(path):
                return None
            fault = self.every if self.every is not None else (self.plan[0] if self.plan else None)
            if isinstance(fault, DropRange) and fault.only is not None and not re.fullmatch(fault.only, rng):
                return None
            if self.every is None and self.plan:
                self.plan.pop(0)
            return fault

    def _rewrite(self, lines, fault):
        """The request head as it goes on to nginx, and what the record says about it."""
        if isinstance(fault, DropRange):
            return [l for l in lines if not l.lower().startswith("range:")], " (range dropped)"
        if isinstance(fault, ShiftRange):
            out = []
            for l in lines:
                m = re.fullmatch(r"(?i)range:\s*bytes=(\d+)-", l)
                out.append(f"Range: bytes={int(m.group(1)) + 1}-" if m and int(m.group(1)) > 0 else l)
            return out, " (range shifted)" if out != lines else ""
        if isinstance(fault, Reframe):
            return lines, f" (to be reframed: {fault.kind})"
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
                fault = self._next_fault(path, rng)
                lines, remark = self._rewrite(lines, fault)
                # Armed before the request goes on, so that the whole response is counted.
                state["fault"] = fault if isinstance(fault, (Cut, Stall, Reframe)) else None
                state["head"], state["sent"], state["body"] = b"", 0, None
                self._note(f"conn {state['id']}: {lines[0]} Range: {rng}{remark}")
                if_range = next((l.split(":", 1)[1].strip() for l in lines[1:] if l.lower().startswith("if-range:")),
                                None)
                if if_range is not None:
                    self._note(f"conn {state['id']}: If-Range: {if_range}")
                with self.lock:
                    self.seen.append({"request": lines[0], "range": "" if rng == "-" else rng,
                                      "if_range": if_range or "", "fault": remark.strip(" ()")})
                if isinstance(fault, Answer):
                    try:
                        client.sendall(fault.response)
                    except OSError:
                        return
                    continue
                try:
                    upstream.sendall("\r\n".join(lines).encode("latin-1") + b"\r\n\r\n")
                except OSError:
                    return

    @staticmethod
    def _limit(state, fault):
        """How many bytes of the response the fault lets through; None while the head, which a
        body count starts after, is still coming."""
        if not fault.body:
            return fault.after
        end = state["head"].find(b"\r\n\r\n")
        return None if end < 0 else end + 4 + fault.after

    def _reframe(self, data, upstream, client, state):
        """Passes on a response to a Reframe request as the fault frames it (the head held until it
        is complete, a chunked body until all of it came); False once the connection is closed."""
        fault, body = state["fault"], state["body"]
        if body is None:
            state["head"] += data
            if b"\r\n\r\n" not in state["head"]:
                return True
            head, data = state["head"].split(b"\r\n\r\n", 1)
            lines = head.decode("latin-1").split("\r\n")
            status = lines[0].split(" ")[1] if " " in lines[0] else ""
            length = next((int(l.split(":", 1)[1]) for l in lines[1:] if l.lower().startswith("content-length:")), None)
            if status not in ("200", "206") or length is None:
                state["fault"] = None
                client.sendall(head + b"\r\n\r\n" + data)
                return True
            client.sendall(("\r\n".join(fault.head(lines, length)) + "\r\n\r\n").encode("latin-1"))
            body = state["body"] = {"left": length, "held": b""}
        take = data[:body["left"]]
        body["left"] -= len(take)
        if fault.kind == "chunked":
            body["held"] += take
            if body["left"] == 0:
                client.sendall(b"%x\r\n%s\r\n0\r\n\r\n" % (len(body["held"]), body["held"]))
        else:
            client.sendall(take)
        if body["left"] > 0:
            return True
        state["fault"], state["body"] = None, None
        self._note(f"conn {state['id']}: reframed ({fault.kind})")
        if fault.closes():
            self._close(upstream, client, state)
            return False
        return True

    def _responses(self, upstream, client, state):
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
            fault = state["fault"]
            if isinstance(fault, Reframe):
                try:
                    if not self._reframe(data, upstream, client, state):
                        return
                except OSError:
                    return
                continue
            if fault is not None:
                if len(state["head"]) < 65536 and b"\r\n\r\n" not in state["head"]:
                    state["head"] += data
                limit = self._limit(state, fault)
                if limit is not None and state["sent"] + len(data) >= limit:
                    try:
                        client.sendall(data[:limit - state["sent"]])
                    except OSError:
                        pass
                    head_len = state["head"].find(b"\r\n\r\n")
                    body = limit - (head_len + 4) if head_len >= 0 and head_len + 4 <= limit else 0
                    if isinstance(fault, Stall):
                        state["stalled"] = True
                        self._note(f"conn {state['id']}: stalled after {limit} bytes ({body} body bytes)")
                        continue
                    self._note(f"conn {state['id']}: cut after {limit} bytes ({body} body bytes)")
                    self._close(upstream, client, state)
                    if fault.then is not None:
                        self._note(f"conn {state['id']}: {fault.then(self.www)}")
                    return
                state["sent"] += len(data)
            try:
                client.sendall(data)
            except OSError:
                return


class CuttingFront(FaultFront):
    """Cuts the first Cuts responses to requests matching Pattern after CutAfter bytes."""

    def __init__(self, pattern, cut_after, cuts=1):
        super().__init__(pattern, [Cut(cut_after) for _ in range(cuts)])
        self.cut_after = cut_after
