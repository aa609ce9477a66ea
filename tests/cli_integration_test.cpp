// kestrix-cli against a real server, driven as a person would: typing at a
// pseudo-terminal (password prompt, line editing, \timing, \q), piping a
// script into standard input, and one-shot -c runs with their exit status.
//
// SELECT is answered with 7015 by servers that do not yet send result
// cursors; the SELECT checks here accept either a rendered table or that
// ERROR line. Table rendering itself is covered in cli_render_test.cpp.
#include <gtest/gtest.h>

#include <sstream>

#include "runner.h"
#include "support/cli_process.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

class CliEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }
    std::vector<std::string> connect_args() const {
        return {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", kAdminUser};
    }
    std::map<std::string, std::string> password_env() const {
        return {{"KESTRIX_PASSWORD", kAdminPassword}};
    }
    RunResult run(std::vector<std::string> extra, const std::string& input = "") {
        auto args = connect_args();
        args.insert(args.end(), extra.begin(), extra.end());
        return run_cli(args, input, password_env());
    }
    // First column of the first row of `sql` in database `name`, read from its file.
    std::string query_db(const std::string& name, const std::string& sql) {
        sqlite3* db = open_with_key(server.dir().file("db/" + name), nullptr);
        if (!db) return "<cannot open>";
        std::string v = query_text(db, sql);
        sqlite3_close_v2(db);
        return v;
    }
    bool db_exists(const std::string& name) const {
        return path_exists(server.dir().file("db/" + name));
    }
    NetServer server;
    TempDir home;
};

// One typed line, what it shows and the prompt that follows.
struct Step {
    const char* line;
    const char* shows;
    const char* prompt;
};

// Types the line once the prompt is back, as a person does.
bool play(CliTerminal& t, const Step& s) {
    t.type(std::string(s.line) + "\n");
    return t.wait_for(s.line) && t.wait_for(s.shows) && t.wait_for(s.prompt);
}

TEST_F(CliEndToEnd, PersonAtATerminal) {
    CliTerminal t(connect_args(), home.path());
    ASSERT_TRUE(t.wait_for("Password for admin@127.0.0.1: ")) << t.transcript();
    t.type(std::string(kAdminPassword) + "\n");
    ASSERT_TRUE(t.wait_for("kestrix> ")) << t.transcript();
    EXPECT_EQ(t.transcript().find(kAdminPassword), std::string::npos) << "password echoed";

    // The prompt names the current database and marks an open transaction
    // with "*" (every write opens one until COMMIT, autocommit being off).
    const Step steps[] = {
        {"CREATE DATABASE tty;", "OK", "kestrix> "},
        {"USE DATABASE tty;", "OK", "tty> "},
        // A statement over three lines, with the continuation prompt in between.
        {"CREATE TABLE people (", "", "    -> "},
        {"  id INTEGER, -- the key", "", "    -> "},
        {"  name TEXT);", "OK", "tty*> "},
        {"INSERT INTO people VALUES (1, 'Ann; Lee'), (2, NULL); COMMIT;", "OK\r\nOK", "tty> "},
        {"\\timing", "Timing is on.", "tty> "},
    };
    for (const auto& s : steps) ASSERT_TRUE(play(t, s)) << s.line << "\n" << t.transcript();
    // Ctrl-C drops a half-typed statement (here inside an open quote) and
    // gives a fresh prompt instead of ending the client.
    ASSERT_TRUE(play(t, {"SELECT 'half", "", "    -> "})) << t.transcript();
    t.type("\x03");
    ASSERT_TRUE(t.wait_for("^C\r\ntty> ")) << t.transcript();
    ASSERT_TRUE(play(t, {"CREATE DATABASE after_interrupt;", "OK", "tty> "})) << t.transcript();

    t.type("SELECT id, name FROM people ORDER BY id;\n");
    std::string seen = t.wait_for_either("(2 rows)", "ERROR 7015: ");
    ASSERT_NE(seen, "") << t.transcript();
    if (seen == "(2 rows)") {
        EXPECT_NE(t.transcript().find("Ann; Lee"), std::string::npos) << t.transcript();
        EXPECT_NE(t.transcript().find("<null>"), std::string::npos) << t.transcript();
    }
    ASSERT_TRUE(t.wait_for("Time: ")) << t.transcript();
    ASSERT_TRUE(t.wait_for("tty> ")) << t.transcript();
    const Step after[] = {
        {"\\timing off", "Timing is off.", "tty> "},
        {"INSERT INTO nowhere VALUES (1);", "ERROR 1: no such table: nowhere", "tty"},
        {"\\help", "Client commands:", "tty"},
    };
    for (const auto& s : after) ASSERT_TRUE(play(t, s)) << s.line << "\n" << t.transcript();
    t.type("\\q\n");
    EXPECT_EQ(t.wait_exit(), 0) << t.transcript();

    EXPECT_EQ(query_db("tty", "SELECT group_concat(coalesce(name, 'null'), '|') FROM people"),
              "Ann; Lee|null");
    std::string history = read_text_file(home.file(".kestrix_history"));
    EXPECT_NE(history.find("CREATE TABLE people ("), std::string::npos) << history;
}

TEST_F(CliEndToEnd, ScriptOnStandardInput) {
    const std::string script =
        "CREATE DATABASE piped;\n"
        "USE DATABASE piped;\n"
        "/* a table\n   for the test; */\n"
        "CREATE TABLE t (id INTEGER, name TEXT);\n"
        "INSERT INTO t VALUES (1, 'semi;colon'),\n"
        "                     (2, NULL);\n"
        "COMMIT;\n"
        "INSERT INTO missing VALUES (1);\n"
        "SELECT id, name FROM t ORDER BY id;\n"
        "INSERT INTO t VALUES (3, 'after the error')";  // no ";" at the end of the input
    RunResult r = run({}, script);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;  // one statement failed
    EXPECT_NE(r.err.find("ERROR 1: no such table: missing\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.substr(0, 15), "OK\nOK\nOK\nOK\nOK\n") << r.out;
    bool table = r.out.find(" id | name\n") != std::string::npos;
    EXPECT_TRUE(table || r.err.find("ERROR 7015: ") != std::string::npos) << r.out << r.err;
    if (table) {
        EXPECT_NE(r.out.find("(2 rows)\n"), std::string::npos) << r.out;
    }
    // The statement left open at the end of the input ran too (and was rolled
    // back when the client left without COMMIT).
    EXPECT_TRUE(r.out.ends_with("OK\n")) << r.out;
    EXPECT_EQ(query_db("piped", "SELECT group_concat(name, '|') FROM t"), "semi;colon");
}

TEST_F(CliEndToEnd, OneStatementRunsAndTheExitStatusTellsFailure) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* out;
        const char* err_part;
    } cases[] = {
        {{"-c", "CREATE DATABASE one"}, 0, "OK\n", ""},
        {{"-c", "CREATE DATABASE two; USE DATABASE two;"}, 0, "OK\nOK\n", ""},
        {{"-c", "USE DATABASE nowhere"}, 1, "", "ERROR 7007: "},
        {{"-c", "INSERT INTO t VALUES (1)"}, 1, "", "ERROR 7030: "},
        {{"-e", "aes256", "-c", "CREATE DATABASE secure"}, 0, "OK\n", ""},
        {{"-e", "aes128", "-a", "-c", "USE DATABASE secure; CREATE TABLE t (a)"},
         0,
         "OK\nOK\n",
         ""},
        {{"--password", "x", "-c", "PING"}, 2, "", "not taken from the command line"},
        {{"-p", "0"}, 2, "", "invalid port"},
    };
    for (const auto& c : cases) {
        RunResult r = run(c.args);
        std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.exit_status, c.status) << what << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << what << ": " << r.err;
    }
    EXPECT_TRUE(db_exists("one") && db_exists("two") && db_exists("secure"));
    // -a committed the CREATE TABLE before the client left.
    EXPECT_EQ(query_db("secure", "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

TEST_F(CliEndToEnd, ScriptFromAFile) {
    std::string path = home.file("setup.sql");
    write_text_file(path,
                    "CREATE DATABASE from_file; -- first\nUSE DATABASE from_file;\n"
                    "\\timing   on\nCOMMIT;\n");
    RunResult r = run({"-f", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("OK\nOK\nTiming is on.\nOK\nTime: ")) << r.out;
    EXPECT_TRUE(db_exists("from_file"));
    write_text_file(path, "\\nope\nPING;\n");
    RunResult unknown = run({"-f", path});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_EQ(unknown.out, "OK\n");
    EXPECT_NE(unknown.err.find("unknown command \\nope"), std::string::npos) << unknown.err;
    RunResult missing = run({"-f", home.file("none.sql")});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

TEST_F(CliEndToEnd, RefusedRequestKindIsSentAsTheOther) {
    // ENGINE SELECT is a select command whose first word says execute: the
    // server refuses the execute with 7025 and the client sends a select.
    // Servers without result cursors answer that select with 7015, so either
    // a table or that error passes; 7025 must not reach the user.
    RunResult r = run({"-c", "CREATE DATABASE k; USE DATABASE k; ENGINE SELECT 1"});
    EXPECT_EQ(r.err.find("ERROR 7025"), std::string::npos) << r.err;
    bool table = r.exit_status == 0 && r.out.find("(1 row)") != std::string::npos;
    EXPECT_TRUE(table || r.err.find("ERROR 7015: ") != std::string::npos) << r.out << r.err;
}

// Statements without result columns sent as queries (WITH ... INSERT,
// PRAGMA x = y) run once and print OK; RETURNING rows are shown.
TEST_F(CliEndToEnd, EveryStatementRunsOnceAndReportsItsSuccess) {
    RunResult r = run({"-a"},
                      "CREATE DATABASE kinds;\n"
                      "USE DATABASE kinds;\n"
                      "CREATE TABLE t (a);\n"
                      "WITH x(v) AS (VALUES (1), (2)) INSERT INTO t SELECT v FROM x;\n"
                      "PRAGMA user_version = 5;\n"
                      "INSERT INTO t VALUES (3) RETURNING a * 10 AS ten;\n"
                      "SET TIMEOUT TO 3;\n");
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("OK\nOK\nOK\nOK\nOK\n")) << r.out;
    EXPECT_NE(r.out.find(" ten\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n 30\n(1 row)\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("(1 row)\nOK\n")) << r.out;
    EXPECT_EQ(query_db("kinds", "SELECT group_concat(a) FROM (SELECT a FROM t ORDER BY a)"),
              "1,2,3");
    EXPECT_EQ(query_db("kinds", "PRAGMA user_version"), "5");
}

// SET TIMEOUT TO changes the time-out the client sends in every request header.
TEST_F(CliEndToEnd, SetTimeoutChangesTheRequestHeaders) {
    kestrix::Connection conn = server.login();
    std::ostringstream out, err;
    kestrix::cli::Runner runner(conn, out, err, {});
    EXPECT_EQ(conn.timeout(), 12u);
    EXPECT_TRUE(runner.run_statement("SET TIMEOUT TO 2"));
    EXPECT_EQ(conn.timeout(), 2u);
    EXPECT_TRUE(runner.run_statement("set ping timeout to 60"));
    EXPECT_FALSE(runner.run_statement("SET TIMEOUT TO -1"));  // refused: nothing changes
    EXPECT_EQ(conn.timeout(), 2u);
    EXPECT_TRUE(runner.run_statement("SET TIMEOUT TO 0"));
    EXPECT_EQ(conn.timeout(), 0u);
}

TEST_F(CliEndToEnd, BailStopsAtTheFirstFailure) {
    RunResult keep_going = run({"-c", "USE DATABASE nowhere; CREATE DATABASE went_on"});
    EXPECT_EQ(keep_going.exit_status, 1);
    EXPECT_TRUE(db_exists("went_on"));
    RunResult bail = run({"-b"}, "USE DATABASE nowhere;\nCREATE DATABASE stopped;\n");
    EXPECT_EQ(bail.exit_status, 1);
    EXPECT_FALSE(db_exists("stopped"));
}

TEST_F(CliEndToEnd, LoginFailuresExitWithStatusTwo) {
    RunResult wrong = run_cli(connect_args(), "PING;\n", {{"KESTRIX_PASSWORD", "not-it"}});
    EXPECT_EQ(wrong.exit_status, 2);
    EXPECT_NE(wrong.err.find("ERROR 7056: "), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.out, "");
    // No terminal to ask on and no environment variable.
    RunResult none = run_cli(connect_args(), "PING;\n", {});
    EXPECT_EQ(none.exit_status, 2);
    EXPECT_NE(none.err.find("no password"), std::string::npos) << none.err;
    RunResult closed = run_cli({"-p", std::to_string(free_tcp_port())}, "", password_env());
    EXPECT_EQ(closed.exit_status, 2);
    EXPECT_NE(closed.err.find("ERROR -2: cannot connect"), std::string::npos) << closed.err;
}

}  // namespace
