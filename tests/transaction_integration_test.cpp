// Transactions through the real server: BEGIN opens a transaction that lasts
// until COMMIT or ROLLBACK under either autocommit setting and takes the write
// ticket only at its first write; inside it a failing statement undoes only
// itself; a commit the engine refuses is reported; queries sent as EXECUTE
// hold no ticket.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

constexpr int kLocked = 7055;

class Transactions : public SharedServerTest<Transactions> {
protected:
    void TearDown() override {
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
    // An administrator session on `db`, created with a table t (a) when new;
    // its writes wait `wait_s` seconds for the ticket.
    Connection session(const std::string& db, uint32_t wait_s = 12) {
        kestrix::ConnectOptions o;
        o.timeout_s = wait_s;
        Connection c = server_->connect(o);
        c.login(admin_login());
        if (!std::filesystem::exists(server_->dir().file("db/" + db))) {
            c.execute("CREATE DATABASE " + db);
            c.execute("USE DATABASE " + db);
            c.execute("CREATE TABLE t (a)");
            c.execute("COMMIT");
        } else {
            c.execute("USE DATABASE " + db);
        }
        return c;
    }
    int committed_rows(const std::string& db) {
        sqlite3* f = open_with_key(server_->dir().file("db/" + db), nullptr);
        int n = f ? query_int(f, "SELECT count(*) FROM t") : -1;
        sqlite3_close_v2(f);
        return n;
    }
    static std::string count(Connection& c) {
        return c.select("SELECT count(*) FROM t").rows.at(0).back().value_or("NULL");
    }
    static int code(Connection& c, const std::string& sql) {
        return error_code_of([&] { c.execute(sql); });
    }
};

TEST_F(Transactions, BeginLastsUntilCommitOrRollbackUnderEitherAutocommit) {
    Connection c = session("both");
    int committed = 0;
    for (const char* autocommit : {"DISABLE AUTOCOMMIT", "ENABLE AUTOCOMMIT"}) {
        SCOPED_TRACE(autocommit);
        c.execute(autocommit);
        c.execute("BEGIN");
        c.execute("INSERT INTO t VALUES (1)");
        c.execute("INSERT INTO t VALUES (2)");
        EXPECT_EQ(count(c), std::to_string(committed + 2));
        EXPECT_EQ(committed_rows("both"), committed);
        c.execute("ROLLBACK");
        EXPECT_EQ(count(c), std::to_string(committed));
        EXPECT_EQ(committed_rows("both"), committed);

        c.execute("BEGIN TRANSACTION");
        EXPECT_EQ(code(c, "BEGIN"), 7009);  // one at a time
        c.execute("INSERT INTO t VALUES (3)");
        EXPECT_EQ(committed_rows("both"), committed);
        c.execute("COMMIT");
        EXPECT_EQ(committed_rows("both"), ++committed);
    }
    // After COMMIT, autocommit (on) applies to every statement again.
    c.execute("INSERT INTO t VALUES (4)");
    EXPECT_EQ(committed_rows("both"), ++committed);
    c.execute("ROLLBACK");  // nothing open: nothing undone
    EXPECT_EQ(committed_rows("both"), committed);
}

TEST_F(Transactions, BeginTakesTheTicketOnlyAtTheFirstWrite) {
    Connection a = session("ticket");
    Connection b = session("ticket", 1);
    b.execute("ENABLE AUTOCOMMIT");
    a.execute("BEGIN");
    EXPECT_EQ(count(a), "0");
    EXPECT_EQ(code(b, "INSERT INTO t VALUES (1)"), 0);  // a only read so far
    a.execute("INSERT INTO t VALUES (2)");
    EXPECT_EQ(code(b, "INSERT INTO t VALUES (3)"), kLocked);  // now a writes
    EXPECT_EQ(count(b), "1");
    a.execute("COMMIT");
    EXPECT_EQ(code(b, "INSERT INTO t VALUES (3)"), 0);
    EXPECT_EQ(committed_rows("ticket"), 3);

    // A query sent as EXECUTE runs and holds nothing, autocommit off or not.
    a.execute("DISABLE AUTOCOMMIT");
    EXPECT_EQ(code(a, "SELECT * FROM t"), 0);
    EXPECT_EQ(code(b, "INSERT INTO t VALUES (4)"), 0);
    EXPECT_EQ(committed_rows("ticket"), 4);
}

TEST_F(Transactions, AFailureInsideBeginUndoesOnlyItself) {
    Connection c = session("partial");
    c.execute("ENABLE AUTOCOMMIT");
    c.execute("BEGIN");
    c.execute("INSERT INTO t VALUES (1)");
    EXPECT_EQ(code(c, "INSERT INTO missing VALUES (1)"), SQLITE_ERROR);
    EXPECT_EQ(code(c, "INSERT INTO t VALUES (2), (3), (nosuch)"), SQLITE_ERROR);
    c.execute("INSERT INTO t VALUES (4)");
    EXPECT_EQ(committed_rows("partial"), 0);
    c.execute("COMMIT");
    EXPECT_EQ(committed_rows("partial"), 2);

    // Without BEGIN and with autocommit off, a failure rolls the implicit
    // transaction back, as before.
    c.execute("DISABLE AUTOCOMMIT");
    c.execute("INSERT INTO t VALUES (5)");
    EXPECT_EQ(code(c, "INSERT INTO missing VALUES (1)"), SQLITE_ERROR);
    c.execute("COMMIT");
    EXPECT_EQ(committed_rows("partial"), 2);
}

TEST_F(Transactions, ARefusedCommitIsReported) {
    Connection c = session("deferred");
    c.execute("ENABLE AUTOCOMMIT");
    c.execute("PRAGMA foreign_keys = ON");
    c.execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
    c.execute("CREATE TABLE child (pid REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
    // Autocommit: the statement's own commit fails, and nothing stays.
    EXPECT_EQ(code(c, "INSERT INTO child VALUES (5)"), SQLITE_CONSTRAINT);
    EXPECT_EQ(c.select("SELECT count(*) FROM child").rows.at(0).back(), "0");
    // Explicit: COMMIT fails and the transaction stays open to be mended.
    c.execute("BEGIN");
    c.execute("INSERT INTO child VALUES (6)");
    try {
        c.execute("COMMIT");
        ADD_FAILURE() << "the commit was accepted";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
        EXPECT_STREQ(e.what(), "FOREIGN KEY constraint failed");
    }
    c.execute("INSERT INTO p VALUES (6)");
    c.execute("COMMIT");
    EXPECT_EQ(c.select("SELECT count(*) FROM child").rows.at(0).back(), "1");
}

}  // namespace
