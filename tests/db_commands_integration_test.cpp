// Database lifecycle, statement execution and transaction commands through
// the client library against the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "core/digest.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

// Returns at most the first n characters of the file, so a short or empty file yields fewer; the
// tests pass 15 to compare against the SQLite header string.
std::string file_head(const std::string& path, size_t n) {
    return read_text_file(path).substr(0, n);
}

// Each test gets its own NetServer; SetUp stops the test at once when that server did not start.
class DatabaseCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }
    // Maps a database name to its file in the server directory's db folder, keeping the spelling
    // given, so file checks depend on the exact case passed.
    std::string db_file(const std::string& name) const { return server.dir().file("db/" + name); }
    // Every request header carries the session's write-lock wait.
    Connection login_waiting(uint32_t seconds) {
        kestrix::ConnectOptions o;
        o.timeout_s = seconds;
        Connection c = server.connect(o);
        c.login(admin_login());
        return c;
    }
    // Returns the code of the error that execute raised, or 0 when it returned normally, so case
    // tables can compare codes without try blocks.
    int exec_code(Connection& c, const std::string& sql) {
        return error_code_of([&] { c.execute(sql); });
    }
    NetServer server;
};

TEST_F(DatabaseCommands, CreateInEveryForm) {
    Connection c = server.login();
    EXPECT_EQ(exec_code(c, "CREATE DATABASE plain"), 0);
    // An unkeyed database starts with the plain SQLite header string.
    EXPECT_EQ(file_head(db_file("plain"), 15), "SQLite format 3");
    // Repeating the create fails, yet adding IF NOT EXISTS on the next line turns the same request
    // into success.
    EXPECT_EQ(exec_code(c, "CREATE DATABASE plain"), 7028);
    EXPECT_EQ(exec_code(c, "CREATE DATABASE plain IF NOT EXISTS"), 0);
    EXPECT_EQ(exec_code(c, "CREATE DATABASE secret WITH KEY 'k3y'"), 0);
    // With a key, the file header no longer reads as the plain string.
    EXPECT_NE(file_head(db_file("secret"), 15), "SQLite format 3");
    EXPECT_EQ(exec_code(c, "CREATE DATABASE wide WITH ENCODING 'UTF-16be'"), 0);
    EXPECT_EQ(static_cast<unsigned char>(read_text_file(db_file("wide"))[59]),
              3);  // UTF-16be in the header
    EXPECT_EQ(exec_code(c, "CREATE DATABASE both WITH KEY 'k' WITH ENCODING 'UTF-8' IF NOT EXISTS"),
              0);
    // Every one of these names is refused before any file is made.
    for (const char* bad : {"CREATE DATABASE 'x''y'", "CREATE DATABASE 'a/b'",
                            "CREATE DATABASE x-wal", "CREATE DATABASE .hidden"})
        EXPECT_EQ(exec_code(c, bad), 7015) << bad;
    // This is the unquoted form of the first rejected name, so its absence shows the refusal came
    // before file creation.
    EXPECT_FALSE(std::filesystem::exists(db_file("x'y")));

    // A keyed database opens for any session through its stored key.
    EXPECT_EQ(exec_code(c, "USE DATABASE secret"), 0);
    // Autocommit starts off (SHOW AUTOCOMMIT reports 0 later on), so the COMMIT is what makes the
    // table and row persist.
    EXPECT_EQ(exec_code(c, "CREATE TABLE t (a)"), 0);
    EXPECT_EQ(exec_code(c, "INSERT INTO t VALUES ('marker-text')"), 0);
    EXPECT_EQ(exec_code(c, "COMMIT"), 0);
    // A second session opens the keyed database without giving a key; its DELETE is rolled back,
    // so the row stays.
    Connection other = server.login();
    EXPECT_EQ(exec_code(other, "USE DATABASE secret"), 0);
    EXPECT_EQ(exec_code(other, "DELETE FROM t"), 0);
    EXPECT_EQ(exec_code(other, "ROLLBACK"), 0);
}

// The steps depend on each other: each result follows from which sessions have shop current at
// that moment.
TEST_F(DatabaseCommands, UseCloseDropAndTheirErrors) {
    Connection c = server.login();
    // With no current database, both a statement and BEGIN fail with the same code.
    EXPECT_EQ(exec_code(c, "INSERT INTO t VALUES (1)"), 7030);
    EXPECT_EQ(exec_code(c, "BEGIN"), 7030);
    EXPECT_EQ(exec_code(c, "USE DATABASE missing"), 7007);
    EXPECT_FALSE(std::filesystem::exists(db_file("missing")));
    EXPECT_EQ(exec_code(c, "USE DATABASE 'bad/name'"), 7015);
    ASSERT_EQ(exec_code(c, "CREATE DATABASE shop"), 0);
    EXPECT_EQ(exec_code(c, "USE DATABASE shop"), 0);
    EXPECT_EQ(exec_code(c, "USE DATABASE shop"), 0);  // already current
    Connection other = server.login();
    EXPECT_EQ(exec_code(other, "USE DATABASE shop"), 0);
    // The drop is refused while another session has shop current, even though c has it current
    // too.
    EXPECT_EQ(exec_code(c, "DROP DATABASE shop"), 7029);  // the other session has it open
    EXPECT_EQ(exec_code(other, "CLEAR CURRENT DATABASE"), 0);
    // Once only the dropping session holds it, the drop succeeds and removes the file.
    EXPECT_EQ(exec_code(c, "DROP DATABASE shop"), 0);  // its own current database
    EXPECT_FALSE(std::filesystem::exists(db_file("shop")));
    // After the drop, c has no current database any more.
    EXPECT_EQ(exec_code(c, "INSERT INTO t VALUES (1)"), 7030);
    EXPECT_EQ(exec_code(c, "DROP DATABASE shop"), 7007);
    EXPECT_EQ(exec_code(c, "DROP DATABASE shop IF EXISTS"), 0);
    // CLOSE answers 0 even for a database that no longer exists.
    EXPECT_EQ(exec_code(c, "CLOSE DATABASE shop"), 0);
}

// STOP blocks USE until START; stopping an unknown name fails with the same code as using one.
TEST_F(DatabaseCommands, StoppedDatabasesCannotBeOpened) {
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "CREATE DATABASE s1"), 0);
    EXPECT_EQ(exec_code(c, "STOP DATABASE s1"), 0);
    EXPECT_EQ(exec_code(c, "USE DATABASE s1"), 7027);
    EXPECT_EQ(exec_code(c, "START DATABASE s1"), 0);
    EXPECT_EQ(exec_code(c, "USE DATABASE s1"), 0);
    EXPECT_EQ(exec_code(c, "STOP DATABASE nothing"), 7007);
}

TEST_F(DatabaseCommands, EngineRepliesForMatchingContextAndSyntax) {
    Connection c = server.login();
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"show databases;", 7025},  // needs a SELECT request
        {"DROP DA", 7026},          // passes the quick scan, fits no command
        {"SAVEPOINT sp1", 7030},    // needs a database first
        {"SHOW SERVER STATS", 7025}, {"QUIT SERVER junk", 7026},
    };
    // Every case runs on the same connection, which has no current database.
    for (const auto& k : cases) EXPECT_EQ(exec_code(c, k.text), k.code) << k.text;
    ASSERT_EQ(exec_code(c, "CREATE DATABASE e1"), 0);
    ASSERT_EQ(exec_code(c, "USE DATABASE e1"), 0);
    // Once a database is current, SAVEPOINT gets a different code, and the error text quotes the
    // statement.
    try {
        c.execute("SAVEPOINT sp1");
        FAIL() << "SAVEPOINT was accepted";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), 7015);
        EXPECT_NE(std::string(e.what()).find("SAVEPOINT sp1"), std::string::npos) << e.what();
    }
    EXPECT_EQ(exec_code(c, "  VACUUM"), 0);
    // An unterminated string literal gets its own code, so the missing table is never reported.
    EXPECT_EQ(exec_code(c, "INSERT INTO nowhere VALUES ('open"), 7046);
    // A complete statement on a missing table reaches SQLite, and SQLite's own code is passed
    // through.
    EXPECT_EQ(exec_code(c, "INSERT INTO nowhere VALUES (1)"), 1);  // SQLITE_ERROR: no such table
}

// a keeps the write ticket across statements; b gives up after its 1 second; patient queues behind
// a and gets in once a commits.
TEST_F(DatabaseCommands, WritersOfOneDatabaseWaitForTheOpenTransaction) {
    Connection a = server.login();
    ASSERT_EQ(exec_code(a, "CREATE DATABASE shared"), 0);
    ASSERT_EQ(exec_code(a, "USE DATABASE shared"), 0);
    ASSERT_EQ(exec_code(a, "CREATE TABLE t (a)"), 0);
    ASSERT_EQ(exec_code(a, "COMMIT"), 0);

    Connection b = login_waiting(1);
    ASSERT_EQ(exec_code(b, "USE DATABASE shared"), 0);
    // Autocommit is off: a's insert keeps the write ticket until COMMIT.
    ASSERT_EQ(exec_code(a, "INSERT INTO t VALUES (1)"), 0);
    ASSERT_EQ(exec_code(a, "INSERT INTO t VALUES (2)"), 0);
    // b waits its 1 second for a's ticket, then fails.
    EXPECT_EQ(exec_code(b, "INSERT INTO t VALUES (3)"), 7055);
    EXPECT_EQ(exec_code(a, "BEGIN"), 7009);  // a transaction is open already

    // Default connect options, so this session waits long enough for a's commit after the 200 ms
    // pause.
    Connection patient = server.login();  // waits up to 12 seconds
    ASSERT_EQ(exec_code(patient, "USE DATABASE shared"), 0);
    std::thread waiter([&] {
        EXPECT_EQ(exec_code(patient, "INSERT INTO t VALUES (3)"), 0);
        EXPECT_EQ(exec_code(patient, "COMMIT"), 0);
    });
    // Gives the waiter time to join the queue before a commits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(exec_code(a, "COMMIT"), 0);
    waiter.join();

    // A failing statement rolls the open transaction back; autocommit commits each one.
    ASSERT_EQ(exec_code(a, "INSERT INTO t VALUES (4)"), 0);
    // The failed insert also rolls back the uncommitted 4, which is why 4 is absent from the final
    // list.
    EXPECT_EQ(exec_code(a, "INSERT INTO missing VALUES (5)"), 1);
    EXPECT_EQ(exec_code(a, "ENABLE AUTOCOMMIT"), 0);
    EXPECT_EQ(exec_code(a, "INSERT INTO t VALUES (6)"), 0);
    // With autocommit, a's insert 6 committed at once, so b is not blocked.
    EXPECT_EQ(exec_code(b, "INSERT INTO t VALUES (7)"), 0);  // the ticket was released
    EXPECT_EQ(exec_code(b, "COMMIT"), 0);
    a.close();
    b.close();
    patient.close();

    // Reads the file directly after every connection closes; 1,2 come from a, 3 from patient, 6
    // from a under autocommit and 7 from b, while 4 was rolled back.
    sqlite3* db = open_with_key(db_file("shared"), nullptr);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(query_text(db, "SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"),
              "1,2,3,6,7");
    sqlite3_close_v2(db);
}

TEST_F(DatabaseCommands, SessionSettingsCommands) {
    Connection c = server.login();
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"SET PING TIMEOUT TO 0", 0},
        {"SET PING TIMEOUT TO 30", 7015},
        {"SET PING TIMEOUT TO 60", 0},
        {"SET TIMEOUT TO -1", 7015},
        {"SET LANGUAGE TO it", 0},
        {"SET LANGUAGE TO ita", 7015},
        {"SET AUTOCOMMIT TO on", 0},
        {"SET CLIENT TYPE TO 'cli'", 0},
        {"PING", 0},
        {"ADD LOG ENTRY 'hello'", 0},
        {"ENABLE MVCC", 0},
    };
    // Ping timeout accepts 0 and 60 but not 30, the timeout refuses -1, and the language accepts
    // 'it' but not 'ita'.
    for (const auto& k : cases) EXPECT_EQ(exec_code(c, k.text), k.code) << k.text;
}

}  // namespace

namespace {

// Adds a user in a group of its own to the running server's settings file.
void add_user(const NetServer& server, const std::string& user, const std::string& password,
              const std::vector<std::string>& grants) {
    // Writes straight into the settings file of the running server; the user and group rows both
    // use the fixed id 2.
    sqlite3* s = open_settings_file(server.dir().file("kestrix.settings"));
    ASSERT_NE(s, nullptr);
    std::string sql = "INSERT INTO Users (userid, username, password) VALUES (2, '" + user +
                      "', '" + hash_password(password) +
                      "');INSERT INTO Groups (groupid, groupname) VALUES (2, 'staff');"
                      "INSERT INTO UserGroup (groupid, userid) VALUES (2, 2);";
    // Each grant string fills the Privileges columns after the group id, e.g. "6, 'bob_db', '*'"
    // becomes VALUES (2, 6, 'bob_db', '*').
    for (const auto& g : grants) sql += "INSERT INTO Privileges VALUES (2, " + g + ");";
    // The whole batch runs as one exec; on failure the test stops and prints SQLite's message.
    ASSERT_TRUE(exec_ok(s, sql)) << sqlite3_errmsg(s);
    sqlite3_close_v2(s);
}

TEST_F(DatabaseCommands, CommandsAndDatabasesFollowTheGroupsGrants) {
    Connection admin = server.login();
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE shop"), 0);
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE hidden"), 0);
    // The new user's group gets two grants: one on a database that does not exist yet, one on
    // shop.
    add_user(server, "bob", "pw", {"6, 'bob_db', '*'", "7, 'shop', '*'"});

    Connection bob = server.connect();
    kestrix::LoginOptions o;
    o.user = "bob";
    o.password = "pw";
    // Logs in with the added credentials instead of the administrator login used elsewhere.
    bob.login(o);
    struct Case {
        const char* text;
        int code;
    } cases[] = {
        {"CREATE DATABASE bob_db", 0},    // DATABASES on bob_db
        {"CREATE DATABASE other", 7022},  // ... and nowhere else
        {"CREATE DATABASE 'x'' OR ''1''=''1'", 7022},
        {"QUIT SERVER", 7022},          // ADMIN only
        {"STOP DATABASE shop", 7022},   // SERVER
        {"USE DATABASE hidden", 7022},  // no right on it at all
        {"USE DATABASE shop", 0},       // SELECT there opens it
        {"PING", 0},                    // no privilege needed
    };
    for (const auto& k : cases) EXPECT_EQ(exec_code(bob, k.text), k.code) << k.text;
    // The refused create left no file behind.
    EXPECT_FALSE(std::filesystem::exists(db_file("other")));
}

}  // namespace

namespace {

TEST_F(DatabaseCommands, RenameTakesSettingsAndBackupsAlong) {
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "CREATE DATABASE r1"), 0);
    ASSERT_EQ(exec_code(c, "CREATE DATABASE taken"), 0);
    ASSERT_EQ(exec_code(c, "STOP DATABASE r1"), 0);
    // A backup file whose name is r1 plus a suffix; after the rename it is expected under r2 with
    // the same suffix.
    write_text_file(server.dir().file("backups/r1_20260101_000000"), "backup");
    // Renaming onto an existing database is refused with the same code as a bad name.
    EXPECT_EQ(exec_code(c, "RENAME DATABASE r1 TO taken"), 7015);
    EXPECT_EQ(exec_code(c, "RENAME DATABASE nothing TO fresh"), 7007);
    EXPECT_EQ(exec_code(c, "RENAME DATABASE r1 TO 'bad/name'"), 7015);
    EXPECT_EQ(exec_code(c, "RENAME DATABASE r1 TO r2"), 0);
    EXPECT_FALSE(std::filesystem::exists(db_file("r1")));
    EXPECT_TRUE(std::filesystem::exists(db_file("r2")));
    EXPECT_TRUE(std::filesystem::exists(server.dir().file("backups/r2_20260101_000000")));
    EXPECT_EQ(exec_code(c, "USE DATABASE r2"), 7027);  // still stopped under its new name
    EXPECT_EQ(exec_code(c, "START DATABASE r2"), 0);
    EXPECT_EQ(exec_code(c, "USE DATABASE r2"), 0);
    Connection other = server.login();
    // Refused because c has r2 current.
    EXPECT_EQ(exec_code(other, "RENAME DATABASE r2 TO r3"), 7029);
}

}  // namespace

namespace {

// First column of every row, NULL as "<null>".
std::vector<std::string> first_column(const kestrix::Cursor& cur) {
    std::vector<std::string> out;
    // When the cursor carries a rowid, that rowid is column 0, so the first data column is 1.
    size_t col = cur.has_rowid ? 1 : 0;
    // row[col] is optional; value_or turns NULL into the marker.
    for (const auto& row : cur.rows) out.push_back(row[col].value_or("<null>"));
    return out;
}

std::string single_value(Connection& c, const std::string& sql) {
    auto values = first_column(c.select(sql));
    // Returns the value when exactly one row came back, or a tag such as "<3 rows>", so a failure
    // shows the row count.
    return values.size() == 1 ? values[0] : "<" + std::to_string(values.size()) + " rows>";
}

// Names compare without regard to case for the file as for grants, preferences
// and references: a new spelling designates the existing database.
TEST_F(DatabaseCommands, NamesCompareWithoutRegardToCase) {
    Connection a = server.login();
    ASSERT_EQ(exec_code(a, "CREATE DATABASE shop"), 0);
    for (const char* step :
         {"CREATE GROUP buyers", "GRANT SELECT TO GROUP buyers FOR DATABASE shop"})
        ASSERT_EQ(exec_code(a, step), 0) << step;
    // Counts the grant rows for the lower-case name straight from the settings file; gives -1 when
    // the file cannot be opened.
    auto grants = [&] {
        sqlite3* s = open_settings_file(server.dir().file("kestrix.settings"));
        int n = s ? query_int(s, "SELECT count(*) FROM Privileges WHERE databasename='shop'") : -1;
        sqlite3_close_v2(s);
        return n;
    };
    ASSERT_EQ(grants(), 1);
    // A different spelling counts as the existing name, and no second file appears.
    EXPECT_EQ(exec_code(a, "CREATE DATABASE ShOp"), 7028);
    EXPECT_EQ(exec_code(a, "CREATE DATABASE SHOP IF NOT EXISTS"), 0);
    EXPECT_FALSE(std::filesystem::exists(db_file("ShOp")));
    EXPECT_FALSE(std::filesystem::exists(db_file("SHOP")));

    EXPECT_EQ(exec_code(a, "USE DATABASE SHOP"), 0);
    // SHOW CURRENT DATABASE reports the stored spelling, not the spelling typed.
    EXPECT_EQ(single_value(a, "SHOW CURRENT DATABASE"), "shop");
    ASSERT_EQ(exec_code(a, "CREATE TABLE t (v)"), 0);
    ASSERT_EQ(exec_code(a, "COMMIT"), 0);
    Connection b = server.login();
    EXPECT_EQ(exec_code(b, "USE DATABASE Shop"), 0);
    EXPECT_EQ(single_value(b, "SELECT count(*) FROM t"), "0");  // the same database
    // The second column of the first info row holds the stored name, whatever case was asked.
    EXPECT_EQ(b.select("SHOW DATABASE INFO sHoP").rows.at(0).at(1), "shop");
    EXPECT_EQ(exec_code(b, "DROP DATABASE ShOp"), 7029);  // a has it open
    EXPECT_EQ(grants(), 1);
    EXPECT_EQ(exec_code(a, "CLEAR CURRENT DATABASE"), 0);
    EXPECT_EQ(exec_code(b, "DROP DATABASE SHOP"), 0);  // b's own current database
    EXPECT_FALSE(std::filesystem::exists(db_file("shop")));
    // Dropping the database removed its grant rows along with the file.
    EXPECT_EQ(grants(), 0);

    // A rename to another spelling of the same name renames the file.
    ASSERT_EQ(exec_code(a, "CREATE DATABASE box"), 0);
    // When two spellings differ only in case, the file takes the new spelling, and later lookups
    // in any case still find it.
    EXPECT_EQ(exec_code(a, "RENAME DATABASE BOX TO Box"), 0);
    EXPECT_TRUE(std::filesystem::exists(db_file("Box")));
    EXPECT_FALSE(std::filesystem::exists(db_file("box")));
    EXPECT_EQ(exec_code(a, "USE DATABASE box"), 0);
    EXPECT_EQ(single_value(a, "SHOW CURRENT DATABASE"), "Box");
}

TEST_F(DatabaseCommands, ListingsAndReportsAnswerWithCursors) {
    Connection c = server.login();
    for (const char* name : {"beta", "alpha", "gamma"})
        ASSERT_EQ(exec_code(c, std::string("CREATE DATABASE ") + name), 0);
    ASSERT_EQ(exec_code(c, "STOP DATABASE gamma"), 0);
    // This file name could not be made through a command, and neither listing includes it.
    write_text_file(db_file("not'listed"), "x");
    using V = std::vector<std::string>;
    // Names come back sorted, and the stopped gamma is left out.
    EXPECT_EQ(first_column(c.select("SHOW DATABASES")), (V{"alpha", "beta"}));
    kestrix::Cursor details = c.select("show databases with details;");
    EXPECT_EQ(first_column(details), (V{"alpha", "beta", "gamma"}));
    ASSERT_EQ(details.columns.size(), 8u);
    // The details listing includes stopped databases and marks them in column 1.
    EXPECT_EQ(details.rows[2][1], "1");  // gamma is stopped

    EXPECT_EQ(single_value(c, "SHOW CURRENT DATABASE"), "N/A");
    EXPECT_EQ(single_value(c, "SHOW MY USERNAME"), "admin");
    EXPECT_EQ(single_value(c, "SHOW AUTOCOMMIT"), "0");
    ASSERT_EQ(exec_code(c, "USE DATABASE alpha"), 0);
    ASSERT_EQ(exec_code(c, "CREATE TABLE t (a)"), 0);
    ASSERT_EQ(exec_code(c, "INSERT INTO t VALUES (1), (2), (3)"), 0);
    // Three rows in one statement give a change count of 3 and a last rowid of 3.
    EXPECT_EQ(single_value(c, "SHOW CHANGES"), "3");
    EXPECT_EQ(single_value(c, "SHOW LASTROWID"), "3");
    EXPECT_EQ(single_value(c, "SHOW CURRENT DATABASE"), "alpha");
    EXPECT_EQ(single_value(c, "SELECT count(*) FROM t"), "3");
    ASSERT_EQ(exec_code(c, "COMMIT"), 0);

    kestrix::Cursor info = c.select("SHOW DATABASE INFO alpha");
    // The info cursor is a name/value listing, one row per property.
    EXPECT_EQ(first_column(info), (V{"databasename", "nconnections", "nwrite", "nread", "dbsize"}));
    // Row 1 is nconnections; the 1 is this session, which has alpha current.
    EXPECT_EQ(info.rows[1][1], "1");
    // select raises on an unknown name just as execute does.
    EXPECT_EQ(error_code_of([&] { c.select("SHOW DATABASE INFO missing"); }), 7007);
}

}  // namespace

namespace {

// Builds a raw request so the test can send field lists that the Connection helpers would not
// produce.
kestrix::Request request(uint8_t command, std::vector<std::string> fields) {
    kestrix::Request r;
    r.command = command;
    r.fields = std::move(fields);
    return r;
}

TEST_F(DatabaseCommands, RequestChecksAndStatementKinds) {
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "CREATE DATABASE 'my db'"),
              0);  // a quoted name with a blank is one argument
    ASSERT_EQ(exec_code(c, "USE DATABASE \"my db\""), 0);
    ASSERT_EQ(exec_code(c, "CREATE TABLE t (a)"), 0);  // declined by the engine, run as SQL
    ASSERT_EQ(exec_code(c, "COMMIT"), 0);
    using kestrix::cmd::kExecute;
    using kestrix::cmd::kSelect;
    // An execute request with no fields is rejected.
    EXPECT_EQ(c.roundtrip(request(kExecute, {})).header.code, 7023);
    // Field lengths count a terminating NUL: "SELECT 1" is 8 characters, sent as 9. A select
    // carrying two fields is rejected.
    EXPECT_EQ(c.roundtrip(request(kSelect, {std::string("SELECT 1", 9), std::string("x", 2)}))
                  .header.code,
              7005);
    // Length 25 is the 24 characters plus the NUL; the unterminated literal gets the same code as
    // it does through execute.
    EXPECT_EQ(
        c.roundtrip(request(kExecute, {std::string("INSERT INTO t VALUES ('x", 25)})).header.code,
        7046);
    // No semicolon: one is appended.
    EXPECT_EQ(
        c.roundtrip(request(kExecute, {std::string("INSERT INTO t VALUES (1)", 25)})).header.code,
        0);
    // Lower case and leading blanks still route the text to select handling.
    EXPECT_EQ(single_value(c, "  select 1"), "1");
    ASSERT_EQ(exec_code(c, "COMMIT"), 0);

    // PRAGMA holds no transaction: another session writes at once afterwards.
    Connection b = login_waiting(1);
    ASSERT_EQ(exec_code(b, "USE DATABASE 'my db'"), 0);
    EXPECT_EQ(exec_code(c, "PRAGMA user_version=7"), 0);
    EXPECT_EQ(exec_code(b, "INSERT INTO t VALUES (2)"), 0);
    EXPECT_EQ(exec_code(b, "COMMIT"), 0);
    EXPECT_EQ(single_value(c, "PRAGMA user_version"), "7");
}

TEST_F(DatabaseCommands, LockedDatabaseNamesTheOwnerAndTheMeasuredWait) {
    Connection a = server.login();
    ASSERT_EQ(exec_code(a, "CREATE DATABASE locked"), 0);
    ASSERT_EQ(exec_code(a, "USE DATABASE locked"), 0);
    ASSERT_EQ(exec_code(a, "CREATE TABLE t (a)"), 0);
    ASSERT_EQ(exec_code(a, "COMMIT"), 0);
    // a now holds the database lock, so b's insert below has to wait.
    EXPECT_EQ(exec_code(a, "LOCK DATABASE locked"), 0);

    Connection b = login_waiting(1);
    ASSERT_EQ(exec_code(b, "USE DATABASE locked"), 0);
    try {
        b.execute("INSERT INTO t VALUES (1)");
        FAIL() << "the insert did not wait";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), 7055);
        std::string m = e.what();
        // Only the start of the measured wait is matched; a 1 second wait prints as 1 followed by
        // a decimal point.
        EXPECT_NE(m.find("Database locked is currently locked for write operations. Try to "
                         "increase timeout value "
                         "(1."),
                  std::string::npos)
            << m;
        EXPECT_NE(m.find("). Lock owner: admin."), std::string::npos) << m;
    }
    // A waiter whose connection drops leaves no ticket behind it.
    Connection waiter = server.login();
    ASSERT_EQ(exec_code(waiter, "USE DATABASE locked"), 0);
    // Sends without reading a reply, leaving this session queued for the write lock.
    waiter.send(request(kestrix::cmd::kExecute, {std::string("INSERT INTO t VALUES (3)", 25)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Replacing the socket drops the connection without any closing command.
    waiter.socket() = kestrix::Socket();  // gone without a word
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(exec_code(a, "UNLOCK DATABASE locked"), 0);
    // b gets in within its 1 second only because the dropped waiter left no place ahead of it.
    EXPECT_EQ(exec_code(b, "INSERT INTO t VALUES (1)"), 0);  // next in line: b, within its 1 second
    EXPECT_EQ(exec_code(b, "COMMIT"), 0);

    // FORCE UNLOCK takes the lock away from its holder.
    EXPECT_EQ(exec_code(a, "LOCK DATABASE locked"), 0);
    // Another session's FORCE UNLOCK frees the lock while a still holds it.
    EXPECT_EQ(exec_code(b, "FORCE UNLOCK DATABASE locked"), 0);
    EXPECT_EQ(exec_code(b, "INSERT INTO t VALUES (2)"), 0);
    EXPECT_EQ(exec_code(b, "COMMIT"), 0);
    // Locking an unknown name gives 7015, unlike USE and DROP of unknown names, which give 7007.
    EXPECT_EQ(exec_code(a, "LOCK DATABASE missing"), 7015);
}

TEST_F(DatabaseCommands, PathsPerDatabase) {
    Connection c = server.login();
    std::string elsewhere = server.dir().file("elsewhere");
    std::filesystem::create_directories(elsewhere);
    // The path is set for a name that does not exist yet; CREATE then puts the file in that
    // directory.
    EXPECT_EQ(exec_code(c, "SET PATH '" + elsewhere + "' FOR DATABASE far"), 0);
    EXPECT_EQ(exec_code(c, "CREATE DATABASE far"), 0);
    EXPECT_TRUE(std::filesystem::exists(elsewhere + "/far"));
    EXPECT_EQ(exec_code(c, "USE DATABASE far"), 0);
    std::string temp = server.dir().file("temporary");
    std::filesystem::create_directories(temp);
    EXPECT_EQ(exec_code(c, "SET TEMP PATH '" + temp + "' FOR DATABASE near"), 0);
    EXPECT_EQ(exec_code(c, "CREATE DATABASE near"), 0);
    EXPECT_TRUE(std::filesystem::exists(temp + "/near"));
    using V = std::vector<std::string>;
    // far is listed even though its file lives outside the default folder.
    EXPECT_EQ(first_column(c.select("SHOW DATABASES")),
              (V{"far"}));  // temporary paths are not listed
}

}  // namespace

namespace {

TEST_F(DatabaseCommands, AttachAndDetachRunWithoutATransaction) {
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "CREATE DATABASE main1"), 0);
    ASSERT_EQ(exec_code(c, "CREATE DATABASE side"), 0);
    ASSERT_EQ(exec_code(c, "USE DATABASE side"), 0);
    ASSERT_EQ(exec_code(c, "CREATE TABLE s (a)"), 0);
    ASSERT_EQ(exec_code(c, "INSERT INTO s VALUES (1), (2)"), 0);
    ASSERT_EQ(exec_code(c, "COMMIT"), 0);
    ASSERT_EQ(exec_code(c, "USE DATABASE main1"), 0);
    // The attached path is side's own file, committed before switching, so its two rows are
    // visible.
    EXPECT_EQ(exec_code(c, "ATTACH DATABASE '" + db_file("side") + "' AS other"), 0);
    EXPECT_EQ(single_value(c, "SELECT count(*) FROM other.s"), "2");
    EXPECT_EQ(exec_code(c, "DETACH DATABASE other"), 0);
    // After DETACH the schema name no longer resolves; the test only requires a non-zero code.
    EXPECT_NE(error_code_of([&] { c.select("SELECT count(*) FROM other.s"); }), 0);
}

}  // namespace
