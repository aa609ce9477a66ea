// Group commit through the real server: sessions inserting with autocommit
// on one database, the server killed with SIGKILL in the middle; every row a
// client got OK for is in the file afterwards and the file is sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

// Six writers insert through their own autocommit sessions until at least 300 rows are
// acknowledged. The test then copies that list, kills the server with SIGKILL, and opens the
// database file directly with SQLite to check its integrity and look up each copied id.
TEST(GroupCommitServer, AcknowledgedRowsSurviveAKill) {
    NetServer server;
    ASSERT_TRUE(server.started()) << server.process().err();
    {
        Connection admin = server.login();
        admin.execute("CREATE DATABASE gc");
        admin.execute("USE DATABASE gc");
        admin.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, w INTEGER)");
        admin.execute("COMMIT");
    }
    constexpr int kWriters = 6;
    std::mutex acked_mutex;
    std::vector<int64_t> acked;
    std::atomic<int> errors_before_kill{0};
    std::atomic<bool> killed{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            try {
                Connection c = server.login();
                c.execute("ENABLE AUTOCOMMIT");
                c.execute("USE DATABASE gc");
                for (int64_t n = 0;; ++n) {
                    // Ids stay distinct across writers as long as each writer makes fewer than
                    // 1000000 inserts: writer 2's sixth row (n = 5) gets 2000005.
                    const int64_t id = w * 1000000 + n;
                    c.execute("INSERT INTO t (id, w) VALUES (" + std::to_string(id) + ", " +
                              std::to_string(w) + ")");
                    // A row is recorded only after execute returned without throwing, that is,
                    // after the server answered OK for it.
                    std::lock_guard<std::mutex> g(acked_mutex);
                    acked.push_back(id);
                }
            } catch (const std::exception&) {
                // Once the kill flag is set, the dropped connection makes execute throw, which
                // ends this writer's endless loop; only errors before that count as failures.
                if (!killed) ++errors_before_kill;
            }
        });
    }
    for (size_t seen = 0; seen < 300;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> g(acked_mutex);
        seen = acked.size();
    }
    std::vector<int64_t> must_survive;
    {
        std::lock_guard<std::mutex> g(acked_mutex);
        // Rows acknowledged after this copy may be lost to the kill without failing the test.
        must_survive = acked;
    }
    // The flag is set before the signal so that the writers' resulting errors are not counted.
    killed = true;
    server.process().send_signal(SIGKILL);
    for (auto& t : writers) t.join();
    EXPECT_EQ(0, errors_before_kill.load());

    sqlite3* db = open_with_key(server.dir().file("db/gc"), nullptr);
    ASSERT_NE(nullptr, db);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr));
    ASSERT_EQ(SQLITE_ROW, sqlite3_step(check));
    EXPECT_STREQ("ok", reinterpret_cast<const char*>(sqlite3_column_text(check, 0)));
    sqlite3_finalize(check);
    sqlite3_stmt* find = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT 1 FROM t WHERE id=?1", -1, &find, nullptr));
    size_t lost = 0;
    for (int64_t id : must_survive) {
        sqlite3_bind_int64(find, 1, id);
        if (sqlite3_step(find) != SQLITE_ROW) ++lost;
        // Resetting lets the same prepared statement run again with the next bound id.
        sqlite3_reset(find);
    }
    sqlite3_finalize(find);
    sqlite3_close_v2(db);
    EXPECT_EQ(0u, lost) << "of " << must_survive.size() << " acknowledged rows";
}

}  // namespace
