"""Logins and statements over TLS, against a server started with a certificate."""

import os
import ssl
import subprocess
import tempfile

import pytest

import kestrix
from conftest import ADMIN, ADMIN_PASSWORD, Server


@pytest.fixture(scope="module")
def tls_server():
    certs = tempfile.TemporaryDirectory(prefix="kestrix-py-certs-")
    d = certs.name
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(d, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    steps = [
        ["openssl", "req", "-x509"] + key + ["-keyout", d + "/ca_key.pem", "-out", d + "/ca.pem",
                                            "-days", "30", "-subj", "/CN=Kestrix-Py-CA"],
        ["openssl", "req"] + key + ["-keyout", d + "/server_key.pem", "-out", d + "/server.csr",
                                    "-subj", "/CN=localhost"],
        ["openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
         d + "/ca_key.pem", "-CAcreateserial", "-days", "30", "-extfile", d + "/server.ext",
         "-out", d + "/server.pem"],
    ]
    for step in steps:
        subprocess.run(step, check=True, capture_output=True)
    server = Server(extra=["-m", d + "/server.pem", "-M", d + "/server_key.pem"],
                    prefs={"CLEAR_CONNECT_ENABLED": "0"})
    server.ca = d + "/ca.pem"
    yield server
    server.stop()
    certs.cleanup()


def test_clear_login_works_over_tls_only(tls_server):
    for tls in (tls_server.ca, {"ca_file": tls_server.ca, "server_name": "localhost"},
                ssl.create_default_context(cafile=tls_server.ca)):
        with tls_server.connect(tls=tls) as c:
            assert c.uses_tls
            cur = c.cursor()
            cur.execute("SHOW CURRENT DATABASE")
            assert cur.fetchone() == ("N/A",)
    with pytest.raises(kestrix.LoginError) as e:
        tls_server.connect()  # clear logins are off without TLS
    assert e.value.code == 7057


def test_statements_and_an_aes_login_inside_tls(tls_server):
    with tls_server.connect(tls=tls_server.ca, encryption="aes256") as c:
        cur = c.cursor()
        cur.execute("CREATE DATABASE overtls")
        cur.execute("USE DATABASE overtls")
        cur.execute("CREATE TABLE t (i INTEGER, s TEXT)")
        cur.execute("INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                    " WHERE i < 30000) SELECT i, printf('tls row %d', i) FROM n")
        c.commit()
        cur.execute("SELECT i, s FROM t ORDER BY i")
        rows = cur.fetchall()
        assert len(rows) == 30000 and rows[-1] == (30000, "tls row 30000")


def test_an_untrusted_certificate_is_refused(tls_server):
    with pytest.raises(kestrix.OperationalError):
        kestrix.connect("127.0.0.1", tls_server.port, ADMIN, ADMIN_PASSWORD, tls=True)
