// threadpool.cpp - the worker pool.
//
// A fixed array of slots; slots 0 .. ncurrent-1 have a worker. A slot is idle
// (state 0, its index on the idle stack), reserved by threadpool_assign
// (state 1, popped under global_mutex), then working once its `client` is set
// and its worker woken, and idle again (pushed back) when the worker has
// finished the request. Taking an idle worker is O(1) however many workers
// are blocked elsewhere (a thousand writers waiting in a write queue each
// hold one), and the most recently idle worker, whose stack is still warm,
// goes first. Before it goes idle a worker serves the sessions whose sockets are
// ready at that moment (event_take_ready), and up to POLLERS workers at a time
// then wait on the event queue for POLL_MS themselves: the kernel hands a new
// event to the latest waiter, so a lone client's next request is read by a
// worker that serves it at once instead of crossing from the connection thread
// (one thread wake-up per request instead of two). For the same reason the
// connection thread waits on the queue only while no worker does: back on the
// queue after each hand-out, it would be the latest waiter and take the next
// event from the workers. Each worker sleeps on its own slot's condition
// variable and is woken alone. The pool starts with NUM_THREADS workers and grows by 20 when every
// worker is busy, never beyond SLOT_COUNT - 1 workers. global_mutex is never held while a slot
// mutex is taken.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/client.h"
#include "net/event.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

constexpr int SLOT_COUNT = 10240;
constexpr int GROWTH = 20;
constexpr int POLLERS = 8;    // workers waiting on the event queue at once
constexpr int POLL_MS = 200;  // how long one waits before it goes idle
// Workers waiting on the event queue; a futex word (see threadpool_wait_for_pollers).
std::atomic<uint32_t> pollers{0};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
// The connection thread sleeps on `pollers` until it drops to zero.
std::atomic<uint32_t> keeper_asleep{0};
const char* const POOL_FULL =
    "Maximum number of allowed threads in the pool reached. Connection cannot be accepted.";

struct Slot {
    int index = 0;
    client* session = nullptr;  // REQUIRES: mutex held
    uint32_t session_id = 0;    // REQUIRES: mutex held
    std::mutex mutex;
    std::condition_variable cond;
    pthread_t thread{};
};

// Never destroyed: idle workers wait on their slot until the process ends.
Slot* const serverthreads = new Slot[SLOT_COUNT];
int state[SLOT_COUNT];  // REQUIRES: global_mutex held
// Idle slots with a worker, never destroyed either; REQUIRES: global_mutex held.
std::vector<int>& idle_slots = *[] {
    auto* v = new std::vector<int>();
    v->reserve(SLOT_COUNT);
    return v;
}();
int ncurrent_serverthreads = 0;  // REQUIRES: global_mutex held
int live_workers = 0;            // REQUIRES: global_mutex held
std::mutex global_mutex;
thread_local client* current_session = nullptr;

void worker_finished() {
    std::lock_guard<std::mutex> g(global_mutex);
    if (--live_workers == 0) settings.workers_exited = 1;
}

void serve(client* c, uint32_t id) {
    client* s = client_serve_begin(c, id);
    if (!s) return;
    current_session = s;
    socket_read(s);
    current_session = nullptr;
    client_serve_end(s);
}

uint32_t* pollers_word() {
    return reinterpret_cast<uint32_t*>(&pollers);
}

// A worker stops waiting on the queue; the last one wakes the connection
// thread if it sleeps, so that somebody always waits on the queue.
void poller_leaves() {
    if (pollers.fetch_sub(1) == 1 && keeper_asleep.load() != 0)
        syscall(SYS_futex, pollers_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Before going idle, serves what is ready without a hand-over, then waits on
// the queue for more while fewer than POLLERS workers do.
void serve_ready() {
    client* c;
    uint32_t id;
    for (;;) {
        while (event_take_ready(settings.epoll_fd, &c, &id)) serve(c, id);
        if (pollers.fetch_add(1) >= POLLERS) {
            poller_leaves();
            return;
        }
        uint32_t failed = 0;
        const bool got = event_take_ready(settings.epoll_fd, &c, &id, POLL_MS, &failed);
        poller_leaves();
        if (failed != 0) {
            // Torn down once this worker no longer counts as waiting on the
            // queue: the teardown may wait for a sync, and the connection
            // thread sleeps while somebody waits.
            client_disconnect_id(failed, 1);
            continue;
        }
        if (!got) return;
        serve(c, id);
    }
}

void* working_thread(void* arg) {
    Slot& slot = *static_cast<Slot*>(arg);
    pthread_detach(pthread_self());
    while (settings.running) {
        client* c;
        uint32_t id;
        {
            std::unique_lock<std::mutex> lk(slot.mutex);
            slot.cond.wait(lk, [&] { return slot.session != nullptr || !settings.running; });
            c = slot.session;
            id = slot.session_id;
        }
        if (!settings.running) break;
        serve(c, id);
        serve_ready();
        {
            std::lock_guard<std::mutex> lk(slot.mutex);
            slot.session = nullptr;
            slot.session_id = 0;
        }
        std::lock_guard<std::mutex> g(global_mutex);
        state[slot.index] = 0;
        idle_slots.push_back(slot.index);
    }
    worker_finished();
    return nullptr;
}

// The most recently idle slot, marked busy; -1 when none.
int reserve_slot() {
    std::lock_guard<std::mutex> g(global_mutex);
    if (idle_slots.empty()) return -1;
    int i = idle_slots.back();
    idle_slots.pop_back();
    state[i] = 1;
    return i;
}

}  // namespace

int threadpool_create(int n) {
    std::lock_guard<std::mutex> g(global_mutex);
    if (ncurrent_serverthreads > SLOT_COUNT - 1) {
        if (debugging()) debug_write("%s", POOL_FULL);
        log_lowlevel_system("%s", POOL_FULL);
        return 0;
    }
    if (n <= 0 || ncurrent_serverthreads + n > SLOT_COUNT - 1) return 0;
    if (ncurrent_serverthreads == 0) settings.workers_exited = 0;
    // Pushed highest first, so the lowest new slot is taken first.
    for (int i = ncurrent_serverthreads + n - 1; i >= ncurrent_serverthreads; --i) {
        Slot& slot = serverthreads[i];
        slot.index = i;
        slot.session = nullptr;
        state[i] = 1;  // a slot whose thread did not start is never handed out
        if (pthread_create(&slot.thread, nullptr, working_thread, &slot) == 0) {
            ++live_workers;
            state[i] = 0;
            idle_slots.push_back(i);
        }
    }
    ncurrent_serverthreads += n;
    if (live_workers == 0) settings.workers_exited = 1;
    return ncurrent_serverthreads;
}

void threadpool_wait_for_pollers() {
    // Sequentially consistent: either the last poller to leave sees the flag
    // and wakes this thread, or this thread sees the count at zero.
    keeper_asleep.store(1);
    for (uint32_t n = pollers.load(); n != 0 && settings.running; n = pollers.load()) {
        const timespec most{1, 0};  // the shutdown is seen within a second
        syscall(SYS_futex, pollers_word(), FUTEX_WAIT_PRIVATE, n, &most, nullptr, 0);
    }
    keeper_asleep.store(0);
}

int threadpool_assign(client* c, uint32_t id) {
    int i = reserve_slot();
    if (i < 0) {
        if (debugging()) debug_write("Expand the threadpool and try again");
        if (threadpool_create(GROWTH) != 0) i = reserve_slot();
    }
    if (i < 0) {
        if (debugging()) debug_write("%s", POOL_FULL);
        log_lowlevel_system("%s", POOL_FULL);
        return 0;
    }
    Slot& slot = serverthreads[i];
    {
        std::lock_guard<std::mutex> lk(slot.mutex);
        slot.session = c;
        slot.session_id = id;
    }
    slot.cond.notify_one();
    return 1;
}

int threadpool_limit() {
    return SLOT_COUNT;
}

int threadpool_size() {
    std::lock_guard<std::mutex> g(global_mutex);
    return ncurrent_serverthreads;
}

client* threadpool_client() {
    return current_session;
}

ServingScope::ServingScope(client* c) : previous_(current_session) {
    current_session = c;
}

ServingScope::~ServingScope() {
    current_session = previous_;
}

void threadpool_wake_all() {
    dbref_wakeup_all();  // workers waiting for a write ticket give up
    int n;
    {
        std::lock_guard<std::mutex> g(global_mutex);
        n = ncurrent_serverthreads;
    }
    for (int i = 0; i < n; ++i) {
        { std::lock_guard<std::mutex> lk(serverthreads[i].mutex); }
        serverthreads[i].cond.notify_all();
    }
}

void threadpool_destroy() {}
