// schema.cpp - listing tables and indexes and describing table columns.
//
// SHOW TABLES/INDEXES FOR DATABASE name opens the named file on a separate
// connection with its stored key; the name is validated and the user's access
// checked as USE DATABASE does, and a name without a file is refused before
// any open, so no file is ever created. Table names reach the engine's
// pragmas quoted by its own formatter.
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/auth.h"
#include "core/dbhelpers.h"
#include "core/dbkeys.h"
#include "core/dbref.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/paths.h"
#include "server/util.h"

namespace {

// Lists tables other than the engine's sqlite_ tables and kestrix_temp_ tables.
const char* const TABLES_SQL =
    "SELECT name as tablename FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
    "AND name NOT "
    "LIKE 'kestrix_temp_%';";
const char* const INDEXES_SQL = "SELECT name as indexname FROM sqlite_master WHERE type='index';";

struct FieldTypeName {
    const char* declared;
    int type;
};
// A declared type is matched against these names exactly, ignoring case, and yields the numeric
// code beside it.
const FieldTypeName FIELD_TYPES[] = {
    {"integer", 3},         {"smallint", 2},   {"byte", 1},      {"Int64", 19},   {"float", 6},
    {"double", 7},          {"real", 7},       {"blob", 14},     {"binary", 14},  {"long text", 15},
    {"long varbinary", 16}, {"varbinary", 14}, {"MacPICT", 17},  {"boolean", 12}, {"date", 8},
    {"timestamp", 10},      {"time", 9},       {"currency", 11}, {"decimal", 13},
};

int field_type(const char* declared) {
    for (const FieldTypeName& f : FIELD_TYPES)
        if (declared && kestrix_strcmpi(declared, f.declared) == 0) return f.type;
    // Any other declared type, or a null one, gives 5. "INTEGER" gives 3, while "int" and
    // "varchar(20)" give 5.
    return 5;
}

int send(client* c, sqlite3* db, const char* sql) {
    return kestrix_select_internal(c, db, sql) ? CMD_REPLIED : CMD_FAILED;
}

// Runs `sql` on the named database (its own connection) and sends the result.
int show_for_database(client* c, const char* typed_name, const char* sql) {
    const std::string stored = database_stored_name(typed_name);
    const char* name = stored.c_str();
    if (!check_db_validname(name)) {
        client_seterror(c, 7015, "Database \"%s\" is not accessible.", name);
        return CMD_FAILED;
    }
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name);
    if (!file_exists(path)) {
        client_seterror(c, 7007, "No database named \"%s\" exists.", name);
        return CMD_FAILED;
    }
    if (!check_user_has_dbaccess(c, name)) {
        client_seterror(c, 7022, "Insufficient privileges to access database \"%s\".", name);
        return CMD_FAILED;
    }
    if (!check_db_available(name, 1)) {
        client_seterror(c, 7015, "Database \"%s\" is temporary unavailable.", name);
        return CMD_FAILED;
    }
    std::string key = getkey_for_database_text(name);
    sqlite3* db = nullptr;
    if (kestrix_open_key(path, &db, key.empty() ? nullptr : key.c_str()) != SQLITE_OK) {
        client_seterror(c, 7015, "An error occured while trying to open \"%s\".", name);
        // A failed open can still leave a handle, which is closed here. On success, the connection
        // is closed once the result has been sent.
        if (db) sqlite3_close_v2(db);
        return CMD_FAILED;
    }
    int result = send(c, db, sql);
    sqlite3_close_v2(db);
    return result;
}

}  // namespace

namespace {

int not_on_engine(client* c) {
    client_seterror(c, 7015, "Command not supported on an external engine database.");
    return CMD_FAILED;
}

}  // namespace

// Codes: 44 lists tables and 45 lists indexes, either of a named database or of the current one
// for "*". 46 lists the indexes of table args[0]. 47 lists tables, through the engine when the
// session has an external connection.
int DoShowSQLiteMaster(client* c, char** args, int code) {
    if (c->ext_conn && code == 47) return engine_reply_result(c, engine_tables(c));
    if (c->ext_conn && code == 46) return not_on_engine(c);
    const char* sql = code == 45 ? INDEXES_SQL : TABLES_SQL;
    if (code == 44 || code == 45) {
        // Only a name that begins with "*" falls through to the session's own connection, and only
        // when c->db is set.
        if (args[0][0] != '*') return show_for_database(c, args[0], sql);
        if (!c->db) {
            client_seterror(c, 7015,
                            "In order to be able to use the special * character as database name "
                            "you must set a "
                            "valid database with the USE DATABASE command first.");
            return CMD_FAILED;
        }
    }
    // Availability of the session's database is checked for every code that reaches here.
    if (!check_db_available(dbref_dbname(c->dbref), 1)) {
        client_seterror(c, 7015, "Database \"%s\" is temporary unavailable.",
                        dbref_dbname(c->dbref));
        return CMD_FAILED;
    }
    if (code != 46) return send(c, c->db, sql);
    // %Q quotes the table name as an SQL string literal, so o'x becomes 'o''x'.
    char* pragma = sqlite3_mprintf("PRAGMA index_list(%Q);", args[0]);
    int result = send(c, c->db, pragma);
    sqlite3_free(pragma);
    return result;
}

namespace {

// The engine's table_info answers no rows for a name that is neither a table
// nor a view; the client gets the engine's own error for such a name.
bool table_exists(client* c, const char* pragma, const char* table) {
    sqlite3_stmt* probe = nullptr;
    int rc = sqlite3_prepare_v2(c->db, pragma, -1, &probe, nullptr);
    // A null statement (empty SQL) counts as no rows.
    if (rc == SQLITE_OK) rc = probe ? sqlite3_step(probe) : SQLITE_DONE;
    sqlite3_finalize(probe);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE)
        client_seterror(c, SQLITE_ERROR, "no such table: %s", table);
    else
        client_sqlite_error(c, c->db, rc);
    return false;
}

}  // namespace

// Code 48 sends table_info as the engine reports it. Any other code rebuilds it as FieldSchema in
// the scratch database.
int DoShowTableInfo(client* c, char** args, int code) {
    if (c->ext_conn && code == 48) return engine_reply_result(c, engine_tableinfo(c, args[0]));
    if (c->ext_conn) return not_on_engine(c);
    char* pragma = sqlite3_mprintf("PRAGMA table_info(%Q);", args[0]);
    if (!pragma) {
        client_seterror(c, 7003, "Unable to allocate enough memory to handle query request.");
        return CMD_FAILED;
    }
    if (!table_exists(c, pragma, args[0])) {
        sqlite3_free(pragma);
        return CMD_FAILED;
    }
    if (code == 48) {
        int result = send(c, c->db, pragma);
        sqlite3_free(pragma);
        return result;
    }
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) {
        sqlite3_free(pragma);
        client_seterror(c, 7003,
                        "An error occured while trying to obtain in-memory database reference.");
        return CMD_FAILED;
    }
    // Any table left over from an earlier failed call is dropped first, so the CREATE can succeed.
    kestrix_exec(scratch, "DROP TABLE IF EXISTS FieldSchema;");
    int rc = kestrix_exec(
        scratch,
        "CREATE TABLE FieldSchema (ColumnName TEXT, FieldType INTEGER, IsPrimary BOOLEAN, "
        "'NotNULL' BOOLEAN, Length INTEGER DEFAULT 0);");
    Stmt info(c->db, pragma);
    sqlite3_free(pragma);
    if (rc != 0 || !info.ok()) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(rc != 0 ? scratch : c->db));
        return CMD_FAILED;
    }
    Stmt ins(scratch,
             "INSERT INTO FieldSchema (ColumnName, FieldType, IsPrimary, 'NotNULL') VALUES (?1, "
             "?2, ?3, ?4);");
    // In table_info rows, column 1 is the name, 2 the declared type, 3 notnull and 5 the
    // primary-key position (0 when not part of the key). Length keeps its default of 0.
    while ((rc = info.step()) == SQLITE_ROW) {
        std::string type = info.text_at(2);
        ins.bind(1, info.text_at(1))
            .bind(2, field_type(type.c_str()))
            .bind(3, info.int_at(5))
            .bind(4, info.int_at(3));
        ins.run();
        // The insert is reset after each row so that one prepared statement serves every column.
        ins.reset();
    }
    // On a step error, FieldSchema is left in place until the next call drops it.
    if (rc != SQLITE_DONE) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(c->db));
        return CMD_FAILED;
    }
    int result = send(c, scratch, "SELECT * FROM FieldSchema;");
    kestrix_exec(scratch, "DROP TABLE FieldSchema;");
    return result;
}
