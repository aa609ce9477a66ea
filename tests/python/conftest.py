"""Fixtures: a real kestrix server in a temporary folder on a free port.

The binary comes from KESTRIX_BINARY (ctest sets it), else build/kestrix.
The server starts as the integration tests start it (-x DIR -s
DIR/kestrix.settings -d DIR/db -p PORT), with the admin password in
KESTRIX_ADMIN_PASSWORD, and is stopped with SIGTERM at the end.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "client", "python"))

import kestrix  # noqa: E402

ADMIN = "admin"
ADMIN_PASSWORD = "Adm1n-pw"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, extra=(), prefs=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="kestrix-py-")
        self.dir = self.tmp.name
        self.port = free_port()
        binary = os.environ.get("KESTRIX_BINARY", os.path.join(ROOT, "build", "kestrix"))
        args = [binary, "-x", self.dir, "-s", os.path.join(self.dir, "kestrix.settings"),
                "-d", os.path.join(self.dir, "db"), "-p", str(self.port)] + list(extra)
        if prefs:
            path = os.path.join(self.dir, "startup.json")
            with open(path, "w") as f:
                f.write("{" + ", ".join('"%s": "%s"' % kv for kv in prefs.items()) + "}")
            args += ["-c", path]
        env = dict(os.environ, KESTRIX_ADMIN_PASSWORD=ADMIN_PASSWORD)
        self.out_path = os.path.join(self.dir, "server.out")
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(args, cwd=self.dir, env=env, stdout=self.out,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("kestrix ended: " + self.output())
            if "listening on " in self.output():
                return
            time.sleep(0.02)
        self.stop()
        raise RuntimeError("kestrix did not start: " + self.output())

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def connect(self, user=ADMIN, password=ADMIN_PASSWORD, **kw):
        return kestrix.connect("127.0.0.1", self.port, user, password, **kw)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.tmp.cleanup()


@pytest.fixture(scope="session")
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def dbname(server):
    """A fresh database of its own for one test."""
    name = "t_" + uuid.uuid4().hex[:12]
    with server.connect() as admin:
        admin.cursor().execute("CREATE DATABASE " + name)
    return name


@pytest.fixture
def conn(server, dbname):
    c = server.connect(database=dbname)
    yield c
    c.close()
