// Group commit: acknowledged commits survive a simulated power cut (every
// write no sync covered is dropped) with a sound database, commits waiting
// together share one sync, and the power-cut VFS itself loses commits that
// were acknowledged without a sync (so the first test can fail).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/dbhelpers.h"
#include "core/group_commit.h"
#include "core/sqlite_raii.h"
#include "support/powercut_vfs.h"
#include "support/server_process.h"

namespace {

struct Conn {
    sqlite3* db = nullptr;
    int pending = 0;
    ~Conn() { sqlite3_close_v2(db); }
};

class GroupCommitTest : public ::testing::Test {
protected:
    void SetUp() override {
        powercut_register();
        powercut_reset();
        path = dir.file("shop.db");
        auto c = open();
        ASSERT_EQ(SQLITE_OK, kestrix_exec(c->db, "CREATE TABLE t (id INTEGER PRIMARY KEY, v);"));
        sync_everything(c->db);
        powercut_reset();
    }
    void TearDown() override { powercut_reset(); }

    // A session connection: WAL through the power-cut VFS, group commit on.
    std::unique_ptr<Conn> open(bool attach = true) {
        auto c = std::make_unique<Conn>();
        EXPECT_EQ(SQLITE_OK,
                  sqlite3_open_v2(path.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  "powercut"));
        sqlite3_busy_timeout(c->db, 10000);
        EXPECT_TRUE(kestrix_enable_wal(c->db, "shop", nullptr));
        kestrix_exec(c->db, "PRAGMA wal_autocheckpoint=40;");  // checkpoints and log restarts
        if (attach) group_commit_attach(c->db, &c->pending);
        return c;
    }
    static void sync_everything(sqlite3* db) { kestrix_exec(db, "PRAGMA wal_checkpoint(FULL);"); }
    // One commit the way the server makes it: BEGIN IMMEDIATE, the change, COMMIT.
    static bool insert(Conn& c, int64_t id) {
        if (kestrix_exec(c.db, "BEGIN IMMEDIATE;") != SQLITE_OK) return false;
        bool ok;
        {
            Stmt st(c.db, "INSERT INTO t (id, v) VALUES (?1, randomblob(300));");
            st.bind(1, id);
            ok = st.run() == SQLITE_DONE;
        }
        if (ok && kestrix_exec(c.db, "COMMIT;") == SQLITE_OK) return true;
        kestrix_exec(c.db, "ROLLBACK;");
        return false;
    }
    // The files after a power cut now, opened with the default VFS.
    sqlite3* cut_and_open() {
        const std::string out = dir.file("after");
        std::filesystem::create_directory(out);
        powercut_snapshot({path, path + "-wal"}, out);
        sqlite3* db = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_open((out + "/shop.db").c_str(), &db));
        return db;
    }
    static std::set<int64_t> ids(sqlite3* db) {
        std::set<int64_t> found;
        Stmt st(db, "SELECT id FROM t;");
        while (st.step() == SQLITE_ROW) found.insert(st.int64_at(0));
        return found;
    }
    static std::string integrity(sqlite3* db) {
        Stmt st(db, "PRAGMA integrity_check;");
        return st.step() == SQLITE_ROW ? st.text_at(0) : "no answer";
    }

    TempDir dir;
    std::string path;
    commit_group group;
};

TEST_F(GroupCommitTest, SessionConnectionsCommitWithoutTheirOwnSync) {
    auto c = open();
    Stmt st(c->db, "PRAGMA main.synchronous;");
    ASSERT_EQ(SQLITE_ROW, st.step());
    EXPECT_EQ(1, st.int_at(0));  // NORMAL: the group syncs
    EXPECT_TRUE(insert(*c, 1));
    EXPECT_EQ(1, c->pending);  // the commit hook saw the commit
}

TEST_F(GroupCommitTest, AcknowledgedCommitsSurviveAPowerCut) {
    constexpr int kWriters = 6;
    std::mutex acked_mutex;
    std::vector<int64_t> acked;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            auto c = open();
            for (int64_t n = 0; !stop; ++n) {
                const int64_t id = w * 1000000 + n;
                c->pending = 0;
                if (!insert(*c, id) || !c->pending) {
                    ++failures;
                    continue;
                }
                if (group_commit_durable(&group, c->db) != SQLITE_OK) {
                    ++failures;
                    continue;
                }
                std::lock_guard<std::mutex> g(acked_mutex);
                acked.push_back(id);
            }
        });
    }
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> g(acked_mutex);
        if (acked.size() >= 400) break;
    }
    std::vector<int64_t> must_survive;
    {
        std::lock_guard<std::mutex> g(acked_mutex);
        must_survive = acked;  // taken before the cut: each of them was acknowledged
    }
    sqlite3* after = cut_and_open();
    stop = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ("ok", integrity(after));
    const std::set<int64_t> found = ids(after);
    size_t lost = 0;
    for (int64_t id : must_survive) lost += found.count(id) == 0;
    EXPECT_EQ(0u, lost) << "of " << must_survive.size() << " acknowledged commits";
    sqlite3_close(after);
}

TEST_F(GroupCommitTest, WithoutTheGroupSyncAPowerCutLosesCommits) {
    auto c = open(false);
    kestrix_exec(c->db, "PRAGMA main.synchronous=NORMAL;");
    kestrix_exec(c->db, "PRAGMA wal_autocheckpoint=0;");  // no checkpoint syncs the log
    for (int64_t id = 1; id <= 20; ++id) ASSERT_TRUE(insert(*c, id));
    sqlite3* after = cut_and_open();
    EXPECT_EQ("ok", integrity(after));
    EXPECT_LT(ids(after).size(), 20u);  // the power-cut model drops unsynced commits
    sqlite3_close(after);
}

TEST_F(GroupCommitTest, CommitsWaitingDuringASyncShareTheNextOne) {
    auto a = open(), b = open(), c = open();
    std::atomic<bool> first{true};
    std::atomic<std::thread::id> leader{};
    powercut_on_sync([&] {
        if (std::this_thread::get_id() != leader.load() || !first.exchange(false)) return;
        // The first sync lasts until both later commits are written.
        while (group.written != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    ASSERT_TRUE(insert(*a, 1));
    std::thread ta([&] {
        leader = std::this_thread::get_id();
        EXPECT_EQ(SQLITE_OK, group_commit_durable(&group, a->db));
    });
    while (first) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(insert(*b, 2));
    ASSERT_TRUE(insert(*c, 3));
    std::thread tb([&] { EXPECT_EQ(SQLITE_OK, group_commit_durable(&group, b->db)); });
    std::thread tc([&] { EXPECT_EQ(SQLITE_OK, group_commit_durable(&group, c->db)); });
    ta.join();
    tb.join();
    tc.join();
    EXPECT_EQ(3u, group.durable);
    EXPECT_EQ(2u, group.syncs);  // one for the first commit, one shared by the other two
}

}  // namespace
