#!/usr/bin/env python3
"""A small HTTP/1.1 server that misbehaves on purpose, for the downloader's host tests.

Listens on 127.0.0.1 on a free port and prints that port on the first line of stdout. The
path chooses the behaviour; the last path element is the body size in bytes, and the query
tunes it:

  /ok/N                      200 with the whole body (honours no Range)
  /stall/N?after=K           a request from byte 0 gets K bytes, then silence; a resumption
                             (Range bytes=S-) gets 206 with the rest
  /reset/N?after=K           K bytes, then a TCP reset
  /close/N?after=K           Content-Length N, K bytes, then the connection is closed
  /ignore-range/N            always 200 with the whole body
  /wrong-range/N?start=S     always 206 with Content-Range from byte S
  /no-length/N               200 without Content-Length, the body, then close
  /bad-length/N?value=V      200 with "Content-Length: V" and the body, then close
  /short-length/N?cl=M       "Content-Length: M" (M < N) but N bytes sent
  /chunked-longer/N?cl=M     "Content-Length: M" and a chunked body of N bytes
  /trickle/N?rate=B          B bytes a second
  /late-body/N?wait=MS       the headers, then after MS milliseconds the whole body in one write
  /huge-header/N             a 200 whose header block is larger than any client accepts
  /garbage/N                 a status line that is not HTTP
  /status/N?code=C           status C with N bytes of body

Body byte i is (i * 31 + (i >> 11)) & 0xFF, the same pattern the tests compute.

Options: --bind ADDR and --port P choose where it listens (default 127.0.0.1 and a free port;
a product with a compiled-in URL needs that URL's port). --root DIR serves the files below DIR
instead, for whole-product runs: a request for /a/b gets DIR/a/b, and the text file DIR/a/b.fault,
if present, scripts each request for that path, one line per request (the last line repeats):

  range                      the file, honouring "Range: bytes=S-" with 206 (416 past the end)
  full                       always 200 with the whole file
  stall after=K              from byte 0: 200 and K bytes, then silence; a range: as "range"
  reset after=K              200 and K bytes, then a TCP reset
  status code=C              status C with a short text body
  no-length                  200 without Content-Length, the file, then close
  bad-length value=V         "Content-Length: V" and the file
  short-length cl=M          "Content-Length: M" (M < size) and only M bytes: a cut file
  long-length cl=M           "Content-Length: M" (M > size), the file, then close
  longer-body cl=M           "Content-Length: M" (M < size) but the whole file sent
  trickle rate=B             the file at B bytes a second
  garbage | huge-header      as the modes of the same names
  offset start=S             always 206 with the file from byte S, whatever was asked
  capped max=M               206 with at most M bytes of what was asked (a range-capping cache)

Any line may add file=NAME: that request is answered from DIR/NAME instead (a server whose file
changes between two attempts).
"""

import argparse
import os
import re
import socket
import struct
import sys
import threading
import time
from urllib.parse import parse_qs, urlsplit


def body(start, end):
    return bytes(((i * 31 + (i >> 11)) & 0xFF) for i in range(start, end))


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
        if len(data) > 1 << 20:
            return None
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return parts[0], parts[1] if len(parts) > 1 else "/", headers


def range_start(headers):
    match = re.match(r"bytes=(\d+)-", headers.get("range", ""))
    return int(match.group(1)) if match else None


def send(conn, status, headers, payload=b""):
    text = "HTTP/1.1 %s\r\n" % status
    for name, value in headers:
        text += "%s: %s\r\n" % (name, value)
    conn.sendall(text.encode("latin-1") + b"\r\n" + payload)


def sleep_forever():
    while True:
        time.sleep(3600)


def serve(conn):
    request = read_request(conn)
    if request is None:
        conn.close()
        return
    _, target, headers = request
    url = urlsplit(target)
    if ROOT is not None:
        path = os.path.normpath(os.path.join(ROOT, url.path.lstrip("/")))
        if path.startswith(os.path.normpath(ROOT) + os.sep) and os.path.isfile(path):
            serve_file(conn, path, headers)
            return
    query = {k: v[0] for k, v in parse_qs(url.query).items()}
    parts = [p for p in url.path.split("/") if p]
    mode = parts[0] if parts else "ok"
    size = int(parts[-1]) if parts and parts[-1].isdigit() else 1000
    start = range_start(headers)
    after = int(query.get("after", size // 2))
    close = [("Connection", "close")]

    if mode == "ok" or mode == "ignore-range":
        send(conn, "200 OK", [("Content-Length", size)] + close, body(0, size))
    elif mode == "stall":
        if start:
            send(conn, "206 Partial Content",
                 [("Content-Length", size - start), ("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))]
                 + close, body(start, size))
        else:
            send(conn, "200 OK", [("Content-Length", size)], body(0, after))
            sleep_forever()
    elif mode == "reset":
        send(conn, "200 OK", [("Content-Length", size)], body(0, after))
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode == "close":
        send(conn, "200 OK", [("Content-Length", size)] + close, body(0, after))
        time.sleep(0.05)
    elif mode == "wrong-range":
        first = int(query.get("start", 0))
        send(conn, "206 Partial Content",
             [("Content-Length", size - first), ("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))] + close,
             body(first, size))
    elif mode == "no-length":
        send(conn, "200 OK", close, body(0, size))
    elif mode == "bad-length":
        send(conn, "200 OK", [("Content-Length", query.get("value", "abc"))] + close, body(0, size))
    elif mode == "short-length":
        send(conn, "200 OK", [("Content-Length", int(query.get("cl", size // 2)))] + close, body(0, size))
    elif mode == "chunked-longer":
        payload = body(0, size)
        chunked = b""
        for offset in range(0, size, 4096):
            piece = payload[offset:offset + 4096]
            chunked += b"%x\r\n" % len(piece) + piece + b"\r\n"
        chunked += b"0\r\n\r\n"
        send(conn, "200 OK", [("Content-Length", int(query.get("cl", size // 2))), ("Transfer-Encoding", "chunked")]
             + close, chunked)
    elif mode == "trickle":
        rate = max(1, int(query.get("rate", 4)))
        send(conn, "200 OK", [("Content-Length", size)] + close)
        payload = body(0, size)
        for offset in range(0, size, rate):
            conn.sendall(payload[offset:offset + rate])
            time.sleep(1.0)
    elif mode == "late-body":
        send(conn, "200 OK", [("Content-Length", size)] + close)
        time.sleep(int(query.get("wait", 300)) / 1000.0)
        conn.sendall(body(0, size))
    elif mode == "huge-header":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Filler: " % size + b"x" * (400 * 1024) +
                     b"\r\n\r\n" + body(0, size))
    elif mode == "garbage":
        conn.sendall(b"SPLAT \x01\x02 nonsense\r\n\r\n" + body(0, size))
    elif mode == "status":
        code = int(query.get("code", 500))
        send(conn, "%d Status" % code, [("Content-Length", size)] + close, body(0, size))
    else:
        send(conn, "404 Not Found", [("Content-Length", 0)] + close)
    conn.close()


ROOT = None
ATTEMPTS = {}
ATTEMPTS_LOCK = threading.Lock()


def file_rule(path):
    """The scripted behaviour of this request for path: (mode, parameters)."""
    with ATTEMPTS_LOCK:
        ATTEMPTS[path] = ATTEMPTS.get(path, 0) + 1
        attempt = ATTEMPTS[path]
    lines = []
    if os.path.isfile(path + ".fault"):
        with open(path + ".fault") as rules:
            lines = [line.split() for line in rules if line.strip()]
    words = lines[min(attempt, len(lines)) - 1] if lines else ["range"]
    params = dict(word.split("=", 1) for word in words[1:] if "=" in word)
    return words[0], params


def serve_file(conn, path, headers):
    mode, params = file_rule(path)
    if "file" in params:
        path = os.path.join(ROOT, params["file"])
    with open(path, "rb") as source:
        data = source.read()
    size = len(data)
    start = range_start(headers)
    close = [("Connection", "close")]

    def ranged():
        if start is None:
            send(conn, "200 OK", [("Content-Length", size)] + close, data)
        elif start >= size:
            send(conn, "416 Range Not Satisfiable", [("Content-Length", 0), ("Content-Range", "bytes */%d" % size)]
                 + close)
        else:
            send(conn, "206 Partial Content",
                 [("Content-Length", size - start), ("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))]
                 + close, data[start:])

    after = int(params.get("after", size // 2))
    if mode == "range":
        ranged()
    elif mode == "full":
        send(conn, "200 OK", [("Content-Length", size)] + close, data)
    elif mode == "stall":
        if start:
            ranged()
        else:
            send(conn, "200 OK", [("Content-Length", size)], data[:after])
            sleep_forever()
    elif mode == "reset":
        send(conn, "200 OK", [("Content-Length", size)], data[:after])
        time.sleep(0.05)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    elif mode == "status":
        text = b"error\n"
        send(conn, "%d Status" % int(params.get("code", 500)), [("Content-Length", len(text))] + close, text)
    elif mode == "no-length":
        send(conn, "200 OK", close, data)
    elif mode == "bad-length":
        send(conn, "200 OK", [("Content-Length", params.get("value", "abc"))] + close, data)
    elif mode == "short-length":
        cut = int(params.get("cl", size // 2))
        send(conn, "200 OK", [("Content-Length", cut)] + close, data[:cut])
    elif mode == "long-length":
        send(conn, "200 OK", [("Content-Length", int(params.get("cl", size * 2)))] + close, data)
        time.sleep(0.05)
    elif mode == "longer-body":
        send(conn, "200 OK", [("Content-Length", int(params.get("cl", size // 2)))] + close, data)
    elif mode == "trickle":
        rate = max(1, int(params.get("rate", 64)))
        send(conn, "200 OK", [("Content-Length", size)] + close)
        for offset in range(0, size, rate):
            conn.sendall(data[offset:offset + rate])
            time.sleep(1.0)
    elif mode == "offset":
        first = int(params.get("start", 0))
        send(conn, "206 Partial Content",
             [("Content-Length", size - first), ("Content-Range", "bytes %d-%d/%d" % (first, size - 1, size))]
             + close, data[first:])
    elif mode == "capped":
        first = start or 0
        last = min(size, first + int(params.get("max", 65536))) - 1
        send(conn, "206 Partial Content",
             [("Content-Length", last - first + 1), ("Content-Range", "bytes %d-%d/%d" % (first, last, size))]
             + close, data[first:last + 1])
    elif mode == "huge-header":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Filler: " % size + b"x" * (400 * 1024) +
                     b"\r\n\r\n" + data)
    elif mode == "garbage":
        conn.sendall(b"SPLAT \x01\x02 nonsense\r\n\r\n" + data)
    else:
        send(conn, "500 Unknown Rule", [("Content-Length", 0)] + close)
    conn.close()


def main():
    global ROOT
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--root")
    options = parser.parse_args()
    ROOT = options.root
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.bind, options.port))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=lambda c=conn: guarded(c), daemon=True).start()


def guarded(conn):
    try:
        serve(conn)
    except OSError:
        pass


if __name__ == "__main__":
    sys.exit(main())
