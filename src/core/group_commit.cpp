// group_commit.cpp - the commit group: sequence numbers, the leader's sync
// and the wait of the followers.
#include "core/group_commit.h"

#include "core/dbhelpers.h"

namespace {

int on_commit(void* pending) {
    *static_cast<int*>(pending) = 1;
    return 0;  // never turns the commit into a rollback
}

// The open file behind `op` of the connection's main database, or null.
sqlite3_file* main_file(sqlite3* db, int op) {
    sqlite3_file* f = nullptr;
    if (sqlite3_file_control(db, "main", op, &f) != SQLITE_OK) return nullptr;
    return f && f->pMethods ? f : nullptr;
}

// Syncs the WAL of the connection's main database. A connection that left
// WAL mode has no open log after a commit; its database file is synced
// instead (a rollback-journal commit synced it already, so this is only
// redundant).
int sync_log(sqlite3* db) {
    sqlite3_file* f = main_file(db, SQLITE_FCNTL_JOURNAL_POINTER);
    if (!f) f = main_file(db, SQLITE_FCNTL_FILE_POINTER);
    if (!f) return SQLITE_IOERR_FSYNC;
    return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
}

}  // namespace

void group_commit_attach(sqlite3* db, int* pending) {
    sqlite3_file* f = main_file(db, SQLITE_FCNTL_FILE_POINTER);
    const bool psow =
        f && (f->pMethods->xDeviceCharacteristics(f) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
    if (psow) kestrix_exec(db, "PRAGMA main.synchronous=NORMAL;");
    sqlite3_commit_hook(db, on_commit, pending);
}

uint64_t group_commit_written(commit_group* g) {
    std::lock_guard<std::mutex> lock(g->mutex);
    return ++g->written;
}

int group_commit_wait(commit_group* g, uint64_t seq, sqlite3* db) {
    std::unique_lock<std::mutex> lock(g->mutex);
    while (g->durable < seq) {
        if (g->failed) return g->failed;
        if (g->syncing) {
            g->cond.wait(lock);
            continue;
        }
        g->syncing = true;
        const uint64_t target = g->written;
        lock.unlock();
        const int rc = sync_log(db);
        lock.lock();
        g->syncing = false;
        ++g->syncs;
        if (rc != SQLITE_OK)
            g->failed = rc;
        else if (target > g->durable)
            g->durable = target;
        g->cond.notify_all();
    }
    return SQLITE_OK;
}

int group_commit_durable(commit_group* g, sqlite3* db) {
    return group_commit_wait(g, group_commit_written(g), db);
}

void group_commit_reset(commit_group* g) {
    std::lock_guard<std::mutex> lock(g->mutex);
    g->written = g->durable = g->syncs = 0;
    g->failed = 0;
}
