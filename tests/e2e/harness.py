"""Black-box harness for the built quarnix-server.

Starts the server in a temporary folder with its own --config, --logs-dir,
--worlds-dir, address 127.0.0.1 and a free port; collects its standard output
(the server runs verbose, so every log line reaches it); waits for log lines;
sends signals; checks exit codes and files.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = os.path.abspath(os.environ.get("QX_SERVER", os.path.join(os.path.dirname(__file__), "../../build/quarnix-server")))
SOURCE_DIR = os.environ.get("QX_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
ASSETS_DIR = os.path.join(SOURCE_DIR, "server-assets")


def free_port():
    """A port that is free for both TCP and UDP on 127.0.0.1 right now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


class Server:
    """One server process in its own folder."""

    def __init__(self, folder=None, port=None):
        self.owns_folder = folder is None
        self.folder = folder or tempfile.mkdtemp(prefix="qx-e2e-")
        self.port = port or free_port()
        self.proc = None
        self.lines = []
        self._cond = threading.Condition()
        self._reader = None

    # -- paths ---------------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    @property
    def config_path(self):
        return self.path("server.json")

    def read(self, *parts):
        with open(self.path(*parts), "r", encoding="utf-8") as f:
            return f.read()

    def write(self, relative, text):
        full = self.path(relative)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)

    # -- process -------------------------------------------------------------
    def base_args(self):
        return [
            "--config", self.config_path,
            "--logs-dir", self.path("logs"),
            "--worlds-dir", self.path("worlds"),
            "--assets-dir", ASSETS_DIR,
            "--server.address=127.0.0.1",
            "--server.port=%d" % self.port,
            "--server.discoverable=false",
            "--no-console",
            "--verbose",
        ]

    def start(self, *extra, base=True):
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        args = [SERVER] + (self.base_args() if base else []) + list(extra)
        self.lines = []
        self.proc = subprocess.Popen(args, cwd=self.folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        return self

    def _read(self):
        for line in self.proc.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def output(self):
        with self._cond:
            return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=30):
        """Waits for a line matching the regular expression; returns the match."""
        rx = re.compile(pattern)
        deadline = time.time() + timeout
        seen = 0
        with self._cond:
            while True:
                while seen < len(self.lines):
                    m = rx.search(self.lines[seen])
                    seen += 1
                    if m:
                        return m
                left = deadline - time.time()
                if left <= 0 or (self.proc.poll() is not None and seen >= len(self.lines)
                                 and not self._reader.is_alive()):
                    raise AssertionError("no line matching %r within %ss; output:\n%s"
                                         % (pattern, timeout, "\n".join(self.lines[-60:])))
                self._cond.wait(min(left, 0.2))

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("server did not exit within %ss; output:\n%s" % (timeout, self.output()[-4000:]))
        self._reader.join(5)
        return code

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.proc and self.proc.poll() is None:
            self.send(sig)
            return self.wait_exit(timeout)
        return self.proc.returncode if self.proc else None

    def run(self, *extra, base=True, timeout=60):
        """Runs the server to completion; returns the exit code."""
        self.start(*extra, base=base)
        return self.wait_exit(timeout)

    def index_of(self, pattern):
        """Index of the first output line matching the pattern, or -1."""
        rx = re.compile(pattern)
        with self._cond:
            for i, line in enumerate(self.lines):
                if rx.search(line):
                    return i
        return -1

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stdout:
            if self._reader:
                self._reader.join(5)
            self.proc.stdout.close()
        if self.owns_folder:
            shutil.rmtree(self.folder, ignore_errors=True)


class ServerTestCase(unittest.TestCase):
    """A test case with a fresh server folder per test (self.server)."""

    def setUp(self):
        self.server = Server()

    def tearDown(self):
        if not getattr(getattr(self, "_outcome", None), "success", True):
            # The server's side of a failure, for the ctest log.
            sys.stderr.write("--- server output (last 60 lines) ---\n%s\n" % "\n".join(self.server.output().splitlines()[-60:]))
        self.server.cleanup()

    def assertInOrder(self, *patterns):
        indices = [self.server.index_of(p) for p in patterns]
        for p, i in zip(patterns, indices):
            self.assertGreaterEqual(i, 0, "missing line %r in output:\n%s" % (p, self.server.output()[-4000:]))
        self.assertEqual(indices, sorted(indices), "lines out of order: %r" % list(zip(patterns, indices)))


def main():
    unittest.main(verbosity=2)
