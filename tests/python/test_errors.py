"""Each exception class of the driver, raised by a real server error."""

import pytest

import kestrix
from kestrix import _wire


def raised(conn, sql, params=None):
    with pytest.raises(kestrix.Error) as e:
        conn.cursor().execute(sql, params)
    return e.value


def test_engine_errors_map_to_their_classes(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL UNIQUE)")
    cur.execute("INSERT INTO t VALUES (1, 'a')")
    conn.commit()
    cases = [
        ("INSERT INTO t VALUES (2, 'a')", kestrix.IntegrityError, 19),
        ("INSERT INTO t VALUES (3, NULL)", kestrix.IntegrityError, 19),
        ("INSERT INTO t VALUES ('x', 'b')", kestrix.IntegrityError, 20),
        ("SELEKT 1", kestrix.ProgrammingError, 1),
        ("SELECT * FROM no_such_table", kestrix.ProgrammingError, 1),
        ("SELECT zeroblob(2000000000)", kestrix.DataError, 18),
        ("INSERT INTO t VALUES (4, 'unterminated", kestrix.ProgrammingError, 7046),
        ("USE DATABASE", kestrix.ProgrammingError, 7026),
    ]
    for sql, cls, code in cases:
        e = raised(conn, sql)
        assert type(e) is cls, (sql, e)
        assert e.code == code, (sql, e)
        assert e.message
    # The connection goes on working after every one of them.
    cur.execute("SELECT v FROM t")
    assert cur.fetchall() == [("a",)]


def test_no_database_selected_is_a_programming_error(server):
    with server.connect() as c:
        e = raised(c, "SELECT * FROM t")
        assert type(e) is kestrix.ProgrammingError and e.code == 7030


def test_wrong_command_is_not_supported(conn):
    with pytest.raises(kestrix.NotSupportedError) as e:
        conn._call(99)
    assert e.value.code == 7016
    with pytest.raises(kestrix.NotSupportedError):
        conn.cursor().callproc("p")


def test_lock_timeout_is_an_operational_error(server, dbname):
    with server.connect(database=dbname) as holder, \
            server.connect(database=dbname, timeout=1) as waiter:
        holder.cursor().execute("CREATE TABLE t (a)")
        holder.commit()
        holder.cursor().execute("INSERT INTO t VALUES (1)")  # holds the write lock
        e = raised(waiter, "INSERT INTO t VALUES (2)")
        assert type(e) is kestrix.OperationalError
        assert e.code == 7055
        holder.commit()
        waiter.cursor().execute("INSERT INTO t VALUES (3)")
        waiter.commit()


def test_privilege_refusals_are_privilege_errors(server, dbname):
    with server.connect(database=dbname) as admin:
        cur = admin.cursor()
        cur.execute("CREATE TABLE t (a)")
        admin.commit()
        for command in ("CREATE USER reader WITH PASSWORD pw", "CREATE GROUP reader_g",
                        "ADD USER reader TO GROUP reader_g",
                        "GRANT SELECT TO GROUP reader_g FOR DATABASE " + dbname):
            cur.execute(command)
    with server.connect(user="reader", password="pw", database=dbname) as c:
        c.cursor().execute("SELECT count(*) FROM t")
        e = raised(c, "INSERT INTO t VALUES (1)")
        assert isinstance(e, kestrix.PrivilegeError) and e.code == 23
        e = raised(c, "CREATE USER other WITH PASSWORD pw")
        assert isinstance(e, kestrix.PrivilegeError) and e.code == 7022
        assert isinstance(e, kestrix.ProgrammingError)


def test_login_refusals_are_login_errors(server):
    with pytest.raises(kestrix.LoginError) as e:
        server.connect(user="nobody", password="pw")
    assert e.value.code == 7056 and isinstance(e.value, kestrix.OperationalError)
    with pytest.raises(kestrix.OperationalError):
        kestrix.connect("127.0.0.1", 1, "admin", "pw", timeout=2)


def test_bad_arguments_are_interface_errors(server):
    with pytest.raises(kestrix.InterfaceError):
        server.connect(encryption="rot13")
    with pytest.raises(kestrix.InterfaceError):
        kestrix.connect("127.0.0.1", server.port, "admin", None)
