#!/usr/bin/env bash
# pgbench's own select-only script (-S) in simple and prepared mode against
# Kestrix's PostgreSQL port and against a private PostgreSQL 15 cluster, one
# after the other on this machine; prints the transactions per second of
# each and the ratio Kestrix / PostgreSQL. The pgbench tables (scale 1:
# 100,000 accounts) are created in a Kestrix database through psql, since
# pgbench -i needs COPY, which the port does not offer.
#
# usage: bench/pgbench_vs.sh [BUILD_DIR] [SECONDS] [CLIENTS]
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
seconds=${2:-5}
clients=${3:-4}
pgbin=/usr/lib/postgresql/15/bin
password=bench-pw

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

work=$(mktemp -d)
chmod 755 "$work"
kestrix_pid=""
cleanup() {
    [ -n "$kestrix_pid" ] && kill "$kestrix_pid" 2>/dev/null && wait "$kestrix_pid" 2>/dev/null
    if [ -d "$work/p/pg" ]; then
        runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/p/pg" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Kestrix with its PostgreSQL port.
kport=$(free_port)
kpg=$(free_port)
mkdir -p "$work/k"
KESTRIX_ADMIN_PASSWORD=$password "$build/kestrix" -i 127.0.0.1 -x "$work/k" \
    -s "$work/k/kestrix.settings" -d "$work/k/db" -p "$kport" --pg-port "$kpg" \
    >"$work/k/out" 2>&1 &
kestrix_pid=$!
for _ in $(seq 100); do grep -q "^listening on" "$work/k/out" 2>/dev/null && break; sleep 0.1; done

export PGPASSWORD=$password
kpsql() { psql -X -q -h 127.0.0.1 -p "$kpg" -U admin "$@"; }
kpsql -d admin -c "CREATE DATABASE bench"
kpsql -d bench \
    -c "CREATE TABLE pgbench_branches (bid INTEGER PRIMARY KEY, bbalance INTEGER, filler TEXT)" \
    -c "CREATE TABLE pgbench_tellers (tid INTEGER PRIMARY KEY, bid INTEGER, tbalance INTEGER, filler TEXT)" \
    -c "CREATE TABLE pgbench_accounts (aid INTEGER PRIMARY KEY, bid INTEGER, abalance INTEGER, filler TEXT)" \
    -c "CREATE TABLE pgbench_history (tid INTEGER, bid INTEGER, aid INTEGER, delta INTEGER, mtime TEXT, filler TEXT)" \
    -c "INSERT INTO pgbench_branches VALUES (1, 0, '')" \
    -c "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
        INSERT INTO pgbench_tellers SELECT i, 1, 0, '' FROM n" \
    -c "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
        INSERT INTO pgbench_accounts SELECT i, 1, 0, substr(hex(randomblob(42)), 1, 84) FROM n"

# The private PostgreSQL cluster, with the same tables from pgbench -i.
pport=$(free_port)
mkdir -p "$work/p"
chown postgres "$work/p"
runuser -u postgres -- "$pgbin/initdb" -D "$work/p/pg" -A trust -U bench >/dev/null
runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/p/pg" \
    -o "-p $pport -k $work/p -c listen_addresses=127.0.0.1" -l "$work/p/log" -w start >/dev/null
pgbench -q -i -s 1 -h 127.0.0.1 -p "$pport" -U bench postgres >/dev/null 2>&1

tps() {  # port user database mode
    pgbench -n -S -M "$4" -T "$seconds" -c "$clients" -j 2 -h 127.0.0.1 -p "$1" -U "$2" "$3" 2>&1 |
        sed -n 's/^tps = \([0-9.]*\) .*/\1/p'
}

printf '%-10s %14s %14s %8s\n' mode kestrix_tps postgres_tps ratio
for mode in simple prepared; do
    k=$(tps "$kpg" admin bench "$mode")
    p=$(tps "$pport" bench postgres "$mode")
    ratio=$(python3 -c "print(f'{float(\"$k\") / float(\"$p\"):.2f}')")
    printf '%-10s %14s %14s %8s\n' "$mode" "$k" "$p" "$ratio"
done
