#!/usr/bin/python3
"""python_bench: the Python driver next to sqlite3 and psycopg2, in one run.

Two workloads through each PEP 249 driver:
  insert  executemany of 100,000 rows (integer, text, real) in one transaction
  fetch   iterating a SELECT of 1,000,000 rows (integer, text)
Kestrix runs as a real server (the build's binary, started like the tests
start it); sqlite3 works on a local file; psycopg2 talks to a private
PostgreSQL cluster made for the run (skipped when PostgreSQL is missing).
Durability is left at each system's defaults (fsync on).

Run: /usr/bin/python3 bench/python_bench.py [KESTRIX_BINARY]
"""

import os
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "client", "python"))

import kestrix  # noqa: E402
from conftest import Server  # noqa: E402

INSERT_ROWS = 100_000
FETCH_ROWS = 1_000_000
PG_BIN = "/usr/lib/postgresql/15/bin"


def rows_to_insert():
    return [(i, "row %d" % i, i / 7) for i in range(INSERT_ROWS)]


FILL_SQL = ("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < %d) SELECT i, printf('value %%07d', i) FROM n" % FETCH_ROWS)


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def iterate(cur):
    n = 0
    for _ in cur:
        n += 1
    assert n == FETCH_ROWS, n


def bench_kestrix():
    server = Server()
    try:
        conn = server.connect()
        cur = conn.cursor()
        cur.execute("CREATE DATABASE bench")
        cur.execute("USE DATABASE bench")
        cur.execute("CREATE TABLE m (i INTEGER, s TEXT, f REAL)")
        cur.execute("CREATE TABLE big (i INTEGER, s TEXT)")
        cur.execute(FILL_SQL)
        conn.commit()
        rows = rows_to_insert()

        def insert():
            cur.executemany("INSERT INTO m VALUES (?, ?, ?)", rows)
            conn.commit()

        def fetch():
            cur.execute("SELECT i, s FROM big")
            iterate(cur)

        result = timed(insert), timed(fetch)
        conn.close()
        return result
    finally:
        server.stop()


def bench_sqlite(folder):
    conn = sqlite3.connect(os.path.join(folder, "bench.sqlite"))
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.execute("CREATE TABLE m (i INTEGER, s TEXT, f REAL)")
    conn.execute("CREATE TABLE big (i INTEGER, s TEXT)")
    conn.execute(FILL_SQL)
    conn.commit()
    rows = rows_to_insert()

    def insert():
        conn.executemany("INSERT INTO m VALUES (?, ?, ?)", rows)
        conn.commit()

    def fetch():
        iterate(conn.execute("SELECT i, s FROM big"))

    result = timed(insert), timed(fetch)
    conn.close()
    return result


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(*args):
    prefix = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
    subprocess.run(prefix + list(args), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def bench_postgres(folder):
    try:
        import psycopg2
    except ImportError:
        return None
    if not os.path.exists(os.path.join(PG_BIN, "initdb")):
        return None
    pg = os.path.join(folder, "pg")
    os.makedirs(pg)
    if os.geteuid() == 0:
        shutil.chown(folder, "postgres")
        shutil.chown(pg, "postgres")
    port = free_port()
    data = os.path.join(pg, "data")
    as_postgres(os.path.join(PG_BIN, "initdb"), "-D", data, "-A", "trust", "-U", "bench")
    as_postgres(os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-o",
                "-p %d -k %s -c listen_addresses=127.0.0.1" % (port, pg),
                "-l", os.path.join(pg, "log"), "-w", "start")
    try:
        conn = psycopg2.connect(host="127.0.0.1", port=port, user="bench", dbname="postgres")
        cur = conn.cursor()
        cur.execute("CREATE TABLE m (i INTEGER, s TEXT, f DOUBLE PRECISION)")
        cur.execute("CREATE TABLE big (i INTEGER, s TEXT)")
        cur.execute("INSERT INTO big SELECT i, 'value ' || lpad(i::text, 7, '0') "
                    "FROM generate_series(1, %d) i" % FETCH_ROWS)
        conn.commit()
        rows = rows_to_insert()

        def insert():
            cur.executemany("INSERT INTO m VALUES (%s, %s, %s)", rows)
            conn.commit()

        def fetch():
            named = conn.cursor("fetch")  # a server-side cursor streams like Kestrix's chunks
            named.itersize = 20000
            named.execute("SELECT i, s FROM big")
            iterate(named)
            named.close()

        result = timed(insert), timed(fetch)
        conn.close()
        return result
    finally:
        as_postgres(os.path.join(PG_BIN, "pg_ctl"), "-D", data, "-m", "fast", "-w", "stop")


def main():
    if len(sys.argv) > 1:
        os.environ["KESTRIX_BINARY"] = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="python-bench-")
    try:
        results = {"kestrix": bench_kestrix(), "sqlite3 (file)": bench_sqlite(folder)}
        pg = bench_postgres(folder)
        if pg:
            results["psycopg2"] = pg
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    k_insert, k_fetch = results["kestrix"]
    print("%-16s %14s %12s %14s %12s" % ("driver", "insert 100k s", "rows/s", "fetch 1M s",
                                         "rows/s"))
    for name, (ins, fet) in results.items():
        print("%-16s %14.2f %12.0f %14.2f %12.0f" % (name, ins, INSERT_ROWS / ins, fet,
                                                     FETCH_ROWS / fet))
    for name, (ins, fet) in results.items():
        if name != "kestrix":
            print("kestrix / %-14s insert time x%.2f, fetch time x%.2f"
                  % (name, k_insert / ins, k_fetch / fet))


if __name__ == "__main__":
    main()
