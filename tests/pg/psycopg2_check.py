"""Drives Kestrix's PostgreSQL port with psycopg2 (Debian's python3-psycopg2).

usage: /usr/bin/python3 psycopg2_check.py PORT DATABASE ADMIN_PASSWORD READER READER_PASSWORD

Prints one line per check and "ALL OK" at the end; exits 1 at the first
failed check.
"""
import sys

import psycopg2
import psycopg2.errors

port, database, admin_pw, reader, reader_pw = sys.argv[1:6]


def connect(user, password):
    return psycopg2.connect(host="127.0.0.1", port=int(port), dbname=database,
                            user=user, password=password)


def check(name, condition, detail=""):
    if not condition:
        print("FAILED:", name, detail)
        sys.exit(1)
    print("ok:", name)


conn = connect("admin", admin_pw)
cur = conn.cursor()

# Parameters: bound by psycopg2 into the text, including awkward strings.
cur.execute("CREATE TABLE IF NOT EXISTS people (id INTEGER PRIMARY KEY, name TEXT, score REAL)")
conn.commit()
tricky = "O'Brien; DROP TABLE people; --"
cur.execute("INSERT INTO people (id, name, score) VALUES (%s, %s, %s)", (1, tricky, 0.1))
cur.execute("INSERT INTO people (id, name, score) VALUES (%s, %s, %s)", (2, "Zoë", 1e300))
conn.commit()
cur.execute("SELECT id, name, score FROM people WHERE name = %s", (tricky,))
rows = cur.fetchall()
check("parameters", rows == [(1, tricky, 0.1)], rows)
cur.execute("SELECT score FROM people WHERE id = %s", (2,))
check("real round trip", cur.fetchone()[0] == 1e300)
cur.execute("SELECT count(*) FROM people")
check("count is an integer", cur.fetchone()[0] == 2)
check("rowcount of a select", cur.rowcount == 1)
cur.execute("UPDATE people SET score = score + 1 WHERE id IN (1, 2)")
check("rowcount of an update", cur.rowcount == 2)
conn.commit()

# Transactions: rollback undoes, commit keeps; status while open.
cur.execute("INSERT INTO people (id, name) VALUES (3, 'temp')")
check("in transaction", conn.get_transaction_status() == psycopg2.extensions.TRANSACTION_STATUS_INTRANS)
conn.rollback()
cur.execute("SELECT count(*) FROM people WHERE id = 3")
check("rollback undoes", cur.fetchone()[0] == 0)
cur.execute("INSERT INTO people (id, name) VALUES (3, 'kept')")
conn.commit()
other = connect("admin", admin_pw)
ocur = other.cursor()
ocur.execute("SELECT name FROM people WHERE id = 3")
check("commit is seen by another session", ocur.fetchone() == ("kept",))
other.rollback()

# A unique violation is an IntegrityError with SQLSTATE 23505; the block
# is then failed until rollback.
try:
    cur.execute("INSERT INTO people (id, name) VALUES (1, 'dup')")
    check("unique violation raises", False)
except psycopg2.IntegrityError as e:
    check("unique violation is IntegrityError 23505", e.pgcode == "23505", e.pgcode)
check("failed block", conn.get_transaction_status() == psycopg2.extensions.TRANSACTION_STATUS_INERROR)
try:
    cur.execute("SELECT 1")
    check("statement in failed block refused", False)
except psycopg2.errors.InFailedSqlTransaction:
    check("statement in failed block refused (25P02)", True)
conn.rollback()

try:
    cur.execute("SELECT * FROM no_such_table")
    check("undefined table raises", False)
except psycopg2.errors.UndefinedTable as e:
    check("undefined table is 42P01", e.pgcode == "42P01")
conn.rollback()

# A 10 MB bytea in and out.
blob = bytes(range(256)) * (10 * 1024 * 1024 // 256)
cur.execute("CREATE TABLE IF NOT EXISTS blobs (id INTEGER PRIMARY KEY, data BLOB)")
cur.execute("INSERT INTO blobs (id, data) VALUES (%s, %s)", (1, psycopg2.Binary(blob)))
conn.commit()
cur.execute("SELECT data FROM blobs WHERE id = 1")
back = cur.fetchone()[0]
check("10 MB bytea round trip", bytes(back) == blob, len(back))

# One million rows fetched by iteration.
conn.rollback()
conn.autocommit = True
cur.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
            "SELECT i, 'row ' || i FROM n")
count = 0
total = 0
for i, text in cur:
    count += 1
    total += i
check("1M rows by iteration", count == 1000000 and total == 500000500000, count)
conn.autocommit = False

# Server commands are queries.
cur.execute("SHOW DATABASES")
names = [r[0] for r in cur.fetchall()]
check("SHOW DATABASES", database in names, names)
conn.rollback()

# Emulated statements.
cur.execute("SELECT version()")
check("version()", cur.fetchone()[0].startswith("PostgreSQL"))
cur.execute("SHOW transaction_isolation")
check("SHOW transaction_isolation", cur.fetchone()[0] == "serializable")
conn.rollback()

# An ordinary user without INSERT rights: SQLSTATE 42501.
rconn = connect(reader, reader_pw)
rcur = rconn.cursor()
rcur.execute("SELECT count(*) FROM people")
check("reader may read", rcur.fetchone()[0] == 3)
try:
    rcur.execute("INSERT INTO people (id, name) VALUES (9, 'no')")
    check("privilege refusal raises", False)
except psycopg2.Error as e:
    check("privilege refusal is 42501", e.pgcode == "42501", e.pgcode)
rconn.close()

try:
    connect("admin", "wrong password")
    check("wrong password refused", False)
except psycopg2.OperationalError as e:
    check("wrong password refused", "password" in str(e).lower() or "login" in str(e).lower(), str(e))

# CancelRequest with the session's key interrupts its running statement.
import threading
import time

victim = connect("admin", admin_pw)
vcur = victim.cursor()
outcome = {}


def long_query():
    try:
        vcur.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                     "SELECT count(*) FROM n")
        outcome["error"] = None
    except psycopg2.Error as e:
        outcome["error"] = e.pgcode


t = threading.Thread(target=long_query)
t.start()
time.sleep(1.0)
victim.cancel()
t.join(30)
check("cancel interrupts the statement (57014)", outcome.get("error") == "57014", outcome)
victim.rollback()
vcur.execute("SELECT 5")
check("the cancelled session goes on", vcur.fetchone()[0] == 5)
victim.close()

conn.close()
other.close()
print("ALL OK")
