// event.h - the epoll event queue, the connection thread and the worker pool.
//
// Every client socket is registered one-shot with the session id as its user
// data, so at most one worker serves a session at a time and a stale event can
// never reach a newer session that happens to reuse a freed address: ids are
// never reused, and the id is resolved against the session registry under
// `workers_mutex`. The worker re-arms the socket once its request is done.
// At shutdown the connection thread sees the cleared running flag within a
// fraction of a second (closing the queue alone does not wake a waiter) and
// wakes every idle worker so the pool ends too.
#pragma once

#include <cstdint>

struct client;

// Event outcomes of event_get_next.
enum : int { EVENT_READABLE = 10, EVENT_ERROR = 30, EVENT_STOP = 666 };

// Mask of every add and re-arm: IN, PRI, ERR, HUP and ONESHOT.
constexpr uint32_t EVENT_MASK = 0x4000001B;

int event_init_queue();
// The shutdown's wake-up of the connection thread (event_wakeup.cpp).
void event_wakeup_register(int epoll_fd);
void event_wakeup();
int event_add(int epfd, uint32_t id, int fd);
int event_reenable(int epfd, uint32_t id, int fd);
// Waits for one event; answers the session id it carries (0 for none) and
// the outcome.
uint32_t event_get_next(int epfd, int* outcome);
// Takes one session whose socket is ready, waiting up to `wait_ms` (0: only
// what is ready now): a worker that has just finished a request serves it
// itself, which spares the connection thread's hand-over (a wake-up and a
// context switch). Sessions whose socket failed are disconnected on the way,
// or, with `failed`, answered there (and false returned) for the caller to
// disconnect. False when nothing became ready, on the shutdown wake-up, or
// when the server stops.
bool event_take_ready(int epfd, client** c, uint32_t* id, int wait_ms = 0,
                      uint32_t* failed = nullptr);
void* connection_thread(void* arg);

// Worker pool (threadpool.cpp).
int threadpool_create(int n);
int threadpool_assign(client* c, uint32_t id);
// Returns once no worker waits on the event queue (or the server stops): the
// connection thread then waits on it, to hand out what no worker takes.
void threadpool_wait_for_pollers();
int threadpool_limit();
client* threadpool_client();
// Makes `c` the session the calling thread serves (threadpool_client) for the
// scope's life: a worker running another session's write for it.
class ServingScope {
public:
    explicit ServingScope(client* c);
    ~ServingScope();
    ServingScope(const ServingScope&) = delete;
    ServingScope& operator=(const ServingScope&) = delete;

private:
    client* previous_;
};
void threadpool_destroy();
// Wakes every idle worker after the server stopped running.
void threadpool_wake_all();
// Workers created so far.
int threadpool_size();
