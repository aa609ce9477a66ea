// prefdb.cpp - the settings database: opening, schema, upgrade from older
// versions, import of a legacy settings file, and user/group look-ups.
//
// The file is opened through kestrix_open_key with the fixed key, so the page
// codec enciphers it. The schema statements all say IF NOT EXISTS; a file only
// moves forward in version (1 to 5), a newer version is used as it is. Every
// failure while opening is fatal.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dbhelpers.h"
#include "core/digest.h"
#include "core/sqlite_raii.h"
#include "server/admin_password.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

// The fixed key given to kestrix_open_key for the settings file and to kestrix_key_uri for the
// oldest file imported by pref_migrate; both files share it.
const char* const SETTINGS_DB_KEY = "31640279915083746620395817403326";

namespace {

const char* const MSG_OPEN = "Unable to open/create settings database (probably wrong permission).";
const char* const MSG_WRITE =
    "Unable to write data into the settings database file (probably wrong permission).";

// Run in order on every open before any preference is read; each statement is IF NOT EXISTS, so an
// existing file is left as it is. The triggers delete the UserGroup and Privileges rows of removed
// users and groups, so those tables never refer to missing ids.
const char* const SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS Users (userid INTEGER PRIMARY KEY, username TEXT UNIQUE COLLATE "
    "NOCASE, password TEXT);",
    "CREATE TABLE IF NOT EXISTS Groups (groupid INTEGER PRIMARY KEY, groupname TEXT UNIQUE COLLATE "
    "NOCASE);",
    "CREATE TABLE IF NOT EXISTS UserGroup (groupid INTEGER, userid INTEGER, UNIQUE(groupid, "
    "userid));",
    "CREATE TABLE IF NOT EXISTS Privileges (groupid INTEGER, privilege INTEGER, databasename TEXT "
    "COLLATE NOCASE, tablename TEXT COLLATE NOCASE, UNIQUE(groupid, privilege, databasename, "
    "tablename));",
    "CREATE TABLE IF NOT EXISTS Preferences (key TEXT UNIQUE COLLATE NOCASE, value TEXT);",
    "CREATE TABLE IF NOT EXISTS Schedules (schedid INTEGER PRIMARY KEY, schedname TEXT UNIQUE "
    "COLLATE NOCASE, scheddays TEXT, schedhours INTEGER, schedminutes INTEGER, schedtime INTEGER, "
    "schedweeks INTEGER, schedlastweek INTEGER, schedtype TEXT, schedoptions TEXT, schedenabled "
    "INTEGER, schedlastday INTEGER DEFAULT -1, schedlasttime INTEGER DEFAULT -1);",
    "CREATE TABLE IF NOT EXISTS SchedDatabase (schedid INTEGER, databasename TEXT COLLATE NOCASE);",
    "CREATE TABLE IF NOT EXISTS DatabasePreferences (databasename TEXT UNIQUE COLLATE NOCASE, key "
    "TEXT, is_stopped INTEGER, has_restore INTEGER, is_invisible INTEGER);",
    "CREATE TABLE IF NOT EXISTS PluginPreferences (pluginname TEXT UNIQUE COLLATE NOCASE, "
    "is_disabled INTEGER);",
    "CREATE TABLE IF NOT EXISTS UsersPreferences (domain TEXT COLLATE NOCASE, key TEXT COLLATE "
    "NOCASE, value TEXT, UNIQUE(domain, key));",
    "CREATE TABLE IF NOT EXISTS Logins (username TEXT UNIQUE COLLATE NOCASE, times INTEGER, "
    "lasttime INTEGER);",
    "CREATE TABLE IF NOT EXISTS EnginePreferences (engine TEXT COLLATE NOCASE, databasename TEXT "
    "COLLATE NOCASE, key TEXT COLLATE NOCASE, value TEXT, UNIQUE(engine,databasename,key));",
    "CREATE TRIGGER IF NOT EXISTS DeleteUserTrigger After DELETE ON Users BEGIN DELETE FROM "
    "UserGroup WHERE userid = old.userid; END;",
    "CREATE TRIGGER IF NOT EXISTS DeleteGroupTrigger1 After DELETE ON Groups BEGIN DELETE FROM "
    "UserGroup WHERE groupid = old.groupid; END;",
    "CREATE TRIGGER IF NOT EXISTS DeleteGroupTrigger2 After DELETE ON Groups BEGIN DELETE FROM "
    "Privileges WHERE groupid = old.groupid; END;",
};

// Run after pref_init. The trigger recomputes schedtime as minutes since midnight after any
// update, e.g. hours 2 and minutes 30 give 150. The DBPreferences index requires that table, made
// by upgrade_database_preferences, to exist by this point; a failing statement here is fatal.
const char* const LATE_SCHEMA[] = {
    "CREATE TRIGGER IF NOT EXISTS UpdateTimeInSchedule AFTER UPDATE ON Schedules BEGIN UPDATE "
    "Schedules SET schedtime = new.schedminutes + (new.schedhours*60) WHERE schedid = old.schedid; "
    "END;",
    "CREATE INDEX IF NOT EXISTS GroupsIndex1 ON Groups(groupname);",
    "CREATE INDEX IF NOT EXISTS PreferencesIndex ON Preferences(key);",
    "CREATE INDEX IF NOT EXISTS DBPreferencesIndex ON DBPreferences(databasename, key);",
    "CREATE INDEX IF NOT EXISTS PrivilegesIndex ON Privileges(groupid);",
    "CREATE INDEX IF NOT EXISTS SchedulesIndex ON Schedules(schedname);",
    "CREATE INDEX IF NOT EXISTS UserIndex ON Users(username);",
};

// The settings file in use, named in fatal messages.
std::string settings_file;

// Appends the settings file path so the failing file is named, then hands the text to
// kestrix_fatal; pref_open sets settings_file before the first call.
void fatal_if(bool failed, const char* message) {
    if (!failed) return;
    std::string text = std::string(message) + " Settings file: " + settings_file;
    kestrix_fatal(text.c_str());
}

std::string default_path(int kind) {
    char p[KESTRIX_PATH_MAX];
    get_fixed_path(p, kind);
    return p;
}

// False when the preference is unset; the comparison ignores letter case.
bool same_text_nocase(const std::optional<std::string>& v, const char* word) {
    return v && kestrix_strcmpi(v->c_str(), word) == 0;
}

// The first rows of a new file. The administrator's password digest comes
// from admin_first_password: never a fixed, publicly known one.
void write_new_file_rows(const FirstAdmin& admin) {
    // Creates user 1 and group 1, both named admin, and links them; is_admin_group depends on
    // these ids. PREF_VERS starts at 1, so pref_update takes a new file through each upgrade step,
    // and the path defaults are stored as full paths resolved at creation.
    Stmt user(settings.settings_db,
              "INSERT INTO Users (userid, username, password) VALUES (1, 'admin', ?1)");
    user.bind(1, admin.digest);
    fatal_if(user.run() != SQLITE_DONE, MSG_WRITE);
    fatal_if(kestrix_exec(settings.settings_db,
                          "INSERT INTO Groups (groupid, groupname) VALUES (1, 'admin')") != 0,
             MSG_WRITE);
    fatal_if(kestrix_exec(settings.settings_db,
                          "INSERT INTO UserGroup (groupid, userid) VALUES (1, 1)") != 0,
             MSG_WRITE);
    const std::pair<const char*, std::string> defaults[] = {
        {"PREF_VERS", "1"},
        {"SERVER_PORT", "4430"},
        {"HTTP_PORT", "8830"},
        {"VERBOSE_LOG", "10"},
        {"SERVER_VERSION", "0"},
        {"OS_VERSION", "?"},
        {"CHUNK_SIZE", "307200"},
        {"SERVER_NAME", "Kestrix"},
        {"LOCK_DB_TIME", "800"},
        {"DATABASES_PATH", default_path(PATH_DATABASES)},
        {"BACKUP_PATH", default_path(PATH_BACKUPS)},
        {"RESTORE_PATH", default_path(PATH_RESTORE)},
        {"HTTP_PATH", default_path(PATH_WEB)},
        {"LOG_FORMAT", "SQLITE"},
    };
    for (const auto& [key, value] : defaults) pref_write(key, value.c_str());
    admin_announce_password_file(admin);
}

}  // namespace

// Order matters: the legacy rename and existed are settled before opening, since opening creates
// the file; the schema precedes any preference read; the oldest-file import precedes the new-file
// rows; pref_init precedes LATE_SCHEMA. A legacy file is moved into place only when the default
// file is absent and no path is configured.
void pref_open() {
    char path[KESTRIX_PATH_MAX];
    get_fixed_path(path, PATH_SETTINGS);
    bool custom_path = settings.settings_file_path.is_set();
    if (!file_exists(path) && !custom_path) {
        char legacy[KESTRIX_PATH_MAX];
        get_fixed_path(legacy, PATH_LEGACY_SETTINGS);
        if (file_exists(legacy)) file_rename(legacy, path);
    }
    bool existed = file_exists(path);
    settings_file = path;
    if (debugging()) debug_write("pref_open settings file is: %s", path);
    // Chosen (and a generated password written) before the file exists, so a
    // failure leaves no settings file without an administrator behind.
    FirstAdmin admin;
    if (!existed) admin = admin_first_password();

    sqlite3* db = nullptr;
    if (kestrix_open_key(path, &db, SETTINGS_DB_KEY) != SQLITE_OK) {
        // The handle may be set even when opening fails, so it is closed before the fatal message.
        if (db) sqlite3_close_v2(db);
        fatal_if(true, MSG_OPEN);
    }
    settings.settings_db = db;
    for (const char* sql : SCHEMA) fatal_if(kestrix_exec(db, sql) != 0, MSG_WRITE);

    char oldest[KESTRIX_PATH_MAX];
    get_fixed_path(oldest, PATH_OLDEST_SETTINGS);
    // The oldest file is imported at most once per settings file: PREF_MIGRATED is written after
    // any attempt, successful or not.
    if (!custom_path && file_exists(oldest) && pref_read_int(nullptr, "PREF_MIGRATED", 0) == 0) {
        // A failed import leaves an existing file as it was; only a new file
        // then gets the defaults of a new file.
        if (pref_migrate(oldest) && !existed) {
            // An imported file counts as existing, so it gets no new rows and the generated
            // password file is withdrawn; its users come from the import.
            existed = true;
            admin_forget_password_file(admin);
        }
        pref_write("PREF_MIGRATED", "1");
    }
    if (existed) {
        // Only an existing file is checked for known public passwords and has either of the two
        // older server names replaced.
        admin_warn_public_passwords();
        auto name = pref_value("SERVER_NAME");
        if (same_text_nocase(name, "thaldor") || same_text_nocase(name, "brannox"))
            pref_write("SERVER_NAME", "Kestrix");
    } else {
        write_new_file_rows(admin);
    }
    // Written on each open, so these reflect the executable that last opened the file.
    pref_write("EXECUTABLE_PATH", settings.server_path);
    pref_write("EXECUTABLE_NAME", settings.exe_name);

    pref_init();
    for (const char* sql : LATE_SCHEMA) fatal_if(kestrix_exec(db, sql) != 0, MSG_WRITE);
    kestrix_register_settings_functions(db);
    inmemorydb_create();
    // The in-memory database is created first, then its Logins table is filled from the file when
    // load_disabled_logins is 1.
    if (settings.load_disabled_logins == 1) copy_logins(settings.settings_db, settings.inmemorydb);
}

// Each handle is set to nullptr after closing, so a second call does nothing.
void pref_close() {
    if (settings.settings_db) sqlite3_close_v2(settings.settings_db);
    settings.settings_db = nullptr;
    if (settings.inmemorydb) sqlite3_close_v2(settings.inmemorydb);
    settings.inmemorydb = nullptr;
}

namespace {

void upgrade_web_preferences() {
    // Version 1 to 2: PREF_VERS is the last row, so it is written only after the web server
    // defaults.
    const std::pair<const char*, std::string> rows[] = {
        {"HTTP_PATH", default_path(PATH_WEB)},
        {"HTTP_PORT", "8830"},
        {"HTTP_ENABLED", "0"},
        {"HTTP_PROTECTED_FOLDERS", "admin"},
        {"HTTP_AUTH_DOMAIN", "kestrix.local"},
        {"HTTP_ENABLE_DIR_LISTING", "1"},
        {"HTTP_INDEX_FILES", "index.html,index.htm"},
        {"HTTP_SSL_CERT_PATH", ""},
        {"HTTP_NUM_THREADS", "10"},
        {"HTTP_EXTRA_MIME_TYPES", ""},
        {"PREF_VERS", "2"},
    };
    for (const auto& [key, value] : rows) pref_write(key, value.c_str());
}

// Moves pre-version-3 per-database rows into DBPreferences. False when the
// old table cannot be read (the file then stays at version 2).
bool upgrade_database_preferences() {
    // Each old row gives up to three DBPreferences rows: KEY when the key is non-empty, STOPPED
    // and RESTORE when their flags are nonzero. Rows with a null name are skipped and is_invisible
    // is not carried over; the old table stays and only its index is dropped, with the result
    // ignored.
    sqlite3* db = settings.settings_db;
    kestrix_exec(db,
                 "CREATE TABLE IF NOT EXISTS DBPreferences (databasename TEXT COLLATE NOCASE, key "
                 "TEXT COLLATE NOCASE, value TEXT, UNIQUE (databasename, key));");
    Stmt rows(db,
              "SELECT databasename, key, is_stopped, has_restore FROM DatabasePreferences ORDER BY "
              "databasename;");
    // An unreadable old table returns before PREF_VERS is raised, so pref_update answers -1 with
    // the file at version 2.
    if (!rows.ok()) return false;
    while (rows.step() == SQLITE_ROW) {
        if (rows.is_null(0)) continue;
        std::string name = rows.text_at(0);
        std::string key = rows.text_at(1);
        if (!key.empty()) dbpref_write(nullptr, name.c_str(), "KEY", key.c_str());
        if (rows.int_at(2) != 0) dbpref_write(nullptr, name.c_str(), "STOPPED", "1");
        if (rows.int_at(3) != 0) dbpref_write(nullptr, name.c_str(), "RESTORE", "1");
    }
    kestrix_exec(db, "DROP INDEX DatabasePreferencesIndex;");
    pref_write("PREF_VERS", "3");
    return true;
}

void upgrade_engine_preferences() {
    // Version 4 to 5: rebuilds EnginePreferences with a groupid column defaulting to 0 by
    // renaming, recreating, copying and dropping; no result is checked and PREF_VERS becomes 5
    // regardless.
    sqlite3* db = settings.settings_db;
    kestrix_exec(db, "ALTER TABLE EnginePreferences RENAME TO engine_temp;");
    kestrix_exec(db,
                 "CREATE TABLE IF NOT EXISTS EnginePreferences (engine TEXT COLLATE NOCASE, "
                 "databasename TEXT COLLATE NOCASE, key TEXT COLLATE NOCASE, value TEXT, groupid "
                 "INTEGER DEFAULT 0);");
    kestrix_exec(db,
                 "INSERT INTO EnginePreferences(engine,databasename,key,value) SELECT "
                 "engine,databasename,key,value FROM engine_temp;");
    kestrix_exec(db, "DROP TABLE engine_temp;");
    pref_write("PREF_VERS", "5");
}

}  // namespace

int pref_update() {
    // Steps run in sequence from the stored version, e.g. version 3 writes UPLOAD_PATH and version
    // 4, then rebuilds the engine table and answers 5. Versions below 1 or above 4 are returned
    // untouched, so a newer file is used as it is.
    int version = pref_read_int(nullptr, "PREF_VERS", -1);
    fatal_if(version == -1,
             "Unable to read version number from settings database (probably wrong permission "
             "or corrupted file).");
    if (version < 1 || version > 4) return version;
    if (version <= 1) upgrade_web_preferences();
    // A failed step 2 answers -1 and the later steps do not run.
    if (version <= 2 && !upgrade_database_preferences()) return -1;
    if (version <= 3) {
        pref_write("UPLOAD_PATH", default_path(PATH_UPLOAD).c_str());
        pref_write("PREF_VERS", "4");
    }
    // Every version from 1 to 4 reaches this step.
    upgrade_engine_preferences();
    return 5;
}

int pref_migrate(const char* path) {
    if (debugging()) debug_write("pref_migrate");
    // Attaches the oldest file through a URI carrying the shared key and copies its tables inside
    // one transaction; the excluded keys and the renamed dbName column adapt the old layout.
    sqlite3* db = settings.settings_db;
    std::string uri = kestrix_key_uri(path, SETTINGS_DB_KEY);
    Stmt attach(db, "ATTACH ?1 AS old;");
    attach.bind(1, uri);
    int rc = attach.run();
    static const char* const STEPS[] = {
        "INSERT INTO main.Users SELECT * FROM old.Users;",
        "INSERT INTO main.Groups SELECT * FROM old.Groups;",
        "INSERT INTO main.UserGroup SELECT * FROM old.UserGroup;",
        "INSERT INTO main.Privileges SELECT * FROM old.Privileges;",
        "INSERT INTO main.Schedules SELECT * FROM old.Schedules;",
        "INSERT INTO main.SchedDatabase (schedid, databasename) SELECT schedid, dbName FROM "
        "old.SchedDatabase;",
        "INSERT INTO main.Preferences SELECT * FROM old.Preferences WHERE key NOT IN "
        "('MAX_LOCKTIME', 'USE_AUTOTRANSACTIONS');",
        "INSERT INTO main.DatabasePreferences (databasename, key) SELECT databasename, key FROM "
        "old.Keys;",
    };
    // All or nothing: a half-imported file would clash with the rows of a new file.
    if (rc == SQLITE_DONE) rc = kestrix_exec(db, "BEGIN;");
    // The attach must finish with SQLITE_DONE; BEGIN's result then decides whether copying starts,
    // and a failing step stops the loop with rc holding its code.
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
        rc = SQLITE_OK;
        for (const char* sql : STEPS) {
            if ((rc = kestrix_exec(db, sql)) != SQLITE_OK) break;
        }
    }
    if (rc != SQLITE_OK) {
        // The message is copied before ROLLBACK, which would replace the database's current error
        // text.
        std::string message = sqlite3_errmsg(db);
        kestrix_exec(db, "ROLLBACK;");
        log_printf("Unable to migrate old settings file: %s\n", message.c_str());
        if (debugging()) debug_write("Unable to migrate old settings file: %s", message.c_str());
        kestrix_exec(db, "DETACH old;");
        return 0;
    }
    kestrix_exec(db, "COMMIT;");
    kestrix_exec(db, "DETACH old;");
    // The import is marked version 1 so pref_update brings it forward, and a few keys are reset to
    // current defaults, including this installation's restore and web paths.
    pref_write("PREF_VERS", "1");
    pref_write("CHUNK_SIZE", "307200");
    pref_write("HTTP_PORT", "8830");
    pref_write("LOCK_DB_TIME", "800");
    pref_write("RESTORE_PATH", default_path(PATH_RESTORE).c_str());
    pref_write("HTTP_PATH", default_path(PATH_WEB).c_str());
    if (same_text_nocase(pref_value("SERVER_NAME"), "brannox"))
        pref_write("SERVER_NAME", "Kestrix");
    return 1;
}

// Replaces every Logins row of to with those of from; the insert is reset and rebound per row, and
// failed inserts are not reported.
void copy_logins(sqlite3* from, sqlite3* to) {
    kestrix_exec(to, "DELETE FROM Logins;");
    Stmt rows(from, "SELECT username, times, lasttime FROM Logins;");
    Stmt ins(to, "INSERT INTO Logins (username, times, lasttime) VALUES (?1, ?2, ?3);");
    while (rows.step() == SQLITE_ROW) {
        ins.bind(1, rows.text_at(0)).bind(2, rows.int_at(1)).bind(3, rows.int_at(2));
        ins.run();
        ins.reset();
    }
}

// 0 when no user matches; the column's NOCASE collation makes the match ignore letter case.
int get_userid(const char* username) {
    Stmt st(settings.settings_db, "SELECT userid FROM Users WHERE username=?1;");
    st.bind(1, username);
    return st.step() == SQLITE_ROW ? st.int_at(0) : 0;
}

int get_groupid(const char* groupname) {
    Stmt st(settings.settings_db, "SELECT groupid FROM Groups WHERE groupname=?1;");
    st.bind(1, groupname);
    return st.step() == SQLITE_ROW ? st.int_at(0) : 0;
}

// Returns a kestrix_strdup copy owned by the caller, or nullptr for an unknown id or a null name.
char* get_groupname(int groupid) {
    Stmt st(settings.settings_db, "SELECT groupname FROM Groups WHERE groupid=?1;");
    st.bind(1, groupid);
    if (st.step() != SQLITE_ROW || st.is_null(0)) return nullptr;
    return kestrix_strdup(st.text_at(0).c_str());
}

// User 1 is the administrator without a look-up; any other user is one only through membership in
// group 1.
int is_admin_group(int userid) {
    if (userid == 1) return 1;
    Stmt st(settings.settings_db, "SELECT 1 FROM UserGroup WHERE userid=?1 AND groupid=1;");
    st.bind(1, userid);
    return st.step() == SQLITE_ROW ? st.int_at(0) : 0;
}
