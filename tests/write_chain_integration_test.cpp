// Many sessions writing one database at once, through the real server. A
// session's single-statement autocommit write may run on the worker of the
// session before it in the write queue; each session must still see exactly
// its own outcome: its own error for a refused row, its own last_insert_rowid()
// and changes(), and nothing of the other sessions' statements.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/net_server.h"

namespace {

using kestrix::Connection;
using kestrix::Error;

constexpr int kWriters = 12;
constexpr int kRounds = 150;
constexpr int kTaken = 50;  // values -1 .. -50 exist before the writers start

// The last row of a one-row result, its last `n` values as integers.
std::vector<long long> last_values(const kestrix::Cursor& cur, size_t n) {
    std::vector<long long> out;
    if (cur.rows.size() != 1 || cur.rows[0].size() < n) return out;
    const kestrix::Row& row = cur.rows[0];
    for (size_t i = row.size() - n; i < row.size(); ++i)
        out.push_back(row[i] ? std::stoll(*row[i]) : -999);
    return out;
}

// One writer's loop; returns a description of the first wrong outcome, or "".
std::string write_and_check(Connection& c, int w) {
    long long mine = 0;
    for (int i = 0; i < kRounds; ++i) {
        if (i % 5 == 4) {  // a value that is taken: this session, and only it, is refused
            try {
                c.execute("INSERT INTO t (v, w) VALUES (" + std::to_string(-(i % kTaken) - 1) +
                          ", " + std::to_string(w) + ")");
                return "duplicate accepted in round " + std::to_string(i);
            } catch (const Error& e) {
                if (e.code() != 19 || std::string(e.what()).find("UNIQUE constraint failed: t.v") ==
                                          std::string::npos)
                    return "wrong refusal: " + std::to_string(e.code()) + " " + e.what();
            }
            continue;
        }
        const long long v = w * 100000LL + i;
        c.execute("INSERT INTO t (v, w) VALUES (" + std::to_string(v) + ", " + std::to_string(w) +
                  ")");
        ++mine;
        auto got = last_values(
            c.select("SELECT v, changes() FROM t WHERE rowid = last_insert_rowid()"), 2);
        if (got != std::vector<long long>{v, 1})
            return "round " + std::to_string(i) + ": last_insert_rowid() is not this session's row";
        if (i % 25 == 0) {
            c.execute("UPDATE t SET n = n + 1 WHERE w = " + std::to_string(w));
            auto changed = last_values(c.select("SELECT changes()"), 1);
            if (changed != std::vector<long long>{mine})
                return "round " + std::to_string(i) + ": changes() is not this session's count";
        }
    }
    return "";
}

TEST(WriteChainServer, EverySessionSeesItsOwnOutcomeWhenWritesRunForEachOther) {
    NetServer server;
    ASSERT_TRUE(server.started()) << server.process().err();
    {
        Connection admin = server.login();
        admin.execute("CREATE DATABASE chain");
        admin.execute("USE DATABASE chain");
        admin.execute("CREATE TABLE t (v INTEGER UNIQUE, w INTEGER, n INTEGER DEFAULT 0)");
        admin.execute(
            "WITH RECURSIVE k(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM k WHERE x < 50) "
            "INSERT INTO t (v, w) SELECT -x, -1 FROM k");
        admin.execute("COMMIT");
    }
    std::vector<std::string> faults(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                Connection c = server.login();
                c.execute("ENABLE AUTOCOMMIT");
                c.execute("USE DATABASE chain");
                faults[w] = write_and_check(c, w);
            } catch (const std::exception& e) {
                faults[w] = std::string("error: ") + e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(faults[w], "") << "writer " << w;

    Connection check = server.login();
    check.execute("USE DATABASE chain");
    const int inserted_each = kRounds - kRounds / 5;
    auto totals = last_values(
        check.select("SELECT count(*), count(DISTINCT w), min(n), max(n) FROM t WHERE w >= 0"), 4);
    EXPECT_EQ(totals,
              (std::vector<long long>{kWriters * inserted_each, kWriters, 0, kRounds / 25}));
    auto integrity = check.select("PRAGMA integrity_check");
    ASSERT_EQ(integrity.rows.size(), 1u);
    EXPECT_EQ(integrity.rows[0].back().value_or(""), "ok");
}

}  // namespace
