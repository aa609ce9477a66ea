// External engines through the real server, with the fixture engine: which
// files load, the engine preferences and their commands, sessions on an
// engine, the reconnect after a lost connection, and the direct commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin_server.h"

namespace {

using kestrix::Connection;
using plugin_test::exec_code;
using plugin_test::exec_message;
using plugin_test::ExtServer;
using plugin_test::first_value;

// Returns one value of a cursor as text. When the cursor carries a row id, that id fills the first
// slot, so the column index shifts by one. A SQL NULL comes back as "<NULL>" so it can be compared
// like any other text, and at() throws on a row or column out of range.
std::string cell(const kestrix::Cursor& cur, size_t row, size_t col) {
    const auto& v = cur.rows.at(row).at(col + (cur.has_rowid ? 1 : 0));
    return v ? *v : "<NULL>";
}

// Creates a user whose password is "pw-" plus the name, then adds it to the group. The result of
// CREATE GROUP is ignored, so a group that already exists does not stop the helper; only the user
// creation and the membership are asserted.
void create_user(Connection& admin, const std::string& name, const std::string& group) {
    exec_code(admin, "CREATE GROUP " + group);
    ASSERT_EQ(exec_code(admin, "CREATE USER " + name + " WITH PASSWORD pw-" + name), 0);
    ASSERT_EQ(exec_code(admin, "ADD USER " + name + " TO GROUP " + group), 0);
}

// One fixture library is installed under five file names. The log is expected to report missing
// functions for the partial copy, a failed init for the failinit copy and a failed registration
// for the noname copy.
TEST(EngineLoading, OnlyCompleteEnginesWithTheRightNamesLoad) {
    ExtServer s;
    s.install_engine("mock_kestrix_engine.so", "mock_kestrix_engine.so");
    s.install_engine("mock_kestrix_engine.so", "mysql_engine.so");  // not an engine's name
    s.install_engine("partial_kestrix_engine.so", "partial_kestrix_engine.so");
    s.install_engine("mock_kestrix_engine.so", "failinit_kestrix_engine.so");
    s.install_engine("mock_kestrix_engine.so", "noname_kestrix_engine.so");
    ASSERT_TRUE(s.start()) << s.process().err();
    const std::string log = s.log();
    EXPECT_NE(s.process().out().find(
                  "External Engine mock (fixture engine - N/A - tests) successfully loaded."),
              std::string::npos)
        << s.process().out();
    EXPECT_NE(log.find("Unable to load external database engine partial_kestrix_engine.so "
                       "because some internal functions are missed."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Unable to init external database engine failinit_kestrix_engine.so."),
              std::string::npos);
    EXPECT_NE(log.find("Unable to register external database engine noname_kestrix_engine.so."),
              std::string::npos);
    // Unlike the three failing files, the file named mysql_engine.so must leave no line in the log
    // at all.
    EXPECT_EQ(log.find("mysql"), std::string::npos);

    Connection admin = s.login();
    // A preference can be stored for an engine name that never loaded, since every SET succeeds
    // here; the difference only shows at USE DATABASE.
    for (const char* engine : {"mock", "mysql", "partial", "failinit"})
        ASSERT_EQ(exec_code(admin, std::string("SET ENGINE PREFERENCE ") + engine +
                                       " FOR d GROUP * KEY CONNECTION_DATA VALUE x"),
                  0);
    // The word before the colon picks the engine, and only the mock engine accepts the session.
    EXPECT_EQ(exec_code(admin, "USE DATABASE mock:d"), 0);
    // Each engine that did not load, whether through a wrong file name, missing functions or a
    // failed init, answers 7100 with a message that names the engine.
    for (const char* engine : {"mysql", "partial", "failinit"}) {
        EXPECT_EQ(exec_code(admin, std::string("USE DATABASE ") + engine + ":d"), 7100);
        EXPECT_EQ(exec_message(admin, std::string("USE DATABASE ") + engine + ":d"),
                  std::string(engine) + " engine not currently loaded.");
    }
}

// Twenty-four copies named e01 to e24 are installed. The log must refuse e24, and USE DATABASE
// must then work for e23 but not for e24.
TEST(EngineLoading, TheTwentyFourthEngineIsRefused) {
    ExtServer s;
    for (int i = 1; i <= 24; ++i) {
        char name[64];
        // "%02d" pads the number to two digits, giving "e01_kestrix_engine.so" through
        // "e24_kestrix_engine.so", the spelling the log line is matched against.
        snprintf(name, sizeof(name), "e%02d_kestrix_engine.so", i);
        s.install_engine("mock_kestrix_engine.so", name);
    }
    ASSERT_TRUE(s.start()) << s.process().err();
    EXPECT_NE(s.log().find("Maximum number of allowed external engines reached. "
                           "e24_kestrix_engine.so cannot be registered."),
              std::string::npos)
        << s.log();
    Connection admin = s.login();
    ASSERT_EQ(exec_code(admin,
                        "SET ENGINE PREFERENCE e23 FOR d GROUP * KEY CONNECTION_DATA "
                        "VALUE x"),
              0);
    // Storing a preference for the refused engine still succeeds; the refusal only shows as 7100
    // when a session tries to use it.
    ASSERT_EQ(exec_code(admin,
                        "SET ENGINE PREFERENCE e24 FOR d GROUP * KEY CONNECTION_DATA "
                        "VALUE x"),
              0);
    EXPECT_EQ(exec_code(admin, "USE DATABASE e23:d"), 0);
    EXPECT_EQ(exec_code(admin, "USE DATABASE e24:d"), 7100);
}

// Each test gets its own server with the mock engine loaded, an administrator connection, and a
// preference that sends database db1 to the mock engine for every group (*). The connection text
// holds %port% and a password.
class EngineSessions : public ::testing::Test {
protected:
    void SetUp() override {
        server.install_engine("mock_kestrix_engine.so", "mock_kestrix_engine.so");
        ASSERT_TRUE(server.start()) << server.process().err();
        // The connection is held by pointer because it can only be made once the server has
        // started inside SetUp.
        admin = std::make_unique<Connection>(server.login());
        // The test below expects port=<server port> in the text the engine receives, so %port% is
        // replaced before the engine sees the text.
        ASSERT_EQ(exec_code(*admin,
                            "SET ENGINE PREFERENCE mock FOR db1 GROUP * KEY CONNECTION_DATA "
                            "VALUE 'port=%port% user=app password=hunter2'"),
                  0);
    }
    // The server is declared before admin, so admin's connection is destroyed first, while the
    // server still exists.
    ExtServer server;
    std::unique_ptr<Connection> admin;
};

TEST_F(EngineSessions, StatementsGoToTheEngine) {
    create_user(*admin, "erin", "staff");
    Connection erin = server.login("erin", "pw-erin");
    ASSERT_EQ(exec_code(erin, "USE DATABASE mock:db1"), 0);

    // The mock answers any query with one row of three columns: the statement as sent, with ";"
    // appended, the engine connection number, and the connection text after %port% is replaced.
    kestrix::Cursor row = erin.select("SELECT * FROM anything");
    ASSERT_EQ(row.columns.size(), 3u);
    EXPECT_EQ(row.columns[0].name, "statement");
    EXPECT_EQ(cell(row, 0, 0), "SELECT * FROM anything;");
    EXPECT_EQ(cell(row, 0, 1), "1");
    EXPECT_EQ(cell(row, 0, 2),
              "port=" + std::to_string(server.port()) + " user=app password=hunter2");

    EXPECT_EQ(exec_code(erin, "INSERT INTO t VALUES (1)"), 0);
    // SHOW CHANGES and SHOW LASTROWID report the engine's values, 1 and 42.
    EXPECT_EQ(first_value(erin, "SHOW CHANGES"), "1");
    EXPECT_EQ(first_value(erin, "SHOW LASTROWID"), "42");
    // A statement starting with FAIL makes the fixture fail. Its message comes back under 7100 and
    // includes the ";" that the server appended.
    EXPECT_EQ(exec_code(erin, "FAIL this"), 7100);
    EXPECT_EQ(exec_message(erin, "FAIL this"), "fixture failure: FAIL this;");
    // Transaction words, VACUUM and the like are the engine's statements.
    for (const char* sql : {"BEGIN", "COMMIT", "ROLLBACK", "VACUUM", "ANALYZE", "END",
                            "SAVEPOINT a", "RELEASE a", "ROLLBACK TO a"})
        EXPECT_EQ(exec_code(erin, sql), 0) << sql;
    // Schema commands answer through the engine.
    kestrix::Cursor tables = erin.select("SHOW TABLES");
    // The fixture lists two tables, and the second is "beta".
    ASSERT_EQ(tables.rows.size(), 2u);
    EXPECT_EQ(cell(tables, 1, 0), "beta");
    // Column 1 carries the table name and column 2 is NULL.
    kestrix::Cursor info = erin.select("SHOW TABLE INFO orders");
    EXPECT_EQ(cell(info, 0, 1), "orders");
    EXPECT_EQ(cell(info, 0, 2), "<NULL>");
    // SHOW INDEXES is not answered through the engine here: it fails with 7015.
    EXPECT_EQ(error_code_of([&] { erin.select("SHOW INDEXES FOR TABLE orders"); }), 7015);
    // The direct commands.
    EXPECT_EQ(exec_message(erin, "ENGINE EXECUTE FAIL direct"), "fixture failure: FAIL direct");
    // ENGINE SELECT returns the passed text itself as the single value.
    EXPECT_EQ(first_value(erin, "ENGINE SELECT raw text"), "raw text");
    EXPECT_EQ(error_code_of([&] { erin.select("ENGINE SELECT FAIL"); }), 7100);

    // Leaving the engine ends its connection.
    EXPECT_EQ(exec_code(erin, "UNSET CURRENT DATABASE"), 0);
    // Once the session has left the engine, plain statements get 7030 and ENGINE EXECUTE reports
    // that no engine is set.
    EXPECT_EQ(exec_code(erin, "INSERT INTO t VALUES (1)"), 7030);
    EXPECT_EQ(exec_message(erin, "ENGINE EXECUTE x"), "No external engine set");
    // The password never reaches the log.
    EXPECT_EQ(server.log().find("hunter2"), std::string::npos);
}

TEST_F(EngineSessions, ALostConnectionIsRestoredOnceAndTheStatementRunsAgain) {
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "USE DATABASE mock:db1"), 0);
    // First connection: the engine answers -1; after the reconnect the
    // statement runs again on connection 2.
    EXPECT_EQ(exec_code(c, "LOSE ONCE insert"), 0);
    // After the rerun, SHOW CHANGES gives 2 and the next row reports connection 2, so the session
    // stays on the new connection.
    EXPECT_EQ(first_value(c, "SHOW CHANGES"), "2");
    kestrix::Cursor row = c.select("SELECT 1");
    EXPECT_EQ(cell(row, 0, 1), "2");

    // A server command that needs an SQLite database is the engine's statement.
    EXPECT_EQ(exec_code(c, "LOCK TABLE orders"), 0);
    // LOCK TABLE went to the engine, so SHOW CHANGES still reports the engine's count.
    EXPECT_EQ(first_value(c, "SHOW CHANGES"), "2");
    ASSERT_EQ(exec_code(c, "USE DATABASE mock:db1"), 0);  // a fresh connection 1
    // A lost connection during a query is restored too, and the rows come from connection 2.
    kestrix::Cursor again = c.select("LOSE ONCE select");
    EXPECT_EQ(cell(again, 0, 1), "2");

    // Lost twice: an error, never a success, and the session leaves the engine.
    EXPECT_EQ(exec_message(c, "LOSE ALWAYS"), "The connection to the external engine was lost.");
    // The failed statement leaves the session with no engine, so the next statement gets the same
    // 7030 as after UNSET CURRENT DATABASE.
    EXPECT_EQ(exec_code(c, "SELECT 1"), 7030);
}

TEST_F(EngineSessions, ConnectionTextsPerGroupAndTheirErrors) {
    create_user(*admin, "gus", "ops");
    ASSERT_EQ(exec_code(*admin,
                        "SET ENGINE PREFERENCE mock FOR db1 GROUP ops KEY CONNECTION_DATA VALUE "
                        "'for ops'"),
              0);
    ASSERT_EQ(exec_code(*admin,
                        "SET ENGINE PREFERENCE mock FOR closed GROUP * KEY CONNECTION_DATA VALUE "
                        "refuse"),
              0);
    ASSERT_EQ(exec_code(*admin,
                        "SET ENGINE PREFERENCE ghost FOR db1 GROUP nosuchgroup KEY "
                        "CONNECTION_DATA VALUE x"),
              0);
    Connection gus = server.login("gus", "pw-gus");
    // The engine name is written "MOCK" here and still works, so it is matched regardless of case.
    ASSERT_EQ(exec_code(gus, "USE DATABASE MOCK:db1"), 0);
    // A member of ops gets the ops text instead of the one stored for group *.
    EXPECT_EQ(cell(gus.select("SELECT 1"), 0, 2), "for ops");
    // No group of gus has a mock preference for database "other".
    EXPECT_EQ(exec_message(gus, "USE DATABASE mock:other"),
              "No mock engine found for current group.");
    // A preference exists for ghost, but no ghost engine is loaded, so the load error comes before
    // any group check.
    EXPECT_EQ(exec_message(gus, "USE DATABASE ghost:db1"), "ghost engine not currently loaded.");
    // The fixture refuses the connection text "refuse", and its own message reaches the client.
    EXPECT_EQ(exec_message(gus, "USE DATABASE mock:closed"), "fixture refuses the connection");
    // A failed USE DATABASE leaves the session with no database.
    EXPECT_EQ(exec_code(gus, "SELECT 1"), 7030);

    // The listing masks the password; group 0 and unknown groups show as *.
    kestrix::Cursor prefs = admin->select("SHOW ENGINE PREFERENCES");
    // In the listing, column 0 is the engine, 1 the group, 2 the database and 4 the connection
    // text.
    bool masked = false, ghost_star = false;
    for (size_t r = 0; r < prefs.rows.size(); ++r) {
        if (cell(prefs, r, 2) == "db1" && cell(prefs, r, 1) == "*" && cell(prefs, r, 0) == "mock")
            masked = cell(prefs, r, 4) == "port=%port% user=app password=***";
        // The ghost preference was stored for the unknown group nosuchgroup, so it must be listed
        // as *.
        if (cell(prefs, r, 0) == "ghost") ghost_star = cell(prefs, r, 1) == "*";
    }
    EXPECT_TRUE(masked);
    EXPECT_TRUE(ghost_star);
    // Once the ops preference is dropped, gus falls back to the text stored for *.
    EXPECT_EQ(exec_code(*admin,
                        "DROP ENGINE PREFERENCE mock FOR db1 GROUP ops KEY "
                        "CONNECTION_DATA"),
              0);
    ASSERT_EQ(exec_code(gus, "USE DATABASE mock:db1"), 0);
    EXPECT_EQ(cell(gus.select("SELECT 1"), 0, 2),
              "port=" + std::to_string(server.port()) + " user=app password=hunter2");

    // The preference commands are administrators' only; nothing before a login.
    EXPECT_EQ(exec_code(gus,
                        "SET ENGINE PREFERENCE mock FOR db1 GROUP * KEY CONNECTION_DATA "
                        "VALUE mine"),
              7022);
    EXPECT_EQ(exec_code(gus, "DROP ENGINE PREFERENCE mock FOR db1 GROUP * KEY CONNECTION_DATA"),
              7022);
    EXPECT_EQ(error_code_of([&] { gus.select("SHOW ENGINE PREFERENCES"); }), 7022);
    // Every command sent on a connection without a login gets 7056; each check opens its own
    // connection.
    Connection anonymous = server.connect();
    EXPECT_EQ(exec_code(anonymous, "USE DATABASE mock:db1"), 7056);
    Connection anonymous2 = server.connect();
    EXPECT_EQ(exec_code(anonymous2, "ENGINE EXECUTE x"), 7056);
    for (const char* command :
         {"SET ENGINE PREFERENCE mock FOR db1 GROUP * KEY CONNECTION_DATA VALUE x",
          "DROP ENGINE PREFERENCE mock FOR db1 GROUP * KEY CONNECTION_DATA"}) {
        Connection fresh = server.connect();
        EXPECT_EQ(exec_code(fresh, command), 7056) << command;
    }
    for (const char* query : {"SHOW ENGINE PREFERENCES", "ENGINE SELECT x"}) {
        Connection fresh = server.connect();
        EXPECT_EQ(error_code_of([&] { fresh.select(query); }), 7056) << query;
    }
    // The log is checked after the listing, the group texts and the refused commands, and it must
    // still not contain the password.
    EXPECT_EQ(server.log().find("hunter2"), std::string::npos);
}

}  // namespace
