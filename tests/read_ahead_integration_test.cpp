// Results that span many chunks, through the real server: the worker packs a
// result's next chunk while the client still reads the last one, and what
// that step met (more rows, the end, an error) must reach the client at the
// request where it would have without the read-ahead. With a small
// CHUNK_SIZE, every storage class and NULL across dozens of chunks must come
// out as the engine gives them in-process; an error past the first chunk must
// end the result with the engine's code and text after exactly the rows
// before the chunk it fell in; a pending result must keep its snapshot and
// its rows while the session and others run other requests in between.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "support/cursor_requests.h"
#include "support/net_server.h"
#include "support/query_compare.h"

namespace {

using kestrix::Connection;
using kestrix::Reply;

// Rows 1..8000: an integer, a real, a text (some multi-byte), a blob with
// zero bytes, and a column that is NULL or one of the storage classes.
const char* const MIXED_TABLE =
    "CREATE TABLE m (i INTEGER PRIMARY KEY, r REAL, t TEXT, b BLOB, x);"
    "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 8000) "
    "INSERT INTO m SELECT k, k / 7.0, printf('row %d \xC3\xA9\xE2\x82\xAC %s', k, "
    "substr('abcdefghijklmnopqrstuvwxyz', 1, k % 27)), "
    "CAST(zeroblob(k % 5) || x'ff00' AS BLOB), "
    "CASE k % 5 WHEN 0 THEN NULL WHEN 1 THEN k * -1000003 WHEN 2 THEN 1e300 / k "
    "WHEN 3 THEN 'x' ELSE x'00' END FROM n";

class ReadAhead : public ::testing::Test {
protected:
    ReadAhead() : server(std::map<std::string, std::string>{{"CHUNK_SIZE", "50000"}}) {}
    void SetUp() override {
        ASSERT_TRUE(server.started());
        Connection c = server.login();
        c.execute("CREATE DATABASE shop");
        c.execute("USE DATABASE shop");
        c.execute("ENABLE AUTOCOMMIT");
        ASSERT_EQ(sqlite3_open(":memory:", &local), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(local, MIXED_TABLE, nullptr, nullptr, nullptr), SQLITE_OK);
        const std::string script = MIXED_TABLE;
        const size_t split = script.find(';');
        c.execute(script.substr(0, split));
        c.execute(script.substr(split + 1));
    }
    void TearDown() override { sqlite3_close(local); }
    Connection session() {
        Connection c = server.login();
        c.execute("USE DATABASE shop");
        return c;
    }
    NetServer server;
    sqlite3* local = nullptr;
};

TEST_F(ReadAhead, ResultsOfManyChunksAreTheEngines) {
    Connection c = session();
    const char* const queries[] = {
        "SELECT * FROM m",
        "SELECT i, x, t FROM m ORDER BY i DESC",
        "SELECT b, r FROM m WHERE i % 3 = 0",
        "SELECT t FROM m LIMIT 2500 OFFSET 7",
        "SELECT count(*), typeof(x) FROM m GROUP BY 2",
    };
    for (const char* sql : queries) {
        const std::string diff =
            compare_outcomes(run_in_process(local, sql), run_on_server(c, sql), std::nullopt);
        EXPECT_EQ(diff, "") << sql;
    }
    // The result must have come in many replies for the test to mean anything.
    EXPECT_GT(c.select("SELECT * FROM m").replies, 8);
}

// The overflow falls in a later chunk; the error must be the reply that
// would have carried that chunk, after all the rows of the chunks before it.
TEST_F(ReadAhead, AnErrorPastTheFirstChunkEndsTheResultWithTheEnginesError) {
    const std::string sql =
        "SELECT t, CASE WHEN i = 6000 THEN abs(-9223372036854775807 - 1) ELSE i END FROM m";
    const QueryOutcome expected = run_in_process(local, sql);
    ASSERT_TRUE(expected.failed);
    Connection c = session();
    EXPECT_EQ(compare_outcomes(expected, run_on_server(c, sql), std::nullopt), "");

    Reply r = c.call(select_request(sql));
    uint32_t rows = 0;
    while (r.header.code == 0 && (r.header.flags & kestrix::kReplyPartial)) {
        rows += r.header.rows;
        r = c.roundtrip(chunk_request());
    }
    EXPECT_EQ(r.header.code, expected.code);
    EXPECT_EQ(r.message(), expected.message);
    EXPECT_GT(rows, 0u);
    EXPECT_LT(rows, 6000u);
    // The failed result is gone: a new query starts afresh and the session
    // answers in order.
    EXPECT_EQ(c.select("SELECT count(*) FROM m").rows.at(0).back(), "8000");
    c.ping();
}

TEST_F(ReadAhead, APendingResultKeepsItsRowsAndSnapshotAcrossOtherRequests) {
    Connection reader = session();
    Connection writer = session();
    writer.execute("ENABLE AUTOCOMMIT");
    Reply r = reader.call(select_request("SELECT i FROM m"));
    ASSERT_TRUE(r.header.flags & kestrix::kReplyPartial);
    kestrix::Cursor got;
    kestrix::decode_cursor_part(r.payload, r.header.rows, r.header.columns, r.header.flags, true,
                                got);
    // Between the chunks: requests of the same session, and rows another
    // session adds and removes.
    for (int round = 0; r.header.code == 0 && (r.header.flags & kestrix::kReplyPartial); ++round) {
        reader.ping();
        EXPECT_EQ(reader.select("SHOW DATABASES").rows.size(), 1u);
        writer.execute("INSERT INTO m (i) VALUES (" + std::to_string(10000 + round) + ")");
        writer.execute("DELETE FROM m WHERE i = " + std::to_string(round + 1));
        r = reader.roundtrip(chunk_request());
        if (r.header.code == 0)
            kestrix::decode_cursor_part(r.payload, r.header.rows, r.header.columns, r.header.flags,
                                        false, got);
    }
    EXPECT_EQ(r.header.code, kestrix::kEndOfChunks);
    ASSERT_EQ(got.rows.size(), 8000u);
    const size_t value = got.has_rowid ? 1 : 0;
    for (size_t k = 0; k < got.rows.size(); ++k)
        ASSERT_EQ(got.rows[k].at(value), std::to_string(k + 1)) << k;
}

}  // namespace
