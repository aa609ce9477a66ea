// Recovery drill: four sessions write to a database while it is backed up
// online; the backup is checked for integrity and for holding a consistent
// prefix of every writer's committed transactions; a point-in-time restore
// to chosen journal ids is compared with a reference database that the test
// builds from what it knows was committed; the backup then brings the
// database back.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/backup_helpers.h"
#include "support/settings_db.h"

namespace {

using namespace backup_test;

// Writer ids run from 0 to WRITERS - 1; the counters table, the reference counters and every
// per-writer loop below assume exactly this many.
constexpr int WRITERS = 4;
// Rows with w = -1, each with a 200-character zero-padded payload, so the table carries about
// 20000 × 200 = 4,000,000 payload bytes before any writer starts.
constexpr int BASE_ROWS = 20000;

// One writer row, keyed by writer and sequence; operator< orders by w then seq, so a std::set<Key>
// iterates in the same order as ORDER BY w, seq.
struct Key {
    int w, seq;
    bool operator<(const Key& o) const { return w != o.w ? w < o.w : seq < o.seq; }
    bool operator==(const Key& o) const { return w == o.w && seq == o.seq; }
};

// payload(2, 15) gives "p2_15"; the writers and the reference both call it, so the same key always
// carries the same text.
std::string payload(int w, int seq) {
    return "p" + std::to_string(w) + "_" + std::to_string(seq);
}

// The committed (writer, seq) pairs of the journal entries up to `to_id`.
std::set<Key> committed_up_to(const Rows& journal, long long to_id) {
    // done holds keys whose transaction reached COMMIT; open holds the inserts of the transaction
    // still in progress.
    std::set<Key> done;
    std::vector<Key> open;
    for (const auto& e : journal) {
        // Entries are read in journal order and the loop stops at the first id above to_id, so an
        // entry whose id equals to_id is still applied.
        if (std::stoll(e[0]) > to_id) break;
        const std::string& sql = e[3];
        int w = 0, seq = 0;
        // A new transaction or a rollback discards pending inserts, so work that never committed
        // is never counted.
        if (sql == "BEGIN IMMEDIATE;" || sql == "ROLLBACK;") open.clear();
        // sscanf returns 2 only when both numbers parse: text beginning "INSERT INTO t VALUES (1,
        // 7," yields w = 1, seq = 7. The base-row statement does not match this pattern and is
        // skipped.
        if (sscanf(sql.c_str(), "INSERT INTO t VALUES (%d, %d,", &w, &seq) == 2)
            open.push_back({w, seq});
        // Counter updates are not parsed; reference_rows recomputes each counter from the keys
        // instead.
        if (sql == "COMMIT;") {
            done.insert(open.begin(), open.end());
            open.clear();
        }
    }
    return done;
}

// A reference database: the base rows plus `keys`, with the counters.
Rows reference_rows(const std::set<Key>& keys) {
    Rows rows;
    // n[w] is read for every writer below, so a writer with no keys gets a counter of 0, matching
    // the zeros the test inserts into counters.
    std::map<int, int> n;
    for (const Key& k : keys) {
        rows.push_back({std::to_string(k.w), std::to_string(k.seq), payload(k.w, k.seq)});
        ++n[k.w];
    }
    sqlite3* ref = nullptr;
    // A private in-memory SQLite database with the test's schema and the identical base-row
    // statement, so the base rows and their payloads match the server's byte for byte.
    sqlite3_open(":memory:", &ref);
    exec_ok(ref, "CREATE TABLE t (w INTEGER, seq INTEGER, payload TEXT, PRIMARY KEY (w, seq));");
    exec_ok(ref, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                     std::to_string(BASE_ROWS) +
                     ") INSERT INTO t SELECT -1, i, printf('%0200d', i) FROM c;");
    // Payloads hold only letters, digits and underscores, so they can be placed between quotes
    // without escaping.
    for (const auto& r : rows)
        exec_ok(ref, "INSERT INTO t VALUES (" + r[0] + ", " + r[1] + ", '" + r[2] + "');");
    Rows out;
    sqlite3_stmt* st = nullptr;
    // Reading back sorted by w, seq puts the base rows (w = -1) first and yields the same text
    // form as database_rows.
    sqlite3_prepare_v2(ref, "SELECT w, seq, payload FROM t ORDER BY w, seq", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                       reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
    sqlite3_finalize(st);
    // Counter rows go last as {"n", w, count}, the shape of database_rows' second query, so the
    // two Rows compare directly.
    for (int w = 0; w < WRITERS; ++w) out.push_back({"n", std::to_string(w), std::to_string(n[w])});
    sqlite3_close(ref);
    return out;
}

// Each test gets its own server and an admin session with autocommit on.
class Drill : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
        ASSERT_EQ(exec_code(*admin, "ENABLE AUTOCOMMIT"), 0);
    }
    void TearDown() override {
        // Any report written to the server's stderr fails the test even if every assertion passed.
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    void run(Connection& c, const std::string& text) { ASSERT_EQ(exec_code(c, text), 0) << text; }
    // Uses a fresh login and ends with CLEAR CURRENT DATABASE so no session stays attached to
    // drill; the restores that follow need that.
    Rows database_rows() {
        Connection c = server.login();
        EXPECT_EQ(exec_code(c, "USE DATABASE drill"), 0);
        Rows out = rows_of(c, "SELECT w, seq, payload FROM t ORDER BY w, seq");
        for (auto& r : rows_of(c, "SELECT 'n', w, n FROM counters ORDER BY w")) out.push_back(r);
        EXPECT_EQ(exec_code(c, "CLEAR CURRENT DATABASE"), 0);
        return out;
    }
    // Four writers, each committing (INSERT of its next seq, counter + 1)
    // until `stop`; answers the commits of each.
    void write_load(std::atomic<bool>& stop, std::vector<int>& commits) {
        // One thread and one connection per writer.
        std::vector<std::thread> threads;
        for (int w = 0; w < WRITERS; ++w) {
            // w is captured by value so each thread keeps its own id while the loop advances.
            threads.emplace_back([&, w] {
                Connection c = server.login();
                EXPECT_EQ(exec_code(c, "USE DATABASE drill"), 0);
                // stop is checked only before a transaction starts, so a transaction already begun
                // runs to COMMIT; a writer never goes past seq 2999.
                for (int seq = 0; !stop && seq < 3000; ++seq) {
                    const std::string ins = "INSERT INTO t VALUES (" + std::to_string(w) + ", " +
                                            std::to_string(seq) + ", '" + payload(w, seq) + "')";
                    // These connections never enable autocommit, so the INSERT and the counter
                    // update stay together until the explicit COMMIT.
                    if (exec_code(c, ins) != 0 ||
                        exec_code(c, "UPDATE counters SET n=n+1 WHERE w=" + std::to_string(w)) !=
                            0 ||
                        exec_code(c, "COMMIT") != 0) {
                        // On any failure the writer stops, and commits[w] keeps the count from its
                        // last successful COMMIT.
                        ADD_FAILURE() << "writer " << w << " failed at " << seq;
                        break;
                    }
                    // Set only after COMMIT succeeds, so commits[w] = k means seqs 0 to k - 1 are
                    // committed.
                    commits[w] = seq + 1;
                }
                // Detaching lets later restores go ahead.
                EXPECT_EQ(exec_code(c, "CLEAR CURRENT DATABASE"), 0);
            });
        }
        for (auto& t : threads) t.join();
    }
    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(Drill, OnlineBackupPointInTimeAndRestore) {
    run(*admin, "CREATE DATABASE drill");
    run(*admin, "USE DATABASE drill");
    run(*admin, "CREATE TABLE t (w INTEGER, seq INTEGER, payload TEXT, PRIMARY KEY (w, seq))");
    run(*admin, "CREATE TABLE counters (w INTEGER PRIMARY KEY, n INTEGER)");
    run(*admin, "INSERT INTO counters VALUES (0, 0), (1, 0), (2, 0), (3, 0)");
    // Same statement as in reference_rows, so the base rows compare equal.
    run(*admin, "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
                    std::to_string(BASE_ROWS) +
                    ") INSERT INTO t SELECT -1, i, printf('%0200d', i) FROM c");
    run(*admin, "CLEAR CURRENT DATABASE");
    // Enabled before any writer starts, so every writer transaction reaches the log read later.
    run(*admin, "ENABLE RESTORE ON DATABASE drill");

    std::atomic<bool> stop{false};
    std::vector<int> commits(WRITERS, 0);
    std::thread load([&] { write_load(stop, commits); });
    // The backup starts only once every writer has committed at least 20 transactions.
    ASSERT_TRUE(wait_until([&] {
        for (int n : commits)
            if (n < 20) return false;
        return true;
    }));
    // Each writer had committed at least before[w] transactions before the backup was requested,
    // which is the lower bound checked on the copy.
    const std::vector<int> before = commits;
    Connection backup = server.login();
    // Runs on its own connection while the writers keep committing.
    EXPECT_EQ(exec_code(backup, "BACKUP NOW drill"), 0);
    // Writer 0 must commit 20 more after BACKUP NOW returns, so writes continue past the copy.
    ASSERT_TRUE(wait_until([&] { return commits[0] > before[0] + 20; }));
    stop = true;
    load.join();

    // The backup: whole, and for every writer a prefix of its transactions.
    const Rows listed = rows_of(*admin, "SHOW BACKUPS FOR DATABASE drill");
    ASSERT_EQ(listed.size(), 1u);
    // Column 1 holds the timestamp; this server's backup file is the database name, an underscore
    // and that timestamp.
    const std::string stamp = listed[0][1];
    const std::string file = server.dir().file("backups/drill_" + stamp);
    sqlite3* copy = open_with_key(file, nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(copy, "SELECT count(*) FROM t WHERE w=-1"), BASE_ROWS);
    // count = n and max(seq) + 1 = n mean seqs 0 to n - 1 with no gap; for example n = 35 gives 35
    // rows whose highest seq is 34. Since counter and rows agree, no transaction is split in the
    // copy.
    for (int w = 0; w < WRITERS; ++w) {
        const std::string W = std::to_string(w);
        const int n = query_int(copy, "SELECT n FROM counters WHERE w=" + W);
        EXPECT_GE(n, before[w]) << w;
        EXPECT_LE(n, commits[w]) << w;
        EXPECT_EQ(query_int(copy, "SELECT count(*) FROM t WHERE w=" + W), n) << w;
        EXPECT_EQ(query_int(copy, "SELECT coalesce(max(seq) + 1, 0) FROM t WHERE w=" + W), n) << w;
    }
    // The copy is captured in database_rows' shape for the final restore check.
    Rows backup_rows;
    {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(copy, "SELECT w, seq, payload FROM t ORDER BY w, seq", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            backup_rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                   reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                                   reinterpret_cast<const char*>(sqlite3_column_text(st, 2))});
        sqlite3_finalize(st);
        for (int w = 0; w < WRITERS; ++w)
            backup_rows.push_back(
                {"n", std::to_string(w),
                 std::to_string(
                     query_int(copy, "SELECT n FROM counters WHERE w=" + std::to_string(w)))});
    }
    sqlite3_close_v2(copy);

    // Everything committed is in the live database.
    std::set<Key> all;
    // Each writer committed seqs 0 to commits[w] - 1.
    for (int w = 0; w < WRITERS; ++w)
        for (int s = 0; s < commits[w]; ++s) all.insert({w, s});
    EXPECT_EQ(database_rows(), reference_rows(all));

    // Point in time: at a COMMIT near the middle, and inside a transaction.
    const Rows journal = rows_of(*admin, "SHOW RESTORE LOG FOR DATABASE drill");
    // The log must hold more than 100 entries.
    ASSERT_GT(journal.size(), 100u);
    // Scan forward from the middle to the first COMMIT; column 3 is the statement text and column
    // 0 the id.
    size_t at = journal.size() / 2;
    while (journal[at][3] != "COMMIT;") ++at;
    const long long commit_id = std::stoll(journal[at][0]);
    // Replaying the whole log must give exactly the committed set, with nothing extra and nothing
    // lost.
    EXPECT_EQ(committed_up_to(journal, LLONG_MAX), all);
    // The COMMIT entry itself counts, so its transaction is expected in the restored database.
    run(*admin, "RESTORE DATABASE drill TO ID " + std::to_string(commit_id));
    EXPECT_EQ(database_rows(), reference_rows(committed_up_to(journal, commit_id)));
    // The first INSERT at or after at / 2 lies inside an open transaction, so that transaction
    // must be absent after restoring to its id.
    size_t mid = at / 2;
    while (journal[mid][3].rfind("INSERT", 0) != 0) ++mid;
    const long long mid_id = std::stoll(journal[mid][0]);
    run(*admin, "RESTORE DATABASE drill TO ID " + std::to_string(mid_id));
    EXPECT_EQ(database_rows(), reference_rows(committed_up_to(journal, mid_id)));
    // The earlier point must hold strictly fewer committed keys.
    EXPECT_LT(committed_up_to(journal, mid_id).size(), committed_up_to(journal, commit_id).size());

    // The backup brings the database back as it was copied.
    run(*admin, "RESTORE BACKUP FOR DATABASE drill WITH TIMESTAMP " + stamp);
    // The restored database must equal the rows read from the backup file.
    EXPECT_EQ(database_rows(), backup_rows);
}

}  // namespace
