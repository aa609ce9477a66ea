// What an ordinary user (and a client that never logged in) cannot reach
// through SQL and the account commands, against the real server: files
// opened with ATTACH in every spelling, shared objects loaded with
// load_extension(), password digests in listings and in the log, another
// folder set for a database, and what one statement's authorization could
// leave open for the next (the DELETE exemption, RETURNING, the engine's
// bookkeeping tables, PRAGMA values, the files of PRAGMA database_list).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/digest.h"
#include "server/prefs.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;
using kestrix::Cursor;

constexpr int kDenied = 23;   // SQLITE_AUTH
constexpr int kSqlError = 1;  // SQLITE_ERROR ("no such table" and the like)

// Every test runs its own server.
class Security : public ::testing::Test {
protected:
    // The default constructor starts a server with no extra command-line options; SecurityLogged
    // passes its own.
    Security() : Security(std::vector<std::string>{}) {}
    explicit Security(std::vector<std::string> options) : server({}, std::move(options)) {}
    // A fatal failure here skips the test body, so no test runs against a server that did not
    // start.
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin_conn.emplace(server.login());
    }
    // The admin connection is closed before the server's stderr is checked for reports.
    void TearDown() override {
        admin_conn.reset();
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }

    // Returns the error code of the statement, 0 on success; code sends it as a command,
    // select_code as a query.
    static int code(Connection& c, const std::string& text) {
        return error_code_of([&] { c.execute(text); });
    }
    static int select_code(Connection& c, const std::string& text) {
        return error_code_of([&] { c.select(text); });
    }
    // Whether a query is refused by the authorizer (its compile error comes
    // back as 7009 with SQLite's message).
    static bool select_denied(Connection& c, const std::string& text) {
        try {
            c.select(text);
        } catch (const kestrix::Error& e) {
            // Any other error, like success, counts as not denied.
            const std::string message = e.what();
            return e.code() == kDenied || message.find("not authorized") != std::string::npos ||
                   message.find("prohibited") != std::string::npos;
        }
        return false;
    }
    // Valid only after SetUp has emplaced the connection.
    Connection& admin() { return *admin_conn; }
    void as_admin(const std::string& text) { ASSERT_EQ(code(admin(), text), 0) << text; }

    // A user with password "pw" in a group "<name>_g" of its own holding `grants`.
    void add_user(const std::string& name, const GrantList& grants = {}) {
        create_user_in_own_group(admin(), name, grants);
    }
    Connection login_as(const std::string& user, const std::string& password = "pw") {
        return ::login_as(server, user, password);
    }
    // Autocommit is turned on so each statement commits on its own and the admin sees its effect
    // at once.
    Connection open_db(const std::string& user, const std::string& db) {
        Connection c = login_as(user);
        EXPECT_EQ(code(c, "USE DATABASE " + db), 0) << user;
        EXPECT_EQ(code(c, "ENABLE AUTOCOMMIT"), 0);
        return c;
    }

    // shop: t (1, 2), s (AUTOINCREMENT), copy (one NULL row);
    // other: secret; ledger: t. The admin session is left on shop.
    void make_world() {
        // Each database gets autocommit through the admin session. shop comes last and is chosen
        // again at the end, so the admin stays on it.
        for (const char* db : {"other", "ledger", "shop"}) {
            as_admin(std::string("CREATE DATABASE ") + db);
            as_admin(std::string("USE DATABASE ") + db);
            as_admin("ENABLE AUTOCOMMIT");
        }
        as_admin("USE DATABASE other");
        as_admin("CREATE TABLE secret (a)");
        as_admin("INSERT INTO secret VALUES ('other-secret')");
        as_admin("USE DATABASE ledger");
        as_admin("CREATE TABLE t (a)");
        as_admin("INSERT INTO t VALUES ('ledger-row')");
        as_admin("USE DATABASE shop");
        as_admin("CREATE TABLE t (a)");
        as_admin("INSERT INTO t VALUES (1)");
        as_admin("INSERT INTO t VALUES (2)");
        as_admin("CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT, v)");
        as_admin("INSERT INTO s (v) VALUES ('x')");
        as_admin("CREATE TABLE copy (v)");
        as_admin("INSERT INTO copy VALUES (NULL)");
    }

    // Database files live in the db folder, while the settings file and the log lie in the
    // server's folder itself.
    std::string db_path(const std::string& name) const { return server.dir().file("db/" + name); }
    std::string settings_path() const { return server.dir().file("kestrix.settings"); }
    std::string log_path() const { return server.dir().file("kestrix_log.sqlite"); }

    // "<no settings>" marks a failed open; sqlite3_close_v2 on a null handle does nothing.
    std::string settings_text(const std::string& sql) {
        sqlite3* s = open_settings_file(settings_path());
        std::string out = s ? query_text(s, sql) : "<no settings>";
        sqlite3_close_v2(s);
        return out;
    }
    // One value of the admin's view of its current database.
    std::string admin_value(const std::string& sql) {
        Cursor cur = admin().select(sql);
        size_t col = cur.has_rowid ? 1 : 0;
        return cur.rows.empty() ? "<none>" : cur.rows[0][col].value_or("NULL");
    }

    NetServer server;
    std::optional<Connection> admin_conn;
};

// A server that logs every request into an SQLite log.
class SecurityLogged : public Security {
protected:
    SecurityLogged() : Security({"-f", "SQLITE", "-v", "SQL_COMMANDS"}) {}
};

// The value of column `name` in `row`, "<no column>" when there is none.
std::string column(const Cursor& cur, const kestrix::Row& row, const std::string& name) {
    // Looks the column up by name so a test does not depend on column order; a NULL value gives
    // "NULL".
    for (size_t i = 0; i < cur.columns.size(); ++i)
        if (cur.columns[i].name == name) return row[i].value_or("NULL");
    return "<no column>";
}

std::string absolute_to_relative(const std::string& path) {
    // Since .. at the root stays there, 40 steps up reach the root from any working folder less
    // than 40 levels deep. For example, "/a/b" becomes "../" 40 times followed by "a/b".
    std::string up;
    for (int i = 0; i < 40; ++i) up += "../";  // from any working folder up to the root
    return up + path.substr(1);
}

TEST_F(SecurityLogged, AttachReachesOnlyGrantedDatabasesOfTheFolder) {
    make_world();
    // bob may read all of shop but may only insert into t of ledger.
    add_user("bob",
             {{"SELECT", " FOR DATABASE shop"}, {"INSERT", " FOR TABLE t IN DATABASE ledger"}});
    Connection bob = open_db("bob", "shop");
    const std::string settings = settings_path();
    // The settings key is used in plain, hex and textkey URI forms below.
    const std::string key = SETTINGS_DB_KEY;
    const std::string hex = hex_lower(key.data(), key.size());
    // The log must exist so that the entries naming its path test a real file.
    ASSERT_TRUE(path_exists(log_path()));
    const std::vector<std::string> refused = {
        "ATTACH '" + settings + "' AS x",
        "ATTACH 'file:" + settings + "?key=" + key + "' AS x",
        "/**/ATTACH 'file:" + settings + "?key=" + key + "' AS x",
        "attach 'file:" + settings + "?hexkey=" + hex + "' as x",
        "attach database 'file:" + settings + "?textkey=" + key + "' as x",
        "ATTACH DATABASE 'file://localhost" + settings + "?key=" + key + "' AS x",
        "/**/ATTACH 'fi' || 'le:" + settings + "?key=" + key + "' AS x",  // computed
        "ATTACH '" + absolute_to_relative(settings) + "' AS x",
        "ATTACH '" + server.dir().file("db/../kestrix.settings") + "' AS x",
        "ATTACH '" + log_path() + "' AS x",
        "/**/ATTACH 'file:" + log_path() + "' AS x",
        "ATTACH DATABASE other AS x",                  // by name, without a grant
        "/**/ATTACH '" + db_path("other") + "' AS x",  // by path, without a grant
        "/**/ATTACH '" + absolute_to_relative(db_path("other")) + "' AS x",
        // URIs of a granted database: no parameter of the client's own
        "/**/ATTACH 'file:" + db_path("shop") + "' AS x",
        "/**/ATTACH 'file:" + db_path("shop") + "?vfs=unix' AS x",
        "/**/ATTACH 'file:" + db_path("shop") + "?mode=rwc' AS x",
        "/**/ATTACH 'file:" + db_path("shop") + "?cache=shared' AS x",
        "/**/ATTACH 'file:" + db_path("shop") + "?key=k' AS x",
        "/**/ATTACH 'shop' AS x",  // a file of the server's working folder, not the database
        "ATTACH ':memory:' AS x",
    };
    // Each text is tried as a command and as a query. Afterwards x must not exist, so reading
    // x.sqlite_master fails with SQLITE_ERROR.
    for (const std::string& text : refused) {
        EXPECT_NE(code(bob, text), 0) << text;
        EXPECT_NE(select_code(bob, text), 0) << text;
        EXPECT_EQ(code(bob, "SELECT count(*) FROM x.sqlite_master"), kSqlError) << text;
    }

    // A granted database, by name or by its plain path; every read and write
    // there is checked against that database's grants.
    EXPECT_EQ(code(bob, "ATTACH DATABASE ledger AS l"), 0);
    EXPECT_EQ(code(bob, "INSERT INTO l.t VALUES ('from bob')"), 0);
    EXPECT_EQ(code(bob, "SELECT a FROM l.t"), kDenied);  // SELECT on shop does not reach ledger
    EXPECT_EQ(code(bob, "UPDATE l.t SET a = 1"), kDenied);
    EXPECT_EQ(code(bob, "CREATE TABLE l.mine (a)"), kDenied);
    EXPECT_EQ(code(bob, "DETACH DATABASE l"), 0);
    // The plain path of a granted database is accepted under a new alias, and bob's SELECT grant
    // on shop applies there.
    EXPECT_EQ(code(bob, "ATTACH '" + db_path("shop") + "' AS s2"), 0);
    Cursor rows = bob.select("SELECT a FROM s2.t ORDER BY a");
    EXPECT_EQ(rows.rows.size(), 2u);
    // Writes are denied because bob holds only SELECT on shop.
    EXPECT_EQ(code(bob, "INSERT INTO s2.t VALUES (3)"), kDenied);

    // The settings and the log are out of reach for administrators too; other
    // files are not.
    for (const std::string& text : {refused[0], refused[1], refused[9]})
        EXPECT_NE(code(admin(), text), 0) << text;
    // The admin may attach a database it holds no grant for, and any other file.
    EXPECT_EQ(code(admin(), "ATTACH DATABASE other AS o"), 0);
    EXPECT_EQ(code(admin(), "ATTACH '" + server.dir().file("free.db") + "' AS f"), 0);
    EXPECT_EQ(admin_value("SELECT a FROM o.secret"), "other-secret");

    // A connection that never logged in is refused as well.
    Connection anonymous = server.connect();
    EXPECT_NE(code(anonymous, refused[1]), 0);
}

TEST_F(Security, AnEncryptedDatabaseIsAttachedByNameWithItsStoredKey) {
    make_world();
    // The key is stored by the server with the database, so bob attaches vault by name without
    // ever giving it.
    as_admin("CREATE DATABASE vault WITH KEY 'k3y-of-vault'");
    as_admin("USE DATABASE vault");
    as_admin("CREATE TABLE v (a)");
    as_admin("INSERT INTO v VALUES ('in the vault')");
    add_user("bob", {{"SELECT", " FOR DATABASE shop"}, {"SELECT", " FOR DATABASE vault"}});
    Connection bob = open_db("bob", "shop");
    ASSERT_EQ(code(bob, "ATTACH DATABASE vault AS v"), 0);
    Cursor cur = bob.select("SELECT a FROM v.v");
    ASSERT_EQ(cur.rows.size(), 1u);
    // back() takes the last value, passing over any rowid column in front.
    EXPECT_EQ(cur.rows[0].back(), "in the vault");
    EXPECT_EQ(code(bob, "DETACH DATABASE v"), 0);
}

TEST_F(Security, NoStatementLoadsASharedObjectOrPassesAPointer) {
    make_world();
    add_user("bob", {{"SELECT", " FOR DATABASE shop"}});
    Connection bob = open_db("bob", "shop");
    // The same refusals hold for the admin session as for bob.
    for (Connection* c : {&bob, &admin()}) {
        for (const char* text :
             {"SELECT load_extension('libc.so.6', 'exit')",
              "/**/SELECT load_extension('libc.so.6')",
              "SELECT fts3_tokenizer('simple')",  // the address of a function table
              "SELECT fts3_tokenizer('mine', x'0000000000000000')"}) {
            EXPECT_NE(code(*c, text), 0) << text;
            EXPECT_NE(select_code(*c, text), 0) << text;
        }
    }
    Connection anonymous = server.connect();
    EXPECT_NE(code(anonymous, "SELECT load_extension('libc.so.6', 'exit')"), 0);
    // A count of 2 shows that the server process kept running and shop is unchanged.
    EXPECT_EQ(admin_value("SELECT count(*) FROM t"), "2");  // the server still answers
}

TEST_F(SecurityLogged, ListingsAndTheLogShowNoPasswordDigest) {
    // clerk's group holds the PRIVILEGES grant, which lets clerk list users.
    add_user("clerk", {{"PRIVILEGES", ""}});
    as_admin("CREATE USER pat WITH PASSWORD pat-pw");
    as_admin("CREATE USER nopw");
    as_admin("CREATE GROUP crew");
    as_admin("ADD USER pat TO GROUP crew");
    // The same digest is set through SET HASH PASSWORD, CREATE USER WITH HASH PASSWORD and SET MY
    // HASH PASSWORD, and it must appear in no listing or log line.
    const std::string digest = hash_password("hashed-pw");
    as_admin("SET PASSWORD pat-secret FOR USER pat");
    as_admin("SET HASH PASSWORD '" + digest + "' FOR USER nopw");
    as_admin("CREATE USER quinn WITH PASSWORD quinn-secret");
    as_admin("CREATE USER rob WITH HASH PASSWORD '" + digest + "'");
    as_admin("SET PASSWORD q2 FOR USER quinn");
    as_admin("CREATE USER lone");
    Connection clerk = login_as("clerk");
    ASSERT_EQ(code(clerk, "SET MY PASSWORD TO clerk-secret"), 0);
    ASSERT_EQ(code(clerk, "SET MY HASH PASSWORD TO '" + digest + "'"), 0);

    // Reads every stored password value straight from the settings file, so each listed value can
    // be compared with all of them.
    std::vector<std::string> stored;
    {
        sqlite3* s = open_settings_file(settings_path());
        ASSERT_NE(s, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(s, "SELECT password FROM Users WHERE password IS NOT NULL", -1, &st,
                           nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            stored.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close_v2(s);
    }
    // At least four users hold a stored password at this point.
    ASSERT_GE(stored.size(), 4u);
    for (const char* listing :
         {"SHOW USERS", "SHOW USERS IN GROUP crew", "SHOW USERS IN GROUP ghost"}) {
        Cursor cur = clerk.select(listing);
        ASSERT_FALSE(cur.rows.empty()) << listing;
        for (const kestrix::Row& row : cur.rows) {
            for (const kestrix::Value& v : row)
                for (const std::string& d : stored) EXPECT_NE(v.value_or(""), d) << listing;
            const std::string user = column(cur, row, "username");
            const std::string shown = column(cur, row, "password");
            // Users with a password show eight asterisks; lone, who has none, shows NULL.
            EXPECT_EQ(shown, user == "lone" ? "NULL" : "********") << listing << " " << user;
        }
    }

    Connection anonymous = server.connect();
    EXPECT_NE(select_code(anonymous, "SHOW USERS"), 0);

    sqlite3* log = nullptr;
    ASSERT_EQ(sqlite3_open_v2(log_path().c_str(), &log, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The server may be writing to the log, so reads wait up to 5000 ms for its lock.
    sqlite3_busy_timeout(log, 5000);
    std::string all = query_text(log, "SELECT group_concat(description, char(10)) FROM LOG;");
    sqlite3_close_v2(log);
    // The logged SET PASSWORD command is kept, with its password replaced by ***.
    EXPECT_NE(all.find("SET PASSWORD *** FOR USER pat"), std::string::npos) << all;
    for (const std::string& secret :
         {std::string("pat-pw"), std::string("pat-secret"), std::string("quinn-secret"),
          std::string("clerk-secret"), std::string("q2 "), digest})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

TEST_F(Security, SetPathNeedsAnAdministrator) {
    make_world();
    add_user("bob", {{"SELECT", " FOR DATABASE shop"}});
    add_user("dave", {{"DATABASE_ADMIN", " FOR DATABASE shop"}});
    const std::string elsewhere = server.dir().file("elsewhere");
    Connection bob = open_db("bob", "shop");
    // Both forms are refused with 7022, for a database bob can read and for one he cannot.
    for (const char* form : {"SET PATH '", "SET TEMP PATH '"})
        for (const char* db : {"shop", "other"})
            EXPECT_EQ(code(bob, form + elsewhere + "' FOR DATABASE " + db), 7022) << form << db;
    Connection anonymous = server.connect();
    EXPECT_NE(code(anonymous, "SET PATH '" + elsewhere + "' FOR DATABASE shop"), 0);
    // None of the refused statements stored a PATH preference.
    EXPECT_EQ(settings_text("SELECT count(*) FROM DBPreferences WHERE key='PATH';"), "0");

    Connection dave = login_as("dave");
    // DATABASE_ADMIN on shop allows setting shop's path, here its own db folder, but not the path
    // of other.
    EXPECT_EQ(code(dave, "SET PATH '" + server.dir().file("db") + "' FOR DATABASE shop"), 0);
    EXPECT_EQ(code(dave, "SET PATH '" + elsewhere + "' FOR DATABASE other"), 7022);
    // No one points a database at the settings or the log.
    EXPECT_EQ(code(admin(), "SET PATH '" + server.dir().path() + "' FOR DATABASE kestrix.settings"),
              7015);
    EXPECT_EQ(code(admin(),
                   "SET TEMP PATH '" + server.dir().path() + "' FOR DATABASE kestrix_log.sqlite"),
              7015);
}

// eve may delete rows of t (no SELECT on it) and change and read table copy.
TEST_F(Security, TheDeleteExemptionEndsWithItsStatementAndReturnsNoRows) {
    make_world();
    add_user("eve", {{"DELETE", " FOR TABLE t IN DATABASE shop"},
                     {"UPDATE", " FOR TABLE copy IN DATABASE shop"},
                     {"SELECT", " FOR TABLE copy IN DATABASE shop"}});
    Connection eve = open_db("eve", "shop");
    EXPECT_EQ(code(eve, "DELETE FROM t WHERE a = 99"), 0);  // its WHERE reads t unchecked
    // The result is ignored; the query runs so the checks after it show that no exemption is left
    // over from it.
    select_code(eve, "DELETE FROM t WHERE 0 RETURNING 1");  // sent as a query
    // After the DELETE statements, a plain read of t is still denied, both as a query and as a
    // command.
    EXPECT_TRUE(select_denied(eve, "SELECT a FROM t"));
    EXPECT_EQ(code(eve, "SELECT a FROM t"), kDenied);
    // Within one text the DELETE's exemption does not carry into the UPDATE, whose subquery reads
    // t. copy.v stays NULL, so the UPDATE changed nothing.
    EXPECT_EQ(code(eve, "DELETE FROM t WHERE a = 99; UPDATE copy SET v = (SELECT max(a) FROM t)"),
              kDenied);
    EXPECT_EQ(admin_value("SELECT quote(v) FROM copy"), "NULL");

    // RETURNING would hand back deleted rows without a SELECT grant, so every form is denied. The
    // count of 2 shows that no row was deleted.
    EXPECT_TRUE(select_denied(eve, "DELETE FROM t WHERE a = 1 RETURNING *"));
    EXPECT_TRUE(select_denied(eve, "DELETE FROM t RETURNING a"));
    EXPECT_EQ(code(eve, "DELETE FROM t WHERE a = 1 RETURNING a"), kDenied);
    EXPECT_EQ(admin_value("SELECT count(*) FROM t"), "2");
    // A plain DELETE with the same WHERE works and removes one row.
    EXPECT_EQ(code(eve, "DELETE FROM t WHERE a = 1"), 0);
    EXPECT_EQ(admin_value("SELECT count(*) FROM t"), "1");
}

TEST_F(Security, TheEngineBookkeepingTablesNeedAWriteGrant) {
    make_world();
    // AUTOINCREMENT gives gone a sqlite_sequence row, and ANALYZE with the index fills
    // sqlite_stat1.
    as_admin("CREATE TABLE gone (id INTEGER PRIMARY KEY AUTOINCREMENT, v)");
    as_admin("CREATE INDEX gone_v ON gone (v)");
    as_admin("INSERT INTO gone (v) VALUES (1)");
    as_admin("ANALYZE");
    add_user("sam",
             {{"SELECT", " FOR DATABASE shop"}, {"INSERT", " FOR TABLE s IN DATABASE shop"}});
    Connection sam = open_db("sam", "shop");
    // Every write to either table is denied to sam, who holds only SELECT on shop and INSERT on s.
    // 9223372036854775807 is the largest 64-bit integer.
    for (const char* text :
         {"UPDATE sqlite_sequence SET seq = 9223372036854775807", "DELETE FROM sqlite_sequence",
          "INSERT INTO sqlite_sequence VALUES ('s', 5)", "DELETE FROM sqlite_stat1",
          "UPDATE sqlite_stat1 SET stat = '1'", "INSERT INTO sqlite_stat1 VALUES ('t', NULL, '1')"})
        EXPECT_EQ(code(sam, text), kDenied) << text;
    EXPECT_EQ(code(sam, "INSERT INTO s (v) VALUES ('y')"), 0);  // AUTOINCREMENT still counts
    EXPECT_EQ(select_code(sam, "SELECT seq FROM sqlite_sequence"), 0);
    // seq 2 after inserting 'x' and 'y' into s shows that the engine still updates the counter and
    // that the denied UPDATE changed nothing.
    EXPECT_EQ(admin_value("SELECT seq FROM sqlite_sequence WHERE name = 's'"), "2");

    add_user("owner", {{"UPDATE", " FOR DATABASE shop"}});
    Connection owner = open_db("owner", "shop");
    // An UPDATE grant on the whole database covers sqlite_sequence.
    EXPECT_EQ(code(owner, "UPDATE sqlite_sequence SET seq = seq WHERE name = 's'"), 0);
    // Dropping a table takes its counter and statistics along.
    add_user("dropper", {{"DROP", " FOR TABLE gone IN DATABASE shop"},
                         {"DELETE", " FOR TABLE gone IN DATABASE shop"}});
    Connection dropper = open_db("dropper", "shop");
    EXPECT_EQ(code(dropper, "DROP TABLE gone"), 0);
    // gone's counter row is removed although dropper holds no grant on sqlite_sequence.
    EXPECT_EQ(admin_value("SELECT count(*) FROM sqlite_sequence WHERE name = 'gone'"), "0");
}

TEST_F(Security, PragmaChecksGoByThePragmaNameAlone) {
    make_world();
    add_user("sam", {{"SELECT", " FOR DATABASE shop"}});
    Connection sam = open_db("sam", "shop");
    // Each value begins with sqlite_, yet every statement is denied.
    for (const char* text :
         {"PRAGMA journal_mode = sqlite_delete", "PRAGMA synchronous = sqlite_0",
          "PRAGMA main.cache_size = sqlite_0", "PRAGMA writable_schema = sqlite_1"})
        EXPECT_EQ(code(sam, text), kDenied) << text;
    EXPECT_EQ(select_code(sam, "PRAGMA table_info(sqlite_master)"), 0);
    EXPECT_EQ(select_code(sam, "PRAGMA index_list(t)"), 0);
}

TEST_F(Security, DatabaseListShowsFilesToAdministratorsOnly) {
    make_world();
    add_user("bob", {{"SELECT", " FOR DATABASE shop"}, {"SELECT", " FOR DATABASE ledger"}});
    Connection bob = open_db("bob", "shop");
    ASSERT_EQ(code(bob, "ATTACH DATABASE ledger AS l"), 0);
    // Each of the three forms must show the names main and l but an empty or NULL file.
    for (const char* text : {"PRAGMA database_list", "PRAGMA main.database_list",
                             "SELECT seq, name, file FROM pragma_database_list"}) {
        Cursor cur = bob.select(text);
        std::string names;
        for (const kestrix::Row& row : cur.rows) {
            names += column(cur, row, "name") + ",";
            std::string file = column(cur, row, "file");
            EXPECT_TRUE(file == "" || file == "NULL") << text << ": " << file;
        }
        EXPECT_NE(names.find("main,"), std::string::npos) << text << ": " << names;
        EXPECT_NE(names.find("l,"), std::string::npos) << text << ": " << names;
    }
    Cursor mine = admin().select("PRAGMA database_list");
    ASSERT_FALSE(mine.rows.empty());
    // The admin's first row is main, with shop's real path as its file.
    EXPECT_EQ(column(mine, mine.rows[0], "file"), db_path("shop"));
}

}  // namespace
