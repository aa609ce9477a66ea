// dbref.h - shared references of open databases and their write-ticket queues.
//
// Every user database that a session has opened is represented once, by a
// slot of the fixed table `dbrefs` (sized by -o, default 2000). The slot
// carries what the sessions of that database share: its name, WAL mode, the
// restore-journal connection, statistics counters and the write lock.
// Writers of one database are served strictly in ticket order: a writer takes
// a ticket, waits in the database's line until every earlier ticket is done,
// writes, and gives the ticket back; a release hands the lock to the next
// ticket of the line and wakes that waiter alone. A wait ends with the
// session's time-out (or MAX_TIMEOUT), at shutdown, when the session is being
// torn down, or when an administrator unlock or the release of the slot takes
// the ticket away; a waiter that gives up leaves no ticket behind.
//
// The line lives in memory; the table `wqueue` of the module's private
// in-memory database `memdb` shows it (a row per ticket held or waiting) to
// the command that lists it, written when dbref_memdb() is asked for, and is
// never read to decide a turn.
//
// Lock order: the wqueue writer's mirror_mutex, then global_mutex, then a
// slot's write_mutex, then the slot's value_mutex.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What a session contributes to the write queue; the session record extends it.
struct dbref_session {
    uint32_t id = 0;                       // client id, the ticket owner
    int dbref = -1;                        // slot of the current database, -1 none
    int timeout = 0;                       // write wait in seconds (0: MAX_TIMEOUT)
    std::atomic<int> is_waiting{0};        // 1 while blocked in the queue
    std::atomic<int> is_disconnecting{0};  // set when the session is torn down
    int64_t ticket = 0;                    // ticket held, 0 none
    double lock_wait_time = 0;             // seconds the last dbref_startwrite waited
    int commit_pending = 0;                // set by the connection's commit hook (group_commit.h)
};

// Counter codes and operations of dbref_value.
enum DbrefField {
    DBREF_NCLIENTS = 1,
    DBREF_READERS = 2,
    DBREF_WRITERS = 3,
    DBREF_NREAD = 4,
    DBREF_NWRITE = 5,
    DBREF_LOCKOWNER = 6,
    DBREF_RESTORE = 7,
    DBREF_ISWAL = 8
};
enum DbrefOp {
    DBREF_INC = 10,
    DBREF_DEC = 20,
    DBREF_READ = 30,
    DBREF_SET_WAL = 35,
    DBREF_CLEAR = 40
};

void dbref_init();
void dbref_destroy();
int dbref_get(const char* name, int create);
void dbref_free_entry(int slot);
void dbref_reset_entry(int slot);
const char* dbref_dbname(int slot);  // valid until the slot is freed
sqlite3* dbref_restore(int slot);
void dbref_setrestore(int slot, sqlite3* db);
int dbref_value(int slot, int field, int op);
char* dbref_lockowner(int slot, char* buffer, size_t length);
// The ticket holding the slot's write lock, else the first waiting one, else 0.
int64_t dbref_ticket_toserve(int slot);
// 1 when the session holds the write lock (at once when it already did), 0
// when the wait ended without it (time-out, shutdown, teardown, unlock).
int dbref_startwrite(dbref_session* s);
// A write a waiting writer offers to the thread that hands it the lock.
// `run(arg)` does the whole write under the lock, on the session's
// connection, and ends with dbref_endwrite of the session; it must not block
// (no durability wait: that is the waiter's, after its return).
struct dbref_job {
    void (*run)(void* arg);
    void* arg;
};
// As dbref_startwrite, with 2 for "a releasing writer ran `job` for the
// session": its write is done and its ticket back. On 1 the caller runs the
// write itself (it may run `job`). A release claims a waiting job only on a
// thread inside a DbrefChainScope, and runs a bounded chain of them.
int dbref_startwrite_job(dbref_session* s, const dbref_job* job);
// Marks the calling thread as one that may run other sessions' writes when
// it releases a lock (a worker serving a request; never a teardown path).
class DbrefChainScope {
public:
    DbrefChainScope();
    ~DbrefChainScope();
    DbrefChainScope(const DbrefChainScope&) = delete;
    DbrefChainScope& operator=(const DbrefChainScope&) = delete;
};
void dbref_endwrite(dbref_session* s);
void dbref_disconnect(dbref_session* s);
// Administrator unlock: the holder's ticket passes the lock to the next
// waiter (the old holder is not told); a waiting ticket ends that wait.
void dbref_forceunlock_ticket(int slot, int64_t ticket);
// Unlocks the ticket that holds the slot's write lock, if any.
void dbref_forceunlock(int slot);
// Wakes the waiters of the slot whose session is being torn down (or all of
// them once the server stopped running) so they give up.
void dbref_wakeup(int slot);
// After the server stopped running: wakes every waiter of every slot.
void dbref_wakeup_all();
// Times a waiting writer woke up, since start (statistics and tests).
uint64_t dbref_wait_wakeups();
// Tables with record or table locks: registering one (an already listed
// table changes nothing), the newest registration id of a slot, and the
// registrations after `after`, oldest first. A slot's list ends when the slot
// is freed or reset, since no session has its database open then.
void dbref_locktbl_insert(int slot, const char* table);
int64_t dbref_locktbl_get(int slot);
std::vector<std::pair<int64_t, std::string>> dbref_locktbl_list(int slot, int64_t after);
// When the session's connection committed since the last call: waits until
// that commit is durable (the database's commit group, core/group_commit.h).
// SQLITE_OK, at once when nothing was committed, or the sync's error.
int dbref_commit_durable(dbref_session* s, sqlite3* db);
// Syncs the database's commit group ran since its slot was taken (tests).
uint64_t dbref_commit_syncs(int slot);
void dbref_stat_write(sqlite3_stmt* stmt);
void dbref_debug_list(sqlite3* db);
// The module's in-memory database, with wqueue written afresh from the lines.
sqlite3* dbref_memdb();
int dbref_limit();
