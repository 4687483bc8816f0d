#!/usr/bin/env python3
"""Checks of servers.py run as a program (the host tests' nginx), without QEMU: it says where it
listens, serves the tree with ranges and the 403 prefix, logs in the family's format, and every
way of ending it (SIGTERM, SIGINT, its standard input closing) leaves no server behind."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True

import servers  # noqa: E402

SERVERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "servers.py")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class ServeEntry(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="orvane-test-servers-")
        self.root = os.path.join(self.work.name, "www")
        os.makedirs(os.path.join(self.root, "forbidden"))
        with open(os.path.join(self.root, "file"), "wb") as f:
            f.write(bytes(range(100)))
        with open(os.path.join(self.root, "forbidden", "file"), "wb") as f:
            f.write(b"secret")

    def tearDown(self):
        self.work.cleanup()

    def serve(self):
        proc = subprocess.Popen([sys.executable, SERVERS, "serve", "nginx", "--work", self.work.name, "--root", self.root,
                                 "--forbidden", "/forbidden/", "--sendfile"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.end, proc)
        line = proc.stdout.readline()
        self.assertRegex(line, r"^listening \d+\n$")
        return proc, int(line.split()[1])

    @staticmethod
    def end(proc):
        """SIGTERM (the server goes with it), the process killed only if that did not end it."""
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        proc.stdout.close()

    def test_serves_ranges_and_the_forbidden_prefix_and_logs_them(self):
        proc, port = self.serve()
        base = f"http://127.0.0.1:{port}"
        with urllib.request.urlopen(urllib.request.Request(base + "/file", headers={"Range": "bytes=10-19"})) as r:
            self.assertEqual((r.status, r.read()), (206, bytes(range(10, 20))))
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(base + "/forbidden/file")
        self.assertEqual(refused.exception.code, 403)
        proc.stdin.close()
        self.assertEqual(proc.wait(timeout=10), 0)
        with open(os.path.join(self.work.name, "nginx-access.log")) as f:
            logged = [(q["request"], q["status"], q["range"], q["content_range"]) for q in servers.requests(f.read())]
        self.assertEqual(logged, [("GET /file HTTP/1.1", "206", "bytes=10-19", "bytes 10-19/100"),
                                  ("GET /forbidden/file HTTP/1.1", "403", "", "")])

    def test_every_way_of_ending_it_leaves_no_server(self):
        for how in ("SIGTERM", "SIGINT", "stdin closed"):
            with self.subTest(how=how):
                proc, port = self.serve()
                self.assertTrue(accepts(port))
                if how == "stdin closed":
                    proc.stdin.close()
                else:
                    proc.send_signal(getattr(signal, how))
                self.assertEqual(proc.wait(timeout=10), 0)
                deadline = time.monotonic() + 5
                while accepts(port) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertFalse(accepts(port))


if __name__ == "__main__":
    unittest.main()
