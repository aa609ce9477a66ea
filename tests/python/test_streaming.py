"""Iterating a large result holds one chunk of it at a time."""


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def test_iterating_a_million_rows_keeps_memory_flat(conn):
    cur = conn.cursor()
    cur.execute("CREATE TABLE big (i INTEGER, s TEXT)")
    cur.execute("INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                " WHERE i < 1000000) SELECT i, printf('value %07d', i) FROM n")
    conn.commit()
    cur.execute("SELECT i, s FROM big")
    count = total = 0
    base = peak = 0
    for i, s in cur:
        count += 1
        total += i
        if count == 1000:
            base = peak = rss_bytes()
        elif count % 20000 == 0:
            peak = max(peak, rss_bytes())
    assert count == 1000000 and total == 1000000 * 1000001 // 2
    # The whole result would take well over 150 MB as Python objects; one
    # chunk of the server's (300 kB of values) takes a few MB.
    assert peak - base < 32 * 1024 * 1024, (peak, base)
