// Stored database keys in process: the getkey_for_database contract and the
// start-up settlement of key changes that a crash interrupted, for every
// state such a crash can leave (and one it cannot).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/dbhelpers.h"
#include "core/dbkeys.h"
#include "core/sqlite_raii.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "support/codec_util.h"
#include "support/settings_fixture.h"

namespace {

class StoredKeys : public SettingsDbTest {
protected:
    void SetUp() override {
        SettingsDbTest::SetUp();
        mkdir(dir.file("db").c_str(), 0700);
        settings.databases_path.set(dir.file("db"));
        open_settings();
    }
    void TearDown() override {
        settings.databases_path.clear();
        SettingsDbTest::TearDown();
    }
    // A database file with one table, under `key` ("" for a plain file).
    void make_file(const std::string& name, const std::string& key) {
        auto db = codec_test::open_db(dir.file("db/" + name), key);
        ASSERT_EQ(codec_test::exec(db.get(), "CREATE TABLE t (a); INSERT INTO t VALUES (1);"),
                  SQLITE_OK);
    }
    std::string value(const std::string& name, const char* key) {
        Stmt st(settings.settings_db,
                "SELECT value FROM DBPreferences WHERE databasename=?1 AND key=?2;");
        st.bind(1, name).bind(2, key);
        return st.step() == SQLITE_ROW ? st.text_at(0) : std::string();
    }
    std::string key_of(const std::string& name) { return getkey_for_database_text(name.c_str()); }
};

TEST_F(StoredKeys, GetKeyForDatabaseAnswersWhetherAndWhat) {
    char buffer[DATABASE_KEY_BUFFER];
    EXPECT_EQ(getkey_for_database("none", nullptr), 0);
    EXPECT_EQ(getkey_for_database("none", buffer), 0);

    std::string key(MAX_DATABASE_KEY, 'k');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(store_database_key("full", key));
    EXPECT_EQ(getkey_for_database("FULL", nullptr), 1);  // names compare without case
    ASSERT_EQ(getkey_for_database("full", buffer), 1);
    EXPECT_EQ(std::string(buffer), key);
    EXPECT_FALSE(store_database_key("full", key + "x"));
    EXPECT_EQ(key_of("full"), key);

    // Values that are not a sealed key: stored, but no key comes out.
    for (const char* bad : {"%%% not base64 %%%", "AAAAAAAA"}) {
        ASSERT_EQ(dbpref_write(nullptr, "bad", "KEY", bad), 1);
        EXPECT_EQ(getkey_for_database("bad", nullptr), 1) << bad;
        EXPECT_EQ(getkey_for_database("bad", buffer), 0) << bad;
    }
}

TEST_F(StoredKeys, StartUpSettlesEveryInterruptedKeyChange) {
    // Re-keyed to "new" before the crash: the announced key is stored.
    make_file("done", "new");
    ASSERT_TRUE(store_database_key("done", "old"));
    ASSERT_TRUE(dbkeys_announce("done", "new"));
    // Not re-keyed yet: the stored key stays.
    make_file("undone", "old");
    ASSERT_TRUE(store_database_key("undone", "old"));
    ASSERT_TRUE(dbkeys_announce("undone", "new"));
    // Decrypted before the crash: no key is left.
    make_file("decrypted", "");
    ASSERT_TRUE(store_database_key("decrypted", "old"));
    ASSERT_TRUE(dbkeys_announce("decrypted", ""));
    // Encrypted from a plain file before the crash.
    make_file("encrypted", "new");
    ASSERT_TRUE(dbkeys_announce("encrypted", "new"));
    // The file went away meanwhile.
    ASSERT_TRUE(dbkeys_announce("gone", "new"));
    // Neither key opens it: nothing is decided.
    make_file("foreign", "other");
    ASSERT_TRUE(store_database_key("foreign", "old"));
    ASSERT_TRUE(dbkeys_announce("foreign", "new"));

    dbkeys_recover_pending();

    EXPECT_EQ(key_of("done"), "new");
    EXPECT_EQ(key_of("undone"), "old");
    EXPECT_EQ(value("decrypted", "KEY"), "");
    EXPECT_EQ(key_of("encrypted"), "new");
    EXPECT_EQ(key_of("foreign"), "old");
    for (const char* name : {"done", "undone", "decrypted", "encrypted", "gone"})
        EXPECT_EQ(value(name, "KEY_PENDING"), "") << name;
    EXPECT_NE(value("foreign", "KEY_PENDING"), "");
    int rc = -1;
    codec_test::open_db(dir.file("db/undone"), "old", &rc);
    EXPECT_EQ(rc, SQLITE_OK);
}

}  // namespace
