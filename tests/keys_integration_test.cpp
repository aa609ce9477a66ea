// Database keys by command against the real server: keys stored whole up to
// 512 bytes, SET KEY only for a key that opens an encrypted file, ENCRYPT and
// DECRYPT with the stored key following the file, a failed re-key that
// changes nothing, and what ordinary users and clients that never logged in
// can do with the commands.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/dbkeys.h"
#include "support/codec_util.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

// A zero code with an empty message means the command succeeded.
struct Outcome {
    int code = 0;
    std::string message;
};

// Turns a kestrix::Error into its code and text; any other exception still propagates.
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

// A key of `n` characters that does not repeat within 16 bytes.
std::string long_key(size_t n) {
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string key;
    // A stride of 7 is coprime with the 36-character alphabet, so 36 consecutive indices visit
    // every character once and no 16-byte window repeats. For example, i = 0, 1, 2 gives 'a', 'h',
    // 'o'.
    for (size_t i = 0; i < n; ++i) key += alphabet[(i * 7 + i / 36) % alphabet.size()];
    return key;
}

// Whether the plain SQLite library (no codec) reads the file.
bool plain_sqlite_reads(const std::string& path) {
    sqlite3* db = nullptr;
    // Opens read-only through SQLite's standard "unix" VFS. Because opening is lazy, the query on
    // sqlite_master is what reads the header and fails for an encrypted file.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, "unix");
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    // Closing runs whether or not the open succeeded, since a handle can be returned even on
    // failure, and sqlite3_close_v2 on null does nothing.
    sqlite3_close_v2(db);
    return rc == SQLITE_OK;
}

// Each test gets its own NetServer and an admin connection logged in during SetUp.
class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        // An assertion failing in SetUp skips the test body.
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
    }
    void TearDown() override {
        // The admin session is dropped before the server's error output is checked.
        admin.reset();
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    void as_admin(const std::string& text) { ASSERT_EQ(code(*admin, text), 0) << text; }
    std::string db_file(const std::string& name) const { return server.dir().file("db/" + name); }

    // A plain database with three rows in t; no session keeps it open.
    void make_plain(const std::string& name) {
        as_admin("CREATE DATABASE " + name);
        as_admin("USE DATABASE " + name);
        // Autocommit makes the inserted rows persist without an explicit COMMIT.
        as_admin("ENABLE AUTOCOMMIT");
        as_admin("CREATE TABLE t (a)");
        as_admin("INSERT INTO t VALUES ('one'), ('two'), ('three')");
        // Releasing the session matters because the re-key commands are refused while any session
        // has the database open.
        as_admin("CLEAR CURRENT DATABASE");
    }
    // The stored value of a database's preference ("" when none).
    std::string stored_value(const std::string& name, const std::string& key) {
        // Reads the settings file directly rather than through the server. `%Q` quotes each name
        // and doubles any single quotes.
        sqlite3* s = open_settings_file(server.process().settings_path());
        std::string value;
        if (s) {
            char* sql =
                sqlite3_mprintf("SELECT value FROM DBPreferences WHERE databasename=%Q AND key=%Q;",
                                name.c_str(), key.c_str());
            value = query_text(s, sql);
            sqlite3_free(sql);
        }
        sqlite3_close_v2(s);
        return value;
    }
    // nullopt when no KEY value is stored; otherwise whatever open_database_key makes of the
    // sealed text.
    std::optional<std::string> stored_key(const std::string& name) {
        std::string sealed = stored_value(name, "KEY");
        if (sealed.empty()) return std::nullopt;
        return open_database_key(sealed);
    }
    // The rows of t seen by a new session on the database.
    std::string rows_seen(const std::string& name) {
        Connection c = server.login();
        if (code(c, "USE DATABASE " + name) != 0) return "<no open>";
        kestrix::Cursor cur = c.select("SELECT group_concat(a, ',') FROM t");
        // Skips the leading rowid column when the cursor carries one.
        const size_t col = cur.has_rowid ? 1 : 0;
        // Closed by command: a dropped connection is closed in the background.
        c.execute("CLEAR CURRENT DATABASE");
        return cur.rows.empty() ? "<none>" : cur.rows[0][col].value_or("NULL");
    }
    void add_user(const std::string& name, const std::vector<std::string>& grants) {
        as_admin("CREATE USER " + name + " WITH PASSWORD pw");
        as_admin("CREATE GROUP " + name + "_g");
        as_admin("ADD USER " + name + " TO GROUP " + name + "_g");
        for (const std::string& g : grants) {
            const size_t space = g.find(' ');
            // The grant text is split at its first space. For example, "SELECT FOR DATABASE
            // theirs" becomes "GRANT SELECT TO GROUP user_g FOR DATABASE theirs".
            as_admin("GRANT " + g.substr(0, space) + " TO GROUP " + name + "_g" + g.substr(space));
        }
    }
    Connection login_as(const std::string& name) {
        Connection c = server.connect();
        // Logs in with the password given by add_user and no key type.
        c.login({name, "pw", kestrix::KeyType::kNone, std::nullopt});
        return c;
    }

    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(Keys, KeysUpTo512BytesAreStoredWhole) {
    const std::string k512 = long_key(512), k513 = long_key(513);
    const std::string too_long = "Key too long (maximum size is 512 bytes).";
    as_admin("CREATE DATABASE big WITH KEY " + k512);
    EXPECT_EQ(stored_key("big"), k512);
    make_plain("plain");
    for (const std::string& text :
         {"CREATE DATABASE big2 WITH KEY " + k513, "ENCRYPT DATABASE plain WITH KEY " + k513,
          "SET KEY " + k513 + " FOR DATABASE big"}) {
        Outcome o = run(*admin, text);
        // The command is cut to 30 characters in the failure message to keep long keys out.
        EXPECT_EQ(o.code, 7015) << text.substr(0, 30);
        EXPECT_EQ(o.message, too_long);
    }
    // The rejected commands must leave no file behind and no stored key changed.
    EXPECT_FALSE(path_exists(db_file("big2")));
    EXPECT_EQ(stored_key("big"), k512);
    EXPECT_EQ(stored_key("plain"), std::nullopt);

    as_admin("ENCRYPT DATABASE plain WITH KEY " + k512);
    EXPECT_EQ(stored_key("plain"), k512);
    EXPECT_EQ(rows_seen("plain"), "one,two,three");
}

// Sealing is randomized: one key sealed twice gives two stored values that both open to the same
// key, and even an empty key survives sealing and opening.
TEST_F(Keys, TwoStoredValuesOfOneKeyDiffer) {
    as_admin("CREATE DATABASE a1 WITH KEY 'same key'");
    as_admin("CREATE DATABASE a2 WITH KEY 'same key'");
    const std::string v1 = stored_value("a1", "KEY"), v2 = stored_value("a2", "KEY");
    EXPECT_NE(v1, v2);
    EXPECT_EQ(open_database_key(v1), "same key");
    EXPECT_EQ(open_database_key(v2), "same key");
    EXPECT_NE(seal_database_key("k"), seal_database_key("k"));
    EXPECT_EQ(open_database_key(*seal_database_key("")), "");
}

TEST_F(Keys, SetKeyRecordsOnlyAKeyThatOpensAnEncryptedFile) {
    make_plain("plain");
    Outcome plain = run(*admin, "SET KEY k FOR DATABASE plain");
    EXPECT_EQ(plain.code, 7029);
    EXPECT_EQ(plain.message, "The database named \"plain\" doesn't seems to be encrypted.");
    EXPECT_EQ(code(*admin, "SET KEY k FOR DATABASE missing"), 7007);

    // A file encrypted elsewhere (an upload, say) has no stored key yet.
    {
        // Writes an encrypted file straight into the server's database folder; leaving the braces
        // closes it before the server is asked to open it.
        auto db = codec_test::open_db(db_file("upload"), "right key");
        ASSERT_EQ(codec_test::exec(db.get(), "CREATE TABLE t (a); INSERT INTO t VALUES ('up');"),
                  SQLITE_OK);
    }
    // Without a stored key, the server cannot open the file.
    EXPECT_EQ(rows_seen("upload"), "<no open>");
    Outcome wrong = run(*admin, "SET KEY 'wrong key' FOR DATABASE upload");
    EXPECT_EQ(wrong.code, 7015);
    EXPECT_EQ(wrong.message, "Encryption key seems wrong.");
    // A wrong key must store nothing.
    EXPECT_EQ(stored_value("upload", "KEY"), "");
    as_admin("SET KEY 'right key' FOR DATABASE upload");
    EXPECT_EQ(stored_key("upload"), "right key");
    EXPECT_EQ(rows_seen("upload"), "up");

    // `holder` keeps the database open so that the next SET KEY meets a busy database and is
    // refused.
    Connection holder = server.login();
    ASSERT_EQ(code(holder, "USE DATABASE upload"), 0);
    EXPECT_EQ(code(*admin, "SET KEY 'right key' FOR DATABASE upload"), 7029);
}

TEST_F(Keys, EncryptAndDecryptCarryTheStoredKeyWithTheFile) {
    make_plain("enc");
    const std::string file = db_file("enc");
    as_admin("ENCRYPT DATABASE enc WITH KEY k1");
    EXPECT_EQ(stored_key("enc"), "k1");
    EXPECT_EQ(stored_value("enc", "KEY_PENDING"), "");
    // After encryption, plain SQLite can no longer read the file.
    EXPECT_FALSE(plain_sqlite_reads(file));
    EXPECT_EQ(rows_seen("enc"), "one,two,three");  // the client never names the key
    {
        kestrix::Cursor tables = admin->select("SHOW TABLES FOR DATABASE enc");
        ASSERT_EQ(tables.rows.size(), 1u);
        EXPECT_EQ(tables.rows[0].back(), "t");
    }

    // Refused while any session, the command's own included, has it open.
    {
        Connection other = server.login();
        ASSERT_EQ(code(other, "USE DATABASE enc"), 0);
        const std::string in_use =
            "The database named \"enc\" is in use by another client (or by current connection) "
            "and cannot be re-keyed.";
        for (const char* text : {"ENCRYPT DATABASE enc WITH KEY k2", "DECRYPT DATABASE enc"}) {
            Outcome o = run(*admin, text);
            EXPECT_EQ(o.code, 7029) << text;
            EXPECT_EQ(o.message, in_use);
        }
        as_admin("USE DATABASE enc");
        // The refusal holds in the other direction too: `other` is refused while the admin holds
        // the database.
        EXPECT_EQ(code(other, "DECRYPT DATABASE enc"), 7029);
        as_admin("CLEAR CURRENT DATABASE");
        ASSERT_EQ(code(other, "CLEAR CURRENT DATABASE"), 0);
    }
    EXPECT_EQ(stored_key("enc"), "k1");

    as_admin("ENCRYPT DATABASE enc WITH KEY k2");  // a new key for a keyed file
    EXPECT_EQ(stored_key("enc"), "k2");
    EXPECT_EQ(rows_seen("enc"), "one,two,three");

    as_admin("DECRYPT DATABASE enc");
    EXPECT_EQ(stored_value("enc", "KEY"), "");
    EXPECT_EQ(stored_value("enc", "KEY_PENDING"), "");
    // A plain SQLite file starts with the header text "SQLite format 3".
    EXPECT_EQ(read_text_file(file).substr(0, 15), "SQLite format 3");
    ASSERT_TRUE(plain_sqlite_reads(file));
    // The shell check runs only where the sqlite3 command-line tool is installed; it expects "ok"
    // from the integrity check and then the count of 3 rows.
    if (path_exists("/usr/bin/sqlite3")) {
        FILE* shell = popen(("/usr/bin/sqlite3 -readonly '" + file +
                             "' 'PRAGMA integrity_check; SELECT count(*) FROM t;'")
                                .c_str(),
                            "r");
        ASSERT_NE(shell, nullptr);
        std::string out;
        char buf[256];
        while (fgets(buf, sizeof(buf), shell)) out += buf;
        EXPECT_EQ(pclose(shell), 0);
        EXPECT_EQ(out, "ok\n3\n");
    }
    EXPECT_EQ(rows_seen("enc"), "one,two,three");
    as_admin("DECRYPT DATABASE enc");  // nothing left to decrypt
    // An empty key is rejected with 7015. Both a missing name and a name containing ".." are
    // answered with 7007, as an unknown database.
    EXPECT_EQ(code(*admin, "ENCRYPT DATABASE enc WITH KEY ''"), 7015);
    EXPECT_EQ(code(*admin, "ENCRYPT DATABASE missing WITH KEY k"), 7007);
    EXPECT_EQ(code(*admin, "DECRYPT DATABASE 'a/../enc'"), 7007);
}

TEST_F(Keys, AFailedReKeyLeavesFileAndStoredKeyAsTheyWere) {
    as_admin("CREATE DATABASE held WITH KEY old");
    const std::string file = db_file("held");
    // A connection outside the server keeps the file from being rewritten.
    auto outside = codec_test::open_db(file, "old");
    // The open read transaction holds a lock on the file for as long as `outside` lives.
    ASSERT_EQ(codec_test::exec(outside.get(), "BEGIN; SELECT count(*) FROM sqlite_master;"),
              SQLITE_OK);
    for (const char* text : {"ENCRYPT DATABASE held WITH KEY new", "DECRYPT DATABASE held"}) {
        Outcome o = run(*admin, text);
        EXPECT_EQ(o.code, 7015) << text;
        // `rfind(prefix, 0) == 0` tests whether the message starts with the prefix.
        EXPECT_EQ(o.message.rfind("Unable to re-key database \"held\"", 0), 0u) << o.message;
        EXPECT_EQ(stored_key("held"), "old");
        // A failed attempt must leave neither a changed key nor a pending one.
        EXPECT_EQ(stored_value("held", "KEY_PENDING"), "");
    }
    outside.reset();
    int rc = -1;
    codec_test::open_db(file, "old", &rc);
    EXPECT_EQ(rc, SQLITE_OK);
    // SQLITE_NOTADB for the new key confirms the file kept the old key.
    codec_test::open_db(file, "new", &rc);
    EXPECT_EQ(rc, SQLITE_NOTADB);
    Connection c = server.login();
    EXPECT_EQ(code(c, "USE DATABASE held"), 0);
}

TEST_F(Keys, OrdinaryUsersAndClientsWithoutLogin) {
    make_plain("mine");
    make_plain("theirs");
    const std::vector<std::string> commands = {
        "SET KEY k FOR DATABASE %", "ENCRYPT DATABASE % WITH KEY k", "DECRYPT DATABASE %"};
    auto on = [](std::string text, const std::string& db) {
        // `text` is taken by value, so the first '%' is replaced in a copy and the templates stay
        // intact.
        return text.replace(text.find('%'), 1, db);
    };
    {
        Connection anon = server.connect();
        // A client that never logged in gets 7056 for every command.
        for (const std::string& text : commands) EXPECT_EQ(code(anon, on(text, "mine")), 7056);
    }
    add_user("user", {"SELECT FOR DATABASE theirs", "DATABASES FOR DATABASE mine"});
    Connection user = login_as("user");
    for (const std::string& text : commands)
        EXPECT_EQ(code(user, on(text, "theirs")), 7022) << text;
    EXPECT_EQ(stored_value("theirs", "KEY"), "");
    EXPECT_TRUE(plain_sqlite_reads(db_file("theirs")));
    // The grant on its own database is enough there.
    EXPECT_EQ(code(user, "ENCRYPT DATABASE mine WITH KEY k"), 0);
    EXPECT_EQ(stored_key("mine"), "k");
}

}  // namespace
