// log_cmds.cpp - reading the log: SHOW LOG FROM date TO date and SHOW LAST n
// ROWS FROM LOG, each in ascending or (ORDER DESC) descending order.
//
// The SQLite log is queried through the server's own log connection, so a
// reader never holds a file lock that would make a concurrent log write fail.
// The text log is read by the log module's reader, which parses only the last
// lines of the file into a private in-memory table. Either way the rows are
// what the log stored: secrets were masked before they were written, so
// nothing here can reveal them. The dates of SHOW LOG reach SQL quoted by the
// engine's formatter.
#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "net/client.h"
#include "query/cursor.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

constexpr const char* LOG_COLUMNS =
    "SELECT datetime, description, operation, address, username, database FROM LOG";

// Rows asked for beyond this are as good as "all of them"; the bound keeps
// the text reader's window arithmetic far from overflow.
constexpr long MAX_LOG_ROWS = 100000000;

const char* order_of(int code, int desc_code) {
    return code == desc_code ? "DESC" : "ASC";
}

int send_query(client* c, sqlite3* db, char* sql) {
    const int sent = sql && db ? kestrix_select_internal(c, db, sql) : 0;
    if (!sql || !db) client_seterror(c, ERR_MEMORY, "Unable to read the log.");
    sqlite3_free(sql);
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int log_error(client* c, const char* message) {
    client_seterror(c, 7026, "%s", message);
    return CMD_FAILED;
}

int last_rows_from_text(client* c, int nrows, const char* order) {
    const char* unused_sql = nullptr;
    std::string error;
    sqlite3* db = log_read_nrows_db(nrows, 0, &unused_sql, &error);
    if (!db) {
        client_seterror(c, ERR_GENERIC, "%s", error.c_str());
        return CMD_FAILED;
    }
    const int result = send_query(
        c, db,
        sqlite3_mprintf("%s WHERE rowid > (SELECT MAX(rowid)-%d FROM LOG) ORDER BY rowid %s",
                        LOG_COLUMNS, nrows, order));
    sqlite3_close(db);
    return result;
}

}  // namespace

// Codes 55 (ascending) and 56 (ORDER DESC).
int DoShowLog(client* c, char** args, int code) {
    auto hold = log_db_hold();  // the cursor's statement keeps the log open after
    sqlite3* db = settings.log_db;
    if (settings.log_format != LOG_FORMAT_SQLITE || !db)
        return log_error(c, "This custom command cannot be used with a TEXT based log file.");
    return send_query(c, db,
                      sqlite3_mprintf("%s WHERE date(datetime) BETWEEN %Q AND %Q ORDER BY rowid %s",
                                      LOG_COLUMNS, args[0], args[1], order_of(code, 56)));
}

// Codes 57 (ascending) and 58 (ORDER DESC).
int DoShowLastNRowsFromLog(client* c, char** args, int code) {
    const long n = strtol(args[0], nullptr, 10);
    if (n <= 0) return log_error(c, "Wrong parameter (index can't be 0 or a negative number).");
    const int nrows = static_cast<int>(n > MAX_LOG_ROWS ? MAX_LOG_ROWS : n);
    const char* order = order_of(code, 58);
    const int32_t format = settings.log_format;
    auto hold = log_db_hold();
    sqlite3* db = settings.log_db;
    if (format == LOG_FORMAT_SQLITE && db)
        return send_query(c, db,
                          sqlite3_mprintf("%s WHERE rowid > (SELECT MAX(rowid)-%d FROM LOG) ORDER "
                                          "BY rowid %s",
                                          LOG_COLUMNS, nrows, order));
    if (format == LOG_FORMAT_TEXT) return last_rows_from_text(c, nrows, order);
    return log_error(c, "A file based log format is required in order to perform the command.");
}
