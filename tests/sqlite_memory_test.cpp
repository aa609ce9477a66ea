// sqlite_memory_test.cpp - the counting allocator of the engine: what it
// counts, its peak, and the hard heap limit it enforces in place of the
// engine's statistics. ctest runs each test in a process of its own, so the
// allocator can be installed before anything starts the engine; a run of
// the whole binary in one process skips these tests instead.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "server/sqlite_memory.h"

namespace {

class SqliteMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sqlite_memory_install()) GTEST_SKIP() << "the engine was started before the test";
        ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    }
    void TearDown() override { sqlite_memory_set_limit(0); }
};

TEST_F(SqliteMemory, CountsWhatTheEngineHoldsAndItsPeak) {
    const int64_t before = sqlite_memory_used();
    void* block = sqlite3_malloc(100000);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(sqlite_memory_used() - before, 100000);
    void* grown = sqlite3_realloc(block, 300000);
    ASSERT_NE(grown, nullptr);
    EXPECT_GE(sqlite_memory_used() - before, 300000);
    const int64_t peak = sqlite_memory_peak();
    EXPECT_GE(peak, sqlite_memory_used());
    sqlite3_free(grown);
    EXPECT_EQ(sqlite_memory_used(), before);
    EXPECT_EQ(sqlite_memory_peak(), peak);  // the peak stays
    // The engine's own statistics are off: they no longer take its mutex.
    EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST_F(SqliteMemory, HardLimitFailsAllocationsAndStatements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite_memory_set_limit(sqlite_memory_used() + (4 << 20));
    EXPECT_EQ(sqlite3_malloc(8 << 20), nullptr);
    void* small = sqlite3_malloc(1000);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(sqlite3_realloc(small, 8 << 20), nullptr);  // the block stays as it was
    sqlite3_free(small);
    const int rc = sqlite3_exec(db,
                                "WITH RECURSIVE c(x, s) AS (SELECT 1, 'x' UNION ALL SELECT x + 1, "
                                "s || s FROM c WHERE x < 30) SELECT max(length(s)) FROM c",
                                nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_NOMEM);
    sqlite_memory_set_limit(0);
    EXPECT_EQ(sqlite3_exec(db, "SELECT length(zeroblob(8000000))", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

}  // namespace
