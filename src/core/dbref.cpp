// dbref.cpp - the reference table and the write-ticket queue.
//
// The write lock of a reference is a ticket line. A writer takes a ticket
// number from one process-wide counter (numbers are never reused) while it
// holds the reference's write_mutex, so the tickets of one database enter its
// line in ascending order and the line is sorted by construction. The lock is
// either free (`holder` 0) or held by one ticket. A release pops the first
// live entry of the line, makes its ticket the holder and signals that one
// waiter, so a grant costs O(1) and wakes one thread whatever the length of
// the line.
//
// A waiter is a `Waiter` on the waiting thread's stack, referenced from the
// line. It sleeps on its own mutex and condition variable, never on
// write_mutex, so a granted waiter returns without touching the reference
// again: the granter has already made it the holder. It leaves the line
// itself when it gives up (time-out, shutdown, teardown of its session): a
// binary search finds its entry, which becomes a tombstone (null waiter); the
// ends of the line shed tombstones at once, so both ends are always live. An
// administrator unlock or the release of the slot takes a waiter out from the
// other side: it marks the waiter `removed`, leaves a tombstone and signals
// it; the waiter then returns without the lock.
//
// Invariants, under write_mutex: the line holds live waiters in ascending
// ticket order, none of them the holder; `holder` 0 means nobody waits (a
// release hands the lock on at once); `lockowner` is the client id of the
// holder's session, 0 when free; `writers` counts granted tickets until their
// session gives them back. A Waiter outlives every signal sent to it: a
// signaller counts itself in `signals` under write_mutex and the waiter does
// not return before the count is back to 0. The grant is signalled after
// write_mutex is released, so the woken thread finds nothing held.
//
// A waiter may offer its write as a job (dbref_startwrite_job). A release
// that would wake such a waiter claims it instead: the releasing thread,
// already running, runs the job itself under the handed-on lock and wakes the
// waiter only once its write is done and its ticket given back, so the lock
// passes from write to write without waiting for a thread to be scheduled.
// The job ends with dbref_endwrite of its own session, which may claim the
// next job; the thread that began the chain runs the claimed jobs one after
// another (at most CHAIN_LIMIT, then the lock is handed on by a wake-up as
// usual). A claimed waiter is out of the line and cannot give up: it waits
// for `done` whatever its deadline, shutdown or teardown.
//
// `wqueue` in `memdb` shows the tickets (the holder of each lock and its
// line) to the debug command that lists them. dbref_memdb() writes it afresh
// from the lines whenever it is asked for, so a write runs no statement and
// takes no process-wide lock for it, and nothing reads it to decide a turn.
#include "core/dbref.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/dbhelpers.h"
#include "core/group_commit.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "server/log.h"
#include "server/paths.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

using Clock = std::chrono::steady_clock;

// A writer waiting for its turn; lives on the waiting thread's stack.
struct Waiter {
    Waiter(int64_t t, dbref_session* s, const dbref_job* j) : ticket(t), session(s), job(j) {}
    const int64_t ticket;
    const time_t since = time(nullptr);  // when the ticket was taken (wqueue's lock_date)
    dbref_session* const session;
    const dbref_job* const job;  // the write another thread may run, or null
    std::atomic<bool> claimed{
        false};                     // set under write_mutex before `granted`: a releaser runs job
    std::atomic<bool> done{false};  // the claimed job has run (set before the signal)
    std::atomic<bool> granted{false};  // set under write_mutex: the lock is this ticket's
    std::atomic<bool> removed{false};  // set under write_mutex: the ticket was taken away
    std::atomic<int> signals{0};       // signals begun and not finished
    std::mutex mutex;                  // guards `woken`
    std::condition_variable cond;
    bool woken = false;
};

// Wakes a waiter whose `signals` the caller raised under write_mutex; the
// decrement is the signaller's last touch of the Waiter.
void signal_waiter(Waiter* w) {
    {
        std::lock_guard<std::mutex> g(w->mutex);
        w->woken = true;
    }
    w->cond.notify_one();
    w->signals.fetch_sub(1, std::memory_order_release);
}

// Work that must wait until write_mutex is released: the signal of a grant,
// so the woken writer starts at once. Declare it before the lock it has to
// outlive.
class AfterUnlock {
public:
    AfterUnlock() = default;
    AfterUnlock(const AfterUnlock&) = delete;
    AfterUnlock& operator=(const AfterUnlock&) = delete;
    ~AfterUnlock();
    // REQUIRES: the reference's write_mutex held.
    void grant(Waiter* w) {
        w->signals.fetch_add(1, std::memory_order_relaxed);
        granted_ = w;
    }
    // A release that may run the next waiter's job on this thread.
    void allow_claim() { may_claim_ = true; }
    // REQUIRES: the reference's write_mutex held. True when `w` is claimed:
    // the caller runs its job (take it with claimed()) and signals it after.
    bool claim(Waiter* w) {
        if (!may_claim_ || !w->job) return false;
        w->signals.fetch_add(1, std::memory_order_relaxed);
        w->claimed = true;
        claimed_ = w;
        return true;
    }
    Waiter* claimed() const { return claimed_; }

private:
    Waiter* granted_ = nullptr;
    Waiter* claimed_ = nullptr;
    bool may_claim_ = false;
};

struct LineEntry {
    int64_t ticket;
    Waiter* waiter;  // null once the waiter left the line (a tombstone)
};

struct dbref {
    std::string dbname;             // empty while the slot is free
    sqlite3* restore_db = nullptr;  // restore-journal connection, when restore is on
    int iswal = 0;
    std::mutex write_mutex;              // guards holder, line and waiting
    int64_t holder = 0;                  // ticket holding the write lock, 0 free
    time_t holder_since = 0;             // when the holder took its ticket
    std::deque<LineEntry> line;          // waiting tickets, ascending
    size_t waiting = 0;                  // live entries of `line`
    std::atomic<int> inside{0};          // threads that have a Waiter of this slot
    std::atomic<uint32_t> lockowner{0};  // client id of the holder; written under write_mutex
    std::mutex value_mutex;              // guards the counters and locktbl_id
    int nclients = 0, readers = 0, writers = 0, nread = 0, nwrite = 0;
    int64_t locktbl_id = 0;
    commit_group group;  // the sessions' shared WAL syncs
};

std::unique_ptr<dbref[]> dbrefs;  // the slots
std::unique_ptr<int[]> state;     // 0 free, 1 in use; REQUIRES: global_mutex held
int nslots = 0;
sqlite3* memdb = nullptr;
std::mutex global_mutex;  // slot allocation, state, locked_tables
bool inited = false;
std::atomic<int64_t> last_ticket{0};
std::atomic<uint64_t> wakeups{0};

// Jobs one thread runs for others before it hands the lock on by a wake-up:
// its own client waits for them, so the chain stays short.
constexpr int CHAIN_LIMIT = 32;
thread_local int chain_scopes = 0;          // DbrefChainScope nesting: releases may claim
thread_local bool in_chain = false;         // this thread runs claimed jobs (run_chain)
thread_local int chain_left = 0;            // jobs the running chain may still claim
thread_local Waiter* chain_next = nullptr;  // claimed by the last release of the chain

std::mutex mirror_mutex;  // one writer of wqueue at a time (dbref_memdb)

bool valid(int slot) {
    return slot >= 0 && slot < nslots;
}

AfterUnlock::~AfterUnlock() {
    if (granted_) signal_waiter(granted_);
}

void close_restore(dbref& r) {
    restore_detach_journal(&r.restore_db);
}

// Opens the database once to learn (and set) its journal mode; a failed open
// leaves iswal 0.
int probe_wal(const char* name) {
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name);
    std::string key = getkey_for_database_text(name);
    sqlite3* db = nullptr;
    int iswal = 0;
    if (kestrix_open_key(path, &db, key.empty() ? nullptr : key.c_str()) == SQLITE_OK) {
        kestrix_exec(db, "DROP TRIGGER IF EXISTS __LOCK_UPDATE__;");
        kestrix_exec(db, "DROP TRIGGER IF EXISTS __LOCK_DELETE__;");
        iswal = kestrix_enable_wal(db, name, nullptr);
    }
    if (db) sqlite3_close_v2(db);
    return iswal;
}

void add_writer(dbref& r, int delta) {
    std::lock_guard<std::mutex> v(r.value_mutex);
    r.writers += delta;
}

// ---- the ticket line; REQUIRES: r.write_mutex held for every function below

// Wakes a waiter at once (the waiter cannot return before write_mutex is free).
void wake_now(Waiter* w) {
    w->signals.fetch_add(1, std::memory_order_relaxed);
    signal_waiter(w);
}

// Drops the tombstones at both ends of the line, so both ends are live.
void trim_line(dbref& r) {
    while (!r.line.empty() && !r.line.front().waiter) r.line.pop_front();
    while (!r.line.empty() && !r.line.back().waiter) r.line.pop_back();
}

void make_holder(dbref& r, int64_t ticket, uint32_t owner, time_t since) {
    r.holder = ticket;
    r.holder_since = since;
    r.lockowner = owner;
    add_writer(r, 1);
}

// Hands the write lock to the first waiter of the line, or frees it.
void hand_over(dbref& r, AfterUnlock& after) {
    r.holder = 0;
    r.lockowner = 0;
    if (r.line.empty()) return;
    Waiter* w = r.line.front().waiter;
    r.line.pop_front();
    trim_line(r);
    --r.waiting;
    make_holder(r, w->ticket, w->session->id, w->since);
    const bool claimed = after.claim(w);
    if (claimed) w->session->ticket = w->ticket;  // its waiter is blocked until done
    w->granted = true;
    if (!claimed) after.grant(w);
}

// The live waiter of `ticket`, taken out of the line; null when none.
Waiter* take_from_line(dbref& r, int64_t ticket) {
    auto it = std::lower_bound(r.line.begin(), r.line.end(), ticket,
                               [](const LineEntry& e, int64_t t) { return e.ticket < t; });
    if (it == r.line.end() || it->ticket != ticket || !it->waiter) return nullptr;
    Waiter* w = it->waiter;
    it->waiter = nullptr;
    --r.waiting;
    trim_line(r);
    return w;
}

// Takes every waiter out of the line and frees the lock; the waiters return
// without it.
void remove_all(dbref& r) {
    for (LineEntry& e : r.line) {
        if (!e.waiter) continue;
        e.waiter->removed = true;
        wake_now(e.waiter);
    }
    r.line.clear();
    r.waiting = 0;
    r.holder = 0;
    r.lockowner = 0;
}

// A session whose lock was taken away by an administrator unlock still counts
// as a writer until it ends its write; a new ticket settles that first.
void settle_stale_ticket(dbref& r, dbref_session* s) {
    if (s->ticket > 0 && s->ticket != r.holder) {
        add_writer(r, -1);
        s->ticket = 0;
    }
}

// Gives back what the session holds: its ticket and, when that ticket holds
// the lock, the lock, which goes to the next waiter.
void release(dbref& r, dbref_session* s, AfterUnlock& after) {
    if (s->ticket <= 0) return;
    add_writer(r, -1);
    bool holds = r.holder == s->ticket;
    s->ticket = 0;
    if (holds) hand_over(r, after);
}

// Ends a wait without the lock and without a ticket.
int give_up(dbref_session* s) {
    s->ticket = 0;
    s->is_waiting = 0;
    return 0;
}

// ---- waiting (write_mutex not held)

enum class Turn { Wait, Granted, Claimed, GaveUp };

// Decides what a woken (or timed-out) waiter does.
// REQUIRES: r.write_mutex held.
Turn decide(dbref& r, Waiter& w, dbref_session* s, Clock::time_point deadline, AfterUnlock& after) {
    bool stop = !settings.running || s->is_disconnecting;
    if (w.granted) {
        if (w.claimed) return Turn::Claimed;  // its write runs elsewhere
        if (!stop) return Turn::Granted;
        if (r.holder == w.ticket) hand_over(r, after);  // pass the turn on
        add_writer(r, -1);
        return Turn::GaveUp;
    }
    if (w.removed) return Turn::GaveUp;
    if (stop || Clock::now() >= deadline) {
        take_from_line(r, w.ticket);
        return Turn::GaveUp;
    }
    return Turn::Wait;
}

// Waits until the ticket is granted, taken away, the budget is spent, the
// server stops or the session is torn down. The Waiter is in the line.
int wait_turn(dbref& r, Waiter& w, dbref_session* s, int64_t budget_ms) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(budget_ms);
    Turn turn = Turn::Wait;
    while (turn == Turn::Wait) {
        if (!s->is_disconnecting && settings.running) {
            std::unique_lock<std::mutex> g(w.mutex);
            w.cond.wait_until(g, deadline, [&] { return w.woken; });
            w.woken = false;
            ++wakeups;
        }
        s->lock_wait_time = std::chrono::duration<double>(Clock::now() - start).count();
        // One read of `granted` for both tests: a claim stores `claimed`
        // before `granted`, so a grant seen here shows whether it was a claim.
        // Two reads could see no grant, then a claim's grant, and run the job
        // a second time.
        const bool granted = w.granted.load();
        if (granted && w.claimed) {
            turn = Turn::Claimed;
            break;
        }
        if (granted && !s->is_disconnecting && settings.running) {
            turn = Turn::Granted;  // the granter made this ticket the holder
            break;
        }
        AfterUnlock after;
        std::lock_guard<std::mutex> lock(r.write_mutex);
        turn = decide(r, w, s, deadline, after);
    }
    if (turn == Turn::Claimed) {
        // The claimer runs the job and gives the ticket back; no deadline.
        std::unique_lock<std::mutex> g(w.mutex);
        w.cond.wait(g, [&] { return w.done.load(); });
        s->lock_wait_time = std::chrono::duration<double>(Clock::now() - start).count();
        s->is_waiting = 0;
    } else if (turn == Turn::Granted) {
        s->ticket = w.ticket;
        s->is_waiting = 0;
    } else {
        give_up(s);
    }
    while (w.signals.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    --r.inside;
    if (turn == Turn::Claimed) return 2;
    return turn == Turn::Granted ? 1 : 0;
}

// Runs claimed jobs one after another, starting with `w`; each job's release
// may claim the next (chain_next).
void run_chain(Waiter* w) {
    in_chain = true;
    chain_left = CHAIN_LIMIT;
    while (w) {
        chain_next = nullptr;
        --chain_left;
        w->job->run(w->job->arg);
        Waiter* next = chain_next;
        w->done = true;
        signal_waiter(w);  // the last touch of w
        w = next;
    }
    chain_next = nullptr;
    in_chain = false;
}

// A slot that no session has open any more has no record locks (they end
// with their holder's session) and may serve another database next: its
// locked tables go, and a later lock registers its table afresh.
// REQUIRES: global_mutex held.
void forget_locked_tables(int slot) {
    Stmt st(memdb, "DELETE FROM locked_tables WHERE dbref=?1;");
    st.bind(1, slot).run();
}

// REQUIRES: global_mutex held.
void clear_queue(int slot) {
    dbref& r = dbrefs[slot];
    {
        std::lock_guard<std::mutex> lock(r.write_mutex);
        remove_all(r);
    }
}

}  // namespace

void dbref_init() {
    nslots = settings.max_databases > 0 ? settings.max_databases.load() : 0;
    dbrefs = std::make_unique<dbref[]>(static_cast<size_t>(nslots));
    state = std::make_unique<int[]>(static_cast<size_t>(nslots));
    sqlite3_open(":memory:", &memdb);
    kestrix_exec(memdb,
                 "CREATE TABLE wqueue (ticket INTEGER PRIMARY KEY AUTOINCREMENT, dbref INTEGER, "
                 "lock_date TEXT, owner INTEGER);");
    kestrix_exec(memdb,
                 "CREATE TABLE locked_tables (id INTEGER PRIMARY KEY AUTOINCREMENT, dbref INTEGER, "
                 "tablename TEXT COLLATE NOCASE, UNIQUE(dbref, tablename));");
    if (settings.shared_cache) sqlite3_enable_shared_cache(1);
    inited = true;
}

void dbref_destroy() {
    if (!inited) return;
    for (int i = 0; i < nslots; ++i) {
        bool used;
        {
            std::lock_guard<std::mutex> g(global_mutex);
            used = state[i] != 0;
        }
        if (used) dbref_free_entry(i);
    }
    // Waiters taken out of their lines still touch their slot on the way out:
    // give them a moment before the slots go away.
    auto until = Clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < nslots; ++i) {
        while (dbrefs[i].inside > 0 && Clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(dbrefs[i].write_mutex);
                remove_all(dbrefs[i]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    sqlite3_close_v2(memdb);
    memdb = nullptr;
    dbrefs.reset();
    state.reset();
    nslots = 0;
    inited = false;
}

int dbref_get(const char* name, int create) {
    if (!name || !inited) return -1;
    std::lock_guard<std::mutex> g(global_mutex);
    for (int i = 0; i < nslots; ++i)
        if (state[i] == 1 && kestrix_strcmpi(dbrefs[i].dbname.c_str(), name) == 0) return i;
    if (!create) return -1;
    char path[KESTRIX_PATH_MAX];
    get_path_to_database(path, name);
    if (!file_exists(path)) return -1;
    int slot = -1;
    for (int i = 0; i < nslots && slot < 0; ++i)
        if (state[i] == 0) slot = i;
    if (slot < 0) return -1;
    dbref& r = dbrefs[slot];
    state[slot] = 1;
    r.dbname = name;
    r.lockowner = 0;
    r.nclients = r.readers = r.writers = r.nread = r.nwrite = 0;
    r.locktbl_id = 0;
    group_commit_reset(&r.group);
    r.iswal = probe_wal(name);
    if (getrestore_for_database(name)) r.restore_db = restore_open_journal(name);
    return slot;
}

void dbref_free_entry(int slot) {
    if (!valid(slot)) return;
    std::lock_guard<std::mutex> g(global_mutex);
    dbref& r = dbrefs[slot];
    r.dbname.clear();
    close_restore(r);
    r.iswal = 0;
    clear_queue(slot);
    forget_locked_tables(slot);
    {
        std::lock_guard<std::mutex> v(r.value_mutex);
        r.nclients = r.readers = r.writers = r.nread = r.nwrite = 0;
        r.locktbl_id = 0;
    }
    state[slot] = 0;
}

void dbref_reset_entry(int slot) {
    if (!valid(slot)) return;
    std::lock_guard<std::mutex> g(global_mutex);
    dbref& r = dbrefs[slot];
    r.dbname.clear();
    close_restore(r);
    clear_queue(slot);  // the slot may serve another database next
    forget_locked_tables(slot);
    {
        std::lock_guard<std::mutex> v(r.value_mutex);
        r.nclients = r.readers = r.writers = r.nread = r.nwrite = 0;
        r.locktbl_id = 0;
    }
    r.iswal = 1;
    state[slot] = 0;
}

const char* dbref_dbname(int slot) {
    if (slot == -1) return "N/A";
    if (!valid(slot)) {
        log_system("*** invalid index inside dbref_dbname ***");
        return "N/A";
    }
    return dbrefs[slot].dbname.c_str();
}

sqlite3* dbref_restore(int slot) {
    return valid(slot) ? dbrefs[slot].restore_db : nullptr;
}

void dbref_setrestore(int slot, sqlite3* db) {
    if (valid(slot)) dbrefs[slot].restore_db = db;
}

int dbref_value(int slot, int field, int op) {
    if (!valid(slot)) return 0;
    dbref& r = dbrefs[slot];
    std::lock_guard<std::mutex> g(r.value_mutex);
    int* counter = nullptr;
    switch (field) {
        case DBREF_NCLIENTS:
            counter = &r.nclients;
            break;
        case DBREF_READERS:
            counter = &r.readers;
            break;
        case DBREF_WRITERS:
            counter = &r.writers;
            break;
        case DBREF_NREAD:
            counter = &r.nread;
            break;
        case DBREF_NWRITE:
            counter = &r.nwrite;
            break;
        case DBREF_LOCKOWNER:
            return static_cast<int>(r.lockowner);
        case DBREF_RESTORE:
            if (op == DBREF_CLEAR) r.restore_db = nullptr;
            return -1;
        case DBREF_ISWAL:
            if (op == DBREF_SET_WAL) r.iswal = 1;
            return r.iswal;
        default:
            return -1;
    }
    if (op == DBREF_INC) return ++*counter;
    if (op == DBREF_DEC) return --*counter;
    return *counter;
}

char* dbref_lockowner(int slot, char* buffer, size_t length) {
    snprintf(buffer, length, "N/A");
    int owner = dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ);
    if (!valid(slot) || owner == 0) return buffer;
    Stmt st(settings.inmemorydb, "SELECT username FROM Clients WHERE id=?1;");
    st.bind(1, owner);
    if (st.step() == SQLITE_ROW) {
        std::string name = st.text_at(0);
        if (name.size() < length) snprintf(buffer, length, "%s", name.c_str());
    }
    return buffer;
}

int64_t dbref_ticket_toserve(int slot) {
    if (!valid(slot)) return 0;
    dbref& r = dbrefs[slot];
    std::lock_guard<std::mutex> lock(r.write_mutex);
    if (r.holder) return r.holder;
    return r.line.empty() ? 0 : r.line.front().ticket;
}

int dbref_startwrite(dbref_session* s) {
    return dbref_startwrite_job(s, nullptr);
}

int dbref_startwrite_job(dbref_session* s, const dbref_job* job) {
    if (!valid(s->dbref)) return 0;
    dbref& r = dbrefs[s->dbref];
    AfterUnlock after;
    std::unique_lock<std::mutex> lock(r.write_mutex);
    s->lock_wait_time = 0;
    if (!settings.running) {
        release(r, s, after);
        return give_up(s);
    }
    if (r.holder != 0 && r.lockowner == s->id) {  // the owner writes again
        s->is_waiting = 0;
        return 1;
    }
    settle_stale_ticket(r, s);
    int64_t budget_ms =
        (s->timeout ? static_cast<int64_t>(s->timeout) : settings.max_timeout.load()) * 1000;
    if (budget_ms <= 0) return give_up(s);
    const int64_t ticket = ++last_ticket;
    if (r.holder == 0) {  // a free lock has nobody waiting
        make_holder(r, ticket, s->id, time(nullptr));
        s->ticket = ticket;
        s->is_waiting = 0;
        return 1;
    }
    Waiter w(ticket, s, job);
    r.line.push_back({ticket, &w});
    ++r.waiting;
    ++r.inside;
    s->is_waiting = 1;
    lock.unlock();
    return wait_turn(r, w, s, budget_ms);
}

void dbref_endwrite(dbref_session* s) {
    if (!valid(s->dbref)) return;
    dbref& r = dbrefs[s->dbref];
    Waiter* claimed = nullptr;
    {
        AfterUnlock after;
        std::lock_guard<std::mutex> lock(r.write_mutex);
        if (settings.running && (in_chain ? chain_left > 0 : chain_scopes > 0)) after.allow_claim();
        release(r, s, after);
        claimed = after.claimed();
    }
    if (!claimed) return;
    if (in_chain)
        chain_next = claimed;  // run_chain takes it when the current job returns
    else
        run_chain(claimed);
}

DbrefChainScope::DbrefChainScope() {
    ++chain_scopes;
}

DbrefChainScope::~DbrefChainScope() {
    --chain_scopes;
}

// A session being torn down has no thread waiting in a line (its worker gave
// up before the teardown), so what it holds is what dbref_endwrite gives back.
void dbref_disconnect(dbref_session* s) {
    if (s->dbref == -1) return;
    dbref_endwrite(s);
}

namespace {

// REQUIRES: r.write_mutex held.
void force_unlock(dbref& r, int64_t ticket, AfterUnlock& after) {
    if (ticket != 0 && ticket == r.holder) {
        hand_over(r, after);  // the old holder is not told; its dbref_endwrite settles it
    } else if (Waiter* w = take_from_line(r, ticket)) {
        w->removed = true;
        wake_now(w);
    }
}

bool in_use(int slot) {
    std::lock_guard<std::mutex> g(global_mutex);
    return state[slot] != 0;
}

}  // namespace

void dbref_forceunlock_ticket(int slot, int64_t ticket) {
    if (!valid(slot) || !in_use(slot)) return;
    dbref& r = dbrefs[slot];
    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.write_mutex);
    force_unlock(r, ticket, after);
}

void dbref_forceunlock(int slot) {
    if (!valid(slot) || !in_use(slot)) return;
    dbref& r = dbrefs[slot];
    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.write_mutex);
    force_unlock(r, r.holder, after);
}

void dbref_wakeup(int slot) {
    if (!valid(slot)) return;
    dbref& r = dbrefs[slot];
    std::lock_guard<std::mutex> lock(r.write_mutex);
    for (const LineEntry& e : r.line)
        if (e.waiter && (e.waiter->session->is_disconnecting || !settings.running))
            wake_now(e.waiter);
}

void dbref_wakeup_all() {
    for (int i = 0; i < nslots; ++i) dbref_wakeup(i);
}

uint64_t dbref_wait_wakeups() {
    return wakeups.load();
}

void dbref_locktbl_insert(int slot, const char* table) {
    if (!valid(slot) || !table) return;
    int64_t id = 0;
    {
        std::lock_guard<std::mutex> g(global_mutex);
        Stmt st(memdb, "INSERT INTO locked_tables (dbref, tablename) VALUES (?1, ?2);");
        st.bind(1, slot).bind(2, table);
        if (st.run() == SQLITE_DONE) id = sqlite3_last_insert_rowid(memdb);
    }
    if (id != 0) {
        std::lock_guard<std::mutex> v(dbrefs[slot].value_mutex);
        dbrefs[slot].locktbl_id = id;
    }
}

std::vector<std::pair<int64_t, std::string>> dbref_locktbl_list(int slot, int64_t after) {
    std::vector<std::pair<int64_t, std::string>> tables;
    if (!valid(slot)) return tables;
    std::lock_guard<std::mutex> g(global_mutex);
    Stmt st(memdb, "SELECT id, tablename FROM locked_tables WHERE dbref=?1 AND id>?2 ORDER BY id;");
    st.bind(1, slot).bind(2, after);
    while (st.step() == SQLITE_ROW) tables.emplace_back(st.int64_at(0), st.text_at(1));
    return tables;
}

int64_t dbref_locktbl_get(int slot) {
    if (!valid(slot)) return 0;
    std::lock_guard<std::mutex> v(dbrefs[slot].value_mutex);
    return dbrefs[slot].locktbl_id;
}

int dbref_commit_durable(dbref_session* s, sqlite3* db) {
    if (!s->commit_pending) return SQLITE_OK;
    s->commit_pending = 0;
    if (!db) return SQLITE_OK;
    // A connection outside the reference table still gets its own sync.
    static commit_group unshared;
    return group_commit_durable(valid(s->dbref) ? &dbrefs[s->dbref].group : &unshared, db);
}

uint64_t dbref_commit_syncs(int slot) {
    if (!valid(slot)) return 0;
    return dbrefs[slot].group.syncs.load();
}

void dbref_stat_write(sqlite3_stmt* stmt) {
    if (!inited) return;
    std::lock_guard<std::mutex> g(global_mutex);
    for (int i = 0; i < nslots; ++i) {
        if (state[i] == 0) continue;
        dbref& r = dbrefs[i];
        std::lock_guard<std::mutex> v(r.value_mutex);
        sqlite3_bind_text(stmt, 1, r.dbname.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(stmt, 2, r.nclients);
        sqlite3_bind_int(stmt, 3, r.nwrite);
        sqlite3_bind_int(stmt, 4, r.nread);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
}

void dbref_debug_list(sqlite3* db) {
    kestrix_exec(db, "DROP TABLE IF EXISTS dbref_debug;");
    kestrix_exec(
        db,
        "CREATE TABLE dbref_debug (dbref INTEGER, dbname TEXT, lockowner INTEGER, iswal INTEGER, "
        "nclients INTEGER, readers INTEGER, writers INTEGER );");
    std::lock_guard<std::mutex> g(global_mutex);
    Stmt ins(db, "INSERT INTO dbref_debug VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7);");
    for (int i = 0; i < nslots; ++i) {
        if (state[i] != 1) continue;
        dbref& r = dbrefs[i];
        std::lock_guard<std::mutex> v(r.value_mutex);
        ins.bind(1, i)
            .bind(2, r.dbname)
            .bind(3, static_cast<int64_t>(r.lockowner))
            .bind(4, r.iswal);
        ins.bind(5, r.nclients).bind(6, r.readers).bind(7, r.writers);
        ins.run();
        ins.reset();
    }
}

namespace {

// One wqueue row per ticket of the slot: its holder, then its line.
// REQUIRES: r.write_mutex held.
void list_tickets(int slot, const dbref& r, Stmt& ins) {
    auto add = [&](int64_t ticket, time_t since, uint32_t owner) {
        char date[32] = "";
        struct tm local {};
        if (localtime_r(&since, &local)) strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
        ins.bind(1, ticket).bind(2, slot).bind(3, date).bind(4, static_cast<int64_t>(owner));
        ins.run();
        ins.reset();
    };
    if (r.holder) add(r.holder, r.holder_since, r.lockowner);
    for (const LineEntry& e : r.line)
        if (e.waiter) add(e.ticket, e.waiter->since, e.waiter->session->id);
}

}  // namespace

sqlite3* dbref_memdb() {
    if (!memdb) return nullptr;
    std::lock_guard<std::mutex> mirror(mirror_mutex);
    std::lock_guard<std::mutex> g(global_mutex);
    kestrix_exec(memdb, "DELETE FROM wqueue;");
    Stmt ins(memdb,
             "INSERT INTO wqueue (ticket, dbref, lock_date, owner) VALUES (?1, ?2, ?3, ?4);");
    for (int i = 0; i < nslots; ++i) {
        if (state[i] == 0) continue;
        std::lock_guard<std::mutex> lock(dbrefs[i].write_mutex);
        list_tickets(i, dbrefs[i], ins);
    }
    return memdb;
}
int dbref_limit() {
    return nslots;
}
