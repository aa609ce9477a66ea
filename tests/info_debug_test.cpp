// The debug queries on the server's internal databases: they read, and
// nothing they are given can change those databases (the settings
// database's Users table above all), hold a worker past the session's
// time-out, build an unbounded result, or bring the server down.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "support/info_support.h"

namespace {

using namespace info_test;
using Strings = std::vector<std::string>;

struct DebugTag {};
// Each test also checks that the shared server reported no sanitizer error.
class DebugCommands : public SharedServerTest<DebugTag> {
protected:
    // Runs after each test body and fails that test if the shared server's stderr holds a
    // sanitizer report, printing the whole stderr so the report can be read.
    void TearDown() override {
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
};

// Each SHOW DEBUG_* prefix picks the database the SQL runs on: DEBUG_PREF reads Users, DEBUG_MEM
// reads Clients, DEBUG_DBREF reads wqueue, and DEBUG_CLIENT_MEM here only evaluates a constant
// expression.
TEST_F(DebugCommands, QueriesReadTheInternalDatabases) {
    Connection c = server_->login();
    // value_of is dereferenced at once, so the test requires SHOW MY INFO to carry a clientID row;
    // that id must then appear among the Clients ids, which shows DEBUG_MEM sees the live
    // sessions.
    const std::string me = *value_of(c.select("SHOW MY INFO"), "clientID");
    // A fresh server has only the admin account, so Users yields exactly one username.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF SELECT username FROM Users"), "username"),
              Strings{"admin"});
    Strings ids = column_values(c.select("SHOW DEBUG_MEM SELECT id FROM Clients"), "id");
    EXPECT_NE(std::find(ids.begin(), ids.end(), me), ids.end());
    // Only success is checked here, not the count of queued rows.
    EXPECT_EQ(select_code(c, "SHOW DEBUG_DBREF SELECT count(*) FROM wqueue"), 0);
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_CLIENT_MEM SELECT 40 + 2 AS answer"), "answer"),
              Strings{"42"});
    // Password digests never leave the server: they read as NULL.
    for (const char* query :
         {"SHOW DEBUG_PREF SELECT password FROM Users", "SHOW DEBUG_PREF SELECT * FROM Users",
          "SHOW DEBUG_PREF SELECT (SELECT password FROM Users u WHERE u.userid = 1) AS password"})
        EXPECT_EQ(column_values(c.select(query), "password"), Strings{"NULL"}) << query;
    // hex() of a NULL digest is the empty string, so even an expression built on the password
    // column gives nothing away; the lower-case table name still resolves to Users.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF SELECT hex(password) AS h FROM users"), "h"),
              Strings{""});
    // Zero rows match, so the digest reads as NULL inside a WHERE clause too, not only in the
    // output columns.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF SELECT count(*) AS n FROM Users WHERE "
                                     "password IS NOT NULL"),
                            "n"),
              Strings{"0"});
    // The schema stays readable: table_info still lists the password column, and only its values
    // are hidden.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF PRAGMA table_info(Users)"), "name"),
              (Strings{"userid", "username", "password"}));
    EXPECT_EQ(select_code(c, "SHOW DEBUG_MEM SELECT * FROM pragma_table_info('Clients')"), 0);
    EXPECT_EQ(select_code(c, "show debug_mem   SELECT 1 ;"), 0);  // any case, extra blanks

    // After CREATE and USE the database holds a reference, which DEBUG_LIST_DBREF reports in its
    // dbname column; the exact match needs no other test on the shared server to have a database
    // in use at this point.
    ASSERT_EQ(exec_code(c, "CREATE DATABASE listed_db"), 0);
    ASSERT_EQ(exec_code(c, "USE DATABASE listed_db"), 0);
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_LIST_DBREF"), "dbname"), Strings{"listed_db"});
}

// Every way of writing is refused, and the databases are as they were.
TEST_F(DebugCommands, NothingTheyRunChangesADatabase) {
    Connection c = server_->login();
    const char* writes[] = {
        "SHOW DEBUG_PREF DELETE FROM Users",
        "SHOW DEBUG_PREF UPDATE Users SET password = 'x'",
        "SHOW DEBUG_PREF INSERT INTO Users (username) VALUES ('intruder')",
        "SHOW DEBUG_PREF DROP TABLE Users",
        "SHOW DEBUG_PREF INSERT INTO Users (username) VALUES ('x') RETURNING username",
        "SHOW DEBUG_PREF WITH x AS (SELECT 1) DELETE FROM Users",
        "SHOW DEBUG_PREF CREATE TABLE t (a)",
        "SHOW DEBUG_PREF PRAGMA writable_schema = 1",
        "SHOW DEBUG_PREF PRAGMA rekey = 'other'",
        "SHOW DEBUG_PREF PRAGMA key = 'other'",
        "SHOW DEBUG_PREF VACUUM",
        "SHOW DEBUG_PREF VACUUM INTO '/tmp/kestrix_debug_copy'",
        "SHOW DEBUG_PREF ATTACH DATABASE '/tmp/kestrix_debug_attach' AS x",
        "SHOW DEBUG_PREF BEGIN IMMEDIATE",
        "SHOW DEBUG_PREF SAVEPOINT s",
        "SHOW DEBUG_MEM DELETE FROM Clients",
        "SHOW DEBUG_MEM UPDATE Clients SET username = 'admin'",
        "SHOW DEBUG_DBREF DELETE FROM wqueue",
        "SHOW DEBUG_CLIENT_MEM CREATE TABLE t (a)",
        "SHOW DEBUG_PREF SELECT 1; DELETE FROM Users",
        "SHOW DEBUG_PREF SELECT load_extension('/tmp/x.so')",
        "SHOW DEBUG_PREF UPDATE sqlite_master SET sql = 'x'",
    };
    for (const char* text : writes) {
        // Only the code is checked: it must be an error, and not the code that marks a dropped
        // connection.
        auto [code, message] = select_failure(c, text);
        EXPECT_NE(code, 0) << text;
        EXPECT_NE(code, -1) << text;  // the connection stays
    }
    // The single admin row remains, so no DELETE or INSERT got through.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF SELECT count(*) AS n FROM Users"), "n"),
              Strings{"1"});
    // Still three columns, so no DDL reached Users.
    EXPECT_EQ(column_values(c.select("SHOW DEBUG_PREF PRAGMA table_info(Users)"), "name").size(),
              3u);
    // None of the CREATE TABLE t attempts left a table behind in the settings database.
    EXPECT_NE(select_code(c, "SHOW DEBUG_PREF SELECT * FROM t"), 0);
    // VACUUM INTO and ATTACH would each have created one of these files.
    EXPECT_FALSE(path_exists("/tmp/kestrix_debug_copy"));
    EXPECT_FALSE(path_exists("/tmp/kestrix_debug_attach"));
    server_->login();  // the settings database still works, keyed as before
    // At least c and fresh are live, so Clients must still list two or more ids after the
    // DEBUG_MEM DELETE and UPDATE attempts.
    Connection fresh = server_->login();
    EXPECT_GE(column_values(fresh.select("SHOW DEBUG_MEM SELECT id FROM Clients"), "id").size(),
              2u);
}

TEST_F(DebugCommands, BoundedInTimeAndSize) {
    Connection c = server_->login();
    // An endless result stops at the output bound (1 MiB at the least).
    ASSERT_EQ(exec_code(c, "SET PREFERENCE MAX_MEMALLOC TO 100000"), 0);
    auto [code, message] = select_failure(
        c,
        "SHOW DEBUG_MEM WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT x, 'padding padding padding' FROM n");
    EXPECT_EQ(code, 7015);
    EXPECT_NE(message.find("exceeds"), std::string::npos) << message;
    // One oversized value ends with SQLite's own code rather than the server's 7015.
    EXPECT_EQ(select_failure(c, "SHOW DEBUG_MEM SELECT zeroblob(2000000)").first, 18);  // TOOBIG
    // 12582912 is 12 × 1048576; MAX_MEMALLOC is raised again so later tests on the shared server
    // aren't held to the small bound.
    EXPECT_EQ(exec_code(c, "SET PREFERENCE MAX_MEMALLOC TO 12582912"), 0);
    // An endless computation stops at the session's time-out.
    c.set_timeout(1);
    // With the session's time-out at 1, the endless count must be stopped by the server and
    // reported with the seconds in its message.
    ASSERT_EQ(exec_code(c, "SET TIMEOUT TO 1"), 0);
    auto [slow_code, slow_message] = select_failure(
        c,
        "SHOW DEBUG_PREF WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
        "SELECT count(*) FROM n");
    EXPECT_EQ(slow_code, 7015);
    EXPECT_NE(slow_message.find("stopped after 1 seconds"), std::string::npos) << slow_message;
    // The ping shows the worker was released and the session still answers after the stopped
    // query.
    c.ping();
}

TEST_F(DebugCommands, MissingStatementsAndTargets) {
    Connection c = server_->login();
    // DEBUG_LOG takes no SQL; it is refused with a message that points to SHOW LAST <n> ROWS FROM
    // LOG.
    auto [log_code, log_message] = select_failure(c, "SHOW DEBUG_LOG");
    EXPECT_EQ(log_code, 7026);
    EXPECT_NE(log_message.find("SHOW LAST <n> ROWS FROM LOG"), std::string::npos) << log_message;
    for (const char* bare : {"SHOW DEBUG_MEM", "SHOW DEBUG_PREF", "SHOW DEBUG_DBREF",
                             "SHOW DEBUG_CLIENT_MEM", "SHOW DEBUG_CLIENT_TEMP"}) {
        auto [code, message] = select_failure(c, bare);
        EXPECT_EQ(code, 7026) << bare;
        // rfind with position 0 tests that the message starts with the usage text for that very
        // prefix, e.g. "Usage: SHOW DEBUG_MEM <sql>".
        EXPECT_EQ(message.rfind("Usage: " + std::string(bare) + " <sql>", 0), 0u) << message;
    }
    // A fresh session has no temporary database, so DEBUG_CLIENT_TEMP fails with 7015 and this
    // exact text.
    EXPECT_EQ(select_failure(c, "SHOW DEBUG_CLIENT_TEMP SELECT 1"),
              std::make_pair(7015, std::string("This session has no temporary database.")));
    // An SQL error passes through with SQLite's generic error code 1.
    EXPECT_EQ(select_failure(c, "SHOW DEBUG_MEM SELECT * FROM no_such_table").first, 1);
    // A lone semicolon counts as no statement and gets the usage code.
    EXPECT_EQ(select_failure(c, "SHOW DEBUG_MEM ;").first, 7026);
    // Sent as an execute request rather than a select, a debug query is refused with 7025.
    EXPECT_EQ(exec_code(c, "SHOW DEBUG_MEM SELECT 1"), 7025);  // a SELECT request only
}

TEST_F(DebugCommands, PathCheck) {
    Connection c = server_->login();
    ASSERT_EQ(exec_code(c, "CREATE DATABASE path_db"), 0);
    const std::string backups = server_->dir().file("backups");
    const std::string databases = server_->dir().file("db");
    // Each case lists the rows expected in order, column by column; a DATABASES DATABASE name
    // gives four rows: the folder checks, the name's reference slot (-1 when it has none) and
    // whether its file exists.
    struct Case {
        const char* text;
        Strings keys, values, results;
    } cases[] = {
        {"SHOW DEBUG_PATH backup",
         {"PATH_EXISTS", "PATH_IS_FOLDER"},
         {backups, backups},
         {"1", "1"}},
        {"SHOW DEBUG_PATH '/no/such/place'",
         {"PATH_EXISTS", "PATH_IS_FOLDER"},
         {"/no/such/place", "/no/such/place"},
         {"0", "0"}},
        {"SHOW DEBUG_PATH DATABASES DATABASE nothing",
         {"PATH_EXISTS", "PATH_IS_FOLDER", "DBREF", "PATH_EXISTS"},
         {databases, databases, "nothing", databases + "/nothing"},
         {"1", "1", "-1", "0"}},
        {"SHOW DEBUG_PATH DATABASES DATABASE '../x'",
         {"PATH_EXISTS", "PATH_IS_FOLDER", "DBREF", "PATH_EXISTS"},
         {databases, databases, "../x", databases + "/../x"},
         {"1", "1", "-1", "0"}},
    };
    // '../x' is joined to the folder as written, not resolved, and is reported as missing.
    for (const Case& k : cases) {
        Cursor rows = c.select(k.text);
        EXPECT_EQ(column_values(rows, "key"), k.keys) << k.text;
        EXPECT_EQ(column_values(rows, "value"), k.values) << k.text;
        EXPECT_EQ(column_values(rows, "result"), k.results) << k.text;
    }
    Cursor db = c.select("SHOW DEBUG_PATH DATABASES DATABASE path_db");
    Strings results = column_values(db, "result");
    // Asserted first so that indexing results[2] and results[3] can't go past the end.
    ASSERT_EQ(results.size(), 4u);
    // path_db was created, so it has a slot of 0 or more and its file exists.
    EXPECT_GE(std::stoi(results[2]), 0);  // a reference slot
    EXPECT_EQ(results[3], "1");
}

// Many sessions at once: debug queries, path checks and logins interleave
// without harm.
TEST_F(DebugCommands, ConcurrentUseLeavesTheServerWhole) {
    // Four threads, each with its own session, run 15 rounds of four debug queries; thread 0 also
    // opens and closes an extra login each round, so Clients changes while the others read it.
    std::vector<std::future<int>> runs;
    for (int t = 0; t < 4; ++t) {
        runs.push_back(std::async(std::launch::async, [this, t] {
            int failures = 0;
            Connection c = server_->login();
            for (int i = 0; i < 15; ++i) {
                // A failed query's comparison converts to 1, so failures counts the queries that
                // failed.
                failures += select_code(c, "SHOW DEBUG_MEM SELECT * FROM Clients") != 0;
                failures += select_code(c, "SHOW DEBUG_PREF SELECT * FROM Preferences") != 0;
                failures += select_code(c, "SHOW DEBUG_DBREF SELECT * FROM wqueue") != 0;
                failures += select_code(c, "SHOW DEBUG_LIST_DBREF") != 0;
                if (t == 0) server_->login().close();
            }
            return failures;
        }));
    }
    // get() waits for each thread in turn; every thread must report zero failures.
    for (auto& r : runs) EXPECT_EQ(r.get(), 0);
}

}  // namespace
