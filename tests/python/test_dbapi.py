"""The PEP 249 surface of the kestrix driver against a real server."""

import datetime
import struct
import threading

import pytest

import kestrix
from conftest import ADMIN_PASSWORD

VM_REASON = "prepared statements (VM prepare/bind/execute/select) are not in this server yet"


def vm_available(server):
    """Whether the server runs prepared statements (parameters need them)."""
    with server.connect() as c:
        c.cursor().execute("CREATE DATABASE vm_probe")
    with server.connect(database="vm_probe") as c:
        try:
            c.cursor().execute("SELECT ?", (1,))
            return True
        except kestrix.OperationalError as e:
            if e.code == 7015:
                return False
            raise


@pytest.fixture(scope="session")
def vm(server):
    if not vm_available(server):
        pytest.skip(VM_REASON)


def test_module_globals():
    assert kestrix.apilevel == "2.0"
    assert kestrix.threadsafety == 1
    assert kestrix.paramstyle == "qmark"
    for name in ("Warning", "Error", "InterfaceError", "DatabaseError", "DataError",
                 "OperationalError", "IntegrityError", "InternalError", "ProgrammingError",
                 "NotSupportedError"):
        assert issubclass(getattr(kestrix, name), Exception)
    assert issubclass(kestrix.PrivilegeError, kestrix.ProgrammingError)
    assert issubclass(kestrix.IntegrityError, kestrix.DatabaseError)
    assert issubclass(kestrix.DatabaseError, kestrix.Error)


def test_description_fetch_methods_and_iteration(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, price DOUBLE, pic BLOB)")
    cur.execute("INSERT INTO t (name, price, pic) VALUES ('a', 1.5, x'00ff'), ('b', 2.5, NULL),"
                " ('c', NULL, x''), ('d', 4.0, x'01')")
    assert cur.rowcount == 4
    assert cur.lastrowid == 4
    cur.execute("SELECT id, name, price, pic FROM t ORDER BY id")
    assert [d[0] for d in cur.description] == ["id", "name", "price", "pic"]
    assert all(len(d) == 7 for d in cur.description)
    assert cur.description[0][1] == kestrix.NUMBER
    assert cur.description[1][1] == kestrix.STRING
    assert cur.description[3][1] == kestrix.BINARY
    assert cur.fetchone() == (1, "a", 1.5, b"\x00\xff")
    assert cur.fetchmany(2) == [(2, "b", 2.5, None), (3, "c", None, b"")]
    assert cur.fetchall() == [(4, "d", 4.0, b"\x01")]
    assert cur.fetchone() is None
    cur.execute("SELECT name FROM t ORDER BY id")
    assert [r[0] for r in cur] == ["a", "b", "c", "d"]
    cur.arraysize = 3
    cur.execute("SELECT name FROM t ORDER BY id")
    assert len(cur.fetchmany()) == 3
    cur.execute("UPDATE t SET price = price * 2 WHERE price IS NOT NULL")
    assert cur.rowcount == 3
    assert cur.description is None
    cur.execute("DELETE FROM t WHERE id > 2")
    assert cur.rowcount == 2
    with pytest.raises(kestrix.ProgrammingError):
        cur.fetchall()  # no result set
    cur.close()
    with pytest.raises(kestrix.InterfaceError):
        cur.execute("SELECT 1")


def test_values_keep_their_storage_class(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE v (x, r REAL, t TEXT)")
    cur.execute("INSERT INTO v VALUES (7, 0.1, '42'), ('1.5', 1e300, 'x'), (x'c3', -2.5, '')")
    cur.execute("SELECT x, r, t FROM v")
    rows = cur.fetchall()
    assert rows[0] == (7, 0.1, "42")
    assert rows[1] == ("1.5", 1e300, "x")
    assert rows[2][0] == b"\xc3" and rows[2][1] == -2.5 and rows[2][2] == ""
    assert type(rows[0][0]) is int and type(rows[0][2]) is str
    cur.execute("SELECT 1, 2.5, 'two', NULL, x'0001', 9223372036854775807")
    assert cur.fetchone() == (1, 2.5, "two", None, b"\x00\x01", 9223372036854775807)


def test_server_commands_run_through_execute(server, conn, dbname):
    cur = conn.cursor()
    cur.execute("SHOW DATABASES")
    assert cur.description[0][0] == "databasename"
    assert (dbname,) in cur.fetchall()
    cur.execute("SHOW CURRENT DATABASE")
    assert cur.fetchone() == (dbname,)
    cur.execute("CREATE DATABASE " + dbname + "_2")
    assert cur.description is None
    cur.execute("SHOW DATABASES")
    assert (dbname + "_2",) in cur.fetchall()
    cur.execute("DROP DATABASE " + dbname + "_2")


def test_transactions_commit_rollback_and_context_manager(server, conn, dbname):
    cur = conn.cursor()
    assert conn.autocommit is False
    cur.execute("CREATE TABLE t (a)")
    conn.commit()
    cur.execute("INSERT INTO t VALUES (1)")
    conn.rollback()
    cur.execute("SELECT count(*) FROM t")
    assert cur.fetchone() == (0,)
    cur.execute("INSERT INTO t VALUES (2)")
    with server.connect(database=dbname) as other:
        oc = other.cursor()
        oc.execute("SELECT count(*) FROM t")
        assert oc.fetchone() == (0,)  # not committed yet
        conn.commit()
        oc.execute("SELECT count(*) FROM t")
        assert oc.fetchone() == (1,)
    with conn:
        cur.execute("INSERT INTO t VALUES (3)")
    with pytest.raises(ZeroDivisionError):
        with conn:
            cur.execute("INSERT INTO t VALUES (4)")
            1 / 0
    cur.execute("SELECT a FROM t ORDER BY a")
    assert cur.fetchall() == [(2,), (3,)]


def test_autocommit_makes_every_statement_visible_at_once(server, conn, dbname):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (a)")
    cur.execute("INSERT INTO t VALUES (1)")
    with server.connect(database=dbname) as other:
        oc = other.cursor()
        oc.execute("SELECT count(*) FROM t")
        assert oc.fetchone() == (1,)
    cur.execute("SHOW AUTOCOMMIT")
    assert cur.fetchone() == (1,)
    conn.autocommit = False
    cur.execute("SHOW AUTOCOMMIT")
    assert cur.fetchone() == (0,)


def test_encrypted_logins_and_tampered_passwords(server, dbname):
    for enc in ("aes128", "aes192", "aes256"):
        with server.connect(database=dbname, encryption=enc) as c:
            cur = c.cursor()
            cur.execute("SELECT 'short', 'a text well beyond one AES block of sixteen bytes', "
                        "x'" + "ab" * 1000 + "'")
            assert cur.fetchone() == ("short", "a text well beyond one AES block of sixteen bytes",
                                      b"\xab" * 1000)
    for enc in (None, "aes256"):
        with pytest.raises(kestrix.LoginError) as e:
            server.connect(password=ADMIN_PASSWORD + "x", encryption=enc)
        assert e.value.code == 7056
        assert isinstance(e.value, kestrix.OperationalError)


def test_large_results_stream_in_chunks_and_mix_with_other_requests(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE big (i INTEGER, s TEXT)")
    cur.execute("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                " WHERE i < 50000) SELECT i, printf('row %06d', i) FROM n")
    conn.commit()
    cur.execute("SELECT i, s FROM big ORDER BY i")
    first = cur.fetchmany(10)
    assert first[0] == (1, "row 000001")
    # Another request while the server still holds the rest of the result.
    other = conn.cursor()
    other.execute("SELECT count(*) FROM big")
    assert other.fetchone() == (50000,)
    rest = cur.fetchall()
    assert len(rest) == 49990 and rest[-1] == (50000, "row 050000")
    # A result abandoned half way does not disturb the next statement.
    cur.execute("SELECT i FROM big")
    cur.fetchone()
    cur.execute("SELECT max(i) FROM big")
    assert cur.fetchone() == (50000,)


def test_two_threads_with_two_connections(server, dbname):
    with server.connect(database=dbname) as c:
        c.cursor().execute("CREATE TABLE t (who TEXT, n INTEGER)")
        c.commit()
    errors = []

    def work(name):
        try:
            with server.connect(database=dbname) as c:
                cur = c.cursor()
                for i in range(200):
                    cur.execute("INSERT INTO t VALUES ('%s', %d)" % (name, i))
                    c.commit()
                cur.execute("SELECT count(*), sum(n) FROM t WHERE who = '%s'" % name)
                assert cur.fetchone() == (200, sum(range(200)))
        except Exception as e:  # reported to the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in ("x", "y")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    with server.connect(database=dbname) as c:
        cur = c.cursor()
        cur.execute("SELECT count(*) FROM t")
        assert cur.fetchone() == (400,)


def test_closed_connection_refuses_work(server):
    c = server.connect()
    cur = c.cursor()
    c.close()
    assert c.closed
    with pytest.raises(kestrix.InterfaceError):
        cur.execute("SELECT 1")
    with pytest.raises(kestrix.InterfaceError):
        c.cursor()
    c.close()  # a second close is harmless
