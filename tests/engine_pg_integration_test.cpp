// The PostgreSQL engine through the real server: a private PostgreSQL
// cluster in a temporary folder on a free port (started for the suite and
// always stopped and removed), and a Kestrix client using its tables through
// "USE DATABASE pg:bench". Skipped, with the reason, when PostgreSQL's
// server programs are not installed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_server.h"

namespace {

using kestrix::Connection;
using plugin_test::exec_code;
using plugin_test::exec_message;
using plugin_test::ExtServer;
using plugin_test::first_value;
namespace fs = std::filesystem;

// Returns one cursor value as text. The column index is shifted past the row id when one is
// present, and NULL becomes "<NULL>".
std::string cell(const kestrix::Cursor& cur, size_t row, size_t col) {
    const auto& v = cur.rows.at(row).at(col + (cur.has_rowid ? 1 : 0));
    return v ? *v : "<NULL>";
}

// The newest installed PostgreSQL's server programs, "" when none.
std::string pg_bin_dir() {
    // Scans the version folders under /usr/lib/postgresql and keeps the bin folder with both
    // initdb and pg_ctl that is greatest as text; for example ".../16/bin" beats ".../15/bin".
    // Through the error_code, a missing root folder ends the loop at once and the result stays "".
    std::string best;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string bin = e.path().string() + "/bin";
        if (fs::exists(bin + "/initdb") && fs::exists(bin + "/pg_ctl") && bin > best) best = bin;
    }
    return best;
}

// Single-quotes a word for the shell.
std::string sh(const std::string& word) {
    // Wraps the word in single quotes and turns each quote inside it into '\'' (close, escaped
    // quote, reopen); for example, it's becomes 'it'\''s'.
    std::string out = "'";
    for (char ch : word) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// A PostgreSQL cluster of its own. initdb and postgres refuse to run as
// root: as root, the folder belongs to the postgres user and the programs
// run as that user.
class PgCluster {
public:
    // Steps run in order: find the programs, make the temp folder, hand it to the postgres user
    // when running as root, pick a port, initdb, start with pg_ctl, then createdb. Any failure
    // returns false with *why naming the step.
    bool start(std::string* why) {
        bin_ = pg_bin_dir();
        if (bin_.empty()) {
            *why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)";
            return false;
        }
        char tmpl[] = "/tmp/kestrix-pg-XXXXXX";
        // mkdtemp overwrites the X's in tmpl with the created folder's name, which dir_ then
        // takes.
        if (!mkdtemp(tmpl)) return fail(why, "mkdtemp");
        dir_ = tmpl;
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw) return fail(why, "no postgres user");
            if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return fail(why, "chown");
            as_user_ = "runuser -u postgres -- ";
        }
        port_ = free_tcp_port();
        // "-A trust" lets local connections in without checking a password, and the superuser is
        // named kestrix.
        if (!run(bin_ + "/initdb -D " + sh(dir_ + "/pg") +
                 " -A trust -U kestrix -E UTF8 --locale=C --no-sync"))
            return fail(why, "initdb");
        const std::string options = "-p " + std::to_string(port_) + " -k " + dir_ +
                                    " -c listen_addresses=127.0.0.1 -c fsync=off";
        // "-w -t 30" waits up to 30 seconds for the server to accept connections; on failure, the
        // server's own log is added to the reason.
        if (!run(bin_ + "/pg_ctl -D " + sh(dir_ + "/pg") + " -o " + sh(options) + " -l " +
                 sh(dir_ + "/log") + " -w -t 30 start"))
            return fail(why, "pg_ctl start: " + read_text_file(dir_ + "/log"));
        // Set before createdb, so a createdb failure still lets stop() shut the running server
        // down.
        started_ = true;
        if (!run(bin_ + "/createdb -h 127.0.0.1 -p " + std::to_string(port_) + " -U kestrix bench"))
            return fail(why, "createdb");
        return true;
    }
    // Stops the server at once with "-m immediate" and deletes the folder. Both flags are cleared,
    // so a second call, as from the destructor after TearDownTestSuite, does nothing.
    void stop() {
        if (started_) run(bin_ + "/pg_ctl -D " + sh(dir_ + "/pg") + " -m immediate -w stop");
        started_ = false;
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }
    ~PgCluster() { stop(); }
    int port() const { return port_; }

private:
    // Prefixes the runuser command when running as root, appends all output to commands.out for
    // fail() to read back, and counts only exit status 0 as success.
    bool run(const std::string& command) {
        const std::string line = as_user_ + command + " >>" + sh(dir_ + "/commands.out") + " 2>&1";
        return std::system(line.c_str()) == 0;
    }
    bool fail(std::string* why, const std::string& what) {
        *why = "could not start a PostgreSQL cluster: " + what + " " +
               read_text_file(dir_ + "/commands.out");
        return false;
    }
    std::string bin_, dir_, as_user_;
    int port_ = 0;
    bool started_ = false;
};

class PgEngine : public ::testing::Test {
protected:
    // Runs once for the suite. The cluster is shared by every test, while each test starts its own
    // Kestrix server. A failed start keeps the cluster object so TearDownTestSuite can delete it,
    // which stops it and removes its folder.
    static void SetUpTestSuite() {
        if (!KESTRIX_HAVE_PG_ENGINE) {
            skip_reason_ = new std::string("the PostgreSQL engine was not built (no libpq-dev)");
            return;
        }
        cluster_ = new PgCluster();
        std::string why;
        if (!cluster_->start(&why)) skip_reason_ = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
        delete skip_reason_;
        skip_reason_ = nullptr;
    }
    void SetUp() override {
        // With a skip reason, every test is skipped before any server starts.
        if (skip_reason_) GTEST_SKIP() << *skip_reason_;
        server_.install_engine("postgres_kestrix_engine.so", "postgres_kestrix_engine.so");
        ASSERT_TRUE(server_.start()) << server_.process().err();
        Connection admin = server_.login();
        // Every group reaches database bench of the cluster. The password is not checked because
        // the cluster trusts local connections.
        ASSERT_EQ(exec_code(admin,
                            "SET ENGINE PREFERENCE pg FOR bench GROUP * KEY "
                            "CONNECTION_DATA VALUE 'host=127.0.0.1 port=" +
                                std::to_string(cluster_->port()) +
                                " dbname=bench user=kestrix password=not-needed "
                                "connect_timeout=10'"),
                  0);
    }
    ExtServer server_;
    // Pointers to heap objects, so nothing is built unless the suite runs.
    static inline PgCluster* cluster_ = nullptr;
    static inline std::string* skip_reason_ = nullptr;
};

TEST_F(PgEngine, AKestrixClientUsesPostgreSqlTables) {
    EXPECT_NE(server_.process().out().find("External Engine pg (PostgreSQL through libpq"),
              std::string::npos);
    Connection c = server_.login();
    ASSERT_EQ(exec_code(c, "USE DATABASE pg:bench"), 0) << exec_message(c, "USE DATABASE pg:bench");
    ASSERT_EQ(exec_code(c, "DROP TABLE IF EXISTS accounts"), 0);
    ASSERT_EQ(exec_code(c,
                        "CREATE TABLE accounts (id integer PRIMARY KEY, owner text NOT NULL, "
                        "balance numeric(10,2) DEFAULT 0, active boolean, photo bytea)"),
              0);
    EXPECT_EQ(exec_code(c,
                        "INSERT INTO accounts VALUES (1, 'ann', 10.50, true, '\\x00ff'), "
                        "(2, 'ben', 0, false, NULL), (3, 'cy', 99.99, NULL, NULL)"),
              0);
    // Three rows were inserted; the UPDATE touches ids 1 and 2, hence 2.
    EXPECT_EQ(first_value(c, "SHOW CHANGES"), "3");
    EXPECT_EQ(exec_code(c, "UPDATE accounts SET balance = balance + 1 WHERE id < 3"), 0);
    EXPECT_EQ(first_value(c, "SHOW CHANGES"), "2");

    kestrix::Cursor rows = c.select(
        "SELECT id, owner, balance, active, photo FROM accounts "
        "ORDER BY id");
    ASSERT_EQ(rows.rows.size(), 3u);
    ASSERT_EQ(rows.columns.size(), 5u);
    EXPECT_EQ(rows.columns[1].name, "owner");
    EXPECT_EQ(rows.columns[0].type, 1);  // integer
    EXPECT_EQ(rows.columns[2].type, 2);  // numeric
    EXPECT_EQ(rows.columns[3].type, 5);  // boolean
    EXPECT_EQ(rows.columns[4].type, 4);  // bytea
    EXPECT_EQ(cell(rows, 0, 1), "ann");
    // 10.50 plus 1 is 11.50, which keeps the two decimals of numeric(10,2).
    EXPECT_EQ(cell(rows, 0, 2), "11.50");
    // A boolean arrives as "1" for true and "0" for false.
    EXPECT_EQ(cell(rows, 0, 3), "1");
    // The bytea '\x00ff' arrives as the two raw bytes, not as hex text. The two-argument string
    // keeps the zero byte.
    EXPECT_EQ(cell(rows, 0, 4), std::string("\x00\xff", 2));
    EXPECT_EQ(cell(rows, 1, 3), "0");
    EXPECT_EQ(cell(rows, 2, 3), "<NULL>");
    EXPECT_EQ(cell(rows, 2, 4), "<NULL>");

    // An explicit transaction is PostgreSQL's.
    EXPECT_EQ(exec_code(c, "BEGIN"), 0);
    EXPECT_EQ(exec_code(c, "DELETE FROM accounts WHERE id = 3"), 0);
    EXPECT_EQ(exec_code(c, "ROLLBACK"), 0);
    // The rollback restores row 3, so the count stays 3.
    EXPECT_EQ(first_value(c, "SELECT count(*) FROM accounts"), "3");

    kestrix::Cursor tables = c.select("SHOW TABLES");
    bool listed = false;
    for (size_t r = 0; r < tables.rows.size(); ++r) listed |= cell(tables, r, 0) == "accounts";
    EXPECT_TRUE(listed);
    kestrix::Cursor info = c.select("SHOW TABLE INFO accounts");
    // One row per column of the five-column table.
    ASSERT_EQ(info.rows.size(), 5u);
    EXPECT_EQ(info.columns[1].name, "name");
    EXPECT_EQ(cell(info, 0, 1), "id");
    EXPECT_EQ(cell(info, 0, 5), "1");  // primary key
    EXPECT_EQ(cell(info, 1, 3), "1");  // owner NOT NULL
    EXPECT_EQ(cell(info, 2, 4), "0");  // balance default
    // A missing table is reported as 7100 with this exact message.
    try {
        c.select("SHOW TABLE INFO nothere");
        ADD_FAILURE() << "a table that does not exist was described";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), 7100);
        EXPECT_STREQ(e.what(), "no such table: nothere");
    }

    // Everything after ENGINE SELECT is passed to PostgreSQL as written.
    EXPECT_EQ(first_value(c, "ENGINE SELECT SELECT owner FROM accounts WHERE id = 2"), "ben");
    EXPECT_EQ(exec_code(c, "ENGINE EXECUTE DELETE FROM accounts WHERE id = 2"), 0);
    EXPECT_EQ(first_value(c, "SELECT count(*) FROM accounts"), "2");
}

TEST_F(PgEngine, PostgreSqlErrorsReachTheClientAs7100) {
    Connection c = server_.login();
    ASSERT_EQ(exec_code(c, "USE DATABASE pg:bench"), 0);
    EXPECT_EQ(exec_code(c, "SELECT * FROM no_such_table"), 7100);
    EXPECT_NE(exec_message(c, "SELECT * FROM no_such_table")
                  .find("relation \"no_such_table\" does not exist"),
              std::string::npos);
    EXPECT_EQ(exec_code(c, "INSERT INTO nowhere VALUES (1)"), 7100);
    // The cluster is shared across the suite, so IF NOT EXISTS followed by DELETE gives an empty
    // table whatever an earlier test left behind.
    ASSERT_EQ(exec_code(c, "CREATE TABLE IF NOT EXISTS uniq (k integer PRIMARY KEY)"), 0);
    ASSERT_EQ(exec_code(c, "DELETE FROM uniq"), 0);
    ASSERT_EQ(exec_code(c, "INSERT INTO uniq VALUES (1)"), 0);
    // A second insert of key 1 breaks the primary key, and PostgreSQL's message reaches the
    // client.
    EXPECT_NE(exec_message(c, "INSERT INTO uniq VALUES (1)").find("duplicate key value"),
              std::string::npos);
    // The session goes on after an error.
    EXPECT_EQ(first_value(c, "SELECT 40 + 2"), "42");

    // A connection text that PostgreSQL refuses.
    Connection admin = server_.login();
    ASSERT_EQ(exec_code(admin,
                        "SET ENGINE PREFERENCE pg FOR nodb GROUP * KEY CONNECTION_DATA VALUE "
                        "'host=127.0.0.1 port=" +
                            std::to_string(cluster_->port()) + " dbname=nodb user=kestrix'"),
              0);
    // Database nodb was never created, so PostgreSQL refuses the connection and its message comes
    // back under 7100.
    EXPECT_EQ(exec_code(c, "USE DATABASE pg:nodb"), 7100);
    EXPECT_NE(exec_message(c, "USE DATABASE pg:nodb").find("\"nodb\" does not exist"),
              std::string::npos);
}

TEST_F(PgEngine, AConnectionPostgreSqlDropsIsRestored) {
    Connection c = server_.login();
    ASSERT_EQ(exec_code(c, "USE DATABASE pg:bench"), 0);
    // The PostgreSQL server process behind c's connection.
    const std::string pid = first_value(c, "SELECT pg_backend_pid()");
    Connection other = server_.login();
    ASSERT_EQ(exec_code(other, "USE DATABASE pg:bench"), 0);
    // A second session ends c's backend, and the function's true result arrives as "1".
    EXPECT_EQ(first_value(other, "SELECT pg_terminate_backend(" + pid + ")"), "1");
    // The next statement finds the connection lost, reconnects and runs.
    EXPECT_EQ(first_value(c, "SELECT 7"), "7");
    // A different process id shows that the statement ran on a new connection.
    EXPECT_NE(first_value(c, "SELECT pg_backend_pid()"), pid);
}

}  // namespace
