// The SQL restore journal against the real server: what is journalled, the
// point-in-time rebuild, the refusals, renames and drops, the log filters and
// privileges.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/backup_helpers.h"
#include "support/settings_db.h"

namespace {

using namespace backup_test;
namespace fs = std::filesystem;

// Fixture with a fresh server per test, and an admin session in autocommit that stays open
// throughout.
class RestoreJournal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
        ASSERT_EQ(exec_code(*admin, "ENABLE AUTOCOMMIT"), 0);
    }
    void TearDown() override {
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    void run(Connection& c, const std::string& text) { ASSERT_EQ(exec_code(c, text), 0) << text; }
    // A database with t(a, b) holding (1, 'base'), and restore enabled on it.
    void make_db(const std::string& name) {
        run(*admin, "CREATE DATABASE " + name);
        run(*admin, "USE DATABASE " + name);
        run(*admin, "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
        run(*admin, "INSERT INTO t VALUES (1, 'base')");
        // The admin leaves the database so later RESTOREs can run, since a restore is refused
        // while any session has it open.
        run(*admin, "CLEAR CURRENT DATABASE");
        run(*admin, "ENABLE RESTORE ON DATABASE " + name);
    }
    // Each writer has autocommit on, so each write lands in the journal as its own transaction.
    Connection writer(const std::string& db) {
        Connection c = server.login();
        EXPECT_EQ(exec_code(c, "USE DATABASE " + db), 0);
        EXPECT_EQ(exec_code(c, "ENABLE AUTOCOMMIT"), 0);
        return c;
    }
    // Keeps id, username and sql from each log row; tail appends filters such as USERNAME, FROM or
    // TO.
    Rows journal(const std::string& db, const std::string& tail = "") {
        Rows out;
        for (auto& r : rows_of(*admin, "SHOW RESTORE LOG FOR DATABASE " + db + tail))
            out.push_back({r[0], r[2], r[3]});  // id, username, sql
        return out;
    }
    Rows table(const std::string& db) {
        Connection c = writer(db);
        Rows r = rows_of(c, "SELECT a, b FROM t ORDER BY a");
        // The reading session leaves again so that it does not block a later restore.
        EXPECT_EQ(exec_code(c, "CLEAR CURRENT DATABASE"), 0);
        return r;
    }
    std::string restore_dir() const { return server.dir().file("restore"); }
    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(RestoreJournal, RecordsWritesAndTransactionsNeverReadsOrKeys) {
    make_db("j");
    EXPECT_EQ(rows_of(*admin, "SHOW RESTORE STATUS FOR DATABASE j"), (Rows{{"1"}}));
    {
        Connection c = writer("j");
        run(c, "CREATE TABLE audit (n INTEGER)");
        run(c, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit VALUES (new.a); END");
        run(c, "INSERT INTO t VALUES (2, 'two')");
        rows_of(c, "SELECT * FROM t");
        run(c, "SELECT count(*) FROM t");  // a read sent as EXECUTE
        run(*admin, "CREATE DATABASE k WITH KEY 'k3y-secret'");
        run(c, "ATTACH DATABASE k AS kk");
        run(c, "DETACH DATABASE kk");
        run(c, "CLEAR CURRENT DATABASE");
    }
    const Rows j = journal("j");
    std::string all;
    for (const auto& r : j) all += r[2] + "\n";
    // Each autocommitted write is journalled as BEGIN IMMEDIATE, the statement and COMMIT; the two
    // reads, the keyed ATTACH and the DETACH leave no entries.
    EXPECT_EQ(all,
              "BEGIN IMMEDIATE;\nCREATE TABLE audit (n INTEGER);\nCOMMIT;\n"
              "BEGIN IMMEDIATE;\nCREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO audit "
              "VALUES (new.a); END;\nCOMMIT;\n"
              "BEGIN IMMEDIATE;\nINSERT INTO t VALUES (2, 'two');\nCOMMIT;\n");
    for (const auto& r : j) EXPECT_EQ(r[1], "admin");
    // The key given to database k must not appear anywhere in the journal file.
    EXPECT_EQ(read_text_file(restore_dir() + "/kestrix_restore_j").find("k3y"), std::string::npos);

    // A full restore replays it all (the trigger fires once) and keeps the entries.
    run(*admin, "RESTORE DATABASE j");
    EXPECT_EQ(table("j"), (Rows{{"1", "base"}, {"2", "two"}}));
    Connection c = writer("j");
    // The trigger's own INSERT into audit is not journalled, so replaying INSERT 2 fires it once,
    // and audit holds the single row 2.
    EXPECT_EQ(rows_of(c, "SELECT n FROM audit"), (Rows{{"2"}}));
    run(c, "CLEAR CURRENT DATABASE");
    // A full restore leaves the journal as long as it was.
    EXPECT_EQ(journal("j").size(), j.size());
}

TEST_F(RestoreJournal, PointInTimeAndBackToTheEnablePoint) {
    make_db("p");
    {
        Connection c = writer("p");
        run(c, "INSERT INTO t VALUES (2, 'two')");
        run(c, "UPDATE t SET b='changed' WHERE a=1");
        run(c, "DISABLE AUTOCOMMIT");
        run(c, "INSERT INTO t VALUES (3, 'rolled back')");
        run(c, "ROLLBACK");
        run(c, "INSERT INTO t VALUES (4, 'four')");
        run(c, "COMMIT");
        run(c, "CLEAR CURRENT DATABASE");
    }
    const Rows j = journal("p");
    // Twelve entries, ids 1 to 12: three each for INSERT 2 and the UPDATE, then BEGIN, INSERT 3
    // and ROLLBACK, then BEGIN, INSERT 4 and COMMIT.
    ASSERT_EQ(j.size(), 12u);
    EXPECT_EQ(j[8][2], "ROLLBACK;");
    // To the COMMIT of the UPDATE (id 6).
    run(*admin, "RESTORE DATABASE p TO ID 6");
    EXPECT_EQ(table("p"), (Rows{{"1", "changed"}, {"2", "two"}}));
    // Entries after the target id are removed, leaving ids 1 to 6.
    EXPECT_EQ(journal("p").size(), 6u);
    // Into the middle of a transaction: it is not committed, and its entries go.
    {
        Connection c = writer("p");
        run(c, "INSERT INTO t VALUES (5, 'five')");
        run(c, "CLEAR CURRENT DATABASE");
    }
    const Rows k = journal("p");
    // INSERT 5 added ids 7 to 9, so k[7] is id 8, the INSERT before its COMMIT.
    ASSERT_EQ(k.size(), 9u);
    run(*admin, "RESTORE DATABASE p TO ID " + k[7][0]);  // after the INSERT, before COMMIT
    EXPECT_EQ(table("p"), (Rows{{"1", "changed"}, {"2", "two"}}));
    EXPECT_EQ(journal("p").size(), 6u);
    // TO ID 0: the database as it was when restore was enabled, and an empty journal.
    run(*admin, "RESTORE DATABASE p TO ID 0");
    EXPECT_EQ(table("p"), (Rows{{"1", "base"}}));
    EXPECT_TRUE(journal("p").empty());
    // A non-numeric id, a quoted text and a negative id are all refused with the same code.
    for (const char* bad : {"RESTORE DATABASE p TO ID x", "RESTORE DATABASE p TO ID '1; DELETE'",
                            "RESTORE DATABASE p TO ID -1"})
        EXPECT_EQ(exec_code(*admin, bad), 7015) << bad;
}

// The lock triggers a session gets are the server's own statements: the
// journal never holds them, and a rebuild replays the client's writes only.
TEST_F(RestoreJournal, LockTriggersAreNotJournalled) {
    make_db("l");
    {
        Connection holder = writer("l");
        Connection c = writer("l");
        run(c, "INSERT INTO t VALUES (2, 'two')");
        run(holder, "LOCK RECORD 1 ON TABLE t");
        run(c, "UPDATE t SET b='changed' WHERE a=2");  // installs the triggers first
        EXPECT_NE(exec_code(c, "UPDATE t SET b='locked' WHERE a=1"), 0);
        run(holder, "UNLOCK RECORD 1 ON TABLE t");
        run(c, "CLEAR CURRENT DATABASE");
        run(holder, "CLEAR CURRENT DATABASE");
    }
    // No journal entry may name the server's lock objects, so a replay runs only what the client
    // sent.
    for (const auto& r : journal("l")) EXPECT_EQ(r[2].find("__KESTRIX"), std::string::npos) << r[2];
    run(*admin, "RESTORE DATABASE l");
    // Row 2 comes back changed and row 1 keeps base, because the UPDATE the lock refused is not
    // replayed.
    EXPECT_EQ(table("l"), (Rows{{"1", "base"}, {"2", "changed"}}));
}

TEST_F(RestoreJournal, RefusedWhileOpenDisableEnableStartsEmpty) {
    make_db("r");
    Connection c = writer("r");
    run(c, "INSERT INTO t VALUES (2, 'two')");
    const std::string busy =
        "Unable to start the RESTORE process for the database \"r\" because there are clients "
        "actively connected to it!";
    // The refusal holds for another session, for the connected session itself, and for the * form.
    EXPECT_EQ(exec_message(*admin, "RESTORE DATABASE r"), busy);
    EXPECT_EQ(exec_message(c, "RESTORE DATABASE r"), busy);  // its own session too
    EXPECT_EQ(exec_message(c, "RESTORE DATABASE * TO ID 0"), busy);
    run(c, "CLEAR CURRENT DATABASE");
    // The three entries of INSERT 2 remain once the session has left.
    EXPECT_EQ(journal("r").size(), 3u);
    run(*admin, "DISABLE RESTORE ON DATABASE r");
    EXPECT_EQ(rows_of(*admin, "SHOW RESTORE STATUS FOR DATABASE r"), (Rows{{"0"}}));
    // Disabling restore removes every file in the restore directory.
    EXPECT_EQ(files_in(restore_dir()), std::vector<std::string>{});
    // With restore off, both a restore and a log read fail with the same code.
    EXPECT_EQ(exec_code(*admin, "RESTORE DATABASE r"), 7015);
    EXPECT_EQ(select_code(*admin, "SHOW RESTORE LOG FOR DATABASE r"), 7015);
    run(*admin, "ENABLE RESTORE ON DATABASE r");
    run(*admin, "ENABLE RESTORE ON DATABASE r");  // already on
    // Enabling again, even twice, starts with an empty journal.
    EXPECT_TRUE(journal("r").empty());
    run(*admin, "RESTORE DATABASE r TO ID 0");
    // TO ID 0 now returns to the re-enable point, which already held row 2.
    EXPECT_EQ(table("r"), (Rows{{"1", "base"}, {"2", "two"}}));
    EXPECT_EQ(exec_code(*admin, "ENABLE RESTORE ON DATABASE missing"), 7007);
}

TEST_F(RestoreJournal, FollowsRenameAndDrop) {
    make_db("old");
    {
        Connection c = writer("old");
        run(c, "INSERT INTO t VALUES (2, 'two')");
        run(c, "CLEAR CURRENT DATABASE");
    }
    run(*admin, "RENAME DATABASE old TO new");
    // The journal file takes the new name, and the restore directory holds exactly these two
    // entries.
    EXPECT_EQ(files_in(restore_dir()), (std::vector<std::string>{"kestrix_restore_new", "new"}));
    EXPECT_EQ(rows_of(*admin, "SHOW RESTORE STATUS FOR DATABASE new"), (Rows{{"1"}}));
    EXPECT_EQ(journal("new").size(), 3u);
    {
        Connection c = writer("new");
        run(c, "INSERT INTO t VALUES (3, 'three')");
        run(c, "CLEAR CURRENT DATABASE");
    }
    // Ids 1 to 3 are INSERT 2's transaction, so restoring to 3 drops row 3.
    run(*admin, "RESTORE DATABASE new TO ID 3");
    EXPECT_EQ(table("new"), (Rows{{"1", "base"}, {"2", "two"}}));
    run(*admin, "DROP DATABASE new");
    EXPECT_TRUE(files_in(restore_dir()).empty());
    run(*admin, "CREATE DATABASE new");
    // A database created again under the dropped name does not inherit restore.
    EXPECT_EQ(rows_of(*admin, "SHOW RESTORE STATUS FOR DATABASE new"), (Rows{{"0"}}));
}

TEST_F(RestoreJournal, LogFiltersBindTheirValues) {
    make_db("f");
    add_user(*admin, "ann", {{"INSERT", " FOR DATABASE f"}, {"SELECT", " FOR DATABASE f"}});
    {
        Connection c = login_as(server, "ann");
        run(c, "USE DATABASE f");
        run(c, "ENABLE AUTOCOMMIT");
        run(c, "INSERT INTO t VALUES (2, 'ann')");
        run(c, "CLEAR CURRENT DATABASE");
        Connection a = writer("f");
        run(a, "INSERT INTO t VALUES (3, 'admin')");
        run(a, "CLEAR CURRENT DATABASE");
    }
    // Each user wrote one three-entry transaction, six entries in all.
    EXPECT_EQ(journal("f", " USERNAME ann").size(), 3u);
    EXPECT_EQ(journal("f", " USERNAME admin").size(), 3u);
    // A name containing quotes is matched as one literal value and finds nothing, rather than
    // changing the filter.
    EXPECT_TRUE(journal("f", " USERNAME \"x' OR '1'='1\"").empty());
    // Every entry is later than 2000, so FROM takes all six, TO takes none, and the filters
    // combine with USERNAME.
    EXPECT_EQ(journal("f", " FROM '2000-01-01 00:00:00'").size(), 6u);
    EXPECT_TRUE(journal("f", " TO '2000-01-01 00:00:00'").empty());
    EXPECT_EQ(journal("f", " FROM '2000-01-01' TO '2999-01-01'").size(), 6u);
    EXPECT_EQ(journal("f", " USERNAME ann FROM '2000-01-01'").size(), 3u);
    EXPECT_TRUE(journal("f", " USERNAME ann TO '2000-01-01'").empty());
    EXPECT_EQ(journal("f", " USERNAME ann FROM '2000-01-01' TO '2999-01-01'").size(), 3u);
}

TEST_F(RestoreJournal, ReplayRunsWithTheSessionsRightsAndPrivileges) {
    make_db("g");
    {
        Connection c = writer("g");
        run(c, "INSERT INTO t VALUES (2, 'two')");
        run(c, "CLEAR CURRENT DATABASE");
    }
    add_user(*admin, "plain", {{"SELECT", " FOR DATABASE g"}});
    add_user(*admin, "reader", {{"RESTORE", " FOR DATABASE g"}, {"SELECT", " FOR DATABASE g"}});
    Connection plain = login_as(server, "plain");
    // plain lacks the RESTORE privilege, so every restore command and every SHOW form fails with
    // 7022.
    for (const char* t : {"ENABLE RESTORE ON DATABASE g", "DISABLE RESTORE ON DATABASE g",
                          "RESTORE DATABASE g", "RESTORE DATABASE g TO ID 0"})
        EXPECT_EQ(exec_code(plain, t), 7022) << t;
    for (const char* t : {"SHOW RESTORE STATUS FOR DATABASE g", "SHOW RESTORE LOG FOR DATABASE g",
                          "SHOW RESTORE LOG FOR DATABASE g USERNAME admin"})
        EXPECT_EQ(select_code(plain, t), 7022) << t;
    expect_refused_before_login(server, {"ENABLE RESTORE ON DATABASE g", "RESTORE DATABASE g",
                                         "DISABLE RESTORE ON DATABASE g"});
    // The refused DISABLE left restore on.
    EXPECT_EQ(rows_of(*admin, "SHOW RESTORE STATUS FOR DATABASE g"), (Rows{{"1"}}));

    // The replay cannot insert what its session may not insert.
    Connection reader = login_as(server, "reader");
    EXPECT_EQ(journal("g").size(), 3u);
    // reader may restore and select but not insert, so the restore succeeds while the replayed
    // INSERT 2 is not applied, and only the base row remains.
    EXPECT_EQ(exec_code(reader, "RESTORE DATABASE g"), 0);
    EXPECT_EQ(table("g"), (Rows{{"1", "base"}}));
}

}  // namespace
