// The session's cache of compiled queries through the real server: a query
// sent again answers what a fresh compile would after schema and data
// changes and in another database, and never outlives a privilege change.
#include <gtest/gtest.h>

#include <string>

#include "support/net_server.h"

namespace {

using kestrix::Connection;

// The error code a refused query returns; first() turns it into "<23>", which the privilege test
// compares against.
constexpr int kDenied = 23;  // SQLITE_AUTH

// All tests in the suite share one server, so each test makes databases under its own names
// (cache_schema, cache_one, cache_rights) and keeps its data apart.
class StatementCache : public SharedServerTest<StatementCache> {
protected:
    void TearDown() override {
        // Fails the test when the server's standard error holds a sanitizer report, and prints
        // that stream.
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
    // Autocommit makes each statement of this session commit at once.
    static Connection admin_on(const std::string& db) {
        Connection c = server_->login();
        c.execute("ENABLE AUTOCOMMIT");
        c.execute("USE DATABASE " + db);
        return c;
    }
    // Makes a database holding a one-column table t with a single row; `value` is pasted in as SQL
    // text, so "1" inserts the integer 1.
    static void make(const std::string& db, const std::string& value) {
        Connection c = server_->login();
        c.execute("ENABLE AUTOCOMMIT");
        c.execute("CREATE DATABASE " + db);
        c.execute("USE DATABASE " + db);
        c.execute("CREATE TABLE t (a)");
        c.execute("INSERT INTO t VALUES (" + value + ")");
    }
    // The first value of the first row, "<code>" on an error.
    static std::string first(Connection& c, const std::string& sql) {
        try {
            kestrix::Cursor cur = c.select(sql);
            if (cur.rows.empty()) return "<no rows>";
            // When has_rowid is set the hidden rowid comes first, so the first user column is at
            // index 1; a NULL value reads as "NULL".
            return cur.rows[0].at(cur.has_rowid ? 1 : 0).value_or("NULL");
        } catch (const kestrix::Error& e) {
            // An error becomes its code in angle brackets (code 1 gives "<1>"), so values and
            // errors compare as one string.
            return "<" + std::to_string(e.code()) + ">";
        }
    }
    static size_t columns(Connection& c, const std::string& sql) {
        kestrix::Cursor cur = c.select(sql);
        // The hidden rowid is left out of the count, so "SELECT *" over t(a) gives 1.
        return cur.columns.size() - (cur.has_rowid ? 1 : 0);
    }
};

// The same text is sent each time, so after each change the answer must be what a fresh compile
// would give, not a stale plan.
TEST_F(StatementCache, AQuerySentAgainFollowsDataAndSchema) {
    make("cache_schema", "1");
    Connection c = admin_on("cache_schema");
    const std::string query = "SELECT * FROM t LIMIT 1";
    EXPECT_EQ("1", first(c, query));
    EXPECT_EQ(1u, columns(c, query));
    c.execute("UPDATE t SET a=5");
    EXPECT_EQ("5", first(c, query));
    c.execute("ALTER TABLE t ADD COLUMN b DEFAULT 'new'");
    EXPECT_EQ(2u, columns(c, query));
    c.execute("DROP TABLE t");
    // Once the table is dropped, the cached text must fail instead of reading the old table.
    EXPECT_EQ("<1>", first(c, query));  // no such table
    c.execute("CREATE TABLE t (x, y, z)");
    c.execute("INSERT INTO t VALUES (7, 8, 9)");
    // The table is back under the same name with other columns, and the same text now yields its
    // first value and three columns.
    EXPECT_EQ("7", first(c, query));
    EXPECT_EQ(3u, columns(c, query));
}

TEST_F(StatementCache, AnotherDatabaseAnswersTheSameText) {
    make("cache_one", "1");
    make("cache_two", "2");
    Connection c = admin_on("cache_one");
    const std::string query = "SELECT a FROM t";
    EXPECT_EQ("1", first(c, query));
    // The same text must now find t in cache_two and not reuse the plan for cache_one.
    c.execute("USE DATABASE cache_two");
    EXPECT_EQ("2", first(c, query));
    c.execute("CLOSE DATABASE cache_two");
    EXPECT_EQ("<7030>", first(c, query));  // no database
    // Opening the first database again gives its value again.
    c.execute("USE DATABASE cache_one");
    EXPECT_EQ("1", first(c, query));
}

TEST_F(StatementCache, ARevokedGrantStopsAQueryTheSessionRanBefore) {
    make("cache_rights", "3");
    Connection admin = server_->login();
    create_user_in_own_group(admin, "cache_bob",
                             {{"SELECT", " FOR TABLE t IN DATABASE cache_rights"}});
    Connection bob = login_as(*server_, "cache_bob");
    bob.execute("USE DATABASE cache_rights");
    const std::string query = "SELECT a FROM t";
    // Three runs let the later ones come from the cache before the grant is revoked.
    for (int i = 0; i < 3; ++i) EXPECT_EQ("3", first(bob, query));
    admin.execute("REVOKE SELECT FROM GROUP cache_bob_g FOR TABLE t IN DATABASE cache_rights");
    // The revoke must stop the statement the session has already compiled.
    EXPECT_EQ("<" + std::to_string(kDenied) + ">", first(bob, query));
    admin.execute("GRANT SELECT TO GROUP cache_bob_g FOR TABLE t IN DATABASE cache_rights");
    EXPECT_EQ("3", first(bob, query));
    // A grant on one table does not open another that a cached text names later.
    admin.execute("USE DATABASE cache_rights");
    // This admin session never turned on autocommit, so the new table is committed explicitly.
    admin.execute("CREATE TABLE secret (s)");
    admin.execute("COMMIT");
    // bob's grant names only table t, so a text naming secret is refused.
    EXPECT_EQ("<" + std::to_string(kDenied) + ">", first(bob, "SELECT s FROM secret"));
}

}  // namespace
