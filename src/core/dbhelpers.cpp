// dbhelpers.cpp - execution helpers, the keyed open, name and path checks.
#include "core/dbhelpers.h"

#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "codec/codec.h"
#include "core/digest.h"
#include "core/sqlite_raii.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/prefs.h"
#include "server/settings.h"
#include "server/util.h"

// Compiles each statement of `sql` in turn through `prepare` (handed `ctx`) and steps it once. It
// returns -1 without a connection, 1 without text, and 0 once the text is used up. Otherwise it
// returns the first code that is neither SQLITE_OK nor SQLITE_DONE, so a statement that yields a
// row stops the run with SQLITE_ROW.
int kestrix_exec_with(sqlite3* db, const char* sql, exec_prepare_fn prepare, void* ctx) {
    if (!db) return -1;
    if (!sql) return 1;
    const char* p = sql;
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        // Text shorter than two characters, or text starting with ';', ends the run with success.
        // After "SELECT 1;" the tail is "", so the loop stops; "; SELECT 1" runs nothing.
        if (strlen(p) < 2 || *p == ';') return 0;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = prepare(ctx, db, p, &stmt, &tail);
        if (rc != SQLITE_OK) {
            // The prepare callback may have left a statement behind on failure; finalizing a null
            // statement is harmless.
            sqlite3_finalize(stmt);
            return rc;
        }
        if (!stmt) {  // only a comment or white space was left
            return 0;
        }
        rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_OK && rc != SQLITE_DONE) return rc;
        // A null tail counts as the end of the text, so the next pass stops at the length check.
        p = tail ? tail : "";
    }
}

int kestrix_exec(sqlite3* db, const char* sql) {
    return kestrix_exec_with(
        db, sql,
        [](void*, sqlite3* d, const char* text, sqlite3_stmt** stmt, const char** tail) {
            return sqlite3_prepare_v2(d, text, -1, stmt, tail);
        },
        nullptr);
}

int kestrix_start_transaction(sqlite3* db) {
    // Opens a write transaction only in autocommit mode; IMMEDIATE takes the write lock at once.
    // Inside an open transaction it does nothing and returns 0.
    return sqlite3_get_autocommit(db) ? kestrix_exec(db, "BEGIN IMMEDIATE;") : 0;
}

// Both this and rollback return 0 without running anything when no transaction is open.
int kestrix_commit(sqlite3* db) {
    return sqlite3_get_autocommit(db) ? 0 : kestrix_exec(db, "COMMIT;");
}

int kestrix_rollback(sqlite3* db) {
    return sqlite3_get_autocommit(db) ? 0 : kestrix_exec(db, "ROLLBACK;");
}

// Counts rows by stepping to the end. A failed compile or a step error also answers 0, the same as
// an empty result.
int kestrix_count_select(sqlite3* db, const char* query) {
    if (!query || !query[0]) return 0;
    Stmt st(db, query);
    if (!st.ok()) return 0;
    int n = 0;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) ++n;
    return rc == SQLITE_DONE ? n : 0;
}

// With a null buffer the answer is a sqlite3_malloc64 copy, freed by the caller with sqlite3_free.
// With a buffer, the value plus its NUL must fit: size 8 holds at most 7 characters, otherwise the
// answer is nullptr.
char* kestrix_singlecolumn_select(sqlite3* db, const char* query, int column, char* buffer,
                                  size_t size) {
    if (!query || !query[0]) return nullptr;
    Stmt st(db, query);
    if (!st.ok() || st.step() != SQLITE_ROW || st.is_null(column)) return nullptr;
    std::string v = st.text_at(column);
    if (!buffer) {
        char* copy = static_cast<char*>(sqlite3_malloc64(v.size() + 1));
        if (copy) memcpy(copy, v.c_str(), v.size() + 1);
        return copy;
    }
    if (v.size() >= size) return nullptr;
    memcpy(buffer, v.c_str(), v.size() + 1);
    return buffer;
}

// `def` comes back only for empty text, a failed compile or no row.
int64_t kestrix_singlecolumn_select_int64(sqlite3* db, const char* query, int column, int64_t def) {
    if (!query || !query[0]) return def;
    Stmt st(db, query);
    if (!st.ok() || st.step() != SQLITE_ROW) return def;
    return st.int64_at(column);
}

int kestrix_singlecolumn_select_int(sqlite3* db, const char* query, int column, int def) {
    // The 64-bit value is narrowed to int.
    return static_cast<int>(kestrix_singlecolumn_select_int64(db, query, column, def));
}

int kestrix_open_key_len(const char* path, sqlite3** db, const void* key, int keylen,
                         int extra_flags) {
    *db = nullptr;
    // Files opened from here go through the encrypting file layer.
    kestrix_codec_register();
    // URI filenames are enabled, so the "file:...?hexkey=" form from kestrix_key_uri opens here.
    // Whenever a handle is produced, *db stays set even on error, and the caller must close it.
    int rc = sqlite3_open_v2(
        path, db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | extra_flags,
        nullptr);
    if (!*db) return rc;
    if (rc == SQLITE_OK) {
        // The key goes on before the first page is read.
        if (key && keylen > 0)
            rc = sqlite3_key_v2(*db, "main", key, keylen);
        else
            rc = sqlite3_key_v2(*db, "main", nullptr, 0);
        if (rc != SQLITE_OK) return rc;
    }
    // Reading page 1 tells a wrong key (or a file that is no database).
    int probe =
        kestrix_exec(*db, "UPDATE non_existing_table SET non_existing_column=1 WHERE rowid=-1");
    if (probe == SQLITE_NOTADB) return SQLITE_NOTADB;
    return rc;
}

int kestrix_open_key(const char* path, sqlite3** db, const char* key, int extra_flags) {
    // The key length comes from strlen, so a null key means no key.
    return kestrix_open_key_len(path, db, key, key ? static_cast<int>(strlen(key)) : 0,
                                extra_flags);
}

// Percent-encodes every byte outside letters, digits and "/-_.~". For example, "my db" becomes
// "file:my%20db". A non-empty key is appended as a hexkey parameter holding its bytes in hex.
std::string kestrix_key_uri(const char* path, const char* key) {
    std::string uri = "file:";
    for (const char* p = path; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            char esc[4];
            snprintf(esc, sizeof(esc), "%%%02X", c);
            uri += esc;
        }
    }
    if (key && key[0]) uri += "?hexkey=" + hex_lower(key, strlen(key));
    return uri;
}

namespace {

// First column of the first row as text; false when the query fails or has no row.
bool single_text(sqlite3* db, const char* sql, std::string* out) {
    Stmt st(db, sql);
    if (!st.ok()) return false;
    int rc = st.step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return false;
    *out = rc == SQLITE_ROW ? st.text_at(0) : std::string();
    return true;
}

}  // namespace

// Returns 1 once the connection is in WAL mode. Otherwise it logs the reason, copies it to
// *message when given, and returns 0.
int kestrix_enable_wal(sqlite3* db, const char* name, std::string* message) {
    char msg[1024];
    std::string mode;
    if (!single_text(db, "PRAGMA journal_mode;", &mode)) {
        snprintf(msg, sizeof(msg),
                 "An error occured while executing PRAGMA journal_mode on database \"%s\": %s",
                 name, sqlite3_errmsg(db));
    } else if (kestrix_strcmpi(mode.c_str(), "wal") == 0) {
        return 1;
    } else {
        // The journal mode cannot change inside a transaction. Without a message pointer, an open
        // transaction is committed first; with one, it is left open and the switch may fail.
        if (!message && !sqlite3_get_autocommit(db)) kestrix_exec(db, "COMMIT;");
        if (!single_text(db, "PRAGMA journal_mode=WAL;", &mode)) {
            snprintf(
                msg, sizeof(msg),
                "An error occured while executing PRAGMA journal_mode=WAL on database \"%s\": %s",
                name, sqlite3_errmsg(db));
        } else if (kestrix_strcmpi(mode.c_str(), "wal") == 0) {
            return 1;
        } else {
            snprintf(msg, sizeof(msg), "Unable to set database \"%s\" in wal mode.", name);
        }
    }
    if (message) *message = msg;
    log_system(msg);
    return 0;
}

int check_db_validname(const char* name) {
    // Returns 1 for a usable name and 0 otherwise. Rejected: empty names, a leading dot, names
    // longer than DB_NAME_MAX, any reserved fragment anywhere (for example "x-wal"), and quote,
    // slash, backslash or pipe characters.
    if (!name || !name[0] || name[0] == '.') return 0;
    if (strlen(name) > DB_NAME_MAX) return 0;
    static const char* const forbidden[] = {
        "kestrix_mvcc_", "kestrix_temp_", "kestrix_temp2_", "kestrix_plugin_",
        "-journal",      "-wal",          "-shm",           "sqlite-"};
    for (const char* f : forbidden)
        if (strstr(name, f)) return 0;
    if (strpbrk(name, "'/\\|")) return 0;
    return 1;
}

// Operation 2 clears the mark and returns 1. Operation 1 only asks. Any other value also claims
// the name when it is free. The mutex makes check-and-insert atomic: of two claims with 0, the
// first gets 1, the second 0. A null name is always available.
int check_db_available(const char* name, int operation) {
    if (!name) return 1;
    std::lock_guard<std::mutex> g(settings.availability_mutex);
    if (operation == 2) {
        Stmt(settings.inmemorydb, "DELETE FROM NotAvailableDB WHERE databasename=?1;")
            .bind(1, name)
            .run();
        return 1;
    }
    Stmt probe(settings.inmemorydb,
               "SELECT count(*) FROM NotAvailableDB WHERE databasename=?1 LIMIT 1;");
    probe.bind(1, name);
    if (probe.step() == SQLITE_ROW && probe.int_at(0) > 0) return 0;
    if (operation == 1) return 1;
    Stmt(settings.inmemorydb, "INSERT INTO NotAvailableDB (databasename) VALUES (?1);")
        .bind(1, name)
        .run();
    return 1;
}

namespace {

// PATH of a database from a DBPreferences table, or "".
std::string stored_db_value(sqlite3* db, const char* name, const char* key) {
    // Answers "" when there is no row, the value is NULL, or the compile fails.
    Stmt st(db, "SELECT value FROM DBPreferences WHERE databasename=?1 AND key=?2;");
    st.bind(1, name).bind(2, key);
    if (st.ok() && st.step() == SQLITE_ROW && !st.is_null(0)) return st.text_at(0);
    return {};
}

// The entry of `folder` that equals `name` ignoring case, or "" when none.
std::string entry_ignoring_case(const std::string& folder, const char* name) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return {};
    std::string found;
    while (const dirent* e = readdir(dir)) {
        if (kestrix_strcmpi(e->d_name, name) == 0) {
            found = e->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace

// Database names compare without regard to case everywhere (grants,
// preferences, references): so does the file, "SHOP" being the file "shop"
// when that is the one that exists.
void get_path_to_database(char* buffer, const char* name) {
    std::string folder;
    // The folder comes from the in-memory preferences (only with custom paths), then the settings
    // database, then the default databases folder.
    if (settings.custom_db_paths) folder = stored_db_value(settings.inmemorydb, name, "PATH");
    if (folder.empty()) folder = stored_db_value(settings.settings_db, name, "PATH");
    if (folder.empty()) {
        char def[KESTRIX_PATH_MAX];
        get_path_to_databases_folder(def);
        folder = def;
    }
    build_path(buffer, folder.c_str(), name);
    // The case-insensitive scan runs only when the exact file is missing and the name is valid. It
    // takes the first match in directory order.
    if (file_exists(buffer) || !check_db_validname(name)) return;
    const std::string stored = entry_ignoring_case(folder, name);
    if (!stored.empty()) build_path(buffer, folder.c_str(), stored.c_str());
}

std::string database_stored_name(const char* name) {
    // Returns the spelling found on disk: "SHOP" gives "shop" when only that file exists.
    // Otherwise the name comes back unchanged.
    if (!name || !check_db_validname(name)) return name ? name : "";
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name);
    const char* slash = strrchr(path, '/');
    const char* stored = slash ? slash + 1 : path;
    return kestrix_strcmpi(stored, name) == 0 ? std::string(stored) : std::string(name);
}

int getstopped_for_database(const char* name) {
    // Any stored STOPPED value that parses as non-zero means the database is stopped.
    return kestrix_parse_int64(stored_db_value(settings.settings_db, name, "STOPPED").c_str()) != 0;
}

int getrestore_for_database(const char* name) {
    return kestrix_parse_int64(stored_db_value(settings.settings_db, name, "RESTORE").c_str()) != 0;
}

int is_valid_sqlite3_database_using_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    char head[15];
    size_t n = fread(head, 1, sizeof(head), f);
    fclose(f);
    // Files shorter than the 15 header bytes are rejected. The comparison skips the header's
    // trailing NUL.
    return n == sizeof(head) && memcmp(head, "SQLite format 3", 15) == 0;
}

void cleanup_databases() {
    char folder[KESTRIX_PATH_MAX];
    get_path_to_databases_folder(folder);
    DIR* dir = dir_init(folder);
    while (const char* name = dir_read(dir)) {
        // Deletes every file of the databases folder whose name contains either fragment anywhere.
        if (strstr(name, "_temp_") || strstr(name, "brnx_mvcc_")) {
            char path[KESTRIX_PATH_MAX];
            build_path(path, folder, name);
            file_delete(path);
        }
    }
}
