// stats_cmds.cpp - the statistics commands: SHOW SERVER STATS and SHOW
// DATABASE STATS (all samples, or those between two date-times) and COLLECT
// STATS, which takes a sample at once.
//
// The statistics database is the server's own file; the listings run on its
// connection, which the sampler shares (SQLite serialises the two). Client
// texts (a database name, date-times) reach SQL quoted by the engine's
// formatter.
#include <sqlite3.h>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "net/client.h"
#include "query/cursor.h"
#include "server/settings.h"
#include "server/stats.h"

namespace {

enum StatsCode {
    SERVER_STATS = 203,
    SERVER_STATS_RANGE = 204,
    DATABASE_STATS = 205,
    DATABASE_STATS_RANGE = 206,
};

char* stats_query(int code, char** args) {
    switch (code) {
        case SERVER_STATS:
            return sqlite3_mprintf("SELECT * FROM server_stats ORDER BY id;");
        case SERVER_STATS_RANGE:
            return sqlite3_mprintf(
                "SELECT * FROM server_stats WHERE datetime BETWEEN %Q AND %Q ORDER BY id;", args[0],
                args[1]);
        case DATABASE_STATS:
            return sqlite3_mprintf(
                "SELECT * FROM database_stats WHERE databasename=%Q ORDER BY id;", args[0]);
        case DATABASE_STATS_RANGE:
            return sqlite3_mprintf(
                "SELECT * FROM database_stats WHERE databasename=%Q AND (datetime BETWEEN %Q AND "
                "%Q) ORDER BY id;",
                args[0], args[1], args[2]);
        default:
            return nullptr;
    }
}

}  // namespace

int DoShowStats(client* c, char** args, int code) {
    sqlite3* db = settings.stats_db;
    if (!db) {
        client_seterror(c, ERR_GENERIC, "The statistics database is not available.");
        return CMD_FAILED;
    }
    char* sql = stats_query(code, args);
    if (!sql) {
        client_seterror(c, ERR_MEMORY, "Unable to allocate memory for the statistics query.");
        return CMD_FAILED;
    }
    const int sent = kestrix_select_internal(c, db, sql);
    sqlite3_free(sql);
    return sent ? CMD_REPLIED : CMD_FAILED;
}

int DoUpdateStats(client*, char**, int) {
    stats_update();
    return CMD_DONE;
}
