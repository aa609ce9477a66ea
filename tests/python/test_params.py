"""Bound parameters (VM prepare, bind, execute, select) and executemany."""

import os
import random
import struct

import pytest

import kestrix
from test_dbapi import vm  # noqa: F401 - the fixture that skips without VM commands

pytestmark = pytest.mark.usefixtures("vm")


def test_every_type_round_trips(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE p (k INTEGER PRIMARY KEY, v)")
    values = [None, 0, -1, 2 ** 63 - 1, -2 ** 63, 1.5, -0.25, 1e-300, 1.7976931348623157e308,
              "", "text", "Grüße, 世界 \U0001F600", "it's \"quoted\" ; -- not a comment",
              "a\0b", b"", b"\x00\x01\xff", True, False]
    for i, v in enumerate(values):
        cur.execute("INSERT INTO p (k, v) VALUES (?, ?)", (i, v))
    cur.execute("SELECT v, typeof(v) FROM p ORDER BY k")
    got = cur.fetchall()
    for v, (back, kind) in zip(values, got):
        expected = int(v) if isinstance(v, bool) else v
        assert back == expected and type(back) is type(expected), (v, back, kind)


def test_reals_round_trip_bit_for_bit(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE r (k INTEGER PRIMARY KEY, x REAL)")
    rng = random.Random(20261212)
    floats = [0.1, 0.1 + 0.2, 1 / 3, 2.0 ** -1074, 2.0 ** 1023 * 1.999, -123456.789e-20]
    while len(floats) < 500:
        f = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if f == f and abs(f) != float("inf"):
            floats.append(f)
    cur.executemany("INSERT INTO r (k, x) VALUES (?, ?)", list(enumerate(floats)))
    cur.execute("SELECT x FROM r ORDER BY k")
    back = [row[0] for row in cur]
    assert [struct.pack("<d", f) for f in back] == [struct.pack("<d", f) for f in floats]
    # The value bound is the value compared: no text conversion in between.
    for f in floats[:50]:
        cur.execute("SELECT count(*) FROM r WHERE x = ?", (f,))
        assert cur.fetchone() == (1,)


def test_ten_megabyte_blob(conn):
    blob = os.urandom(10 * 1024 * 1024)
    cur = conn.cursor()
    cur.execute("CREATE TABLE b (data BLOB)")
    cur.execute("INSERT INTO b VALUES (?)", (blob,))
    cur.execute("SELECT data, length(data) FROM b WHERE data = ?", (blob,))
    assert cur.fetchone() == (blob, len(blob))


def test_qmark_numbered_and_named_parameters(conn):
    cur = conn.cursor()
    cur.execute("SELECT ?, ?", (1, "two"))
    assert cur.fetchone() == (1, "two")
    cur.execute("SELECT ?2, ?1, ?2", ("a", "b"))
    assert cur.fetchone() == ("b", "a", "b")
    cur.execute("SELECT :x, :y, :x, '?', \":z\"", {"x": 1, "y": None})
    assert cur.fetchone()[:4] == (1, None, 1, "?")
    cur.execute("SELECT @a || $b", {"a": "x", "b": "y"})
    assert cur.fetchone() == ("xy",)
    with pytest.raises(kestrix.ProgrammingError):
        cur.execute("SELECT ?, ?", (1,))
    with pytest.raises(kestrix.ProgrammingError):
        cur.execute("SELECT :x", {"y": 1})
    with pytest.raises(kestrix.ProgrammingError):
        cur.execute("SELECT :x", (1,))
    with pytest.raises(kestrix.InterfaceError):
        cur.execute("SELECT ?", (object(),))


def test_values_never_become_sql_text(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE s (v TEXT)")
    evil = "x'); DROP TABLE s; --"
    cur.execute("INSERT INTO s VALUES (?)", (evil,))
    cur.execute("SELECT v FROM s WHERE v = ?", (evil,))
    assert cur.fetchall() == [(evil,)]


def test_parameter_errors_map_to_classes(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE u (id INTEGER PRIMARY KEY, v UNIQUE)")
    cur.execute("INSERT INTO u VALUES (?, ?)", (1, "a"))
    conn.commit()  # a failing statement rolls back the open transaction
    with pytest.raises(kestrix.IntegrityError):
        cur.execute("INSERT INTO u VALUES (?, ?)", (2, "a"))
    with pytest.raises(kestrix.ProgrammingError):
        cur.execute("SELECT * FROM missing WHERE a = ?", (1,))
    cur.execute("SELECT count(*) FROM u WHERE v = ?", ("a",))
    assert cur.fetchone() == (1,)


def test_executemany_of_100000_rows_in_one_transaction(server, conn, dbname):
    cur = conn.cursor()
    cur.execute("CREATE TABLE m (i INTEGER, s TEXT, f REAL)")
    conn.commit()
    rows = [(i, "row %d" % i, i / 7) for i in range(100000)]
    cur.executemany("INSERT INTO m VALUES (?, ?, ?)", rows)
    assert cur.rowcount == 100000
    with server.connect(database=dbname) as other:
        oc = other.cursor()
        oc.execute("SELECT count(*) FROM m")
        assert oc.fetchone() == (0,)  # one transaction, not yet committed
    conn.commit()
    cur.execute("SELECT count(*), sum(i), min(s), max(f) FROM m")
    assert cur.fetchone() == (100000, sum(range(100000)), "row 0", 99999 / 7)


def test_failing_executemany_leaves_nothing(conn):
    conn.autocommit = True
    cur = conn.cursor()
    cur.execute("CREATE TABLE e (id INTEGER PRIMARY KEY)")
    with pytest.raises(kestrix.IntegrityError):
        cur.executemany("INSERT INTO e VALUES (?)", [(1,), (2,), (2,), (3,)])
    cur.execute("SELECT count(*) FROM e")
    assert cur.fetchone() == (0,)
    cur.executemany("INSERT INTO e VALUES (:id)", [{"id": 5}, {"id": 6}])
    cur.execute("SELECT id FROM e ORDER BY id")
    assert cur.fetchall() == [(5,), (6,)]


def test_failing_executemany_inside_an_open_transaction_rolls_it_back(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE e (id INTEGER PRIMARY KEY)")
    conn.commit()
    cur.execute("INSERT INTO e VALUES (100)")
    with pytest.raises(kestrix.IntegrityError):
        cur.executemany("INSERT INTO e VALUES (?)", [(i,) for i in range(1000)] + [(5,)] +
                        [(i,) for i in range(2000, 3000)])
    conn.commit()
    cur.execute("SELECT count(*) FROM e")
    assert cur.fetchone() == (0,)  # a failing statement ends the server's transaction
