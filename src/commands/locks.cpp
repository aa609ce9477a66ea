// locks.cpp - the record and table lock commands: LOCK / UNLOCK RECORD,
// UNLOCK RECORD WITH ID, LOCK / UNLOCK TABLE and SHOW LOCKED RECORDS.
//
// The locks themselves, their triggers and their check live in core/locks.h;
// these handlers validate what the client sent and report. A record id is a
// decimal integer or the command is refused; table names reach SQL only as
// quoted identifiers or bound values. The command engine has already checked
// the write grant (INSERT, UPDATE or DELETE) on the named table of the
// current database; UNLOCK RECORD WITH ID names no table, so its handler
// checks the same grant on the table of the lock it removes, and SHOW LOCKED
// RECORDS lists only the locks of databases the user may open.
#include <sqlite3.h>

#include <map>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/auth.h"
#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/locks.h"
#include "core/privileges.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/util.h"

namespace {

enum LockCode {
    LOCK_RECORD = 140,
    UNLOCK_RECORD = 141,
    UNLOCK_RECORD_ID = 142,
    LOCK_TABLE = 143,
    UNLOCK_TABLE = 144,
};

int fail_not_integer(client* c, const char* text) {
    client_seterror(c, 7015, "Record id \"%s\" is not an integer.", text);
    return CMD_FAILED;
}

// Whether the row exists in the table of the session's database, asked on
// the session's own connection (so under the user's read grant).
bool record_exists(client* c, const char* table, int64_t rowid) {
    char* sql = sqlite3_mprintf("SELECT 1 FROM main.\"%w\" WHERE rowid=?1;", table);
    if (!sql) return false;
    sqlite3_stmt* stmt = nullptr;
    const int rc = authorizer_prepare(c, c->db, sql, &stmt, nullptr);
    sqlite3_free(sql);
    bool found = false;
    if (rc == SQLITE_OK && stmt) {
        sqlite3_bind_int64(stmt, 1, rowid);
        found = sqlite3_step(stmt) == SQLITE_ROW;
    }
    sqlite3_finalize(stmt);
    return found;
}

int lock_record(client* c, const char* text, const char* table) {
    auto rowid = locks_parse_id(text);
    if (!rowid) return fail_not_integer(c, text);
    const long long r = *rowid;
    if (r == 0) {
        client_seterror(c, 7015,
                        "Record with rowid 0 on table %s cannot be locked (LOCK TABLE locks the "
                        "whole table).",
                        table);
        return CMD_FAILED;
    }
    if (!record_exists(c, table, r)) {
        client_seterror(c, 7015, "Record with rowid %lld on table %s does not exists.", r, table);
        return CMD_FAILED;
    }
    switch (locks_lock_record(c, table, r)) {
        case LockOutcome::Taken:
        case LockOutcome::AlreadyOwn:
            return CMD_DONE;
        case LockOutcome::HeldByOther:
            client_seterror(c, 7024, "Record with rowid %lld on table %s is already locked.", r,
                            table);
            return CMD_FAILED;
        default:
            client_seterror(c, 7015, "Record with rowid %lld on table %s cannot be locked.", r,
                            table);
            return CMD_FAILED;
    }
}

int lock_table(client* c, const char* table) {
    switch (locks_lock_table(c, table)) {
        case LockOutcome::Taken:
        case LockOutcome::AlreadyOwn:
            return CMD_DONE;
        case LockOutcome::HeldByOther:
            client_seterror(c, 7024, "Table %s is already locked.", table);
            return CMD_FAILED;
        case LockOutcome::OthersInTable:
            client_seterror(
                c, 7015, "Table %s already contains locked records and cannot be locked.", table);
            return CMD_FAILED;
        default:
            client_seterror(c, 7015, "Table %s cannot be locked.", table);
            return CMD_FAILED;
    }
}

// Whether the session may remove `lock`: the write grant on its table, as
// UNLOCK RECORD ... ON TABLE needs.
bool may_unlock(client* c, const LockRow& lock) {
    get_user_group_id(c);
    if (c->is_admin) return true;
    if (kestrix_strcmpi(c->db_admin_databases.c_str(), lock.database.c_str()) == 0) return true;
    return privilege_row_exists(
        c, {PRIV_INSERT, PRIV_UPDATE, PRIV_DELETE, PRIV_INSERT_UPDATE_DELETE, PRIV_ADMIN},
        lock.database.c_str(), lock.table.c_str());
}

int unlock_by_id(client* c, const char* text) {
    auto id = locks_parse_id(text);
    if (!id) {
        client_seterror(c, 7015, "Lock id \"%s\" is not an integer.", text);
        return CMD_FAILED;
    }
    auto lock = locks_find(*id);
    if (!lock) return CMD_DONE;
    if (!may_unlock(c, *lock)) {
        client_seterror(c, 7022, "Insufficient privileges to execute the custom command.");
        return CMD_FAILED;
    }
    locks_remove(*id);
    return CMD_DONE;
}

}  // namespace

int DoLockUnlockRecord(client* c, char** args, int code) {
    switch (code) {
        case LOCK_RECORD:
            return lock_record(c, args[0], args[1]);
        case UNLOCK_RECORD: {
            auto rowid = locks_parse_id(args[0]);
            if (!rowid) return fail_not_integer(c, args[0]);
            locks_unlock_record(c, args[1], *rowid);
            return CMD_DONE;
        }
        case UNLOCK_RECORD_ID:
            return unlock_by_id(c, args[0]);
        case LOCK_TABLE:
            return lock_table(c, args[0]);
        case UNLOCK_TABLE:
            locks_unlock_table(c, args[0]);
            return CMD_DONE;
        default:
            return CMD_DECLINED;
    }
}

int DoShowLockedRecords(client* c, char**, int) {
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch) {
        client_seterror(c, 7003,
                        "An error occured while trying to obtain in-memory database reference.");
        return CMD_FAILED;
    }
    kestrix_exec(scratch, "DROP TABLE IF EXISTS Locks;");
    if (kestrix_exec(scratch,
                     "CREATE TABLE Locks (id INTEGER, databasename TEXT COLLATE NOCASE, tablename "
                     "TEXT COLLATE NOCASE, recordid INTEGER, clientid INTEGER);") != SQLITE_OK) {
        client_seterror(c, 7009, "%s", sqlite3_errmsg(scratch));
        return CMD_FAILED;
    }
    get_user_group_id(c);
    std::map<std::string, bool> visible;  // database name -> the user may open it
    Stmt ins(scratch,
             "INSERT INTO Locks (id, databasename, tablename, recordid, clientid) VALUES (?1, ?2, "
             "?3, ?4, ?5);");
    for (const LockRow& row : locks_all()) {
        auto seen = visible.find(row.database);
        if (seen == visible.end())
            seen = visible
                       .emplace(row.database,
                                c->is_admin || check_user_has_dbaccess(c, row.database.c_str()))
                       .first;
        if (!seen->second) continue;
        ins.bind(1, row.id).bind(2, row.database).bind(3, row.table);
        ins.bind(4, row.recordid).bind(5, row.clientid);
        ins.run();
        ins.reset();
    }
    const int sent = kestrix_select_internal(
        c, scratch,
        "SELECT id,databasename,tablename,recordid,clientid FROM Locks ORDER BY databasename, "
        "tablename, recordid, clientid;");
    kestrix_exec(scratch, "DROP TABLE Locks;");
    return sent ? CMD_REPLIED : CMD_FAILED;
}
