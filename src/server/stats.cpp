// stats.cpp - statistics sampling into "%s.stats" in the data folder.
//
// The two insert statements are prepared once at open and used by the
// scheduler thread and by the worker serving COLLECT STATS; `sample_mutex`
// keeps two samples from sharing them at once. A statistics file that cannot
// be opened or created disables sampling and nothing else.
#include "server/stats.h"

#include <sys/time.h>

#include <mutex>

#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/sqlite_memory.h"

namespace {

// Prepared in stats_open and null when opening or preparing failed; stats_update skips a null
// statement, so only that table's sampling stops.
sqlite3_stmt* server_sample = nullptr;    // kept for the whole run
sqlite3_stmt* database_sample = nullptr;  // kept for the whole run
// Taken by stats_update and stats_close, so a sample never steps a statement that is being
// finalized; stats_open does not take it.
std::mutex sample_mutex;                  // one sample at a time on the two statements

}  // namespace

// On any failure here settings.stats_db and both statements stay null, so stats_update writes
// nothing and stats_close returns at once.
void stats_open() {
    char path[KESTRIX_PATH_MAX];
    get_fixed_path(path, PATH_STATS);
    sqlite3* db = nullptr;
    // The handle may be set even when the open fails, so it is closed before returning.
    if (kestrix_open_key(path, &db, nullptr) != SQLITE_OK) {
        if (db) sqlite3_close_v2(db);
        log_system("Unable to open/create statistics database (probably wrong permission).");
        return;
    }
    // Both tables use IF NOT EXISTS, so reopening an existing file keeps its rows; the || skips
    // the second CREATE when the first one fails.
    if (kestrix_exec(db,
                     "CREATE TABLE IF NOT EXISTS database_stats (id INTEGER PRIMARY KEY "
                     "AUTOINCREMENT, datetime timestamp DEFAULT CURRENT_TIMESTAMP, databasename "
                     "TEXT, nconnections INTEGER, nwrite INTEGER, nread INTEGER);") != 0 ||
        kestrix_exec(db,
                     "CREATE TABLE IF NOT EXISTS server_stats (id INTEGER PRIMARY KEY "
                     "AUTOINCREMENT, datetime timestamp DEFAULT CURRENT_TIMESTAMP, nconnections "
                     "INTEGER, bytes_sent INTEGER, bytes_received INTEGER, query_count INTEGER, "
                     "exec_count INTEGER, commands_count INTEGER, memory_usage INTEGER);") != 0) {
        log_system("Unable to create database_stats table.");
        sqlite3_close_v2(db);
        return;
    }
    // The database is published before the inserts are prepared, so a failed prepare disables only
    // that insert and leaves the file open.
    settings.stats_db = db;
    if (sqlite3_prepare_v2(db,
                           "INSERT INTO server_stats (datetime, nconnections, bytes_sent, "
                           "bytes_received, query_count, exec_count, commands_count, memory_usage) "
                           "VALUES (datetime('now','localtime'), ?1, ?2, ?3, ?4, ?5, ?6, ?7);",
                           -1, &server_sample, nullptr) != SQLITE_OK) {
        // A failed prepare leaves the output null, and finalizing null does nothing; the reset
        // keeps stats_update from using it.
        sqlite3_finalize(server_sample);
        server_sample = nullptr;
    }
    if (sqlite3_prepare_v2(
            db,
            "INSERT INTO database_stats (datetime, databasename, nconnections, nwrite, "
            "nread) VALUES (datetime('now','localtime'), ?1, ?2, ?3, ?4);",
            -1, &database_sample, nullptr) != SQLITE_OK) {
        sqlite3_finalize(database_sample);
        database_sample = nullptr;
    }
}

// The early return covers a failed stats_open; the statements are finalized before the connection
// is closed.
void stats_close() {
    std::lock_guard<std::mutex> g(sample_mutex);
    if (!settings.stats_db) return;
    sqlite3_finalize(server_sample);
    sqlite3_finalize(database_sample);
    server_sample = database_sample = nullptr;
    sqlite3_close_v2(settings.stats_db);
    settings.stats_db = nullptr;
}

// Each counter is read separately, so one row is not a consistent snapshot; the counters are
// totals since start-up, not deltas.
void stats_update() {
    std::lock_guard<std::mutex> g(sample_mutex);
    if (server_sample) {
        sqlite3_bind_int(server_sample, 1, settings.current_connections);
        sqlite3_bind_int64(server_sample, 2,
                           static_cast<sqlite3_int64>(settings.bytes_sent.load()));
        sqlite3_bind_int64(server_sample, 3,
                           static_cast<sqlite3_int64>(settings.bytes_received.load()));
        sqlite3_bind_int(server_sample, 4, settings.query_count);
        sqlite3_bind_int(server_sample, 5, settings.exec_count);
        sqlite3_bind_int(server_sample, 6, settings.commands_count);
        sqlite3_bind_int(server_sample, 7, static_cast<int>(sqlite_memory_used()));
        // Neither the result of the step nor its error is checked; the reset is needed before the
        // statement can run again, and the bindings stay until they are overwritten.
        sqlite3_step(server_sample);
        sqlite3_reset(server_sample);
    }
    // The per-database insert is handed on while the lock is still held, so it cannot meet a
    // concurrent stats_close.
    if (database_sample) dbref_stat_write(database_sample);
}

void stats_interval_start(StatsInterval* t, double now) {
    t->started = now;
}

// The interval restarts at `now`, not at started + period. Example: with started 100 and period
// 600, now 650 gives false; now 705 gives true and sets started to 705, so the next sample is due
// at 1305.
bool stats_interval_due(StatsInterval* t, double now, int32_t period) {
    if (now - t->started < static_cast<double>(period)) return false;
    t->started = now;
    return true;
}

void tstart(Timer* t) {
    gettimeofday(&t->start, nullptr);
}
void tend(Timer* t) {
    gettimeofday(&t->end, nullptr);
}
// Seconds and microseconds are subtracted separately; a negative microsecond part still sums
// correctly, for example start 1.900000 and end 2.100000 give 1 + (-0.8) = 0.2.
double tval(const Timer* t) {
    return static_cast<double>(t->end.tv_sec - t->start.tv_sec) +
           static_cast<double>(t->end.tv_usec - t->start.tv_usec) / 1e6;
}
