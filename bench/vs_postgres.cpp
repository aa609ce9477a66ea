// vs_postgres.cpp - Kestrix next to PostgreSQL on the same machine.
//
// Starts a private PostgreSQL cluster (fsync and synchronous_commit on) and a
// Kestrix server in temporary folders, loads the same table t (id, v, n) into
// both, and runs for 1, 8 and 32 clients, each through its own client library
// with plain-text statements: point SELECT by primary key, single-row INSERT
// with autocommit (on one database, and for Kestrix spread over 8 databases,
// compared with PostgreSQL's one), a SELECT of 100,000 rows (rows per
// second), a mixed workload (four point SELECTs to one INSERT), and the
// point SELECT and the INSERT as prepared statements with a parameter on
// both sides (no goal: the server's protocol binds and runs a prepared
// statement in separate requests, and a prepared SELECT is consumed). Every
// cell prints both rates, their ratio, the goal where there is one, and the
// errors of each side, and, where one is measured, the limit of the cell:
// a bare loopback echo for point SELECTs, a write and an fdatasync per
// commit for INSERTs, and the engine in-process for the bulk SELECT, with as
// many clients. Then the 1-client point-SELECT latency
// against the loopback echo round trip plus the same SELECT in-process.
//
// Usage: vs_postgres [--rows N] [--seconds S] [--only WORK]   (defaults 1000000 and 3)
// WORK runs only the rows whose name starts with it ("point", "insert", ...),
// for profiling one kind of work.
#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "echo_server.h"
#include "kestrix_client.h"
#include "pg_cluster.h"
#include "support/server_process.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-pw";
constexpr int kSpread = 8;

enum class Work { Point, Insert, Bulk, Mixed };

struct Config {
    long rows = 1000000;
    double seconds = 3;
    std::string only;    // a prefix of the row names to run; empty runs all
    long bulk = 100000;  // rows of the bulk SELECT
    int port = 0;        // Kestrix
    std::string pg;      // PostgreSQL conninfo
};

std::string db_name(int i) {
    return "bench" + std::to_string(i);
}

// The statement text of one request of `work` for step `k`.
std::string statement(const Config& cfg, Work work, unsigned k) {
    if (work == Work::Mixed) work = k % 5 == 0 ? Work::Insert : Work::Point;
    if (work == Work::Point) return "SELECT v FROM t WHERE id=" + std::to_string(k % cfg.rows + 1);
    if (work == Work::Insert) return "INSERT INTO log (v) VALUES ('x')";
    const long first = static_cast<long>(k) * 7919 % (cfg.rows - cfg.bulk + 1) + 1;
    return "SELECT id, v, n FROM t WHERE id BETWEEN " + std::to_string(first) + " AND " +
           std::to_string(first + cfg.bulk - 1);
}

bool is_read(Work work, unsigned k) {
    return work == Work::Point || work == Work::Bulk || (work == Work::Mixed && k % 5 != 0);
}

// The parameter of a prepared point SELECT for step `k`: the id it reads.
long point_id(const Config& cfg, unsigned k) {
    return static_cast<long>(k % static_cast<unsigned long>(cfg.rows)) + 1;
}

constexpr const char* kPointParam = "SELECT v FROM t WHERE id=?";
constexpr const char* kInsertParam = "INSERT INTO log (v) VALUES (?)";

// One request: its text, whether it reads, and, for prepared statements,
// the statement it runs with its parameter instead of the text.
struct Step {
    std::string sql;
    bool read;
    bool prepared;
    long id;  // the point SELECT's parameter
};

// A session holds one prepared statement, and a prepared SELECT is consumed
// by running it: a prepared point SELECT is prepared, bound and run each
// time (three round trips), a prepared INSERT prepared once and then bound
// and run (two round trips).
struct KestrixClient {
    kestrix::Connection c;
    std::optional<kestrix::PreparedStatement> insert;
    KestrixClient(const Config& cfg, int database)
        : c(kestrix::Connection::open("127.0.0.1", cfg.port)) {
        c.login({"admin", kPassword, kestrix::KeyType::kNone, std::nullopt});
        c.execute("ENABLE AUTOCOMMIT");
        c.execute("USE DATABASE " + db_name(database));
    }
    KestrixClient(KestrixClient&&) = delete;  // `insert` refers to `c`
    // Rows read (1 for a write); -1 on an error.
    long run(const Step& step) {
        try {
            if (step.prepared) return run_prepared(step);
            if (!step.read) {
                c.execute(step.sql);
                return 1;
            }
            return static_cast<long>(c.select(step.sql).rows.size());
        } catch (const kestrix::Error&) {
            return -1;
        }
    }
    long run_prepared(const Step& step) {
        if (step.read) {
            kestrix::PreparedStatement point(c, kPointParam);
            point.bind_int(1, step.id);
            return static_cast<long>(point.select().rows.size());
        }
        if (!insert) insert.emplace(c, kInsertParam);
        insert->bind_text(1, "x");
        insert->execute();
        return 1;
    }
};

struct PgClient {
    PGconn* conn;
    explicit PgClient(const Config& cfg) : conn(PQconnectdb(cfg.pg.c_str())) {
        for (const auto& [name, sql] : {std::pair{"point", "SELECT v FROM t WHERE id=$1"},
                                        std::pair{"insert", "INSERT INTO log (v) VALUES ($1)"}})
            PQclear(PQprepare(conn, name, sql, 1, nullptr));
    }
    ~PgClient() { PQfinish(conn); }
    PgClient(const PgClient&) = delete;
    PgClient& operator=(const PgClient&) = delete;
    long run(const Step& step) {
        PGresult* r = nullptr;
        if (step.prepared) {
            const std::string value = step.read ? std::to_string(step.id) : "x";
            const char* values[] = {value.c_str()};
            r = PQexecPrepared(conn, step.read ? "point" : "insert", 1, values, nullptr, nullptr,
                               0);
        } else {
            r = PQexec(conn, step.sql.c_str());
        }
        const bool read = step.read;
        const ExecStatusType st = PQresultStatus(r);
        long n = -1;
        if (st == PGRES_TUPLES_OK)
            n = read ? PQntuples(r) : 1;
        else if (st == PGRES_COMMAND_OK)
            n = 1;
        PQclear(r);
        return n;
    }
};

// The limits a cell is measured against. For point SELECTs: a bare
// loopback echo of one 32-byte message per request, as many connections as
// clients (no server could answer faster over this loopback). For INSERTs:
// one WAL frame (4,120 bytes) written and made durable with fdatasync per
// commit, each client on a file of its own (a server that commits each
// request on its own cannot go faster on this disk; one that shares syncs
// between clients of one file can). For the bulk SELECT: the same statement
// stepped in-process on the server's file, every value read, one connection
// per client (no server could send rows faster than its engine reads them).
struct EchoClient {
    kestrix::Connection c;
    explicit EchoClient(int port) : c(kestrix::Connection::open("127.0.0.1", port)) {}
    long run(const Step&) {
        char buf[kestrix::kHeaderSize] = {};
        c.socket().write_all({buf, sizeof(buf)});
        c.socket().read_exact(buf, sizeof(buf));
        return 1;
    }
};

struct SyncClient {
    int fd = -1;
    off_t at = 0;
    explicit SyncClient(const std::string& file)
        : fd(::open(file.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~SyncClient() {
        if (fd >= 0) ::close(fd);
    }
    SyncClient(const SyncClient&) = delete;
    SyncClient& operator=(const SyncClient&) = delete;
    long run(const Step&) {
        static const std::string frame(4120, 'x');
        if (pwrite(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()) ||
            fdatasync(fd) != 0)
            return -1;
        // The WAL starts over once it holds about 1,000 frames.
        at = (at + static_cast<off_t>(frame.size())) % (1000 * 4120);
        return 1;
    }
};

struct InProcessClient {
    sqlite3* db = nullptr;
    explicit InProcessClient(const std::string& file) {
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    }
    ~InProcessClient() { sqlite3_close_v2(db); }
    InProcessClient(const InProcessClient&) = delete;
    InProcessClient& operator=(const InProcessClient&) = delete;
    long run(const Step& step) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, step.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return -1;
        long rows = 0;
        size_t bytes = 0;
        const int n = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < n; ++i) {
                sqlite3_value* v = sqlite3_column_value(st, i);
                if (sqlite3_value_type(v) == SQLITE_TEXT) sqlite3_value_text(v);
                bytes += static_cast<size_t>(sqlite3_value_bytes(v));
            }
            ++rows;
        }
        sqlite3_finalize(st);
        return bytes > 0 ? rows : -1;
    }
};

struct Cell {
    double rate = 0;  // requests (or rows for Bulk) per second
    long errors = 0;
};

// `clients` threads of `Client` running `work` for the configured time.
template <typename Client, typename Make>
Cell run_cell(const Config& cfg, Work work, int clients, Make make, bool prepared = false) {
    std::barrier start(clients);
    std::atomic<long> units{0}, errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            Client client = make(t);
            start.arrive_and_wait();
            const auto until = Clock::now() + std::chrono::duration<double>(cfg.seconds);
            long n = 0, e = 0;
            for (unsigned k = static_cast<unsigned>(t) * 7919u + 1; Clock::now() < until; ++k) {
                const Step step{statement(cfg, work, k), is_read(work, k), prepared,
                                point_id(cfg, k)};
                const long got = client.run(step);
                if (got < 0 || (work == Work::Point && got != 1))
                    ++e;
                else
                    n += work == Work::Bulk ? got : 1;
            }
            units += n;
            errors += e;
        });
    }
    for (auto& th : threads) th.join();
    return {static_cast<double>(units) / cfg.seconds, errors};
}

bool pg_exec(PGconn* conn, const std::string& sql) {
    PGresult* r = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "postgres: %s", PQerrorMessage(conn));
    PQclear(r);
    return ok;
}

bool load_postgres(const Config& cfg) {
    PgClient c(cfg);
    if (PQstatus(c.conn) != CONNECTION_OK) return false;
    return pg_exec(c.conn, "CREATE TABLE t (id BIGINT PRIMARY KEY, v TEXT, n BIGINT)") &&
           pg_exec(c.conn, "CREATE TABLE log (id BIGSERIAL PRIMARY KEY, v TEXT)") &&
           pg_exec(c.conn,
                   "INSERT INTO t SELECT i, 'value ' || i, i % 1000 FROM "
                   "generate_series(1, " +
                       std::to_string(cfg.rows) + ") i") &&
           pg_exec(c.conn, "VACUUM ANALYZE t");
}

void load_kestrix(const Config& cfg) {
    kestrix::Connection c = kestrix::Connection::open("127.0.0.1", cfg.port);
    c.login({"admin", kPassword, kestrix::KeyType::kNone, std::nullopt});
    c.execute("ENABLE AUTOCOMMIT");
    for (int i = 0; i < kSpread; ++i) {
        c.execute("CREATE DATABASE " + db_name(i));
        c.execute("USE DATABASE " + db_name(i));
        c.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, v TEXT)");
        if (i != 0) continue;
        c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, n INTEGER)");
        c.execute("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<" +
                  std::to_string(cfg.rows) +
                  ") INSERT INTO t SELECT i, 'value ' || i, i % 1000 FROM s");
    }
    c.close();
}

double echo_round_trip_us() {
    kestrix::EchoServer echo;
    kestrix::Connection conn = kestrix::Connection::open("127.0.0.1", echo.port());
    char buf[kestrix::kHeaderSize] = {};
    const int n = 20000;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        conn.socket().write_all({buf, sizeof(buf)});
        conn.socket().read_exact(buf, sizeof(buf));
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// The point SELECT as text, compiled and run in-process on the server's file.
double in_process_select_us(const Config& cfg, const std::string& file) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const int n = 50000;
    const auto start = Clock::now();
    for (unsigned k = 1; k <= n; ++k) {
        const std::string sql = statement(cfg, Work::Point, k);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
        }
        sqlite3_finalize(st);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
    sqlite3_close_v2(db);
    return us;
}

// The limit of a cell (see EchoClient), or a rate of 0 where none is measured.
Cell limit_cell(const Config& cfg, Work work, int clients, const TempDir& dir,
                const kestrix::EchoServer& echo) {
    if (work == Work::Point)
        return run_cell<EchoClient>(cfg, work, clients,
                                    [&](int) { return EchoClient(echo.port()); });
    if (work == Work::Insert) {
        return run_cell<SyncClient>(cfg, work, clients, [&](int t) {
            return SyncClient(dir.file("sync-limit-" + std::to_string(t)));
        });
    }
    if (work == Work::Bulk) {
        const std::string file = dir.file("db/" + db_name(0));
        return run_cell<InProcessClient>(cfg, work, clients,
                                         [&](int) { return InProcessClient(file); });
    }
    return {};
}

struct Row {
    const char* name;
    Work work;
    int spread;
    bool prepared = false;  // prepared statements with a parameter on both sides
    double goal(int clients) const {
        if (prepared) return 0;
        switch (work) {
            case Work::Point:
                return clients == 1 ? 1.5 : 2.0;
            case Work::Insert:
                return spread == 1 ? 1.0 : (clients == 8 ? 1.5 : 0);
            case Work::Bulk:
                return 2.0;
            default:
                return 0;
        }
    }
};

bool parse(int argc, char** argv, Config* cfg) {
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--rows") && has_value) {
            cfg->rows = std::atol(argv[++i]);
        } else if (!std::strcmp(argv[i], "--seconds") && has_value) {
            cfg->seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--only") && has_value) {
            cfg->only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: vs_postgres [--rows N] [--seconds S] [--only WORK]\n");
            return false;
        }
    }
    if (cfg->rows < 1000 || cfg->seconds <= 0 || cfg->seconds > 60) {
        std::fprintf(stderr, "vs_postgres: --rows at least 1000, --seconds in (0, 60]\n");
        return false;
    }
    cfg->bulk = std::min(cfg->bulk, cfg->rows);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Config cfg;
    if (!parse(argc, argv, &cfg)) return 2;
    PgCluster pg;
    std::string why;
    if (!pg.start(&why)) {
        std::fprintf(stderr, "vs_postgres: PostgreSQL did not start: %s\n", why.c_str());
        return 1;
    }
    cfg.pg = pg.conninfo();
    TempDir dir;
    ServerProcess server(dir, {"-t", "40"}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!server.start()) {
        std::fprintf(stderr, "vs_postgres: the Kestrix server did not start\n");
        return 1;
    }
    cfg.port = server.port();
    if (!load_postgres(cfg)) return 1;
    load_kestrix(cfg);
    std::printf("table t: %ld rows; %.1f s per cell; bulk SELECT of %ld rows (rate in rows/s)\n\n",
                cfg.rows, cfg.seconds, cfg.bulk);
    std::printf("%-22s %7s %14s %14s %7s %6s %9s %9s  %s\n", "work", "clients", "kestrix/s",
                "postgres/s", "ratio", "goal", "k-errors", "pg-errors", "limit/s (kestrix/limit)");
    kestrix::EchoServer echo;
    const Row rows[] = {{"point select", Work::Point, 1},
                        {"insert autocommit", Work::Insert, 1},
                        {"insert over 8 dbs", Work::Insert, kSpread},
                        {"select 100k rows", Work::Bulk, 1},
                        {"mixed 4 select:1 ins", Work::Mixed, 1},
                        {"prepared point select", Work::Point, 1, true},
                        {"prepared insert", Work::Insert, 1, true}};
    double point_1_us = 0;
    for (const Row& row : rows) {
        if (std::strncmp(row.name, cfg.only.c_str(), cfg.only.size()) != 0) continue;
        for (int clients : {1, 8, 32}) {
            const Cell k = run_cell<KestrixClient>(
                cfg, row.work, clients, [&](int t) { return KestrixClient(cfg, t % row.spread); },
                row.prepared);
            const Cell p = run_cell<PgClient>(
                cfg, row.work, clients, [&](int) { return PgClient(cfg); }, row.prepared);
            const Cell limit = limit_cell(cfg, row.work, clients, dir, echo);
            const double ratio = p.rate > 0 ? k.rate / p.rate : 0;
            const double goal = row.goal(clients);
            char goal_text[16] = "-";
            if (goal > 0)
                std::snprintf(goal_text, sizeof(goal_text), "%.1f%s", goal,
                              ratio >= goal ? "" : "!");
            char limit_text[32] = "-";
            if (limit.rate > 0)
                std::snprintf(limit_text, sizeof(limit_text), "%.0f (%.2f)", limit.rate,
                              k.rate / limit.rate);
            std::printf("%-22s %7d %14.0f %14.0f %7.2f %6s %9ld %9ld  %s\n", row.name, clients,
                        k.rate, p.rate, ratio, goal_text, k.errors, p.errors, limit_text);
            std::fflush(stdout);
            if (row.work == Work::Point && !row.prepared && clients == 1) point_1_us = 1e6 / k.rate;
        }
    }
    // The latency goal compares figures of one moment: the echo round trip and
    // the server's 1-client point SELECT are measured back to back, three
    // times, and the median ratio counts (a busy moment of the machine shifts
    // both alike). The point SELECT cell above is shown beside it.
    const double local_us = in_process_select_us(cfg, dir.file("db/" + db_name(0)));
    Config short_cfg = cfg;
    short_cfg.seconds = 1;
    std::vector<double> ratios, points, echoes;
    for (int i = 0; i < 3; ++i) {
        const double echo_us = echo_round_trip_us();
        const Cell k = run_cell<KestrixClient>(short_cfg, Work::Point, 1,
                                               [&](int) { return KestrixClient(cfg, 0); });
        const double point_us = k.rate > 0 ? 1e6 / k.rate : 0;
        echoes.push_back(echo_us);
        points.push_back(point_us);
        ratios.push_back(point_us / (echo_us + local_us));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "\n1-client point SELECT: %.1f us (cell above %.1f us); echo round trip %.1f us +"
        " in-process %.1f us; ratio %.2f (goal <= 1.3; medians of 3 back-to-back pairs)\n",
        median(points), point_1_us, median(echoes), local_us, median(ratios));
    std::printf("('!' marks a missed goal)\n");
    server.stop();
    pg.stop();
    return 0;
}
