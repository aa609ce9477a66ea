// authorizer.cpp - privilege checks of SQL statements.
//
// A check asks whether one of the session's groups holds a Privileges row
// with an accepted code on (database or "*", table or "*"). Accepted codes:
// SELECT also through 101 and 102; INSERT, UPDATE and DELETE also through the
// combined code 100 and 102; every code through ADMIN (3). Administrators and
// the administrator of the database pass without a query.
//
// Answers are cached per session: the key is the SHA-1 of the check's group
// list, code list, database and table, so the same key always means the same
// query; the cache is emptied whenever the rights are reloaded (the privilege
// generation moved) and otherwise overwritten round robin. Every value reaches
// SQL bound.
//
// The authorizer checks each action against the database of the schema it
// names (an attached schema against the database held there, see
// authorizer_attach.cpp). Its memory between callbacks belongs to one
// statement and is emptied by authorizer_prepare before every compile:
// - An allowed DELETE opens a window in which reads of its own table need no
//   SELECT: its WHERE clause. SQLite resolves that clause right after the
//   DELETE callback, so the window closes at the first callback that is not
//   a plain read or function (a subquery being coded, a trigger body); the
//   RETURNING clause is read in the window too, which is why a statement that
//   used the window and returns rows is compiled again without it.
// - An allowed DROP or ALTER lets SQLite's own follow-up writes to
//   sqlite_sequence and sqlite_stat* pass; any other write to those tables
//   needs the write grant on them, as on every table of the database.
// - PRAGMA database_list of a non-administrator is compiled as a read of
//   pragma_database_list without the file column, whose reads answer IGNORE.
// - The record-lock triggers that the server puts on session connections
//   are its own: core/locks.h decides what may happen in and to them.
// The names of internal objects (sqlite_ and the like) are allowed as the
// engine's own, and PRAGMA exceptions go by the pragma's name alone. ATTACH
// and fts3_tokenizer() are judged for administrators too.
#include "core/authorizer.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/auth.h"
#include "core/authorizer_attach.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/digest.h"
#include "core/locks.h"
#include "core/privileges.h"
#include "net/client.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

std::vector<int> accepted_codes(int code) {
    if (code == PRIV_SELECT) return {code, PRIV_ADMIN, 101, 102};
    if (code == PRIV_INSERT || code == PRIV_UPDATE || code == PRIV_DELETE)
        return {code, PRIV_ADMIN, PRIV_INSERT_UPDATE_DELETE, 102};
    return {code, PRIV_ADMIN};
}

// The cache key: the four parts joined by NUL bytes, which no part contains.
Sha1Digest check_key(const client* c, const std::vector<int>& codes, const char* database,
                     const char* table) {
    std::string text = c->group_ids;
    text += '\0';
    for (int code : codes) text += std::to_string(code) + ",";
    text += '\0';
    text += database;
    text += '\0';
    text += table;
    return sha1_bytes(text.data(), text.size());
}

int cached_answer(const client* c, const Sha1Digest& key) {
    for (int i = 0; i < c->auth_cache_used; ++i)
        if (memcmp(c->auth_cache_keys[i], key.data(), key.size()) == 0)
            return c->auth_cache_results[i];
    return -1;
}

void cache_answer(client* c, const Sha1Digest& key, int answer) {
    int slot = c->auth_cache_next;
    memcpy(c->auth_cache_keys[slot], key.data(), key.size());
    c->auth_cache_results[slot] = answer;
    c->auth_cache_next = (slot + 1) % AUTH_CACHE_SIZE;
    if (c->auth_cache_used < AUTH_CACHE_SIZE) ++c->auth_cache_used;
}

bool is_internal(const char* name) {
    return name && kestrix_strncmpi(name, "sqlite_", 7) == 0;
}

const char* const PRAGMA_ALLOWED[] = {
    "read_uncommitted", "encoding",         "full_column_names", "short_column_names",
    "database_list",    "foreign_key_list", "freelist_count",    "index_info",
    "index_list",       "page_count",       "table_info",        "schema_version",
    "user_version",     "integrity_check",
};

bool pragma_allowed(const char* pragma) {
    if (!pragma) return false;
    for (const char* name : PRAGMA_ALLOWED)
        if (kestrix_strcmpi(name, pragma) == 0) return true;
    return false;
}

// The privilege an action needs (0: none) and whether its names are internal.
struct ActionRule {
    int privilege;
    bool check_both;  // the second argument is an object name too (table, index, trigger)
};

ActionRule action_rule(int action) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_ALTER_TABLE:
            return {PRIV_CREATE, true};
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_VIEW:
        case SQLITE_REINDEX:
        case SQLITE_CREATE_VTABLE:
            return {PRIV_CREATE, false};
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TRIGGER:
            return {PRIV_DROP, true};
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE:
            return {PRIV_DROP, false};
        case SQLITE_DELETE:
            return {PRIV_DELETE, false};
        case SQLITE_INSERT:
            return {PRIV_INSERT, false};
        case SQLITE_UPDATE:
            return {PRIV_UPDATE, false};
        case SQLITE_READ:
            return {PRIV_SELECT, false};
        case SQLITE_PRAGMA:
            return {PRIV_PRAGMA, false};
        default:
            return {0, false};
    }
}

// The table a check names: views and REINDEX name none, index and trigger
// actions name their table in the second argument.
const char* checked_table(int action, const char* arg1, const char* arg2) {
    switch (action) {
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_VIEW:
        case SQLITE_DROP_TEMP_VIEW:
        case SQLITE_DROP_VIEW:
        case SQLITE_REINDEX:
            return nullptr;
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TRIGGER:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_PRAGMA:
        case SQLITE_ALTER_TABLE:
            return arg2;
        default:
            return arg1;
    }
}

bool known_action(int action) {
    return action >= SQLITE_CREATE_INDEX && action <= SQLITE_FUNCTION;
}

}  // namespace

int check_sql_authorization(client* c, int code, const char* table) {
    get_user_group_id(c);
    if (c->is_admin || c->is_db_admin) return AUTH_ALLOWED;
    const char* database = c->dbref >= 0 ? dbref_dbname(c->dbref) : "*";
    return check_sql_authorization_on(c, code, database ? database : "*", table);
}

int check_sql_authorization_on(client* c, int code, const char* database, const char* table) {
    get_user_group_id(c);
    if (c->is_admin) return AUTH_ALLOWED;
    if (!database || !database[0]) database = "*";
    if (!c->db_admin_databases.empty() &&
        kestrix_strcmpi(c->db_admin_databases.c_str(), database) == 0)
        return AUTH_ALLOWED;
    if (!table || !table[0]) table = "*";
    std::vector<int> codes = accepted_codes(code);
    Sha1Digest key = check_key(c, codes, database, table);
    int answer = cached_answer(c, key);
    if (answer >= 0) return answer;
    answer = privilege_row_exists(c, codes, database, table) ? AUTH_ALLOWED : AUTH_DENIED;
    cache_answer(c, key, answer);
    return answer;
}

namespace {

int allow_if(bool allowed) {
    return allowed ? SQLITE_OK : SQLITE_DENY;
}

// The privilege check of an action on `schema`; a schema that holds no
// user database is refused.
int check_on_schema(client* c, int code, const char* schema, const char* table) {
    std::string database;
    if (!schema_database(c, schema, &database)) return AUTH_DENIED;
    const char* current = c->dbref >= 0 ? dbref_dbname(c->dbref) : "*";
    if (current && kestrix_strcmpi(current, database.c_str()) == 0)
        return check_sql_authorization(c, code, table);
    return check_sql_authorization_on(c, code, database.c_str(), table);
}

// Engine tables that users may write only with a write grant: the
// AUTOINCREMENT counters and the planner's statistics.
bool is_bookkeeping_table(const char* name) {
    return name && (kestrix_strcmpi(name, "sqlite_sequence") == 0 ||
                    kestrix_strncmpi(name, "sqlite_stat", 11) == 0);
}

bool is_write(int action) {
    return action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE;
}

bool is_drop_or_alter(int action) {
    switch (action) {
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TEMP_INDEX:
        case SQLITE_DROP_TEMP_TABLE:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE:
            return true;
        default:
            return false;
    }
}

// Closes the DELETE window at the first callback that cannot belong to the
// DELETE's WHERE clause.
void track_delete_window(client* c, int action, const char* trigger) {
    if (!c->delete_authorized) return;
    const bool where_clause = !trigger && (action == SQLITE_READ || action == SQLITE_FUNCTION ||
                                           action == SQLITE_RECURSIVE);
    if (!where_clause) c->delete_authorized = 0;
}

bool in_delete_window(const client* c, const char* table, const char* schema) {
    if (!c->delete_authorized || c->authz.strict || !table) return false;
    return kestrix_strcmpi(table, c->authz.delete_table.c_str()) == 0 &&
           kestrix_strcmpi(schema ? schema : "", c->authz.delete_schema.c_str()) == 0;
}

int authorize_read(client* c, const char* table, const char* column, const char* schema) {
    if (is_internal(table)) return SQLITE_OK;
    if (table && kestrix_strcmpi(table, "pragma_database_list") == 0) {
        // Every user may list the schemas (the pragma is on the allow-list);
        // only administrators see their files. Its PRAGMA is compiled when
        // the statement runs.
        c->authz.database_list_read = true;
        return column && kestrix_strcmpi(column, "file") == 0 ? SQLITE_IGNORE : SQLITE_OK;
    }
    if (check_on_schema(c, PRIV_SELECT, schema, table) == AUTH_ALLOWED) return SQLITE_OK;
    if (!in_delete_window(c, table, schema)) return SQLITE_DENY;
    c->authz.delete_read_exempted = true;
    return SQLITE_OK;
}

int authorize_pragma(client* c, const char* pragma, const char* value, const char* schema) {
    if (pragma && kestrix_strcmpi(pragma, "database_list") == 0) {
        // The statement is compiled again as a read without paths; the
        // read's own PRAGMA comes while it runs.
        if (c->authz.compiling) c->authz.rewrite_database_list = true;
        return allow_if(c->authz.compiling || c->authz.database_list_read);
    }
    if (pragma_allowed(pragma)) return SQLITE_OK;
    return allow_if(check_on_schema(c, PRIV_PRAGMA, schema, value) == AUTH_ALLOWED);
}

// The schema an action names: ALTER_TABLE gives it first, the others third.
const char* action_schema(int action, const char* arg1, const char* database) {
    return action == SQLITE_ALTER_TABLE ? arg1 : database;
}

bool internal_object(int action, const char* arg1, const char* arg2, bool check_both) {
    if (action == SQLITE_ALTER_TABLE) return is_internal(arg2);
    return is_internal(arg1) || (check_both && is_internal(arg2));
}

}  // namespace

int kestrix_authorizer(void* user, int action, const char* arg1, const char* arg2,
                       const char* database, const char* trigger) {
    auto* c = static_cast<client*>(user);
    if (!c) return SQLITE_OK;
    get_user_group_id(c);  // an administrator removed from the Admin group stops passing
    if (action == SQLITE_ATTACH) return authorize_attach(c, arg1);
    if (action == SQLITE_DETACH) {
        forget_schema(c, arg1);
        return SQLITE_OK;
    }
    // fts3_tokenizer() hands out and takes raw pointers of the server's
    // memory: from SQL text it is a way to run any code, as load_extension is.
    if (action == SQLITE_FUNCTION && arg2 && kestrix_strcmpi(arg2, "fts3_tokenizer") == 0)
        return SQLITE_DENY;
    if (c->is_admin) return SQLITE_OK;
    if (!known_action(action)) {
        log_system("Unknown code received inside kestrix_authorizer");
        return SQLITE_OK;
    }
    track_delete_window(c, action, trigger);
    const int lock_answer = locks_authorize(action, arg1, arg2, trigger, c->authz.ddl_authorized);
    if (lock_answer != LOCKS_UNDECIDED) return lock_answer;
    if (action == SQLITE_READ) return authorize_read(c, arg1, arg2, database);
    if (action == SQLITE_PRAGMA) return authorize_pragma(c, arg1, arg2, database);
    ActionRule rule = action_rule(action);
    if (rule.privilege == 0) return SQLITE_OK;
    if (internal_object(action, arg1, arg2, rule.check_both)) {
        const bool guarded = is_write(action) && is_bookkeeping_table(arg1);
        if (!guarded || c->authz.ddl_authorized) return SQLITE_OK;
    }
    const char* table = checked_table(action, arg1, arg2);
    int answer = check_on_schema(c, rule.privilege, action_schema(action, arg1, database), table);
    if (answer != AUTH_ALLOWED) return SQLITE_DENY;
    if (action == SQLITE_DELETE) {
        c->delete_authorized = 1;
        c->authz.delete_table = arg1 ? arg1 : "";
        c->authz.delete_schema = database ? database : "";
    }
    if (is_drop_or_alter(action)) c->authz.ddl_authorized = true;
    return SQLITE_OK;
}

namespace {

// Forgets everything one statement taught the authorizer.
void statement_begin(client* c) {
    AuthorizerState& a = c->authz;
    c->delete_authorized = 0;
    a.delete_schema.clear();
    a.delete_table.clear();
    a.delete_read_exempted = false;
    a.strict = false;
    a.compiling = false;
    a.ddl_authorized = false;
    a.rewrite_database_list = false;
    a.database_list_read = false;
}

int compile(client* c, sqlite3* db, const char* sql, sqlite3_stmt** stmt, const char** tail) {
    c->authz.compiling = true;
    int rc = sqlite3_prepare_v2(db, sql, -1, stmt, tail);
    c->authz.compiling = false;
    return rc;
}

const char* const DATABASE_LIST_WITHOUT_FILES =
    "SELECT seq, name, '' AS file FROM pragma_database_list;";

}  // namespace

int authorizer_prepare(client* c, sqlite3* db, const char* sql, sqlite3_stmt** stmt,
                       const char** tail) {
    *stmt = nullptr;
    statement_begin(c);
    int rc = compile(c, db, sql, stmt, tail);
    AuthorizerState& a = c->authz;
    if (rc == SQLITE_OK && *stmt && a.delete_read_exempted && sqlite3_column_count(*stmt) > 0) {
        // Rows out of a DELETE (RETURNING, EXPLAIN) need SELECT like any read.
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        c->delete_authorized = 0;
        a.strict = true;
        rc = compile(c, db, sql, stmt, tail);
        a.strict = false;
    } else if (rc == SQLITE_OK && *stmt && a.rewrite_database_list &&
               !sqlite3_stmt_isexplain(*stmt)) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        rc = compile(c, db, DATABASE_LIST_WITHOUT_FILES, stmt, nullptr);
    }
    const bool list_read = a.database_list_read;  // needed again when the statement runs
    statement_begin(c);
    a.database_list_read = list_read;
    return rc;
}

int authorizer_exec(client* c, const char* sql) {
    return kestrix_exec_with(
        c->db, sql,
        [](void* ctx, sqlite3* db, const char* text, sqlite3_stmt** stmt, const char** tail) {
            return authorizer_prepare(static_cast<client*>(ctx), db, text, stmt, tail);
        },
        c);
}

void privileges_changed() {
    ++settings.privilege_generation;
}
