// Record and table locks against the real server: who may change a locked
// row, when sessions get the lock triggers, the refusals of the lock
// commands, the release at close and disconnect, and what ordinary users and
// clients that never logged in can do with the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net_server.h"

namespace {

using kestrix::Connection;
using kestrix::Cursor;

constexpr int kConstraint = 19;  // SQLITE_CONSTRAINT: a change stopped by a lock trigger
constexpr int kDenied = 23;      // SQLITE_AUTH
const std::string kLocked = "Record is already locked by another client.";

struct Outcome {
    int code = 0;
    std::string message;
};

Outcome run(Connection& c, const std::string& text) {
    try {
        c.execute(text);
    } catch (const kestrix::Error& e) {
        return {e.code(), e.what()};
    }
    return {};
}

int code(Connection& c, const std::string& text) {
    return run(c, text).code;
}

// The values of the first column of a query, in order.
std::vector<std::string> column0(Connection& c, const std::string& sql) {
    Cursor cur = c.select(sql);
    const size_t col = cur.has_rowid ? 1 : 0;
    std::vector<std::string> out;
    for (const auto& row : cur.rows) out.push_back(row[col].value_or("NULL"));
    return out;
}

// SHOW LOCKED RECORDS as "database/table/record/holder" texts.
std::vector<std::string> locks_of(Connection& c) {
    Cursor cur = c.select("SHOW LOCKED RECORDS");
    std::vector<std::string> out;
    for (const auto& row : cur.rows) {
        std::string line;
        for (size_t i = 1; i < row.size(); ++i)
            line += (i > 1 ? "/" : "") + row[i].value_or("NULL");
        out.push_back(line);
    }
    return out;
}

class Locks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
        as_admin("CREATE DATABASE shop");
        as_admin("CREATE DATABASE other");
        as_admin("USE DATABASE other");
        as_admin("ENABLE AUTOCOMMIT");
        as_admin("CREATE TABLE t (a)");
        as_admin("INSERT INTO t VALUES ('o')");
        as_admin("USE DATABASE shop");
        as_admin("ENABLE AUTOCOMMIT");
        as_admin("CREATE TABLE t (a)");
        as_admin(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) "
            "INSERT INTO t (rowid, a) SELECT i, 'v' || i FROM n");
        as_admin("CREATE TABLE w (k TEXT PRIMARY KEY, v) WITHOUT ROWID");
        as_admin("INSERT INTO w VALUES ('x', 1)");
    }
    void TearDown() override {
        admin.reset();
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    void as_admin(const std::string& text) { ASSERT_EQ(code(*admin, text), 0) << text; }

    // An admin session on shop with autocommit on.
    Connection session() {
        Connection c = server.login();
        EXPECT_EQ(code(c, "USE DATABASE shop"), 0);
        EXPECT_EQ(code(c, "ENABLE AUTOCOMMIT"), 0);
        return c;
    }
    void add_user(const std::string& name, const std::vector<std::string>& grants) {
        as_admin("CREATE USER " + name + " WITH PASSWORD pw");
        as_admin("CREATE GROUP " + name + "_g");
        as_admin("ADD USER " + name + " TO GROUP " + name + "_g");
        for (const std::string& g : grants) {
            const size_t space = g.find(' ');
            as_admin("GRANT " + g.substr(0, space) + " TO GROUP " + name + "_g" + g.substr(space));
        }
    }
    Connection user_session(const std::string& name) {
        Connection c = server.connect();
        c.login({name, "pw", kestrix::KeyType::kNone, std::nullopt});
        EXPECT_EQ(code(c, "USE DATABASE shop"), 0) << name;
        EXPECT_EQ(code(c, "ENABLE AUTOCOMMIT"), 0);
        return c;
    }
    std::string value_of(int rowid) {
        auto v = column0(*admin, "SELECT a FROM t WHERE rowid=" + std::to_string(rowid));
        return v.empty() ? "<none>" : v[0];
    }

    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(Locks, ARecordLockStopsOnlyOtherSessionsOnThatRow) {
    Connection a = session();
    Connection b = session();
    ASSERT_EQ(code(b, "UPDATE t SET a = a WHERE rowid = 1"), 0);  // b has run before any lock
    ASSERT_EQ(code(a, "LOCK RECORD 5 ON TABLE t"), 0);

    Outcome refused = run(b, "UPDATE t SET a = 'b' WHERE rowid = 5");
    EXPECT_EQ(refused.code, kConstraint);
    EXPECT_EQ(refused.message, kLocked);
    EXPECT_EQ(code(b, "DELETE FROM t WHERE rowid = 5"), kConstraint);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b6' WHERE rowid = 6"), 0);
    EXPECT_EQ(code(b, "INSERT INTO t (a) VALUES ('new')"), 0);
    EXPECT_EQ(code(a, "UPDATE t SET a = 'a5' WHERE rowid = 5"), 0);
    EXPECT_EQ(value_of(5), "a5");
    EXPECT_EQ(value_of(6), "b6");

    // A statement that reaches the locked row changes nothing at all.
    EXPECT_EQ(code(b, "UPDATE t SET a = 'all'"), kConstraint);
    EXPECT_EQ(value_of(1), "v1");
    EXPECT_EQ(value_of(6), "b6");

    // The same refusal whichever request kind carries the change.
    try {
        b.select("UPDATE t SET a = 'sel' WHERE rowid = 5");
        ADD_FAILURE() << "a write sent as a query passed the lock";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), kConstraint);
    }
    EXPECT_EQ(value_of(5), "a5");
    // VACUUM is not stopped by locks.
    EXPECT_EQ(code(b, "VACUUM"), 0);
}

TEST_F(Locks, LockCommandsRefuseWhatTheyCannotLock) {
    Connection a = session();
    Connection b = session();
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"LOCK RECORD 77 ON TABLE t", 7015},  // no such row
        {"LOCK RECORD 1 ON TABLE missing", 7015},
        {"LOCK RECORD abc ON TABLE t", 7015},
        {"LOCK RECORD 1.5 ON TABLE t", 7015},
        {"LOCK RECORD '1 OR 1=1' ON TABLE t", 7015},
        {"LOCK RECORD 99999999999999999999 ON TABLE t", 7015},
        {"LOCK RECORD 0 ON TABLE t", 7015},  // would be the table lock
        {"LOCK RECORD 1 ON TABLE 't\"; DROP TABLE t; --'", 7015},
        {"LOCK RECORD 1 ON TABLE w", 7015},  // no rowid
        {"UNLOCK RECORD x ON TABLE t", 7015},
        {"UNLOCK RECORD WITH ID 1x", 7015},
    };
    for (const Case& k : cases) EXPECT_EQ(code(a, k.text), k.code) << k.text;
    EXPECT_EQ(column0(*admin, "SELECT count(*) FROM t"), std::vector<std::string>{"10"});
    EXPECT_TRUE(locks_of(*admin).empty());

    ASSERT_EQ(code(a, "LOCK RECORD 5 ON TABLE t"), 0);
    EXPECT_EQ(code(a, "LOCK RECORD 5 ON TABLE T"), 0);  // its own lock, in any spelling
    EXPECT_EQ(code(b, "LOCK RECORD 5 ON TABLE t"), 7024);
    Outcome table = run(b, "LOCK TABLE t");
    EXPECT_EQ(table.code, 7015);
    EXPECT_EQ(table.message, "Table t already contains locked records and cannot be locked.");
    const std::vector<std::string> listed = locks_of(b);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].rfind("shop/t/5/", 0), 0u) << listed[0];
}

TEST_F(Locks, AnyoneMayUnlockAndClosingOrLeavingReleases) {
    Connection a = session();
    Connection b = session();
    ASSERT_EQ(code(a, "LOCK RECORD 5 ON TABLE t"), 0);
    ASSERT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 5"), kConstraint);
    EXPECT_EQ(code(b, "UNLOCK RECORD 5 ON TABLE t"), 0);  // b does not hold it
    EXPECT_TRUE(locks_of(b).empty());
    EXPECT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 5"), 0);

    ASSERT_EQ(code(a, "LOCK RECORD 6 ON TABLE t"), 0);
    Cursor listed = b.select("SHOW RECORD LOCKS");
    ASSERT_EQ(listed.rows.size(), 1u);
    EXPECT_EQ(code(b, "UNLOCK RECORD WITH ID " + listed.rows[0][0].value_or("")), 0);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 6"), 0);

    // Closing the database releases the session's locks on it.
    ASSERT_EQ(code(a, "LOCK RECORD 7 ON TABLE t"), 0);
    ASSERT_EQ(code(a, "LOCK TABLE w"), 0);
    ASSERT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 7"), kConstraint);
    ASSERT_EQ(code(a, "USE DATABASE other"), 0);
    EXPECT_TRUE(locks_of(b).empty());
    EXPECT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 7"), 0);
    EXPECT_EQ(code(b, "UPDATE w SET v = 2"), 0);

    // So does the end of the session.
    ASSERT_EQ(code(a, "USE DATABASE shop"), 0);
    ASSERT_EQ(code(a, "LOCK RECORD 8 ON TABLE t"), 0);
    a.close();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!locks_of(b).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(locks_of(b).empty());
    EXPECT_EQ(code(b, "UPDATE t SET a = 'x' WHERE rowid = 8"), 0);
}

TEST_F(Locks, ATableLockStopsEveryChangeOfOtherSessions) {
    Connection a = session();
    Connection b = session();
    ASSERT_EQ(code(a, "LOCK TABLE t"), 0);
    EXPECT_EQ(code(a, "LOCK TABLE t"), 0);
    EXPECT_EQ(code(b, "LOCK TABLE t"), 7024);
    for (const char* change : {"UPDATE t SET a = 'b' WHERE rowid = 2",
                               "DELETE FROM t WHERE rowid = 3", "INSERT INTO t (a) VALUES ('b')"})
        EXPECT_EQ(run(b, change).message, kLocked) << change;
    EXPECT_EQ(code(a, "INSERT INTO t (a) VALUES ('a')"), 0);
    // A record lock may still be taken; the table lock keeps stopping changes.
    EXPECT_EQ(code(b, "LOCK RECORD 2 ON TABLE t"), 0);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b' WHERE rowid = 2"), kConstraint);
    EXPECT_EQ(code(b, "UNLOCK TABLE t"), 0);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b' WHERE rowid = 2"), 0);
    EXPECT_EQ(code(a, "UPDATE t SET a = 'a' WHERE rowid = 2"), kConstraint);

    // Tables without a rowid can be locked as a whole.
    ASSERT_EQ(code(a, "LOCK TABLE w"), 0);
    EXPECT_EQ(code(b, "UPDATE w SET v = 3"), kConstraint);
    EXPECT_EQ(code(a, "UPDATE w SET v = 4"), 0);
    EXPECT_EQ(code(a, "UNLOCK TABLE w"), 0);
    EXPECT_EQ(code(b, "UPDATE w SET v = 5"), 0);
}

TEST_F(Locks, TriggersReachSessionsInsideTransactionsAndSurviveTheirRollback) {
    Connection a = session();
    Connection b = server.login();  // autocommit off: statements open a transaction
    ASSERT_EQ(code(b, "USE DATABASE shop"), 0);
    ASSERT_EQ(code(b, "UPDATE t SET a = 'b1' WHERE rowid = 1"), 0);
    ASSERT_EQ(code(a, "LOCK RECORD 3 ON TABLE t"), 0);
    // The triggers come inside b's transaction and are undone by its rollback ...
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b2' WHERE rowid = 2"), 0);
    EXPECT_EQ(code(b, "ROLLBACK"), 0);
    // ... and come again at the next change.
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b3' WHERE rowid = 3"), kConstraint);
    EXPECT_EQ(code(b, "ROLLBACK"), 0);
    EXPECT_EQ(code(b, "BEGIN"), 0);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b4' WHERE rowid = 4"), 0);
    EXPECT_EQ(code(b, "UPDATE t SET a = 'b3' WHERE rowid = 3"), kConstraint);
    EXPECT_EQ(code(b, "COMMIT"), 0);
    EXPECT_EQ(value_of(4), "b4");
    EXPECT_EQ(value_of(3), "v3");
}

TEST_F(Locks, OrdinaryUsersAndClientsWithoutLogin) {
    // Commands before a login get the login refusal and change nothing.
    {
        Connection anon = server.connect();
        for (const char* text : {"LOCK RECORD 1 ON TABLE t", "UNLOCK RECORD WITH ID 1",
                                 "LOCK TABLE t", "UNLOCK TABLE t"})
            EXPECT_EQ(code(anon, text), 7056) << text;
        EXPECT_NE(error_code_of([&] { anon.select("SHOW LOCKED RECORDS"); }), 0);
    }
    add_user("reader", {"SELECT FOR DATABASE shop"});
    add_user("writer", {"SELECT FOR DATABASE shop", "UPDATE FOR TABLE t IN DATABASE shop"});
    add_user("filler",
             {"INSERT FOR TABLE t IN DATABASE shop", "SELECT FOR TABLE w IN DATABASE shop",
              "INSERT FOR TABLE w IN DATABASE shop"});
    add_user("dropper",
             {"SELECT FOR DATABASE shop", "CREATE FOR DATABASE shop", "DROP FOR DATABASE shop",
              "INSERT FOR DATABASE shop", "DELETE FOR DATABASE shop", "PRAGMA FOR DATABASE shop"});

    Connection reader = user_session("reader");
    for (const char* text : {"LOCK RECORD 1 ON TABLE t", "UNLOCK RECORD 1 ON TABLE t",
                             "LOCK TABLE t", "UNLOCK TABLE t"})
        EXPECT_EQ(code(reader, text), 7022) << text;

    // The writer may lock t (and only t); the reader cannot remove its lock by id.
    Connection writer = user_session("writer");
    EXPECT_EQ(code(writer, "LOCK TABLE w"), 7022);
    ASSERT_EQ(code(writer, "LOCK RECORD 2 ON TABLE t"), 0);
    Cursor listed = reader.select("SHOW LOCKED RECORDS");
    ASSERT_EQ(listed.rows.size(), 1u);
    const std::string id = listed.rows[0][0].value_or("");
    EXPECT_EQ(code(reader, "UNLOCK RECORD WITH ID " + id), 7022);
    EXPECT_EQ(locks_of(*admin).size(), 1u);

    // Locks on a database the user cannot open are not listed to that user.
    Connection other = server.login();
    ASSERT_EQ(code(other, "USE DATABASE other"), 0);
    ASSERT_EQ(code(other, "LOCK RECORD 1 ON TABLE t"), 0);
    EXPECT_EQ(locks_of(*admin).size(), 2u);
    EXPECT_EQ(locks_of(reader).size(), 1u);

    // The lock triggers ask for no grant a change would not need.
    ASSERT_EQ(code(*admin, "LOCK TABLE w"), 0);
    Connection filler = user_session("filler");
    EXPECT_EQ(code(filler, "INSERT INTO t (a) VALUES ('filled')"), 0);
    EXPECT_EQ(code(filler, "INSERT INTO w VALUES ('y', 1)"), kConstraint);
    EXPECT_EQ(code(writer, "UPDATE t SET a = 'w' WHERE rowid = 2"), 0);
    EXPECT_EQ(code(writer, "UPDATE t SET a = 'w' WHERE rowid = 3"), 0);

    // No client statement creates or drops a lock trigger ...
    Connection dropper = user_session("dropper");
    ASSERT_EQ(code(dropper, "INSERT INTO t (a) VALUES ('d')"), 0);
    const std::vector<std::string> names =
        column0(dropper, "SELECT name FROM sqlite_temp_master WHERE type = 'trigger'");
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names)
        EXPECT_EQ(code(dropper, "DROP TRIGGER temp.\"" + name + "\""), kDenied) << name;
    EXPECT_EQ(code(dropper,
                   "CREATE TEMP TRIGGER \"__KESTRIX_UPDATE_99__\" BEFORE UPDATE ON main.t BEGIN "
                   "SELECT 1; END"),
              kDenied);
    // (Setting temp_store would close the temp schema that holds them.)
    EXPECT_EQ(code(dropper, "PRAGMA temp_store = FILE"), kDenied);
    EXPECT_EQ(code(dropper, "PRAGMA temp_store = MEMORY"), kDenied);
    EXPECT_EQ(code(dropper, "INSERT INTO w VALUES ('z', 1)"), kConstraint);
    // ... but a table that may be dropped goes with its triggers.
    EXPECT_EQ(code(dropper, "DROP TABLE w"), 0);
}

}  // namespace
