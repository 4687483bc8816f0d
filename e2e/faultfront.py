"""A TCP front between QEMU's guestfwd and nginx that injects faults into chosen responses.

The guest's connections reach the front (one socat per connection, started by guestfwd); the
front passes requests and responses through unchanged and records each request line with its
Range header. For the first Cuts requests whose path matches Pattern it forwards only CutAfter
bytes of the response (headers included) and then closes both sides, as a server or a link that
drops mid-transfer. The cut falls at a fixed byte count, so runs repeat exactly.

The firmware's HTTP client sends one request at a time per connection (no pipelining), so the
response bytes that follow a request belong to it.
"""

import re
import socket
import threading


class CuttingFront:
    def __init__(self, pattern, cut_after, cuts=1):
        self.pattern = re.compile(pattern)
        self.cut_after = cut_after
        self.cuts_left = cuts
        self.lock = threading.Lock()
        self.lines = []
        self.listener = None
        self.upstream_port = None
        self.threads = []
        self.sockets = []
        self.stopping = False
        self.connections = 0

    # ---- the runner's side --------------------------------------------------------------
    def start(self, work_dir, upstream_port):
        self.upstream_port = upstream_port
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
            self.lines.append(text)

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
            state = {"id": self.connections, "budget": None, "closed": False}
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

    def _requests(self, client, upstream, state):
        pending = b""
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            if not data:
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
                cut = False
                with self.lock:
                    if self.cuts_left > 0 and self.pattern.search(path):
                        self.cuts_left -= 1
                        cut = True
                # Armed before the request goes on, so that the whole response is counted.
                state["budget"] = self.cut_after if cut else None
                self._note(f"conn {state['id']}: {lines[0]} Range: {rng}" + (" (to be cut)" if cut else ""))
            try:
                upstream.sendall(data)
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
            budget = state["budget"]
            if budget is not None:
                if len(headers_seen) < 65536 and b"\r\n\r\n" not in headers_seen:
                    headers_seen += data[:budget]
                if len(data) >= budget:
                    try:
                        client.sendall(data[:budget])
                    except OSError:
                        pass
                    head_len = headers_seen.find(b"\r\n\r\n")
                    body = self.cut_after - (head_len + 4) if head_len >= 0 else 0
                    self._note(f"conn {state['id']}: cut after {self.cut_after} bytes ({body} body bytes)")
                    self._close(upstream, client, state)
                    return
                state["budget"] = budget - len(data)
            try:
                client.sendall(data)
            except OSError:
                return
