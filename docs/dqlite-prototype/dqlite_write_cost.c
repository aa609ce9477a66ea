/* dqlite_write_cost.c - measures what one replicated write costs with
 * Debian's libdqlite (1.11): N dqlite nodes in this process on loopback
 * ports, node 1 the bootstrap leader, the others joined as voters through the
 * client protocol; then single-row INSERTs, each its own transaction, sent
 * to the leader through a minimal client of dqlite's wire protocol, against
 * the same INSERTs into a plain SQLite file in WAL mode with
 * synchronous=FULL.
 *
 *   cc -O2 -o dqlite_write_cost dqlite_write_cost.c -ldqlite -lsqlite3
 *   ./dqlite_write_cost NODES WRITES DATA_DIR
 *
 * Not built with the server: dqlite is not a dependency of the project.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dqlite.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Request and response type codes of dqlite's wire protocol. roundtrip places them in byte 4 of
   each 8-byte message header. */
enum { REQ_OPEN = 3, REQ_EXEC_SQL = 8, REQ_ADD = 12, REQ_ASSIGN = 13 };
enum { RES_FAILURE = 0, RES_DB = 4, RES_RESULT = 6, RES_EMPTY = 8 };

/* Monotonic seconds as a double, so the timed differences are not disturbed by changes to the wall
   clock. */
static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Loops because write may accept fewer bytes than asked. An error or a zero-byte write returns -1,
   with part of the data possibly already sent. */
static int write_all(int fd, const void *p, size_t n) {
    const char *c = p;
    while (n) {
        ssize_t w = write(fd, c, n);
        if (w <= 0) return -1;
        c += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Reads in a loop until n bytes have arrived. An error, or end of stream (read returns 0), gives
   -1, so a short reply is never treated as complete. */
static int read_all(int fd, void *p, size_t n) {
    char *c = p;
    while (n) {
        ssize_t r = read(fd, c, n);
        if (r <= 0) return -1;
        c += r;
        n -= (size_t)r;
    }
    return 0;
}

/* Request body being built. After each put, len stays a multiple of 8, which roundtrip needs
   because it sends the length as a count of 8-byte words. */
struct buf {
    unsigned char data[4096];
    size_t len;
};

/* Copies the host's bytes unchanged, so the value goes out little-endian only on a little-endian
   host. */
static void put_u64(struct buf *b, uint64_t v) {
    memcpy(b->data + b->len, &v, 8); /* little-endian host */
    b->len += 8;
}

/* Writes the text with its NUL, then zero-pads to the next 8-byte boundary. For example,
   "bench.db" with its NUL is 9 bytes and is padded to 16; an empty text becomes the NUL plus 7
   zeros. */
static void put_text(struct buf *b, const char *s) {
    size_t n = strlen(s) + 1;
    memcpy(b->data + b->len, s, n);
    b->len += n;
    while (b->len % 8) b->data[b->len++] = 0;
}

/* Sends one request; answers the response type and fills `body`. */
static int roundtrip(int fd, int type, const struct buf *req, unsigned char *body, size_t cap) {
    /* Header layout: bytes 0-3 hold the body length in 8-byte words, byte 4 the type, and the rest
       are zero. A 24-byte body gives words = 3. */
    unsigned char header[8] = {0};
    uint32_t words = (uint32_t)(req->len / 8);
    memcpy(header, &words, 4);
    header[4] = (unsigned char)type;
    if (write_all(fd, header, 8) || write_all(fd, req->data, req->len)) return -1;
    /* Reuses the header buffer for the reply, whose length is also in words, so n = words * 8. A
       reply larger than cap fails instead of overrunning body. */
    if (read_all(fd, header, 8)) return -1;
    memcpy(&words, header, 4);
    size_t n = (size_t)words * 8;
    if (n > cap) return -1;
    if (read_all(fd, body, n)) return -1;
    /* For a failure response, the message text is read starting after the body's first 8 bytes. */
    if (header[4] == RES_FAILURE) fprintf(stderr, "failure: %s\n", (char *)body + 8);
    /* Returns the reply's type so callers can compare it with the RES_ codes; -1 means an I/O
       error or an oversized reply. */
    return header[4];
}

/* TCP_NODELAY stops the small requests from being held back by Nagle's algorithm, which would
   inflate the measured per-write time. An 8-byte version word must be written before any request. */
static int client_connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a)) != 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    uint64_t version = 1;
    if (write_all(fd, &version, 8)) return -1;
    return fd;
}

/* Succeeds only when the reply type is RES_RESULT; a failure reply or any other answer gives -1. */
static int exec_sql(int fd, uint32_t db, const char *sql) {
    struct buf b = {.len = 0};
    put_u64(&b, db);
    put_text(&b, sql);
    unsigned char body[4096];
    return roundtrip(fd, REQ_EXEC_SQL, &b, body, sizeof(body)) == RES_RESULT ? 0 : -1;
}

/* Baseline without replication. Each INSERT runs outside a transaction, so it commits on its own,
   and with synchronous=FULL each commit syncs the WAL. */
static double plain_sqlite(const char *dir, int writes) {
    char path[512];
    snprintf(path, sizeof(path), "%s/plain.db", dir);
    sqlite3 *db;
    sqlite3_open(path, &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE t (v);",
                 NULL, NULL, NULL);
    double t0 = now_s();
    for (int i = 0; i < writes; ++i) sqlite3_exec(db, "INSERT INTO t VALUES (1);", NULL, NULL, NULL);
    double dt = now_s() - t0;
    sqlite3_close(db);
    return dt;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: dqlite_write_cost NODES WRITES DATA_DIR\n");
        return 2;
    }
    int nodes = atoi(argv[1]), writes = atoi(argv[2]);
    const char *dir = argv[3];
    /* Base port is derived from the process id, so concurrent runs are unlikely to share ports:
       pid 12345 gives 32345, with nodes at 32345, 32346 and so on. */
    int base = 20000 + getpid() % 20000;
    dqlite_node *node[5];
    for (int i = 0; i < nodes && i < 5; ++i) {
        char address[64], data[512];
        snprintf(address, sizeof(address), "127.0.0.1:%d", base + i);
        snprintf(data, sizeof(data), "%s/node%d", dir, i + 1);
        /* If the directory already exists, mkdir fails and the failure is ignored, so a rerun
           starts from the data left by the previous run. */
        mkdir(data, 0700);
        if (dqlite_node_create((dqlite_node_id)(i + 1), address, data, &node[i]) ||
            dqlite_node_set_bind_address(node[i], address) || dqlite_node_start(node[i])) {
            fprintf(stderr, "node %d: %s\n", i + 1, dqlite_node_errmsg(node[i]));
            return 1;
        }
    }
    int fd = -1;
    /* Retries the connection up to 100 times, 50 ms apart (about 5 seconds), while node 1 starts
       listening. */
    for (int tries = 0; tries < 100 && fd < 0; ++tries) {
        fd = client_connect(base);
        if (fd < 0) usleep(50000);
    }
    unsigned char body[4096];
    /* Joins nodes 2 to NODES one at a time through node 1: REQ_ADD with the node's id and address,
       then REQ_ASSIGN with role 1. */
    for (int i = 1; i < nodes; ++i) {
        char address[64];
        snprintf(address, sizeof(address), "127.0.0.1:%d", base + i);
        struct buf add = {.len = 0};
        put_u64(&add, (uint64_t)(i + 1));
        put_text(&add, address);
        struct buf assign = {.len = 0};
        put_u64(&assign, (uint64_t)(i + 1));
        put_u64(&assign, 1); /* voter */
        int r1 = -1, r2 = -1;
        /* REQ_ADD is retried every 100 ms until it answers RES_EMPTY, up to 100 tries. REQ_ASSIGN
           is sent only once. */
        for (int tries = 0; tries < 100 && r1 != RES_EMPTY; ++tries) {
            r1 = roundtrip(fd, REQ_ADD, &add, body, sizeof(body));
            if (r1 != RES_EMPTY) usleep(100000);
        }
        r2 = roundtrip(fd, REQ_ASSIGN, &assign, body, sizeof(body));
        if (r1 != RES_EMPTY || r2 != RES_EMPTY) {
            fprintf(stderr, "joining node %d failed (%d %d)\n", i + 1, r1, r2);
            return 1;
        }
    }
    /* OPEN body: the database name, a zero word and an empty text, each aligned to 8 bytes. */
    struct buf open = {.len = 0};
    put_text(&open, "bench.db");
    put_u64(&open, 0);
    put_text(&open, "");
    if (roundtrip(fd, REQ_OPEN, &open, body, sizeof(body)) != RES_DB) return 1;
    uint32_t db;
    /* The database handle is the first 4 bytes of the RES_DB body, and every later EXEC_SQL uses
       it. */
    memcpy(&db, body, 4);
    if (exec_sql(fd, db, "CREATE TABLE t (v)")) return 1;
    /* Only the inserts are timed. Each exec_sql waits for its reply before the next is sent, so
       the figure is the full latency of each write. */
    double t0 = now_s();
    for (int i = 0; i < writes; ++i)
        if (exec_sql(fd, db, "INSERT INTO t VALUES (1)")) return 1;
    double replicated = now_s() - t0;
    double plain = plain_sqlite(dir, writes);
    /* Values are per write in milliseconds, and ratio = replicated / plain: 2.4 ms against 0.8 ms
       prints ratio=3.0. */
    printf("nodes=%d writes=%d dqlite=%.3f ms/write plain_sqlite_fsync=%.3f ms/write ratio=%.1f\n",
           nodes, writes, replicated * 1000 / writes, plain * 1000 / writes, replicated / plain);
    close(fd);
    /* Stops and destroys the nodes in reverse order, so node 1 goes last. */
    for (int i = nodes - 1; i >= 0; --i) {
        dqlite_node_stop(node[i]);
        dqlite_node_destroy(node[i]);
    }
    return 0;
}
