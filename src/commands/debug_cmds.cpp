// debug_cmds.cpp - the administrator's debug queries on the server's internal
// databases (SHOW DEBUG_MEM, DEBUG_PREF, DEBUG_DBREF, DEBUG_CLIENT_MEM,
// DEBUG_CLIENT_TEMP, DEBUG_LIST_DBREF, DEBUG_LOG) and the folder check SHOW
// DEBUG_PATH.
//
// A debug query runs the statement the administrator typed (the request text
// after its first two words) on an internal database. The internal databases
// are shared by every thread and hold what the server runs on (users and
// their password digests, sessions, locks, write tickets), so a debug query
// never touches them:
// - it runs on a private in-memory copy of the target, taken with the
//   engine's online backup through the target's own connection (so no file
//   lock is taken that could fail a concurrent writer), and closed before the
//   handler returns: no handle outlives the request;
// - the copy's connection admits only reading: its authorizer allows SELECT,
//   reads, functions, recursive queries and schema-reading PRAGMAs, and
//   nothing else (no write, no ATTACH, no transaction), and the prepared
//   statement must be read-only as well;
// - the statement runs under the session's time-out (a progress handler ends
//   it), one value may not exceed the output bound and neither may the whole
//   result, which is copied into the session's scratch database and sent
//   from there as one cursor.
// So a debug query can neither change the settings database's Users table
// nor anything else, nor hold a worker or the heap beyond its bounds. It does
// not read the stored password digests either: they read as NULL.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

enum DebugCode {
    DEBUG_MEM = 3,
    DEBUG_PREF = 4,
    DEBUG_DBREF = 5,
    DEBUG_CLIENT_MEM = 6,
    DEBUG_CLIENT_TEMP = 7,
    DEBUG_LIST_DBREF = 8,
    DEBUG_PATH = 9,
    DEBUG_PATH_DATABASE = 10,
    DEBUG_LOG = 11,
};

constexpr const char* RESULT_TABLE = "debug_result";
constexpr const char* NO_SCRATCH =
    "An error occured while trying to obtain in-memory database reference.";
constexpr int64_t MIN_OUTPUT_BYTES = 1 << 20;
constexpr int DEFAULT_SECONDS = 30;  // when neither the session nor MAX_TIMEOUT bounds it

int fail(client* c, int code, const std::string& message) {
    client_seterror(c, code, "%s", message.c_str());
    return CMD_FAILED;
}

// The most bytes of values one debug result may carry.
int64_t output_bound() {
    return std::max<int64_t>(settings.max_memalloc.load(), MIN_OUTPUT_BYTES);
}

// The statement: the request text after its first two words.
std::string statement_text() {
    const char* p = command_current_text();
    if (!p) return std::string();
    auto skip_blanks = [&p] {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    };
    for (int word = 0; word < 2; ++word) {
        skip_blanks();
        while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
    }
    skip_blanks();
    return p;
}

// The connection a debug query reads a copy of, or NULL.
sqlite3* debug_source(client* c, int code) {
    switch (code) {
        case DEBUG_MEM:
            return settings.inmemorydb;
        case DEBUG_PREF:
            return settings.settings_db;
        case DEBUG_DBREF:
            return dbref_memdb();
        case DEBUG_CLIENT_MEM:
            return client_scratch_db(c);
        case DEBUG_CLIENT_TEMP:
            return c->tempdb;
        default:
            return nullptr;
    }
}

const char* usage(int code) {
    switch (code) {
        case DEBUG_MEM:
            return "Usage: SHOW DEBUG_MEM <sql> (a query on the in-memory bookkeeping database).";
        case DEBUG_PREF:
            return "Usage: SHOW DEBUG_PREF <sql> (a query on the settings database).";
        case DEBUG_DBREF:
            return "Usage: SHOW DEBUG_DBREF <sql> (a query on the write-ticket queue database).";
        case DEBUG_CLIENT_MEM:
            return "Usage: SHOW DEBUG_CLIENT_MEM <sql> (a query on this session's scratch "
                   "database).";
        case DEBUG_CLIENT_TEMP:
            return "Usage: SHOW DEBUG_CLIENT_TEMP <sql> (a query on this session's temporary "
                   "database).";
        default:
            return "SHOW DEBUG_LOG takes no statement: read the log with SHOW LAST <n> ROWS FROM "
                   "LOG [ORDER DESC] or SHOW LOG FROM <date> TO <date> [ORDER DESC].";
    }
}

// A private in-memory copy of the main database of `source`.
DbHandle snapshot_of(sqlite3* source, std::string* error) {
    sqlite3* raw = nullptr;
    const int open_rc = sqlite3_open(":memory:", &raw);
    DbHandle copy(raw);
    if (open_rc != SQLITE_OK) {
        *error = raw ? sqlite3_errmsg(raw) : "out of memory";
        return nullptr;
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", source, "main");
    if (!backup) {
        *error = sqlite3_errmsg(copy.get());
        return nullptr;
    }
    int rc = SQLITE_OK;
    // The source is busy only while another thread holds a write open on it.
    for (int attempt = 0; attempt < 100; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        usleep(10 * 1000);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errstr(rc);
        return nullptr;
    }
    return copy;
}

// PRAGMAs that name a schema object and only read it; any other PRAGMA is
// allowed only as a query without an argument.
bool pragma_reads(const char* name, const char* argument) {
    static const char* const SCHEMA_READERS[] = {
        "table_info", "table_xinfo",      "table_list",        "index_info",      "index_xinfo",
        "index_list", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
    };
    if (!argument) return true;
    for (const char* reader : SCHEMA_READERS)
        if (name && kestrix_strcmpi(name, reader) == 0) return true;
    return false;
}

bool same_name(const char* a, const char* b) {
    return a && kestrix_strcmpi(a, b) == 0;
}

// What a debug query may read. Stored password digests read as NULL: a clear
// login accepts a digest in place of the password, so it never leaves the
// server, here as in every listing. The raw pages of the copy are not read.
int authorize_read(const char* table, const char* column) {
    if (same_name(table, "Users") && same_name(column, "password")) return SQLITE_IGNORE;
    if (same_name(table, "sqlite_dbpage")) return SQLITE_DENY;
    return SQLITE_OK;
}

int read_only_authorizer(void*, int action, const char* a1, const char* a2, const char*,
                         const char*) {
    switch (action) {
        case SQLITE_READ:
            return authorize_read(a1, a2);
        case SQLITE_SELECT:
        case SQLITE_FUNCTION:
        case SQLITE_RECURSIVE:
            return SQLITE_OK;
        case SQLITE_PRAGMA:
            return pragma_reads(a1, a2) ? SQLITE_OK : SQLITE_DENY;
        case SQLITE_UPDATE:
            // The engine asks this while it sets up a table-valued PRAGMA
            // (pragma_table_info(...)); a statement that really writes the
            // schema is refused as not read-only, and defensive mode forbids
            // it anyway.
            return same_name(a1, "sqlite_master") ? SQLITE_OK : SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

// When a debug query has to stop.
struct QueryDeadline {
    client* c = nullptr;
    std::chrono::steady_clock::time_point until;
    bool expired = false;
};

int deadline_passed(void* arg) {
    auto* d = static_cast<QueryDeadline*>(arg);
    if (!settings.running || d->c->is_disconnecting) return 1;
    if (std::chrono::steady_clock::now() < d->until) return 0;
    d->expired = true;
    return 1;
}

int seconds_allowed(const client* c) {
    if (c->timeout > 0) return c->timeout;
    return settings.max_timeout > 0 ? settings.max_timeout.load() : DEFAULT_SECONDS;
}

void restrict_to_reading(sqlite3* db, QueryDeadline* deadline) {
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH,
                  static_cast<int>(std::min<int64_t>(output_bound(), 1000000000)));
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_set_authorizer(db, read_only_authorizer, nullptr);
    sqlite3_progress_handler(db, 1000, deadline_passed, deadline);
}

int64_t value_bytes(sqlite3_stmt* st, int i) {
    const int type = sqlite3_column_type(st, i);
    if (type == SQLITE_TEXT || type == SQLITE_BLOB) return sqlite3_column_bytes(st, i);
    return 8;
}

// The scratch table for the rows of `rows`: its columns named as the
// statement's, typed as declared.
bool create_result_table(sqlite3* scratch, sqlite3_stmt* rows) {
    std::string create = std::string("CREATE TABLE ") + RESULT_TABLE + " (";
    for (int i = 0; i < sqlite3_column_count(rows); ++i) {
        const char* type = sqlite3_column_decltype(rows, i);
        char* column = sqlite3_mprintf("%s\"%w\" %s", i ? ", " : "", sqlite3_column_name(rows, i),
                                       type ? type : "");
        create += column;
        sqlite3_free(column);
    }
    create += ");";
    return kestrix_exec(scratch, create.c_str()) == SQLITE_OK;
}

// Steps `rows` into the result table within the output bound; false with
// the session error set.
bool copy_result(client* c, sqlite3* scratch, sqlite3_stmt* rows, const QueryDeadline& deadline) {
    const int n = sqlite3_column_count(rows);
    std::string insert = std::string("INSERT INTO ") + RESULT_TABLE + " VALUES (?";
    for (int i = 1; i < n; ++i) insert += ", ?";
    insert += ");";
    Stmt ins(scratch, insert.c_str());
    const int64_t bound = output_bound();
    int64_t bytes = 0;
    int rc;
    while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i) {
            bytes += value_bytes(rows, i) + 4;
            sqlite3_bind_value(ins.get(), i + 1, sqlite3_column_value(rows, i));
        }
        if (bytes > bound) {
            fail(c, ERR_GENERIC,
                 "The result of the debug query exceeds " + std::to_string(bound) +
                     " bytes; narrow it (LIMIT, fewer columns).");
            return false;
        }
        if (ins.run() != SQLITE_DONE) {
            fail(c, ERR_SQLITE, sqlite3_errmsg(scratch));
            return false;
        }
        ins.reset();
    }
    if (rc == SQLITE_DONE) return true;
    if (deadline.expired)
        fail(c, ERR_GENERIC,
             "The debug query was stopped after " + std::to_string(seconds_allowed(c)) +
                 " seconds.");
    else
        client_sqlite_error(c, sqlite3_db_handle(rows), rc);
    return false;
}

// Prepares the statement on the read-only copy; NULL with the session error set.
sqlite3_stmt* prepare_reading(client* c, sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
    if (rc != SQLITE_OK || !st) {
        sqlite3_finalize(st);
        if (rc != SQLITE_OK)
            client_sqlite_error(c, db, rc);
        else
            fail(c, 7026, "The debug command holds no statement.");
        return nullptr;
    }
    while (tail && *tail && (isspace(static_cast<unsigned char>(*tail)) || *tail == ';')) ++tail;
    const char* refusal = nullptr;
    if (tail && *tail)
        refusal = "A debug command runs one statement.";
    else if (!sqlite3_stmt_readonly(st))
        refusal = "A debug command only reads.";
    else if (sqlite3_column_count(st) == 0)
        refusal = "Query returned zero columns.";
    if (refusal) {
        sqlite3_finalize(st);
        fail(c, ERR_GENERIC, refusal);
        return nullptr;
    }
    return st;
}

int run_debug_query(client* c, sqlite3* source, const std::string& sql) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) return fail(c, ERR_MEMORY, NO_SCRATCH);
    std::string error;
    DbHandle copy = snapshot_of(source, &error);
    if (!copy) return fail(c, ERR_GENERIC, "Unable to read the database: " + error);
    QueryDeadline deadline;
    deadline.c = c;
    deadline.until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_allowed(c));
    restrict_to_reading(copy.get(), &deadline);
    sqlite3_stmt* rows = prepare_reading(c, copy.get(), sql);
    if (!rows) return CMD_FAILED;
    const std::string drop = std::string("DROP TABLE IF EXISTS ") + RESULT_TABLE + ";";
    kestrix_exec(scratch, drop.c_str());
    bool ok = create_result_table(scratch, rows);
    if (!ok) fail(c, ERR_SQLITE, sqlite3_errmsg(scratch));
    ok = ok && copy_result(c, scratch, rows, deadline);
    sqlite3_finalize(rows);
    copy.reset();
    const std::string select = std::string("SELECT * FROM ") + RESULT_TABLE + ";";
    ok = ok && kestrix_select_internal(c, scratch, select.c_str());
    kestrix_exec(scratch, drop.c_str());
    return ok ? CMD_REPLIED : CMD_FAILED;
}

int list_dbrefs(client* c) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) return fail(c, ERR_MEMORY, NO_SCRATCH);
    dbref_debug_list(scratch);
    const bool sent = kestrix_select_internal(c, scratch, "SELECT * FROM dbref_debug;");
    kestrix_exec(scratch, "DROP TABLE IF EXISTS dbref_debug;");
    return sent ? CMD_REPLIED : CMD_FAILED;
}

// The folder a DEBUG_PATH argument names: a folder word, or a path itself.
std::string named_folder(const char* word) {
    char path[KESTRIX_PATH_MAX];
    if (kestrix_strcmpi(word, "BACKUP") == 0)
        get_path_to_backup_folder(path);
    else if (kestrix_strcmpi(word, "DATABASES") == 0)
        get_path_to_databases_folder(path);
    else if (kestrix_strcmpi(word, "RESTORE") == 0)
        get_path_to_restore_folder(path);
    else
        return word;
    return path;
}

}  // namespace

int DoDebugCommand(client* c, char**, int code) {
    if (code == DEBUG_LIST_DBREF) return list_dbrefs(c);
    if (code == DEBUG_LOG) return fail(c, 7026, usage(code));
    const std::string sql = statement_text();
    if (sql.empty()) return fail(c, 7026, usage(code));
    sqlite3* source = debug_source(c, code);
    if (!source) {
        return fail(c, ERR_GENERIC,
                    code == DEBUG_CLIENT_TEMP ? "This session has no temporary database."
                                              : "The database of this debug command is not open.");
    }
    return run_debug_query(c, source, sql);
}

int DoDebugPathCommand(client* c, char** args, int code) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) return fail(c, ERR_MEMORY, NO_SCRATCH);
    const std::string folder = named_folder(args[0]);
    kestrix_exec(scratch, "DROP TABLE IF EXISTS DEBUG_PATH;");
    kestrix_exec(scratch,
                 "CREATE TABLE DEBUG_PATH (id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT, value "
                 "TEXT, result TEXT);");
    {
        Stmt ins(scratch, "INSERT INTO DEBUG_PATH (key, value, result) VALUES (?1, ?2, ?3);");
        auto row = [&ins](const char* key, const std::string& value, int result) {
            ins.bind(1, key).bind(2, value).bind(3, std::to_string(result)).run();
            ins.reset();
        };
        row("PATH_EXISTS", folder, file_exists(folder.c_str()) ? 1 : 0);
        row("PATH_IS_FOLDER", folder, is_directory(folder.c_str()) ? 1 : 0);
        if (code == DEBUG_PATH_DATABASE) {
            const char* name = args[1];
            row("DBREF", name, check_db_validname(name) ? dbref_get(name, 1) : -1);
            char joined[KESTRIX_PATH_MAX];
            build_path(joined, folder.c_str(), name);
            row("PATH_EXISTS", joined, file_exists(joined) ? 1 : 0);
        }
    }
    const bool sent = kestrix_select_internal(c, scratch, "SELECT * FROM DEBUG_PATH ORDER BY id");
    kestrix_exec(scratch, "DROP TABLE IF EXISTS DEBUG_PATH;");
    return sent ? CMD_REPLIED : CMD_FAILED;
}
