// kestrix-cli as a daily shell, through pipes and a pseudo-terminal: CSV and
// JSON read back by standard parsers, a million rows streamed in flat memory,
// Ctrl-C cancelling a running statement, the prompt's transaction marker,
// the quit warning, tab completion, script line numbers, ordered -c/-f and
// the password file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/cli_process.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

// Each test gets a fresh NetServer and TempDir. SetUp fills shop.inventory_items with four rows
// that each stress an output format: a comma, embedded double quotes, a newline, wide characters
// and an emoji, NULL beside empty text and the literal text '<null>', an empty blob, 3e20, and the
// whole doubles -2 and 0.
class CliShell : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started());
        RunResult r = run({"-a", "-c",
                           "CREATE DATABASE shop; USE DATABASE shop;"
                           "CREATE TABLE inventory_items (id INTEGER PRIMARY KEY, name TEXT, "
                           "price DOUBLE, data BLOB, note TEXT);"
                           "INSERT INTO inventory_items VALUES "
                           "(1, 'pen, blue', 1.5, x'00ff41', NULL),"
                           "(2, 'say \"hi\"', -2, NULL, ''),"
                           "(3, 'two' || char(10) || 'lines', 3e20, x'', '<null>'),"
                           "(4, '漢字 🙂', 0, x'41', 'x');"});
        // A failed setup aborts the test, and the CLI's stdout and stderr are printed.
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    }
    std::vector<std::string> connect_args() const {
        // The host, port and admin user that every invocation needs; tests append their own flags
        // after these.
        return {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", kAdminUser};
    }
    RunResult run(std::vector<std::string> extra, const std::string& input = "") {
        auto args = connect_args();
        args.insert(args.end(), extra.begin(), extra.end());
        // The password goes in through KESTRIX_PASSWORD, so no terminal prompt is needed. `input`
        // is piped to the CLI's stdin.
        return run_cli(args, input, {{"KESTRIX_PASSWORD", kAdminPassword}});
    }
    // The rows of `sql` on the table's own file, one "a|b|c" line each.
    std::string table_rows(const std::string& sql) {
        // Reads the server's database file directly with SQLite, bypassing the CLI, so
        // expectations come from the stored data rather than from the code under test. No key is
        // passed.
        sqlite3* db = open_with_key(server.dir().file("db/shop"), nullptr);
        std::string out = rows_of(db, sql, {});
        sqlite3_close_v2(db);
        return out;
    }
    // Joins the columns of each result row with "|" and ends each row with "\n"; SQL NULL is
    // printed as "NULL", so (1, NULL) gives "1|NULL\n". A prepare error returns "<message>" so
    // that a failing EXPECT_EQ shows the reason.
    static std::string rows_of(sqlite3* db, const std::string& sql, const std::string& bind) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            return std::string("<") + sqlite3_errmsg(db) + ">";
        // An empty `bind` leaves ?1 unbound, so callers can only pass non-empty text.
        if (!bind.empty())
            sqlite3_bind_text(st, 1, bind.data(), (int)bind.size(), SQLITE_TRANSIENT);
        std::string out;
        // The loop ends at the first step result other than SQLITE_ROW, whether that is DONE or an
        // error.
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const unsigned char* t = sqlite3_column_text(st, i);
                out +=
                    (i ? "|" : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : "NULL");
            }
            out += "\n";
        }
        sqlite3_finalize(st);
        return out;
    }
    NetServer server;
    // A scratch directory for files the tests write; PersonAtATerminal also uses it as the CLI's
    // home path, where the password file lives.
    TempDir home;
};

// Round-trips the --csv output through an independent parser and compares it with the stored rows.
TEST_F(CliShell, CsvReadBackBySqliteImportMatchesTheTable) {
    RunResult r = run({"-d", "shop", "--csv", "-c", "SELECT * FROM inventory_items ORDER BY id"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    std::string csv = home.file("out.csv");
    write_text_file(csv, r.out);
    // The sqlite3 shell's RFC 4180 reader; the header line names the columns.
    std::string cmd = "sqlite3 -batch ':memory:' '.import --csv " + csv +
                      " t' 'SELECT id, name, price, data, note FROM t ORDER BY CAST(id AS INT)' "
                      "> " +
                      home.file("parsed.txt") + " 2>&1";
    // Fails when the sqlite3 shell is absent or the import fails; the captured output explains
    // which.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << read_text_file(home.file("parsed.txt"));
    // CSV has no NULL: it comes back as the empty field; blobs as X'..' hex.
    std::string expected = table_rows(
        "SELECT id, name, price, CASE WHEN data IS NULL THEN '' ELSE 'X''' || lower(hex(data)) || "
        "'''' END, coalesce(note, '') FROM inventory_items ORDER BY id");
    EXPECT_EQ(read_text_file(home.file("parsed.txt")), expected) << r.out;
}

// Validates the --json output as a whole, then reads each field back with SQLite's JSON functions.
TEST_F(CliShell, JsonReadBackBySqliteJsonMatchesTheTable) {
    RunResult r = run({"-d", "shop", "--json", "-c", "SELECT * FROM inventory_items ORDER BY id"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    sqlite3* mem = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &mem), SQLITE_OK);
    // ?1 is bound to the CLI's entire stdout, so this checks that it forms a single valid JSON
    // document.
    EXPECT_EQ(rows_of(mem, "SELECT json_valid(?1)", r.out), "1\n") << r.out;
    // Numbers stay numbers, NULL is null, text comes back byte for byte.
    std::string parsed =
        rows_of(mem,
                "SELECT value ->> 'id', json_type(value, '$.id'), value ->> 'name', "
                "value ->> 'price', json_type(value, '$.price'), value ->> 'data', "
                "json_type(value, '$.note'), value ->> 'note' FROM json_each(?1)",
                r.out);
    sqlite3_close(mem);
    // Builds the same eight columns from the table, with the JSON types the rows should have.
    std::string expected = table_rows(
        "SELECT id, 'integer', name, price, 'real', CASE WHEN data IS NULL THEN NULL ELSE 'X''' || "
        "lower(hex(data)) || '''' END, CASE WHEN note IS NULL THEN 'null' ELSE 'text' END, note "
        "FROM inventory_items ORDER BY id");
    // The DOUBLE column's -2 and 0 are whole numbers; JSON keeps them as the server sent them.
    auto loose = [](std::string s) {
        for (const char* from : {"|real|", "|integer|"}) {
            for (size_t at; (at = s.find(from)) != std::string::npos;)
                s.replace(at, std::string(from).size(), "|number|");
        }
        return s;
    };
    EXPECT_EQ(loose(parsed), loose(expected)) << r.out;
}

TEST_F(CliShell, AlignedValuesAreFaithful) {
    // --null sets the text shown for SQL NULL, here "∅".
    RunResult r = run({"-d", "shop", "--null", "∅", "-c",
                       "SELECT name, data, note FROM inventory_items ORDER BY id"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Wide characters take two columns each: "漢字 🙂" is 7 columns, padded to 10.
    EXPECT_NE(r.out.find(" 漢字 🙂    | X'41'     | x\n"), std::string::npos) << r.out;
    // The name column is 10 wide because row 3's newline is shown as the two characters \n, making
    // "two\nlines" ten columns; "pen, blue" (9) gets one pad space. X'00ff41' sets the data column
    // to 9.
    EXPECT_NE(r.out.find(" pen, blue  | X'00ff41' | ∅\n"), std::string::npos) << r.out;
    // The note column is last, so it has no trailing padding.
    EXPECT_NE(r.out.find("| <null>\n"), std::string::npos) << r.out;  // the text, not NULL
    EXPECT_NE(r.out.find(" two\\nlines "), std::string::npos) << r.out;
    // -x prints one block per record under a "-[ RECORD n ]" line, with field names padded to the
    // longest one ("note").
    RunResult x =
        run({"-d", "shop", "-x", "-c", "SELECT id, note FROM inventory_items WHERE id = 1"});
    EXPECT_NE(x.out.find("-[ RECORD 1 ]"), std::string::npos) << x.out;
    EXPECT_NE(x.out.find("id   | 1\nnote | <null>\n"), std::string::npos) << x.out;
    // -A gives unaligned output, -F sets the separator, and the row-count footer stays. The DOUBLE
    // -2 is printed as "-2.0".
    RunResult u = run({"-d", "shop", "-A", "-F", ";", "-c",
                       "SELECT id, price FROM inventory_items WHERE id < 3 ORDER BY id"});
    EXPECT_EQ(u.out, "id;price\n1;1.5\n2;-2.0\n(2 rows)\n") << u.out;
}

// Sanitizer builds keep freed memory in quarantine and pad every block, so
// the client's resident size says nothing about its own buffering there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

// Samples the child's peak resident size (VmHWM) from /proc while it runs.
long peak_rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs the CLI through fork and execv instead of run_cli, so the parent can poll the child's
// memory while the million rows stream to a file.
TEST_F(CliShell, AMillionRowsStreamInFlatMemory) {
    std::string out_path = home.file("million.txt");
    std::vector<std::string> args = connect_args();
    // The binary path is argv[0] and is also the path execv loads.
    args.insert(args.begin(), KESTRIX_CLI_BINARY);
    for (const char* a : {"-d", "shop", "-c",
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                          "LIMIT 1000000) SELECT x, 'row number ' || x AS label, x * 0.5 AS half "
                          "FROM c",
                          "-o"})
        args.push_back(a);
    args.push_back(out_path);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child copies the argument strings into a NULL-terminated char* array. _exit(127) on exec
    // failure gives a nonzero status, which the parent's check catches.
    if (pid == 0) {
        setenv("KESTRIX_PASSWORD", kAdminPassword, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    long peak = 0;
    int status = 0;
    rusage usage{};
    // Polls every 5 ms, sampling VmHWM before each non-blocking wait4. A -1 sample never lowers
    // `peak`, and the loop ends once the child is reaped.
    for (;;) {
        peak = std::max(peak, peak_rss_kb(pid));
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // wait4's ru_maxrss also covers any spike that fell between two samples.
    peak = std::max(peak, usage.ru_maxrss);  // the kernel's own peak, in KiB
    RecordProperty("client_peak_rss_kb", static_cast<int>(peak));
    if (kMeasuresMemory) {
        // 64 * 1024 KiB is 64 MiB; the value is still recorded as a property when the check is
        // skipped.
        EXPECT_LT(peak, 64 * 1024) << "client peak RSS " << peak << " KiB";
    }
    std::string out = read_text_file(out_path);
    EXPECT_TRUE(out.ends_with("(1000000 rows)\n"))
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    // Rows 999999 and 1000000 must be adjacent, with half = 999999 * 0.5 = 499999.5.
    EXPECT_NE(out.find("\n 999999 | row number 999999 | 499999.5\n 1000000 |"), std::string::npos)
        << out.substr(out.size() > 200 ? out.size() - 200 : 0);
}

TEST_F(CliShell, ScriptErrorsNameTheirLineAndBailSaysWhichStopped) {
    std::string path = home.file("load.sql");
    write_text_file(path,
                    "-- line 1: a comment\n"
                    "USE DATABASE shop;\n"
                    "\n"
                    "SELECT 1;\n"
                    "INSERT INTO inventory_items (id, name)\n"
                    "  VALUES (10, 'ten'); SELECT 2;\n"
                    "INSERT INTO missing_table\n"
                    "  VALUES (1);\n"
                    "SELECT 3;\n");
    RunResult r = run({"-f", path});
    // Status 1 reports the error even though the script ran to its end.
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no such table: missing_table\n  at " + path +
                         " line 7: INSERT INTO missing_table"),
              std::string::npos)
        << r.err;
    // " 3\n" is SELECT 3's aligned output, proving that statements after the error still ran.
    EXPECT_NE(r.out.find(" 3\n"), std::string::npos) << r.out;  // the script went on
    RunResult b = run({"-b", "-f", path});
    EXPECT_EQ(b.exit_status, 1);
    EXPECT_NE(b.err.find("Stopped at the first error (-b) in " + path +
                         ", line 7: INSERT INTO missing_table"),
              std::string::npos)
        << b.err;
    EXPECT_EQ(b.out.find(" 3\n"), std::string::npos) << b.out;
}

TEST_F(CliShell, CommandsAndFilesRunInOrderInOneTransaction) {
    std::string path = home.file("middle.sql");
    write_text_file(path, "SELECT 'middle' AS m;\n");
    RunResult r = run(
        {"-d", "shop", "-A", "-c", "SELECT 'first' AS f", "-f", path, "-c", "SELECT 'last' AS l"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "f\nfirst\n(1 row)\nm\nmiddle\n(1 row)\nl\nlast\n(1 row)\n");
    // --single-transaction: the failure rolls back what the script did before it.
    RunResult t = run({"-d", "shop", "--single-transaction", "-c",
                       "INSERT INTO inventory_items (id, name) VALUES (20, 'kept?');"
                       "INSERT INTO nowhere VALUES (1);"});
    EXPECT_EQ(t.exit_status, 1);
    // Read straight from the file: id 20 was rolled back along with the failure.
    EXPECT_EQ(table_rows("SELECT count(*) FROM inventory_items WHERE id = 20"), "0\n");
    // Without the failure everything is committed.
    RunResult ok = run(
        {"-d", "shop", "-1", "-c", "INSERT INTO inventory_items (id, name) VALUES (21, 'kept')"});
    EXPECT_EQ(ok.exit_status, 0) << ok.err;
    // No stderr at all, so no warning about an open transaction either.
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(table_rows("SELECT name FROM inventory_items WHERE id = 21"), "kept\n");
}

TEST_F(CliShell, AScriptLeavingATransactionOpenIsWarned) {
    // Without a transaction flag the INSERT leaves a transaction open. At exit the CLI warns,
    // rolls back and still exits 0, so row 30 is absent.
    RunResult r = run({"-d", "shop", "-c", "INSERT INTO inventory_items (id) VALUES (30)"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.err.find("WARNING: a transaction was open; it is rolled back"), std::string::npos)
        << r.err;
    EXPECT_EQ(table_rows("SELECT count(*) FROM inventory_items WHERE id = 30"), "0\n");
}

// A person at a terminal: password file, prompt with database and
// transaction marker, completion, Ctrl-C cancelling a long statement, the
// quit warning.
TEST_F(CliShell, PersonAtATerminal) {
    std::string pass = home.file(".kestrixpass");
    write_text_file(pass, "*:*:admin:" + std::string(kAdminPassword) + "\n");
    // Mode 0644 lets others read the file, which the first session must refuse.
    chmod(pass.c_str(), 0644);
    {
        // A password file others can read is refused (and the terminal asks).
        CliTerminal t(connect_args(), home.path());
        ASSERT_TRUE(t.wait_for("must be readable by its owner only")) << t.transcript();
        ASSERT_TRUE(t.wait_for("Password for admin@127.0.0.1: ")) << t.transcript();
        t.type(std::string(kAdminPassword) + "\n");
        ASSERT_TRUE(t.wait_for("kestrix> ")) << t.transcript();
        t.type("\\q\n");
        EXPECT_EQ(t.wait_exit(), 0) << t.transcript();
    }
    // With mode 0600 the file is used, and the prompt appears without asking for a password.
    chmod(pass.c_str(), 0600);
    CliTerminal t(connect_args(), home.path());
    ASSERT_TRUE(t.wait_for("kestrix> ")) << t.transcript();
    t.type("USE DATABASE shop;\n");
    // After USE DATABASE the prompt carries the database name.
    ASSERT_TRUE(t.wait_for("shop> ")) << t.transcript();
    // Completion of a table name.
    t.type("SELECT count(*) FROM inv\t");
    ASSERT_TRUE(t.wait_for("inventory_items")) << t.transcript();
    t.type(";\n");
    ASSERT_TRUE(t.wait_for("(1 row)")) << t.transcript();
    ASSERT_TRUE(t.wait_for("shop> ")) << t.transcript();
    // Ctrl-C cancels the running statement on the server and the prompt returns.
    t.type(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
        "SELECT count(*) FROM c;\n");
    // Waiting for the echoed line, then 500 ms, lets the recursive count start on the server
    // before Ctrl-C is sent.
    ASSERT_TRUE(t.wait_for("SELECT count(*) FROM c;")) << t.transcript();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto pressed = std::chrono::steady_clock::now();
    // 0x03 is the Ctrl-C byte, which the terminal turns into an interrupt for the CLI.
    t.type("\x03");
    ASSERT_TRUE(t.wait_for("ERROR 9: interrupted")) << t.transcript();
    ASSERT_TRUE(t.wait_for("shop> ")) << t.transcript();
    auto back = std::chrono::steady_clock::now() - pressed;
    // The time from Ctrl-C to the prompt is only recorded as a property, not checked.
    RecordProperty(
        "ctrl_c_to_prompt_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
    // \watch reruns the last query until Ctrl-C.
    t.type("SELECT 'tick' AS w;\n");
    ASSERT_TRUE(t.wait_for("(1 row)")) << t.transcript();
    // \watch 0.2 reruns the last query every 0.2 s; two "(1 row)" waits expect reruns before
    // Ctrl-C stops it.
    t.type("\\watch 0.2\n");
    ASSERT_TRUE(t.wait_for("(1 row)") && t.wait_for("(1 row)")) << t.transcript();
    t.type("\x03");
    ASSERT_TRUE(t.wait_for("shop> ")) << t.transcript();
    // The transaction marker, and the warning when quitting with it open.
    t.type("INSERT INTO inventory_items (id, name) VALUES (40, 'typed');\n");
    // The "*" in the prompt marks an open transaction; COMMIT removes it.
    ASSERT_TRUE(t.wait_for("shop*> ")) << t.transcript();
    t.type("COMMIT;\n");
    ASSERT_TRUE(t.wait_for("OK")) << t.transcript();
    ASSERT_TRUE(t.wait_for("shop> ")) << t.transcript();
    t.type("INSERT INTO inventory_items (id, name) VALUES (41, 'dropped');\n");
    ASSERT_TRUE(t.wait_for("shop*> ")) << t.transcript();
    // "quit" without a backslash exits and rolls back the pending INSERT of 41, so only 40 remains
    // in the final check.
    t.type("quit\n");
    ASSERT_TRUE(t.wait_for("WARNING: a transaction was open; it is rolled back")) << t.transcript();
    EXPECT_EQ(t.wait_exit(), 0) << t.transcript();
    EXPECT_EQ(table_rows("SELECT group_concat(id) FROM inventory_items WHERE id >= 40"), "40\n");
}

}  // namespace

namespace {

TEST_F(CliShell, DescribeCommandsShowTheServersObjects) {
    // All commands go through stdin in one run. \o with a file sends the next output there, and a
    // bare \o returns to stdout, which is why "back" must be the last thing on stdout.
    RunResult r = run({"-d", "shop"},
                      "\\l\n\\dt\n\\d inventory_items\n\\du\n\\dp\n\\echo done: it's\n"
                      "\\pset null (none)\n\\pset format unaligned\nSELECT NULL AS n;\n"
                      "\\help\n\\o " +
                          home.file("five.txt") +
                          "\nSELECT 5 AS five;\n\\o\n"
                          "\\echo back\n");
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // "n\n(none)\n" shows that both \pset null and the unaligned format were in effect for SELECT
    // NULL.
    for (const char* part : {"shop", " inventory_items | table", " price | DOUBLE", "admin",
                             "done: it's\n", "n\n(none)\n", "Server commands", "SHOW DATABASES"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("back\n")) << r.out;
    // Output redirected with \o keeps the unaligned format set earlier.
    EXPECT_EQ(read_text_file(home.file("five.txt")), "five\n5\n(1 row)\n");  // still unaligned
}

}  // namespace
