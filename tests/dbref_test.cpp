// Shared database references and the write-ticket queue: strict ticket order
// among writers (with hundreds of them), one wake-up per grant, re-entry by
// the owner, time-outs with the measured wait, waiters that give up or
// disconnect in the middle of the line, administrator unlocks, shutdown, the
// release of a slot, the wqueue mirror and slot look-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/sqlite_raii.h"
#include "server/paths.h"
#include "server/settings.h"
#include "support/settings_db.h"
#include "support/settings_fixture.h"

namespace {

class DbrefTest : public SettingsDbTest {
protected:
    void SetUp() override {
        SettingsDbTest::SetUp();
        open_settings();
        settings.max_databases = 4;
        dbref_init();
        make_database("sales");
    }
    void TearDown() override {
        dbref_destroy();
        settings.max_databases = 2000;
        SettingsDbTest::TearDown();
    }
    void make_database(const char* name) {
        create_folder(settings.databases_path.get().c_str());
        char path[KESTRIX_PATH_MAX];
        get_path_to_database(path, name);
        sqlite3* db = open_with_key(path, nullptr);
        ASSERT_TRUE(exec_ok(db, "CREATE TABLE t (x)"));
        sqlite3_close_v2(db);
    }
    static void wait_until(const std::function<bool()>& cond) {
        for (int i = 0; i < 500 && !cond(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

dbref_session* session_for(std::vector<std::unique_ptr<dbref_session>>& all, uint32_t id,
                           int slot) {
    all.push_back(std::make_unique<dbref_session>());
    all.back()->id = id;
    all.back()->dbref = slot;
    return all.back().get();
}

TEST_F(DbrefTest, LookupIsCaseInsensitiveAndNeedsTheFile) {
    int slot = dbref_get("sales", 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(dbref_get("SALES", 0), slot);
    EXPECT_EQ(dbref_get("missing", 1), -1);
    EXPECT_EQ(dbref_get("other", 0), -1);
    EXPECT_EQ(dbref_value(slot, DBREF_ISWAL, DBREF_READ), 1);  // switched to WAL on first use
    EXPECT_STREQ(dbref_dbname(-1), "N/A");
    EXPECT_STREQ(dbref_dbname(dbref_limit()), "N/A");
    EXPECT_EQ(dbref_value(slot, DBREF_NCLIENTS, DBREF_INC), 1);
    EXPECT_EQ(dbref_value(slot, DBREF_NCLIENTS, DBREF_DEC), 0);
    EXPECT_EQ(dbref_value(dbref_limit(), DBREF_NCLIENTS, DBREF_INC), 0);
}

TEST_F(DbrefTest, WritersAreServedInTicketOrder) {
    int slot = dbref_get("sales", 1);
    std::vector<std::unique_ptr<dbref_session>> all;
    dbref_session* first = session_for(all, 1, slot);
    ASSERT_EQ(dbref_startwrite(first), 1);
    EXPECT_EQ(dbref_startwrite(first), 1);  // the owner re-enters without a new ticket
    EXPECT_EQ(dbref_ticket_toserve(slot), first->ticket);

    std::mutex m;
    std::vector<uint32_t> order;
    std::vector<std::thread> threads;
    for (uint32_t id = 2; id <= 4; ++id) {
        dbref_session* s = session_for(all, id, slot);
        threads.emplace_back([s, &m, &order] {
            ASSERT_EQ(dbref_startwrite(s), 1);
            {
                std::lock_guard<std::mutex> g(m);
                order.push_back(s->id);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            dbref_endwrite(s);
        });
        // Each writer holds its ticket before the next one arrives.
        wait_until([&] { return all.back()->is_waiting == 1; });
    }
    dbref_endwrite(first);
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
}

TEST_F(DbrefTest, AWaiterGivesUpAtItsTimeoutAndLeavesNoTicket) {
    int slot = dbref_get("sales", 1);
    std::vector<std::unique_ptr<dbref_session>> all;
    dbref_session* owner = session_for(all, 1, slot);
    ASSERT_EQ(dbref_startwrite(owner), 1);
    dbref_session* waiter = session_for(all, 2, slot);
    waiter->timeout = 1;
    EXPECT_EQ(dbref_startwrite(waiter), 0);
    EXPECT_GE(waiter->lock_wait_time, 0.9);
    EXPECT_EQ(waiter->ticket, 0);
    EXPECT_EQ(dbref_ticket_toserve(slot), owner->ticket);
    dbref_endwrite(owner);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
}

TEST_F(DbrefTest, ADisconnectingWaiterStopsWaiting) {
    int slot = dbref_get("sales", 1);
    std::vector<std::unique_ptr<dbref_session>> all;
    dbref_session* owner = session_for(all, 1, slot);
    ASSERT_EQ(dbref_startwrite(owner), 1);
    dbref_session* waiter = session_for(all, 2, slot);
    std::atomic<int> result{-1};
    std::thread t([&] { result = dbref_startwrite(waiter); });
    wait_until([&] { return waiter->is_waiting == 1; });
    waiter->is_disconnecting = 1;
    dbref_wakeup(slot);
    t.join();
    EXPECT_EQ(result, 0);
    dbref_disconnect(waiter);
    EXPECT_EQ(dbref_ticket_toserve(slot), owner->ticket);
    dbref_disconnect(owner);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
}

TEST_F(DbrefTest, ForceUnlockFreesTheQueueForTheNextWriter) {
    int slot = dbref_get("sales", 1);
    std::vector<std::unique_ptr<dbref_session>> all;
    dbref_forceunlock(slot);  // empty queue: nothing to remove
    dbref_session* owner = session_for(all, 1, slot);
    ASSERT_EQ(dbref_startwrite(owner), 1);
    EXPECT_EQ(dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ), 1);
    dbref_forceunlock(slot);
    EXPECT_EQ(dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ), 0);
    dbref_session* next = session_for(all, 2, slot);
    next->timeout = 1;
    EXPECT_EQ(dbref_startwrite(next), 1);
    dbref_endwrite(owner);  // finds no row left; harmless
    dbref_endwrite(next);
}

// Polls `cond` every 50 us for up to 10 s.
bool poll_until(const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// A writer on its own thread: when granted it records its id in the order of
// grants and gives the lock back at once.
struct QueuedWriter {
    dbref_session s;
    std::thread thread;
    std::atomic<int> result{-1};  // dbref_startwrite's answer, -1 while waiting
    // Writers that offer their write as a job:
    dbref_job job{};
    int job_ms = 0;            // how long the write takes
    std::thread::id ran_on;    // the thread that ran the job
    std::thread::id own;       // the writer's own thread
    std::atomic<int> runs{0};  // times the job ran
    class DbrefQueueTest* test = nullptr;
};

// The queue of one database whose lock is held by session 1 (`owner`).
class DbrefQueueTest : public DbrefTest {
protected:
    void SetUp() override {
        DbrefTest::SetUp();
        slot = dbref_get("sales", 1);
        ASSERT_GE(slot, 0);
        owner = session_for(sessions, 1, slot);
        owner->timeout = 60;
        ASSERT_EQ(dbref_startwrite(owner), 1);
    }
    void TearDown() override {
        // Whatever a failed test left waiting ends now.
        settings.running = 0;
        dbref_wakeup_all();
        for (auto& w : writers)
            if (w->thread.joinable()) w->thread.join();
        settings.running = 1;
        DbrefTest::TearDown();
    }

    // Starts a writer and returns once it waits in the line, so that writers
    // queued one after another hold tickets in that order.
    QueuedWriter* queue_writer(uint32_t id, int timeout = 60) {
        writers.push_back(std::make_unique<QueuedWriter>());
        QueuedWriter* w = writers.back().get();
        w->s.id = id;
        w->s.dbref = slot;
        w->s.timeout = timeout;
        w->thread = std::thread([this, w] {
            int granted = dbref_startwrite(&w->s);
            if (granted == 1) {
                {
                    std::lock_guard<std::mutex> g(order_mutex);
                    order.push_back(w->s.id);
                }
                dbref_endwrite(&w->s);
            }
            w->result = granted;
        });
        EXPECT_TRUE(poll_until([w] { return w->s.is_waiting == 1 || w->result != -1; }));
        return w;
    }
    // Like queue_writer, but the writer offers its write as a job and its
    // thread may run the next writers' jobs when it releases the lock.
    QueuedWriter* queue_job_writer(uint32_t id, int timeout = 60, int job_ms = 0) {
        writers.push_back(std::make_unique<QueuedWriter>());
        QueuedWriter* w = writers.back().get();
        w->s.id = id;
        w->s.dbref = slot;
        w->s.timeout = timeout;
        w->job_ms = job_ms;
        w->test = this;
        w->job = {run_job, w};
        w->thread = std::thread([w] {
            w->own = std::this_thread::get_id();
            DbrefChainScope chain;
            int granted = dbref_startwrite_job(&w->s, &w->job);
            if (granted == 1) run_job(w);
            w->result = granted;
        });
        EXPECT_TRUE(poll_until([w] { return w->s.is_waiting == 1 || w->result != -1; }));
        return w;
    }
    static void run_job(void* arg) {
        auto* w = static_cast<QueuedWriter*>(arg);
        ++w->runs;
        w->ran_on = std::this_thread::get_id();
        if (w->job_ms) std::this_thread::sleep_for(std::chrono::milliseconds(w->job_ms));
        w->test->record(w->s.id);
        dbref_endwrite(&w->s);
    }
    void record(uint32_t id) {
        std::lock_guard<std::mutex> g(order_mutex);
        order.push_back(id);
    }
    void join_all() {
        for (auto& w : writers)
            if (w->thread.joinable()) w->thread.join();
    }
    static bool finished(QueuedWriter* w) {
        return poll_until([w] { return w->result != -1; });
    }
    // The tickets wqueue lists for the slot, in order.
    std::vector<int64_t> listed_tickets() {
        std::vector<int64_t> tickets;
        Stmt st(dbref_memdb(), "SELECT ticket FROM wqueue WHERE dbref=?1 ORDER BY ticket;");
        st.bind(1, slot);
        while (st.step() == SQLITE_ROW) tickets.push_back(st.int64_at(0));
        return tickets;
    }
    int64_t listed_ticket_of(uint32_t id) {
        Stmt st(dbref_memdb(), "SELECT ticket FROM wqueue WHERE owner=?1;");
        st.bind(1, static_cast<int64_t>(id));
        return st.step() == SQLITE_ROW ? st.int64_at(0) : 0;
    }
    size_t listed_count() { return listed_tickets().size(); }

    int slot = -1;
    dbref_session* owner = nullptr;
    std::vector<std::unique_ptr<dbref_session>> sessions;
    std::vector<std::unique_ptr<QueuedWriter>> writers;
    std::mutex order_mutex;
    std::vector<uint32_t> order;  // ids in the order the lock was granted
};

TEST_F(DbrefQueueTest, FiveHundredWaitersAreServedInTicketOrderWithOneWakeupPerGrant) {
    const uint32_t n = 500;
    std::vector<uint32_t> expected;
    for (uint32_t id = 100; id < 100 + n; ++id) {
        queue_writer(id);
        expected.push_back(id);
    }
    EXPECT_EQ(dbref_ticket_toserve(slot), owner->ticket);
    ASSERT_TRUE(poll_until([&] { return listed_count() == n + 1; }));  // every ticket is listed
    uint64_t wakeups = dbref_wait_wakeups();
    dbref_endwrite(owner);
    join_all();
    EXPECT_EQ(order, expected);
    EXPECT_EQ(dbref_wait_wakeups() - wakeups, n);  // each grant woke its own waiter only
    for (auto& w : writers) EXPECT_EQ(w->result, 1);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ), 0);
    EXPECT_EQ(listed_count(), 0u);
}

TEST_F(DbrefQueueTest, AWaiterThatTimesOutInTheMiddleLeavesTheOthersInOrder) {
    queue_writer(2);
    QueuedWriter* quitter = queue_writer(3, 1);
    queue_writer(4);
    ASSERT_TRUE(finished(quitter));
    EXPECT_EQ(quitter->result, 0);
    EXPECT_GE(quitter->s.lock_wait_time, 0.9);  // the whole wait, as the 7055 text shows it
    EXPECT_LT(quitter->s.lock_wait_time, 5.0);
    EXPECT_EQ(quitter->s.ticket, 0);
    EXPECT_EQ(quitter->s.is_waiting, 0);
    ASSERT_TRUE(poll_until([&] { return listed_count() == 3; }));  // its row is gone
    EXPECT_EQ(listed_ticket_of(3), 0);
    uint64_t wakeups = dbref_wait_wakeups();
    dbref_endwrite(owner);
    join_all();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(dbref_wait_wakeups() - wakeups, 2u);
    EXPECT_EQ(listed_count(), 0u);
}

TEST_F(DbrefQueueTest, ADisconnectInTheMiddleWakesOnlyThatWaiter) {
    queue_writer(2);
    QueuedWriter* leaving = queue_writer(3);
    queue_writer(4);
    uint64_t wakeups = dbref_wait_wakeups();
    leaving->s.is_disconnecting = 1;
    dbref_wakeup(slot);
    ASSERT_TRUE(finished(leaving));
    EXPECT_EQ(leaving->result, 0);
    // The waiters around it slept on (the leaving one may have seen the flag
    // before it went to sleep, and then it was not woken either).
    EXPECT_LE(dbref_wait_wakeups() - wakeups, 1u);
    dbref_disconnect(&leaving->s);  // holds nothing: harmless
    ASSERT_TRUE(poll_until([&] { return listed_count() == 3; }));
    wakeups = dbref_wait_wakeups();
    dbref_endwrite(owner);
    join_all();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 4}));
    EXPECT_EQ(dbref_wait_wakeups() - wakeups, 2u);
    EXPECT_EQ(listed_count(), 0u);
}

TEST_F(DbrefQueueTest, ADisconnectBeforeTheWaitBeginsEndsItAtOnce) {
    dbref_session* s = session_for(sessions, 2, slot);
    s->timeout = 60;
    s->is_disconnecting = 1;  // set while no thread waits yet: nobody will wake it
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dbref_startwrite(s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(dbref_ticket_toserve(slot), owner->ticket);
}

TEST_F(DbrefQueueTest, ForceUnlockOfAWaiterEndsThatWaitAndOfTheHolderPassesTheLockOn) {
    queue_writer(2);
    QueuedWriter* unlocked = queue_writer(3);
    queue_writer(4);
    ASSERT_TRUE(poll_until([&] { return listed_ticket_of(3) != 0; }));
    dbref_forceunlock_ticket(slot, listed_ticket_of(3));
    ASSERT_TRUE(finished(unlocked));
    EXPECT_EQ(unlocked->result, 0);
    EXPECT_EQ(listed_ticket_of(3), 0);
    // The holder keeps the lock and still writes again without a new ticket.
    EXPECT_EQ(dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ), 1);
    int64_t held = owner->ticket;
    EXPECT_EQ(dbref_startwrite(owner), 1);
    EXPECT_EQ(owner->ticket, held);
    EXPECT_TRUE(order.empty());

    dbref_forceunlock(slot);  // the holder's ticket: the line moves on
    join_all();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 4}));
    dbref_endwrite(owner);  // its ticket is gone; harmless
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    EXPECT_EQ(listed_count(), 0u);
    dbref_forceunlock_ticket(slot, 123456);  // unknown ticket, free lock: nothing
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
}

TEST_F(DbrefQueueTest, ShutdownEndsEveryWaitAndGivesTheLockBack) {
    queue_writer(2);
    queue_writer(3);
    settings.running = 0;
    dbref_wakeup_all();
    join_all();
    for (auto& w : writers) EXPECT_EQ(w->result, 0);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(dbref_startwrite(owner), 0);  // at shutdown even the holder is refused
    settings.running = 1;
    EXPECT_EQ(owner->ticket, 0);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
    EXPECT_EQ(listed_count(), 0u);
}

TEST_F(DbrefQueueTest, ReleasingTheSlotEndsEveryWait) {
    queue_writer(2);
    queue_writer(3);
    dbref_free_entry(slot);
    join_all();
    for (auto& w : writers) EXPECT_EQ(w->result, 0);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(listed_count(), 0u);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    // The slot serves the next database with a free lock.
    ASSERT_EQ(dbref_get("sales", 1), slot);
    dbref_session* next = session_for(sessions, 5, slot);
    next->timeout = 1;
    EXPECT_EQ(dbref_startwrite(next), 1);
    dbref_endwrite(next);
}

// Queued writes offered as jobs run on the releasing thread, in ticket order,
// a bounded chain at a time; the last of a chain is handed the lock by a
// wake-up and runs its own job, then starts the next chain.
TEST_F(DbrefQueueTest, QueuedJobsRunOnTheReleasingThreadInTicketOrderInBoundedChains) {
    const uint32_t n = 100;
    std::vector<uint32_t> expected;
    for (uint32_t id = 100; id < 100 + n; ++id) {
        queue_job_writer(id);
        expected.push_back(id);
    }
    uint64_t wakeups = dbref_wait_wakeups();
    {
        DbrefChainScope chain;
        dbref_endwrite(owner);
    }
    join_all();
    EXPECT_EQ(order, expected);
    std::vector<size_t> ran_themselves;
    for (size_t i = 0; i < writers.size(); ++i) {
        EXPECT_EQ(writers[i]->runs, 1) << i;
        EXPECT_EQ(writers[i]->s.ticket, 0) << i;
        EXPECT_EQ(writers[i]->s.is_waiting, 0) << i;
        if (writers[i]->result == 1)
            ran_themselves.push_back(i);
        else
            EXPECT_EQ(writers[i]->result, 2) << i;
    }
    // The owner ran 32 jobs; every 33rd writer was woken with the lock, ran
    // its own and then 32 more.
    EXPECT_EQ(ran_themselves, (std::vector<size_t>{32, 65, 98}));
    EXPECT_EQ(writers[0]->ran_on, std::this_thread::get_id());
    EXPECT_EQ(writers[31]->ran_on, std::this_thread::get_id());
    EXPECT_EQ(writers[33]->ran_on, writers[32]->own);
    EXPECT_EQ(dbref_wait_wakeups() - wakeups, n);  // one wake-up each, once its write is done
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
    EXPECT_EQ(dbref_value(slot, DBREF_LOCKOWNER, DBREF_READ), 0);
    EXPECT_EQ(listed_count(), 0u);
}

// Writers without a job in the line are woken as before, and a release
// outside a chain scope (a teardown, say) never runs someone else's write.
TEST_F(DbrefQueueTest, PlainWritersAndReleasesOutsideAScopeHandTheLockOnByAWakeup) {
    QueuedWriter* a = queue_job_writer(2);
    queue_writer(3);
    QueuedWriter* c = queue_job_writer(4);
    QueuedWriter* d = queue_job_writer(5);
    dbref_endwrite(owner);  // no DbrefChainScope here
    join_all();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(a->result, 1);  // woken with the lock, ran its own job
    EXPECT_EQ(c->result, 1);  // after a plain writer, whose release has no scope
    EXPECT_EQ(d->result, 2);  // claimed by c's release
    EXPECT_EQ(d->ran_on, c->own);
    EXPECT_EQ(listed_count(), 0u);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
}

// A claimed writer no longer gives up: its deadline and a disconnect while
// its job runs elsewhere leave it waiting for the job. Writers that give up
// before they are claimed (time-out, disconnect) leave the line and their jobs
// never run.
TEST_F(DbrefQueueTest, AClaimedWriterWaitsForItsJobWhateverHappensMeanwhile) {
    QueuedWriter* slow = queue_job_writer(2, 1, 1500);  // runs longer than its 1 s budget
    QueuedWriter* leaving = queue_job_writer(3);
    QueuedWriter* quitter = queue_job_writer(4, 1);
    QueuedWriter* last = queue_job_writer(5);
    std::thread releaser([this] {
        DbrefChainScope chain;
        dbref_endwrite(owner);
    });
    ASSERT_TRUE(poll_until([&] { return slow->runs == 1; }));
    slow->s.is_disconnecting = 1;
    leaving->s.is_disconnecting = 1;
    dbref_wakeup(slot);
    ASSERT_TRUE(finished(leaving));
    ASSERT_TRUE(finished(quitter));
    releaser.join();
    join_all();
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(slow->result, 2);
    EXPECT_GE(slow->s.lock_wait_time, 1.4);  // waited past its budget for its own write
    EXPECT_EQ(leaving->result, 0);
    EXPECT_EQ(leaving->runs, 0);
    EXPECT_EQ(quitter->result, 0);
    EXPECT_EQ(quitter->runs, 0);
    EXPECT_EQ(last->result, 2);
    EXPECT_EQ(last->ran_on, slow->ran_on);  // the releaser's chain went on past the gaps
    EXPECT_EQ(listed_count(), 0u);
    EXPECT_EQ(dbref_value(slot, DBREF_WRITERS, DBREF_READ), 0);
    EXPECT_EQ(dbref_ticket_toserve(slot), 0);
}

}  // namespace
