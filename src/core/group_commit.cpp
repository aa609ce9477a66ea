// group_commit.cpp - the commit group: sequence numbers, the leader's sync
// and the wait of the followers.
#include "core/group_commit.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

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
    return g->written.fetch_add(1, std::memory_order_acq_rel) + 1;
}

namespace {

// Followers sleep in the kernel at once: std::atomic::wait spins and yields
// first, which on a busy machine takes the CPU from the writers the sync waits
// for. std::atomic<uint32_t> is a plain 32-bit word, as the futex wants.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

uint32_t* epoch_word(commit_group* g) {
    return reinterpret_cast<uint32_t*>(&g->epoch);
}

void wait_for_epoch(commit_group* g, uint32_t seen) {
    syscall(SYS_futex, epoch_word(g), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_followers(commit_group* g) {
    syscall(SYS_futex, epoch_word(g), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// The leader's sync: every commit numbered up to `written` as read here had
// its frames written before the sync begins. REQUIRES: this thread set `syncing`.
void lead_sync(commit_group* g, sqlite3* db) {
    const uint64_t target = g->written.load(std::memory_order_acquire);
    const int rc = sync_log(db);
    g->syncs.fetch_add(1, std::memory_order_relaxed);
    if (rc != SQLITE_OK)
        g->failed.store(rc, std::memory_order_release);
    else if (target > g->durable.load(std::memory_order_relaxed))
        g->durable.store(target, std::memory_order_release);
    g->syncing.store(false, std::memory_order_release);
    g->epoch.fetch_add(1, std::memory_order_release);
    wake_followers(g);
}

}  // namespace

int group_commit_wait(commit_group* g, uint64_t seq, sqlite3* db) {
    for (;;) {
        // Read the epoch first: a sync that ends after this read moves it, so
        // the wait below cannot miss the end of the sync it waits for.
        const uint32_t epoch = g->epoch.load(std::memory_order_acquire);
        if (g->durable.load(std::memory_order_acquire) >= seq) return SQLITE_OK;
        if (const int failed = g->failed.load(std::memory_order_acquire)) return failed;
        bool idle = false;
        if (g->syncing.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) {
            lead_sync(g, db);
            continue;
        }
        wait_for_epoch(g, epoch);
    }
}

int group_commit_durable(commit_group* g, sqlite3* db) {
    return group_commit_wait(g, group_commit_written(g), db);
}

void group_commit_reset(commit_group* g) {
    g->written = 0;
    g->durable = 0;
    g->syncs = 0;
    g->failed = 0;
    g->syncing = false;
}
