// Writes sent as SELECT requests take the road of EXECUTE: they wait for the
// write ticket (so another session's LOCK DATABASE holds them back), run in
// the server's transaction (so ROLLBACK undoes them, and autocommit decides
// when they are committed) and pass the privilege checks of their statement.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

constexpr int kLocked = 7055;
constexpr int kDenied = 23;  // SQLITE_AUTH

class WriteAsSelect : public SharedServerTest<WriteAsSelect> {
protected:
    void TearDown() override {
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
    // An administrator session on `db` (created with a table t (a)), whose
    // request headers let a write wait `wait_s` seconds for the ticket.
    Connection session(const std::string& db, uint32_t wait_s = 12) {
        Connection c = attach(db, wait_s);
        c.execute("CREATE TABLE IF NOT EXISTS t (a)");
        c.execute("COMMIT");
        return c;
    }
    // The same without touching the table.
    Connection attach(const std::string& db, uint32_t wait_s) {
        kestrix::ConnectOptions o;
        o.timeout_s = wait_s;
        Connection c = server_->connect(o);
        c.login(admin_login());
        c.execute("CREATE DATABASE " + db + " IF NOT EXISTS");
        c.execute("USE DATABASE " + db);
        return c;
    }
    // Committed rows of t, read from the file.
    int committed_rows(const std::string& db) {
        sqlite3* f = open_with_key(server_->dir().file("db/" + db), nullptr);
        int n = f ? query_int(f, "SELECT count(*) FROM t") : -1;
        sqlite3_close_v2(f);
        return n;
    }
    static int select_code(Connection& c, const std::string& sql) {
        return error_code_of([&] { c.select(sql); });
    }
};

TEST_F(WriteAsSelect, AnotherSessionsDatabaseLockHoldsItBack) {
    Connection owner = session("locked");
    Connection writer = session("locked", 1);
    ASSERT_EQ(error_code_of([&] { owner.execute("LOCK DATABASE locked"); }), 0);
    // Each waits out its one second.
    for (const char* sql : {
             "INSERT INTO t VALUES (1) RETURNING a",
             "WITH x(v) AS (VALUES (2)) INSERT INTO t SELECT v FROM x",
             "PRAGMA user_version = 3",
         }) {
        EXPECT_EQ(select_code(writer, sql), kLocked) << sql;
    }
    // Reading goes on while the lock is held.
    EXPECT_EQ(writer.select("SELECT count(*) FROM t").rows.at(0).back(), "0");
    EXPECT_EQ(writer.select("PRAGMA user_version").rows.at(0).at(0), "0");
    EXPECT_EQ(committed_rows("locked"), 0);

    ASSERT_EQ(error_code_of([&] { owner.execute("UNLOCK DATABASE locked"); }), 0);
    EXPECT_EQ(writer.select("INSERT INTO t VALUES (1) RETURNING a").rows.size(), 1u);
    // Autocommit is off: the ticket stays with the writer until COMMIT.
    EXPECT_EQ(committed_rows("locked"), 0);
    Connection third = attach("locked", 1);
    EXPECT_EQ(error_code_of([&] { third.execute("INSERT INTO t VALUES (9)"); }), kLocked);
    writer.execute("COMMIT");
    EXPECT_EQ(committed_rows("locked"), 1);
}

TEST_F(WriteAsSelect, RollbackUndoesIt) {
    Connection c = session("rolled");
    for (const char* autocommit : {"DISABLE AUTOCOMMIT", "ENABLE AUTOCOMMIT"}) {
        SCOPED_TRACE(autocommit);
        c.execute(autocommit);
        c.execute("BEGIN");
        kestrix::Cursor back = c.select("INSERT INTO t VALUES (1), (2) RETURNING a");
        EXPECT_EQ(back.rows.size(), 2u);
        EXPECT_EQ(c.select("SELECT count(*) FROM t").rows.at(0).back(), "2");
        c.execute("ROLLBACK");
        EXPECT_EQ(c.select("SELECT count(*) FROM t").rows.at(0).back(), "0");
        EXPECT_EQ(committed_rows("rolled"), 0);
    }
    // Without BEGIN and with autocommit off, the implicit transaction is rolled back too.
    c.execute("DISABLE AUTOCOMMIT");
    c.select("INSERT INTO t VALUES (3) RETURNING a");
    c.execute("ROLLBACK");
    EXPECT_EQ(committed_rows("rolled"), 0);
    // With autocommit on it is committed at once, as an EXECUTE would be.
    c.execute("ENABLE AUTOCOMMIT");
    c.select("INSERT INTO t VALUES (4) RETURNING a");
    EXPECT_EQ(committed_rows("rolled"), 1);
}

TEST_F(WriteAsSelect, PrivilegesOfTheStatementApply) {
    Connection admin = session("guarded");
    admin.execute("ENABLE AUTOCOMMIT");
    admin.execute("INSERT INTO t VALUES (1)");
    for (const char* step :
         {"CREATE USER reader WITH PASSWORD pw", "CREATE GROUP readers",
          "ADD USER reader TO GROUP readers", "GRANT SELECT TO GROUP readers FOR DATABASE guarded"})
        admin.execute(step);
    Connection reader = server_->connect();
    reader.login({"reader", "pw", kestrix::KeyType::kNone, std::nullopt});
    reader.execute("USE DATABASE guarded");
    reader.execute("ENABLE AUTOCOMMIT");
    EXPECT_EQ(reader.select("SELECT a FROM t").rows.size(), 1u);
    for (const char* sql : {"INSERT INTO t VALUES (2) RETURNING a", "DELETE FROM t RETURNING a",
                            "UPDATE t SET a = 5 RETURNING a", "CREATE TABLE mine (b)"}) {
        EXPECT_EQ(select_code(reader, sql), kDenied) << sql;
        EXPECT_EQ(error_code_of([&] { reader.execute(sql); }), kDenied) << sql;
    }
    EXPECT_EQ(committed_rows("guarded"), 1);

    // A reader's BEGIN takes no ticket: writers are not held up by it.
    reader.execute("BEGIN");
    EXPECT_EQ(reader.select("SELECT count(*) FROM t").rows.at(0).back(), "1");
    Connection writer = attach("guarded", 1);
    writer.execute("ENABLE AUTOCOMMIT");
    EXPECT_EQ(error_code_of([&] { writer.execute("INSERT INTO t VALUES (7)"); }), 0);
    reader.execute("ROLLBACK");
    EXPECT_EQ(committed_rows("guarded"), 2);
}

}  // namespace
