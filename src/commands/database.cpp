// database.cpp - the commands that create, open, close, stop, lock and drop
// user databases.
//
// Every command validates the name first (no quote, separator or reserved
// word can reach a path or SQL). Names compare without regard to case, as
// grants, preferences and references do: a name that differs from an
// existing database only in letter case designates that database (CREATE
// refuses it as existing), and handlers work with the file's spelling. The
// commands that change a database exclusively reserve its name in
// NotAvailableDB for their duration; every path that reserved a name
// releases it before returning.
#include <cstring>
#include <string>

#include "backup/backup.h"
#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/keys.h"
#include "core/auth.h"
#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/dbkeys.h"
#include "core/dbref.h"
#include "core/privileges.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "ext/plugins.h"
#include "net/client.h"
#include "query/execute.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// Modes passed to check_db_available: commands that change a database take the name with RESERVE
// and give it back with RELEASE on every return path after that, while commands that only use or
// check a database call TEST before going on.
enum Availability { AVAIL_RELEASE = 2, AVAIL_TEST = 1, AVAIL_RESERVE = 3 };

// Resolves the name into a stack buffer and returns a string, so callers can append "-wal" or
// "-shm" after the buffer is gone.
std::string database_path(const char* name) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name);
    return path;
}

// Fills the session error with one or two string arguments and returns CMD_FAILED, so a handler
// can return the call directly; `second` stays null for formats with a single %s.
int fail(client* c, int code, const char* format, const char* name, const char* second = nullptr) {
    client_seterror(c, code, format, name, second);
    return CMD_FAILED;
}

// The plug-in database hook's verdict for this session and database.
bool plugin_allows_database(const client* c, const char* name) {
    // The hook gets the local time as text together with the user, the token (null when empty),
    // the address and the database; any nonzero answer admits the session.
    const std::string now = kestrix_local_time("%Y-%m-%d %H:%M:%S");
    return do_plugin_auth_database(c->username.c_str(),
                                   c->token.empty() ? nullptr : c->token.c_str(), c->address,
                                   now.c_str(), name) != 0;
}

bool is_current(const client* c, const char* name) {
    // True only when the session holds a slot (dbref >= 0) whose name matches `name` ignoring
    // case.
    return c->dbref >= 0 && kestrix_strcmpi(dbref_dbname(c->dbref), name) == 0;
}

// Leaves `slot` (-1: none) for this session; true when other sessions still
// have the database open.
bool open_elsewhere(client* c, int slot) {
    if (slot < 0) return false;
    // The session's own use is closed first, so it no longer counts in the client count read next
    // and cannot block its own DROP or CLOSE.
    if (slot == c->dbref) client_close_database(c);
    return dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0;
}

void set_client_database(client* c, const char* name) {
    Stmt st(settings.inmemorydb, "UPDATE Clients SET database=?1 WHERE id=?2;");
    // The in-memory Clients row of this session records the database it now uses.
    st.bind(1, name).bind(2, static_cast<int64_t>(c->id)).run();
}

// Settings rows of a database, for drop.
void forget_database(const char* name) {
    sqlite3* s = settings.settings_db;
    // Privilege rows with privilege 20 are kept; every other grant, the preferences and the
    // schedule attachments of the name are removed.
    Stmt(s, "DELETE FROM Privileges WHERE databasename=?1 AND privilege<>?2;")
        .bind(1, name)
        .bind(2, 20)
        .run();
    Stmt(s, "DELETE FROM DBPreferences WHERE databasename=?1;").bind(1, name).run();
    Stmt(s, "DELETE FROM SchedDatabase WHERE databasename=?1;").bind(1, name).run();
}

const char* encoding_pragma(const char* encoding) {
    if (!encoding) return nullptr;
    if (kestrix_strcasestr(encoding, "UTF-16le")) return "PRAGMA encoding = \"UTF-16le\";";
    if (kestrix_strcasestr(encoding, "UTF-16be")) return "PRAGMA encoding = \"UTF-16be\";";
    if (kestrix_strcasestr(encoding, "UTF-8")) return "PRAGMA encoding = \"UTF-8\";";
    if (kestrix_strcasestr(encoding, "UTF-16")) return "PRAGMA encoding = \"UTF-16\";";
    return nullptr;
}

// Creates the file with its header in WAL mode; false with the session error set.
bool create_database_file(client* c, const char* name, const char* key, const char* encoding) {
    std::string path = database_path(name);
    sqlite3* db = nullptr;
    if (kestrix_open_key(path.c_str(), &db, key) != SQLITE_OK) {
        // A failed open may still return a handle carrying the error text, which is read before
        // closing; a null handle is reported as out of memory.
        client_seterror(c, 7039, "%s", db ? sqlite3_errmsg(db) : "out of memory");
        if (db) sqlite3_close_v2(db);
        return false;
    }
    if (const char* pragma = encoding_pragma(encoding)) {
        int rc = kestrix_exec(db, pragma);
        if (debugging()) debug_write("Encoding %s, error: %s", encoding, sqlite3_errstr(rc));
    }
    // Creating and dropping a throwaway table makes SQLite write the header, so the file exists on
    // disk with its key and encoding before WAL mode is turned on.
    kestrix_exec(db, "CREATE TABLE __KESTRIQX__SERVER__TEMP__TABLE__ (a, b, c)");
    kestrix_exec(db, "DROP TABLE __KESTRIQX__SERVER__TEMP__TABLE__");
    kestrix_enable_wal(db, name, nullptr);
    sqlite3_close_v2(db);
    return true;
}

}  // namespace

int DoCreateDatabase(client* c, char** args, int code) {
    const char* name = args[0];
    // Codes 128, 129, 132 and 133 carry a key in args[1]. Codes 130 and 131 carry an encoding in
    // args[1]. Codes 132 and 133 carry both, with the encoding in args[2].
    const char* key =
        (code == 128 || code == 129 || code == 132 || code == 133) ? args[1] : nullptr;
    const char* encoding = (code == 130 || code == 131)   ? args[1]
                           : (code == 132 || code == 133) ? args[2]
                                                          : nullptr;
    // Odd codes are the IF NOT EXISTS forms: an existing file then gives CMD_DONE instead of error
    // 7028.
    const bool if_not_exists = code % 2 == 1;
    size_t len = name ? strlen(name) : 0;
    // The name must be 1 to 250 bytes; a null name counts as length 0.
    if (len == 0 || len > 250) {
        client_seterror(c, 7016, "Wrong filename length.");
        return CMD_FAILED;
    }
    if (!check_db_validname(name))
        return fail(
            c, 7015,
            "Database name \"%s\" is not valid, it contains some reserved words or characters.",
            name);
    if (file_exists(database_path(name).c_str())) {
        if (if_not_exists) return CMD_DONE;
        return fail(c, 7028, "A database named \"%s\" already exists.", name);
    }
    if (key && strlen(key) > MAX_DATABASE_KEY) {
        client_seterror(c, 7015, "Key too long (maximum size is 512 bytes).");
        return CMD_FAILED;
    }
    // The name is reserved only after every check has passed, so the earlier failures have nothing
    // to release.
    if (!check_db_available(name, AVAIL_RESERVE))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable (DoCreateDatabase).", name);
    bool ok = create_database_file(c, name, key, encoding);
    // SetKey runs only when a key was given and the file was created; the reservation is released
    // whether or not it succeeds.
    if (ok && key) ok = SetKey(c, name, key) == CMD_DONE;
    check_db_available(name, AVAIL_RELEASE);
    return ok ? CMD_DONE : CMD_FAILED;
}

int DoDropDatabase(client* c, char** args, int code) {
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    if (!check_db_validname(name))
        return fail(c, 7015, "Database \"%s\" has not a valid name.", name);
    std::string path = database_path(name);
    if (!file_exists(path.c_str())) {
        // Code 136 treats a missing database as success.
        if (code == 136) return CMD_DONE;
        return fail(c, 7007, "A database named \"%s\" cannot be found.", name);
    }
    if (!check_db_available(name, AVAIL_RESERVE))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable (DoDropDatabase).", name);
    // A result of -1 means no slot; both open_elsewhere and the free below accept it.
    int slot = dbref_get(name, 0);
    if (open_elsewhere(c, slot)) {
        // When another session still has the database open, the reservation is released before
        // failing, keeping RESERVE and RELEASE paired.
        check_db_available(name, AVAIL_RELEASE);
        return fail(c, 7029, "The database named \"%s\" is in use and cannot be deleted.", name);
    }
    // The file, its log and its shared-memory index are deleted while the name is still reserved.
    // The slot, the restore files and the settings rows go after them.
    file_delete(path.c_str());
    file_delete((path + "-wal").c_str());  // the database is gone: so is its log
    file_delete((path + "-shm").c_str());
    if (slot >= 0) dbref_free_entry(slot);
    restore_delete_files(name);
    forget_database(name);
    check_db_available(name, AVAIL_RELEASE);
    return CMD_DONE;
}

int DoUseDatabase(client* c, char** args, int code) {
    if (code == 112) {  // CLEAR / UNSET CURRENT DATABASE
        int slot = c->dbref;
        client_close_database(c);
        // The slot is reset only when no session is left on it, which is read after the close so
        // this session is no longer counted.
        if (slot >= 0 && dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) == 0)
            dbref_reset_entry(slot);
        return CMD_DONE;
    }
    // Engine names are handed to the engine before any of the file checks below.
    if (kestrix_strengine(args[0])) return engine_use_database(c, args[0]);
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    // A session that already has this database open keeps it and returns at once.
    if (c->db && is_current(c, name)) return CMD_DONE;
    // From here on, any failure leaves the session with no current database, because the old one
    // is closed first.
    client_close_database(c);
    if (!check_db_validname(name)) return fail(c, 7015, "Database \"%s\" is not accessible.", name);
    std::string path = database_path(name);
    if (!file_exists(path.c_str())) return fail(c, 7007, "No database named \"%s\" exists.", name);
    if (!check_db_available(name, AVAIL_TEST))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable (DoUseDatabase).", name);
    if (getstopped_for_database(name))
        return fail(c, 7027, "Operations on the database \"%s\" are currently suspended.", name);
    if (!check_user_has_dbaccess(c, name))
        return fail(c, 7022, "Insufficient privileges to access database \"%s\".", name);
    if (settings.plugins_loaded && !plugin_allows_database(c, name)) {
        log_system("auth plugin failed in DoUseDatabase.");
        return fail(c, 7015, "auth plugin failed in DoUseDatabase.", name);
    }
    // Unlike the lookups with 0 elsewhere in this file, a negative result here is an error.
    int slot = dbref_get(name, 1);
    if (slot < 0)
        return fail(c, 7015,
                    "Unable to obtain database reference for \"%s\" from shared database queue "
                    "(use database "
                    "command).",
                    name);
    // dbref is set before the open and put back to -1 if the open fails. The client count rises
    // only after a successful open, so a failed USE never adds to DBREF_NCLIENTS.
    c->dbref = slot;
    if (!client_open_database(c, name, path.c_str())) {
        c->dbref = -1;
        return CMD_FAILED;
    }
    dbref_value(slot, DBREF_NCLIENTS, DBREF_INC);
    set_client_database(c, name);
    // The database-admin flag is set when the session's admin database matches ignoring case; this
    // handler never clears it.
    if (kestrix_strcmpi(c->db_admin_databases.c_str(), name) == 0) c->is_db_admin = 1;
    return CMD_DONE;
}

int DoCloseDatabase(client* c, char** args, int) {
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    if (!check_db_validname(name))
        return fail(c, 7015, "Database \"%s\" has not a valid name.", name);
    // A database whose file is missing counts as already closed.
    if (!file_exists(database_path(name).c_str())) return CMD_DONE;
    if (!check_db_available(name, AVAIL_RESERVE))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable (DoCloseDatabase).", name);
    int slot = dbref_get(name, 0);
    if (open_elsewhere(c, slot)) {
        check_db_available(name, AVAIL_RELEASE);
        return fail(c, 7029, "The database named \"%s\" is in use and cannot be closed.", name);
    }
    // The slot is freed only when no other session holds it; this session's own use was closed in
    // open_elsewhere.
    if (slot >= 0) dbref_free_entry(slot);
    check_db_available(name, AVAIL_RELEASE);
    return CMD_DONE;
}

int DoStartStopDatabase(client* c, char** args, int code) {
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    if (!check_db_validname(name) || !file_exists(database_path(name).c_str()))
        return fail(c, 7007, "No database named \"%s\" exists.", name);
    // Code 59 removes the STOPPED preference; every other code writes STOPPED=1.
    if (code == 59) {
        Stmt(settings.settings_db,
             "DELETE FROM DBPreferences WHERE databasename=?1 AND key='STOPPED';")
            .bind(1, name)
            .run();
        return CMD_DONE;
    }
    int slot = dbref_get(name, 0);
    // Only a database with a slot is checked for a reservation and for sessions; one without a
    // slot is marked stopped at once.
    if (slot >= 0) {
        if (!check_db_available(name, AVAIL_TEST))
            return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
        if (dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0)
            return fail(
                c, 7015,
                "The database named \"%s\" is in use by another clients and cannot be stopped.",
                name);
    }
    dbpref_write(nullptr, name, "STOPPED", "1");
    return CMD_DONE;
}

// LOCK and UNLOCK check the named database and take or give back the write
// lock of the session's current database, which is the one the write lock
// belongs to; without a current database there is nothing to lock.
int DoLockUnlockDatabase(client* c, char** args, int code) {
    const std::string stored = database_stored_name(args[0]);
    const char* name = stored.c_str();
    if (!check_db_validname(name))
        return fail(c, 7015, "Database \"%s\" has not a valid name.", name);
    int slot = dbref_get(name, 1);
    if (slot < 0)
        return fail(c, 7015,
                    "Unable to obtain database reference for \"%s\" from shared database queue "
                    "(lock/unlock "
                    "command).",
                    name);
    if (!check_db_available(name, AVAIL_TEST))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    // Code 63 forces the slot's lock open no matter which session holds it, and it skips the
    // current-database test below.
    if (code == 63) {
        dbref_forceunlock(slot);
        return CMD_DONE;
    }
    // Every other code requires the named database to be the session's own slot.
    if (c->dbref != slot) return fail(c, 7015, "Unable to lock database \"%s\".", name);
    // Code 61 fails unless dbref_startwrite returns 1. Code 62 ends the write. Any other code
    // returns CMD_DONE without touching the lock.
    if (code == 61 && dbref_startwrite(c) != 1)
        return fail(c, 7015, "Unable to lock database \"%s\".", name);
    if (code == 62) dbref_endwrite(c);
    return CMD_DONE;
}

// Pointing a database at another folder decides which file every user of
// that name opens: it takes an administrator, or the administrator of that
// database, and never leads to the settings database or the log.
int DoSetDatabasePath(client* c, char** args, int code) {
    const char* path = args[0];
    const char* name = args[1];
    // Only the name is validated; the folder text is used as given, and protection comes from the
    // test of the joined path below.
    if (!check_db_validname(name))
        return fail(c, 7015, "Database \"%s\" has not a valid name.", name);
    get_user_group_id(c);
    if (!c->is_admin && !privilege_row_exists(c, {PRIV_ADMIN, PRIV_DATABASE_ADMIN}, name, "*")) {
        client_seterror(c, 7022, "Insufficient privileges to execute the custom command.");
        return CMD_FAILED;
    }
    char target[KESTRIX_PATH_MAX];
    // The folder joined with the name is the file that later opens would reach;
    // authorizer_protected_file refuses it before any preference is written.
    build_path(target, path, name);
    if (authorizer_protected_file(target))
        return fail(c, 7015, "Database \"%s\" is not accessible.", name);
    // Code 151 writes PATH to the in-memory database and sets custom_db_paths; other codes pass
    // nullptr to dbpref_write.
    if (code == 151) {
        dbpref_write(settings.inmemorydb, name, "PATH", path);
        settings.custom_db_paths = 1;
    } else {
        dbpref_write(nullptr, name, "PATH", path);
    }
    return CMD_DONE;
}

int DoUnlockDBRef(client*, char** args, int) {
    // strtol and strtoll give 0 for text with no leading digits, so such arguments address slot 0
    // and ticket 0.
    int slot = static_cast<int>(strtol(args[0], nullptr, 10));
    int64_t ticket = strtoll(args[1], nullptr, 10);
    dbref_forceunlock_ticket(slot, ticket);
    return CMD_DONE;
}

namespace {

void rename_rows(sqlite3* db, const char* table, const char* old_name, const char* new_name) {
    // Only the fixed table names listed below reach the concatenation; the names themselves are
    // bound.
    std::string sql =
        std::string("UPDATE ") + table + " SET databasename=?1 WHERE databasename=?2;";
    Stmt(db, sql.c_str()).bind(1, new_name).bind(2, old_name).run();
}

}  // namespace

int DoRenameDatabase(client* c, char** args, int) {
    const std::string stored = database_stored_name(args[0]);
    const char* old_name = stored.c_str();
    const char* new_name = args[1];
    if (!check_db_validname(new_name))
        return fail(c, 7015, "Database \"%s\" has not a valid name.", new_name);
    // The old name reaches a path too: it must be a plain file name as well.
    if (!check_db_validname(old_name))
        return fail(c, 7007, "A database named \"%s\" cannot be found.", old_name);
    std::string to = database_path(new_name), from = database_path(old_name);
    // Another spelling of the same name only changes the file name's letters.
    const bool respelled = kestrix_strcmpi(old_name, new_name) == 0;
    // For example, "Sales" renamed to "sales" gives the folder of the current file plus "sales".
    // This keeps a custom folder and skips the existence check, which would match the database's
    // own file.
    if (respelled) to = from.substr(0, from.rfind('/') + 1) + new_name;
    if (!respelled && file_exists(to.c_str()))
        return fail(c, 7015, "Another database named \"%s\" exists on the server.", new_name);
    if (!file_exists(from.c_str()))
        return fail(c, 7007, "A database named \"%s\" cannot be found.", old_name);
    int slot = dbref_get(old_name, 0);
    // A database with sessions is refused; otherwise its slot is freed before the file moves.
    if (slot >= 0 && dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0)
        return fail(c, 7029, "The database named \"%s\" is in use and cannot be deleted.",
                    old_name);
    if (slot >= 0) dbref_free_entry(slot);
    if (!file_rename(from.c_str(), to.c_str()))
        return fail(c, 7015, "Unable to rename database \"%s\" to new name \"%s\".", old_name,
                    new_name);
    // A write-ahead log left over holds committed pages: it moves with the file.
    if (file_exists((from + "-wal").c_str()))
        file_rename((from + "-wal").c_str(), (to + "-wal").c_str());
    // The shared-memory index belongs to the old path and is deleted rather than moved.
    file_delete((from + "-shm").c_str());
    // Grants, preferences and schedule attachments in the settings database follow the new name.
    // So do reservations, locks and preferences in the in-memory database.
    for (const char* table : {"Privileges", "DBPreferences", "SchedDatabase"})
        rename_rows(settings.settings_db, table, old_name, new_name);
    for (const char* table : {"NotAvailableDB", "Locks", "DBPreferences"})
        rename_rows(settings.inmemorydb, table, old_name, new_name);
    // Restore files and backup files are renamed last, after the database file and the rows.
    restore_rename_files(old_name, new_name);
    backup_rename_files(old_name, new_name);
    return CMD_DONE;
}
