// restore_cmds.cpp - the restore-journal commands: ENABLE / DISABLE RESTORE,
// SHOW RESTORE STATUS, SHOW RESTORE LOG with its filters, RESTORE DATABASE
// [TO ID].
//
// A database name that begins with "*" means the session's current database
// (the name itself when the session has none). The filters of SHOW RESTORE
// LOG and the id of RESTORE ... TO ID reach SQL bound; an id that is not a
// whole number is refused.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/users_show.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

// The command codes these handlers compare `code` against. DoEnableDisableRestore disables for any
// code other than ENABLE_RESTORE, and DoRestoreDatabase replays the whole journal for any code
// other than RESTORE_TO_ID.
enum RestoreCode {
    ENABLE_RESTORE = 160,
    RESTORE_TO_ID = 187,
};
// The second argument of check_db_available. DoRestoreDatabase takes AVAIL_RESERVE before the
// replay and passes AVAIL_RELEASE afterwards, whether or not the replay worked. The other handlers
// only pass AVAIL_TEST.
enum Availability { AVAIL_RELEASE = 2, AVAIL_TEST = 1, AVAIL_RESERVE = 3 };

// The format takes at most one %s, which is filled from `arg` (empty by default). The result is
// CMD_FAILED, so a handler can simply `return fail(...)`.
int fail(client* c, int code, const char* format, const std::string& arg = std::string()) {
    client_seterror(c, code, format, arg.c_str());
    return CMD_FAILED;
}

// A leading "*" is replaced only when the session holds a reference (dbref >= 0). Without one, the
// typed text, "*" included, goes through database_stored_name like any other name.
std::string target_name(client* c, const char* arg) {
    if (arg && arg[0] == '*' && c->dbref >= 0) return dbref_dbname(c->dbref);
    return database_stored_name(arg);
}

// The name is validated before any path is built from it, so an invalid name is reported as
// missing.
bool database_file_exists(const std::string& name) {
    if (!check_db_validname(name.c_str())) return false;
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name.c_str());
    return file_exists(path);
}

// The reference of `name`, created when missing; -1 when there is none.
int reference_of(const std::string& name) {
    // An invalid name gives -1 without reaching dbref_get.
    return check_db_validname(name.c_str()) ? dbref_get(name.c_str(), 1) : -1;
}

int no_reference(client* c, const std::string& name, const char* command) {
    client_seterror(c, 7015,
                    "Unable to obtain database reference for \"%s\" from shared database queue "
                    "(%s command).",
                    name.c_str(), command);
    return CMD_FAILED;
}

// `where` is pasted after the journal table name. The values for its placeholders are args[1] to
// args[nargs].
struct LogFilter {
    const char* where;
    int nargs;  // values after the database name, bound in order
};

// The placeholders are numbered in the order the values follow the database name. For code 181, ?1
// is args[1] (the user) and ?2 is args[2] (the earliest datetime). An unknown code gives an empty
// clause, so every journal row is listed.
LogFilter log_filter(int code) {
    switch (code) {
        case 173:
            return {"WHERE (datetime>=?1)", 1};
        case 174:
            return {"WHERE (datetime<=?1)", 1};
        case 175:
            return {"WHERE (datetime>=?1 AND datetime<=?2)", 2};
        case 180:
            return {"WHERE (username=?1)", 1};
        case 181:
            return {"WHERE (username=?1 AND datetime>=?2)", 2};
        case 182:
            return {"WHERE (username=?1 AND datetime<=?2)", 2};
        case 183:
            return {"WHERE (username=?1 AND (datetime>=?2 AND datetime<=?3))", 3};
        default:
            return {"", 0};
    }
}

// This table lives in the client's scratch database. DoShowSQLRestore drops it after every
// listing, so each call starts with no table.
constexpr const char* LOG_TABLE = "kestrix_temp_restore_log";

}  // namespace

// The order of the checks decides the error. With no reference and no file the reply is 7007. With
// a file but no reference the reply is the reference error. Only then is availability tested.
int DoEnableDisableRestore(client* c, char** args, int code) {
    const std::string name = target_name(c, args[0]);
    const int slot = reference_of(name);
    if (slot < 0 && !database_file_exists(name))
        return fail(c, 7007, "No database named \"%s\" exists.", name);
    if (slot < 0) return no_reference(c, name, "enable/disable restore");
    if (!check_db_available(name.c_str(), AVAIL_TEST))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    if (code != ENABLE_RESTORE) {
        if (!kestrix_disable_restore(name.c_str(), slot))
            return fail(c, 7015, "Unable to disable restore for database \"%s\".", name);
        return CMD_DONE;
    }
    // If restore is already on for the database and its journal opens, enabling it again does
    // nothing more and succeeds.
    if (getrestore_for_database(name.c_str()) && restore_journal_open(slot)) return CMD_DONE;
    std::string why;
    if (!kestrix_enable_restore(name.c_str(), slot, c->timeout, &why))
        return fail(c, 7015, "Unable to start restore for database \"%s\".", name);
    return CMD_DONE;
}

// Only the flag is read, with no reference or availability check. The 0 or 1 is written into the
// SQL as a literal, so no client text reaches the scratch query.
int DoShowRestoreStatus(client* c, char** args, int) {
    const std::string name = target_name(c, args[0]);
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch)
        return fail(c, 7003,
                    "An error occured while trying to obtain in-memory database reference.");
    const std::string sql =
        "SELECT " + std::to_string(getrestore_for_database(name.c_str()) ? 1 : 0) + " AS restore;";
    return kestrix_select_internal(c, scratch, sql.c_str()) ? CMD_REPLIED : CMD_FAILED;
}

int DoShowSQLRestore(client* c, char** args, int code) {
    const std::string name = target_name(c, args[0]);
    const int slot = reference_of(name);
    if (slot < 0) return no_reference(c, name, "show sql restore");
    if (!check_db_available(name.c_str(), AVAIL_TEST))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    sqlite3* scratch = client_scratch_db(c);
    if (!scratch)
        return fail(c, 7003,
                    "An error occured while trying to obtain in-memory database reference.");
    const LogFilter filter = log_filter(code);
    const std::string query =
        std::string("SELECT id, datetime, username, sql FROM kestrix_restore ") + filter.where +
        " ORDER BY datetime, id;";
    // Inside the callback, the filtered journal rows are copied into LOG_TABLE. The callback
    // yields 1 only if the statement prepared and every row copied. A negative result means the
    // journal itself could not be obtained, and 0 means the copy failed.
    const int copied = restore_with_journal(slot, [&](sqlite3* journal) {
        Stmt st(journal, query.c_str());
        for (int i = 0; i < filter.nargs; ++i) st.bind(i + 1, args[i + 1]);
        return st.ok() && copy_rows(scratch, LOG_TABLE, st.get()) ? 1 : 0;
    });
    if (copied < 0)
        return fail(c, 7015, "Unable to obtain restore database for the specified \"%s\" db.",
                    name);
    int sent = 0;
    if (copied == 1) {
        const std::string select = std::string("SELECT * FROM ") + LOG_TABLE + ";";
        sent = kestrix_select_internal(c, scratch, select.c_str());
    } else {
        client_seterror(c, 7015, "Command cannot be completed due to an internal error.");
    }
    // This drop runs on every path that got a scratch database, including a failed copy.
    kestrix_exec(scratch, (std::string("DROP TABLE IF EXISTS ") + LOG_TABLE + ";").c_str());
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int DoRestoreDatabase(client* c, char** args, int code) {
    const std::string name = target_name(c, args[0]);
    // INT64_MAX means the whole journal is replayed unless TO ID supplies a limit.
    int64_t to_id = INT64_MAX;
    if (code == RESTORE_TO_ID) {
        char* end = nullptr;
        errno = 0;
        // Examples: "12" gives 12. "12a" stops before the end and is refused. "" is refused. "-3"
        // is refused because it is below 0. "99999999999999999999" sets errno to ERANGE and is
        // refused. A missing argument is refused before `end` is read.
        to_id = args[1] ? strtoll(args[1], &end, 10) : -1;
        if (!args[1] || !args[1][0] || *end != 0 || errno != 0 || to_id < 0)
            return fail(c, 7015, "The journal id \"%s\" is not a whole number.",
                        args[1] ? args[1] : "");
    }
    const int slot = reference_of(name);
    if (slot < 0) return no_reference(c, name, "restore");
    if (!restore_journal_open(slot))
        return fail(c, 7015, "Unable to obtain restore database for the specified \"%s\" db.",
                    name);
    // A replay is refused while the reference counts any connected client.
    if (dbref_value(slot, DBREF_NCLIENTS, DBREF_READ) > 0)
        return fail(c, 7015,
                    "Unable to start the RESTORE process for the database \"%s\" because there "
                    "are clients actively connected to it!",
                    name);
    if (!check_db_available(name.c_str(), AVAIL_RESERVE))
        return fail(c, 7015, "Database \"%s\" is temporary unavailable.", name);
    const int ok = kestrix_restore_database(c, name.c_str(), slot, to_id);
    // The reservation is released whatever kestrix_restore_database returned.
    check_db_available(name.c_str(), AVAIL_RELEASE);
    return ok ? CMD_DONE : CMD_FAILED;
}
