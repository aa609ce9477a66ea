// Preferences: start-up rules with command-line precedence, run-time changes
// through pref_notify, the JSON start-up file, and the settings database
// upgrade and legacy import.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/dbhelpers.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "support/settings_db.h"
#include "support/settings_fixture.h"

namespace {

std::string pref(const char* key) {
    return pref_value(key).value_or("<none>");
}

// Writes rows into a settings file that does not exist yet, as a previous run would have.
void seed_preferences(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& rows) {
    // An ASSERT inside a void helper only returns from this helper; the calling test goes on, and
    // its later checks fail instead.
    sqlite3* db = open_settings_file(path);
    ASSERT_NE(db, nullptr);
    // IF NOT EXISTS lets this run on a file that an earlier open_settings already created with its
    // defaults. The UNIQUE NOCASE key makes the REPLACE below overwrite such a row whatever the
    // case of the key.
    exec_ok(db,
            "CREATE TABLE IF NOT EXISTS Preferences (key TEXT UNIQUE COLLATE NOCASE, value TEXT);");
    for (const auto& [k, v] : rows) {
        sqlite3_stmt* st = nullptr;
        // REPLACE drops any row with the same key first, so a seeded value takes the place of the
        // default the first start wrote rather than sitting beside it. Return codes are not
        // checked here.
        sqlite3_prepare_v2(db, "REPLACE INTO Preferences (key, value) VALUES (?1, ?2)", -1, &st,
                           nullptr);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on how long
        // `k` and `v` live.
        sqlite3_bind_text(st, 1, k.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, v.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_finalize(st);
    }
    // Closing here puts the rows on disk before the settings code opens the file again.
    sqlite3_close_v2(db);
}

using PrefsStart = SettingsDbTest;

TEST_F(PrefsStart, NewFileGetsDefaultsAndVersionFive) {
    // A first open on an empty folder builds the file. Paths default to folders under the test
    // directory, and the port defaults to 4430.
    open_settings();
    EXPECT_EQ(pref("PREF_VERS"), "5");
    EXPECT_EQ(pref("SERVER_NAME"), "Kestrix");
    EXPECT_EQ(pref("HTTP_ENABLED"), "0");
    EXPECT_EQ(pref("UPLOAD_PATH"), dir.file("upload"));
    EXPECT_EQ(settings.databases_path.get(), dir.file("databases"));
    EXPECT_EQ(settings.port, 4430);
}

TEST_F(PrefsStart, StoredValuesApplyWithinTheirBounds) {
    // First start creates the file; then the stored values of a later start.
    open_settings();
    pref_close();
    opened = false;
    seed_preferences(settings_file(),
                     {{"NUM_THREADS", "35"},
                      {"BACKLOG", "50"},  // not above 99: default stays
                      {"SERVER_PORT", "5000"},
                      {"MINIMUM_BUFFER_SIZE", "1000"},  // start rule only rejects -1
                      {"MAX_TIMEOUT", "-1"},            // -1 keeps the default
                      {"MAX_COMMANDLEN", "50000"},      // not above 99999
                      {"CHUNK_SIZE", "60000"},
                      {"LOCK_DB_TIME", "299"},             // not above 299
                      {"UPDATE_PERIOD_STATS", "30"},       // not above 59
                      {"VERBOSE_LOG", "15"},               // not 0, 10 or 20
                      {"DEBUG_FORMAT", "VERBOSE"},         // unknown word reads as NONE
                      {"SSL_DISABLE_RENEGOTATION", "ON"},  // numeric at start: 0
                      {"AUTOMATIC_ROWID_ENABLED", "off"},
                      {"DONT_CREATE_BACKUP_FOLDER", "0"},
                      {"DONT_CHECK_BACKUP_FOLDER", "1"},
                      {"MAX_CONNECTIONS", "50"}});
    // The second open reads the seeded rows through the start rules. Each value either replaces
    // its field or leaves the default, as the expectations below show.
    open_settings();
    EXPECT_EQ(settings.num_threads, 35);
    // BACKLOG 50 is not above 99, so 1024 stays; likewise MAX_COMMANDLEN 50000 keeps 4096000,
    // LOCK_DB_TIME 299 keeps 800 and UPDATE_PERIOD_STATS 30 keeps 600.
    EXPECT_EQ(settings.backlog, 1024);
    EXPECT_EQ(settings.port, 5000);
    EXPECT_EQ(settings.min_buffer_size, 1000);
    EXPECT_EQ(settings.max_timeout, 900);
    EXPECT_EQ(settings.max_commandlen, 4096000);
    EXPECT_EQ(settings.chunk_size, 60000);
    EXPECT_EQ(settings.lock_db_time, 800);
    EXPECT_EQ(settings.update_period_stats, 600);
    // VERBOSE_LOG 15 is none of the accepted levels and ends at 10. "VERBOSE" for DEBUG_FORMAT and
    // "ON" for the renegotiation switch both read as 0.
    EXPECT_EQ(settings.log_verbosity, 10);
    EXPECT_EQ(settings.debug_mode, 0);
    EXPECT_EQ(settings.ssl_disable_renegotiation, 0);
    EXPECT_EQ(settings.automatic_rowid, 0);
    EXPECT_EQ(settings.dont_check_backup_folder, 1);
    EXPECT_EQ(settings.max_connections, 50);
}

TEST_F(PrefsStart, CommandLineValuesWin) {
    open_settings();
    pref_close();
    opened = false;
    seed_preferences(settings_file(), {{"NUM_THREADS", "35"},
                                       {"SERVER_PORT", "5000"},
                                       {"VERBOSE_LOG", "20"},
                                       {"DEBUG_FORMAT", "CONSOLE"},
                                       {"LOG_FORMAT", "TEXT"},
                                       {"DATABASES_PATH", "/stored/dbs"}});
    // As if started with -t 8 -p 6000 -v NONE -g FILE -f CONSOLE -d DIR/mine.
    settings.num_threads = 8;
    settings.port = 6000;
    settings.log_verbosity = 0;
    settings.debug_mode = DEBUG_FILE;
    settings.log_format = LOG_FORMAT_CONSOLE;
    settings.databases_path.set(dir.file("mine"));
    // Every field set above already differs from its default, so the stored row for the same key
    // is not applied to it.
    open_settings();
    EXPECT_EQ(settings.num_threads, 8);
    EXPECT_EQ(settings.port, 6000);
    EXPECT_EQ(settings.log_verbosity, 0);
    EXPECT_EQ(settings.debug_mode, DEBUG_FILE);
    EXPECT_EQ(settings.log_format, LOG_FORMAT_CONSOLE);
    EXPECT_EQ(settings.databases_path.get(), dir.file("mine"));
    // Put back by hand so that debug output to a file does not carry into what runs after this
    // test.
    settings.debug_mode = DEBUG_NONE;
}

TEST_F(PrefsStart, ExplicitDefaultsOnTheCommandLineStillLetStoredValuesApply) {
    open_settings();
    pref_close();
    opened = false;
    seed_preferences(settings_file(), {{"NUM_THREADS", "35"}, {"SERVER_PORT", "5000"}});
    settings.num_threads = 20;  // -t 20 -p 4430
    settings.port = 4430;
    // 20 threads and port 4430 are the defaults (compare the PrefsRun cases), so a value equal to
    // the default counts as not given, and the stored 35 and 5000 apply.
    open_settings();
    EXPECT_EQ(settings.num_threads, 35);
    EXPECT_EQ(settings.port, 5000);
}

using PrefsRun = SettingsDbTest;

TEST_F(PrefsRun, BoundsDecideWhatIsAppliedAndWhatIsStored) {
    open_settings();
    struct Case {
        const char* key;
        const char* value;
        int answer;          // pref_notify result
        const char* stored;  // value in the table afterwards, "<none>" if absent
        // Points at the live setting, read back with load() after each call.
        aint* field;
        int32_t field_after;
    };
    const Case cases[] = {
        {"MAX_COMMANDLEN", "50000", 1, "50000", &settings.max_commandlen, 4096000},
        {"MINIMUM_BUFFER_SIZE", "1000", 1, "1000", &settings.min_buffer_size, 16384},
        {"MINIMUM_BUFFER_SIZE", "4096", 1, "4096", &settings.min_buffer_size, 4096},
        {"CHUNK_SIZE", "60000", 1, "60000", &settings.chunk_size, 60000},
        {"UPDATE_PERIOD_STATS", "30", 1, "30", &settings.update_period_stats, 600},
        {"LOCK_DB_TIME", "300", 1, "300", &settings.lock_db_time, 300},
        {"MAX_TIMEOUT", "-2", 0, "<none>", &settings.max_timeout, 900},
        {"SERVER_PORT", "5000", 1, "5000", &settings.port, 4430},  // applied at the next start
        {"NUM_THREADS", "-20", 0, "<none>", &settings.num_threads, 20},
        {"SSL_DISABLE_RENEGOTATION", "ON", 1, "ON", &settings.ssl_disable_renegotiation, 1},
        {"VERBOSE_LOG", "20", 1, "20", &settings.log_verbosity, 20},
        {"VERBOSE_LOG", "7", 1, "7", &settings.log_verbosity, 20},
        {"MAX_CONNECTIONS", "50", 1, "50", &settings.max_connections, 50},
        {"MAX_CONNECTIONS", "100", 0, "50", &settings.max_connections, 50},  // only lowers
        {"MAX_CONNECTIONS", "10", 1, "10", &settings.max_connections, 10},
        {"DEBUG_FORMAT", "VERBOSE", 0, "<none>", &settings.debug_mode, 0},
        {"LOGIN_TIMEOUT", "5", 1, "5", &settings.login_timeout, 5},
        {"LOGIN_TIMEOUT", "0", 1, "0", &settings.login_timeout, 0},
        {"LOGIN_TIMEOUT", "-1", 0, "0", &settings.login_timeout, 0},
        {"IDLE_TRANSACTION_TIMEOUT", "60", 1, "60", &settings.idle_transaction_timeout, 60},
    };
    // The cases run in order against one file, so each one starts from the state the one before it
    // left. MAX_CONNECTIONS 100 is refused and keeps the 50 from the row before it. VERBOSE_LOG 7
    // is stored but the live level stays at the 20 just applied. LOGIN_TIMEOUT -1 leaves the "0"
    // of the previous case.
    for (const auto& c : cases) {
        EXPECT_EQ(pref_notify(c.key, c.value), c.answer) << c.key << "=" << c.value;
        EXPECT_EQ(pref(c.key), c.stored) << c.key << "=" << c.value;
        EXPECT_EQ(c.field->load(), c.field_after) << c.key << "=" << c.value;
    }
    // A case turned renegotiation off at run time; it is set back so the live setting does not
    // stay changed.
    if (settings.ssl_disable_renegotiation) pref_notify("SSL_DISABLE_RENEGOTATION", "0");
}

TEST_F(PrefsStart, LimitsOfClientsApplyWithinTheirBounds) {
    const struct {
        const char* stored;  // HEAP_LIMIT, nullptr: no row (first, while there is none)
        int64_t heap_limit;  // -1: the default
    } cases[] = {
        {nullptr, -1}, {"-1", -1}, {"1000", -1}, {"0", 0}, {"67108864", 67108864},
    };
    // REPLACE keeps a HEAP_LIMIT row once it exists, so the case without a row must come first.
    // Each case reopens and closes the same file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "no row");
        open_settings();
        pref_close();
        opened = false;
        std::vector<std::pair<std::string, std::string>> rows = {
            {"LOGIN_TIMEOUT", "5"}, {"IDLE_TRANSACTION_TIMEOUT", "-3"}};
        if (c.stored) rows.push_back({"HEAP_LIMIT", c.stored});
        seed_preferences(settings_file(), rows);
        open_settings();
        EXPECT_EQ(settings.login_timeout, 5);
        // IDLE_TRANSACTION_TIMEOUT -3 is not kept and ends at 0, while LOGIN_TIMEOUT 5 applies.
        EXPECT_EQ(settings.idle_transaction_timeout, 0);
        // A -1 in the table stands for the server's default limit. For example, "1000" and "-1"
        // both expect pref_default_heap_limit(), while "0" expects 0.
        const int64_t expected = c.heap_limit < 0 ? pref_default_heap_limit() : c.heap_limit;
        EXPECT_EQ(settings.heap_limit, expected);
        EXPECT_EQ(sqlite3_hard_heap_limit64(-1), expected);  // -1 only reads it
        // The file is closed at the end of each pass, so the next pass's open_settings starts from
        // a closed state.
        pref_close();
        opened = false;
    }
    // The default limit itself lies above the floor constant.
    EXPECT_GT(pref_default_heap_limit(), MIN_HEAP_LIMIT);
}

TEST_F(PrefsRun, HeapLimitAppliesAtOnceWithinItsBound) {
    open_settings();
    const struct {
        const char* value;
        int answer;
        int64_t applied;
    } cases[] = {
        {"67108864", 1, 67108864},
        {"1000", 1, 67108864},  // stored, not applied: the server needs more than that
        {"-5", 0, 67108864},
        {"0", 1, 0},
    };
    // The calls run in sequence. "1000" is accepted and stored, but the limit in force stays at
    // the 67108864 of the case before it. "-5" is refused, and "0" applies at once.
    for (const auto& c : cases) {
        EXPECT_EQ(pref_notify("HEAP_LIMIT", c.value), c.answer) << c.value;
        EXPECT_EQ(sqlite3_hard_heap_limit64(-1), c.applied) << c.value;
    }
    // The row holds the last accepted value: "1000" was overwritten by "0", and "-5" was never
    // stored.
    EXPECT_EQ(pref("HEAP_LIMIT"), "0");
}

TEST_F(PrefsRun, TextKeysAndFoldersAreReplaced) {
    open_settings();
    // Text keys replace the live value at once and return 1.
    EXPECT_EQ(pref_notify("SECRET_TOKEN", "tok-1"), 1);
    EXPECT_EQ(settings.secret_token.get(), "tok-1");
    EXPECT_EQ(pref_notify("BACKUP_PATH", "/somewhere/-2"), 1);  // path keys skip the number check
    EXPECT_EQ(settings.backup_path.get(), "/somewhere/-2");
    // Dropping the key unsets the live path, which is how the default folder comes back.
    EXPECT_EQ(pref_drop("BACKUP_PATH"), 1);
    EXPECT_FALSE(settings.backup_path.is_set());
    // A null key is refused outright with 0.
    EXPECT_EQ(pref_notify(nullptr, "x"), 0);
    EXPECT_EQ(pref_notify("LOG_FORMAT", "XML"), 0);
    // The refused word leaves the stored "SQLITE" row as it was.
    EXPECT_EQ(pref("LOG_FORMAT"), "SQLITE");
}

TEST_F(PrefsRun, KeysWithQuotesAreStoredAsTheyAre) {
    open_settings();
    const char* key = "X' OR '1'='1";
    // The quotes in the key and the value go into the table as plain text.
    EXPECT_EQ(pref_write(key, "v'1"), 1);
    EXPECT_EQ(pref(key), "v'1");
    // Reading PREF_VERS back unchanged shows that the quoted key touched no other row.
    EXPECT_EQ(pref("PREF_VERS"), "5");
    EXPECT_EQ(dbpref_write(nullptr, "db'1", "KEY", "k"), 1);
}

using StartupFile = SettingsDbTest;

TEST_F(StartupFile, AppliesPairsOnceAndIsDeleted) {
    open_settings();
    pref_close();
    opened = false;
    // The seeded HTTP_PATH row lets the test see a JSON null delete an existing row.
    seed_preferences(settings_file(), {{"HTTP_PATH", "/old/www"}});
    write_text_file(
        config_file(),
        R"({"SERVER_PORT": "5000", "DEBUG_SCHEDULER": true, "HTTP_PATH": null, "X": false})");
    // The JSON file is read on open. true is stored as "1", false as "0", strings as they are, and
    // null removes the key.
    open_settings();
    EXPECT_EQ(pref("SERVER_PORT"), "5000");
    EXPECT_EQ(pref("DEBUG_SCHEDULER"), "1");
    EXPECT_EQ(pref("X"), "0");
    EXPECT_EQ(settings.port, 5000);
    EXPECT_EQ(settings.debug_scheduler, 1);
    // The row was deleted, so the default web folder applies.
    EXPECT_EQ(settings.http_path.get(), dir.file("www"));
    // The file is removed once it is applied, so its pairs take effect on only one start.
    EXPECT_FALSE(path_exists(config_file()));
}

TEST_F(StartupFile, OnlyTheFirstFortyNinePairsApply) {
    // Builds {"K0": 0, "K1": 1, ... "K59": 59}, sixty pairs with numeric values.
    std::string json = "{";
    for (int i = 0; i < 60; ++i)
        json +=
            (i ? ", " : "") + std::string("\"K") + std::to_string(i) + "\": " + std::to_string(i);
    json += "}";
    write_text_file(config_file(), json);
    open_settings();
    EXPECT_EQ(pref("K0"), "0");
    EXPECT_EQ(pref("K48"), "48");
    // K48 is the 49th pair and the last one stored; K49 and the ones after it are dropped.
    EXPECT_EQ(pref("K49"), "<none>");
    // The file is still deleted when some of its pairs were dropped.
    EXPECT_FALSE(path_exists(config_file()));
}

TEST_F(StartupFile, MalformedFilesAreIgnored) {
    // The four texts are: an object with no closing brace, a missing colon with a wrong bracket,
    // an array at the top, and a nested object as the value.
    const char* texts[] = {R"({"SERVER_PORT": "5000")", R"({"SERVER_PORT" "5000"] })",
                           R"(["SERVER_PORT", "5000"])", R"({"SERVER_PORT": {"a": 1}})"};
    for (const char* text : texts) {
        write_text_file(config_file(), text);
        open_settings();
        EXPECT_EQ(pref("SERVER_PORT"), "4430") << text;
        // Each text gets its own open and close of the same file, so a file that was wrongly
        // applied would show in the next pass as well.
        pref_close();
        opened = false;
    }
}

using SettingsUpgrade = SettingsDbTest;

TEST_F(SettingsUpgrade, VersionTwoMovesDatabasePreferences) {
    // A file that holds only the version row makes open_settings run the upgrade from version two.
    seed_preferences(settings_file(), {{"PREF_VERS", "2"}});
    // The old-style tables are added beside the seeded Preferences table.
    sqlite3* db = open_settings_file(settings_file());
    ASSERT_TRUE(
        exec_ok(db,
                "CREATE TABLE DatabasePreferences (databasename TEXT UNIQUE COLLATE NOCASE, key "
                "TEXT, is_stopped INTEGER, has_restore INTEGER, is_invisible INTEGER);"
                "INSERT INTO DatabasePreferences VALUES ('db1', 'k', 1, 0, 0);"
                "CREATE TABLE EnginePreferences (engine TEXT COLLATE NOCASE, databasename TEXT "
                "COLLATE NOCASE, key TEXT COLLATE NOCASE, value TEXT, "
                "UNIQUE(engine,databasename,key));"
                "INSERT INTO EnginePreferences VALUES ('e', 'db1', 'k', 'v');"
                "INSERT INTO Preferences VALUES ('SERVER_NAME', 'thaldor');"));
    sqlite3_close_v2(db);
    open_settings();
    EXPECT_EQ(pref("PREF_VERS"), "5");
    // The upgrade writes SERVER_NAME back to "Kestrix" over the stored 'thaldor' and adds
    // UPLOAD_PATH.
    EXPECT_EQ(pref("SERVER_NAME"), "Kestrix");
    EXPECT_EQ(pref("UPLOAD_PATH"), dir.file("upload"));
    EXPECT_EQ(pref("HTTP_PORT"), "<none>");  // the web rows belong to the step from version 1
    sqlite3* s = settings.settings_db;
    // The columns of the DatabasePreferences row become key/value rows of DBPreferences. The key
    // becomes KEY and is_stopped 1 becomes STOPPED=1. The two flags that are 0 leave no row, so
    // the sorted list is just these two.
    EXPECT_EQ(
        query_text(s,
                   "SELECT group_concat(key || '=' || value, ',') FROM (SELECT key, value FROM "
                   "DBPreferences WHERE databasename='db1' ORDER BY key)"),
        "KEY=k,STOPPED=1");
    // EnginePreferences gains a groupid column, which is 0 for the moved row.
    EXPECT_EQ(query_text(s, "SELECT value || ':' || groupid FROM EnginePreferences"), "v:0");
}

TEST_F(SettingsUpgrade, NewerVersionsAreLeftAlone) {
    open_settings();
    pref_write("PREF_VERS", "7");
    pref_close();
    opened = false;
    // Version 7 is above 5, and reopening neither lowers it nor upgrades anything.
    open_settings();
    EXPECT_EQ(pref("PREF_VERS"), "7");
}

TEST_F(SettingsUpgrade, LegacyImportCopiesAccountsAndPreferences) {
    std::string legacy = dir.file("brannox.settings");
    sqlite3* old = open_settings_file(legacy);
    // The legacy schema differs from the new one: SchedDatabase has dbName, Preferences has no
    // UNIQUE key, and database keys sit in a separate Keys table.
    ASSERT_TRUE(exec_ok(
        old,
        "CREATE TABLE Users (userid INTEGER PRIMARY KEY, username TEXT, password TEXT);"
        "CREATE TABLE Groups (groupid INTEGER PRIMARY KEY, groupname TEXT);"
        "CREATE TABLE UserGroup (groupid INTEGER, userid INTEGER);"
        "CREATE TABLE Privileges (groupid INTEGER, privilege INTEGER, databasename TEXT, "
        "tablename TEXT);"
        "CREATE TABLE Schedules (schedid INTEGER PRIMARY KEY, schedname TEXT, scheddays TEXT, "
        "schedhours INTEGER, schedminutes INTEGER, schedtime INTEGER, schedweeks INTEGER, "
        "schedlastweek INTEGER, schedtype TEXT, schedoptions TEXT, schedenabled INTEGER, "
        "schedlastday INTEGER, schedlasttime INTEGER);"
        "CREATE TABLE SchedDatabase (schedid INTEGER, dbName TEXT);"
        "CREATE TABLE Preferences (key TEXT, value TEXT);"
        "CREATE TABLE Keys (databasename TEXT, key TEXT);"
        "INSERT INTO Users VALUES (1, 'admin', 'x'), (2, 'bob', 'y');"
        "INSERT INTO Groups VALUES (1, 'admin');"
        "INSERT INTO UserGroup VALUES (1, 1);"
        "INSERT INTO Preferences VALUES ('SERVER_NAME', 'brannox'), ('MAX_LOCKTIME', '5'),"
        " ('PREF_VERS', '1');"
        "INSERT INTO Keys VALUES ('sales', 'secret');"));
    sqlite3_close_v2(old);
    // A fresh settings database, then the import into it.
    sqlite3* db = open_settings_file(settings_file());
    ASSERT_NE(db, nullptr);
    // pref() and pref_migrate work on settings.settings_db, so the new handle is installed there
    // by hand.
    settings.settings_db = db;
    const char* schema =
        "CREATE TABLE Users (userid INTEGER PRIMARY KEY, username TEXT UNIQUE COLLATE NOCASE, "
        "password TEXT);"
        "CREATE TABLE Groups (groupid INTEGER PRIMARY KEY, groupname TEXT UNIQUE COLLATE NOCASE);"
        "CREATE TABLE UserGroup (groupid INTEGER, userid INTEGER, UNIQUE(groupid, userid));"
        "CREATE TABLE Privileges (groupid INTEGER, privilege INTEGER, databasename TEXT, tablename "
        "TEXT);"
        "CREATE TABLE Schedules (schedid INTEGER PRIMARY KEY, schedname TEXT, scheddays TEXT, "
        "schedhours "
        "INTEGER, schedminutes INTEGER, schedtime INTEGER, schedweeks INTEGER, schedlastweek "
        "INTEGER, "
        "schedtype TEXT, schedoptions TEXT, schedenabled INTEGER, schedlastday INTEGER, "
        "schedlasttime "
        "INTEGER);"
        "CREATE TABLE SchedDatabase (schedid INTEGER, databasename TEXT);"
        "CREATE TABLE Preferences (key TEXT UNIQUE COLLATE NOCASE, value TEXT);"
        "CREATE TABLE DatabasePreferences (databasename TEXT UNIQUE COLLATE NOCASE, key TEXT, "
        "is_stopped "
        "INTEGER, has_restore INTEGER, is_invisible INTEGER);";
    ASSERT_TRUE(exec_ok(db, schema));
    // The import returns 1 and keeps each user's userid, as the lookup of id 2 shows.
    EXPECT_EQ(pref_migrate(legacy.c_str()), 1);
    EXPECT_EQ(query_text(db, "SELECT username FROM Users WHERE userid=2"), "bob");
    // Legacy SERVER_NAME and MAX_LOCKTIME are not carried over, and CHUNK_SIZE is filled even
    // though the legacy file lacks it.
    EXPECT_EQ(pref("SERVER_NAME"), "Kestrix");
    EXPECT_EQ(pref("MAX_LOCKTIME"), "<none>");
    EXPECT_EQ(pref("CHUNK_SIZE"), "307200");
    // The row of the legacy Keys table becomes the key column of DatabasePreferences.
    EXPECT_EQ(query_text(db, "SELECT key FROM DatabasePreferences WHERE databasename='sales'"),
              "secret");

    // A second import clashes with the rows now present and changes nothing.
    EXPECT_EQ(pref_migrate(legacy.c_str()), 0);
    // The user count stays at 2 after the refused second import.
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM Users"), 2);
    sqlite3_close_v2(db);
    // Cleared so that nothing uses the closed handle afterwards.
    settings.settings_db = nullptr;
}

}  // namespace
