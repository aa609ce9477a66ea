// event.cpp - the event queue and the connection thread.
//
// The connection thread takes up to EVENT_BATCH events per wait and hands
// them out one at a time. A worker that finishes a request takes ready
// events itself (event_take_ready) before it goes idle, so under load most
// requests are served without a hand-over; one-shot registration still gives
// each event to one thread. A few workers also wait on the queue themselves
// for a while before they go idle (threadpool.cpp): the kernel gives an event
// to the thread that began waiting last, so a request that arrives while one
// of them waits is read and served by that worker, with no hand-over. A readable session is handed
// to a worker; an error or hang-up disconnects it at once (it is not being served: its one-shot
// registration fired, so no worker holds it).
// Shutdown clears the running flag and makes the queue's wake-up eventfd
// readable (event_wakeup.cpp); the thread then ends after waking the idle
// workers. The eventfd carries id 0, which no session has.
#include "net/event.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

#include "net/client.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

// Events taken from the queue per wait.
constexpr int EVENT_BATCH = 64;

}  // namespace

int event_init_queue() {
    int fd = epoll_create(500);
    if (fd < 0) {
        log_lowlevel_system("Unable to initialize epool");
        log_printf("Unable to initialize epool\n");
        kestrix_exit(1);
    }
    event_wakeup_register(fd);
    return fd;
}

int event_add(int epfd, uint32_t id, int fd) {
    struct epoll_event ev {};
    ev.events = EVENT_MASK;
    ev.data.u64 = id;
    return epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 1 : 0;
}

int event_reenable(int epfd, uint32_t id, int fd) {
    if (!settings.running || epfd < 0) return 0;
    struct epoll_event ev {};
    ev.events = EVENT_MASK;
    ev.data.u64 = id;
    return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 1 : 0;
}

namespace {

// Events taken from the queue but not yet handed out. Only the connection
// thread waits on the queue; one-shot registration keeps the ids of one batch
// distinct, and each id is resolved against the registry when its turn comes.
struct EventBatch {
    struct epoll_event events[EVENT_BATCH];
    int count = 0;
    int next = 0;
};
thread_local EventBatch batch;

// Refills the batch; false when the server stopped.
bool event_wait(int epfd) {
    for (;;) {
        threadpool_wait_for_pollers();
        int n = epoll_wait(epfd, batch.events, EVENT_BATCH, -1);
        if (n > 0) {
            batch.count = n;
            batch.next = 0;
            return true;
        }
        if (!settings.running) return false;
        if (n == 0 || errno == EINTR) continue;  // a signal interrupted the wait
        log_lowlevel_system("Unable to block on epool");
        log_printf("Unable to block on epool\n");
        kestrix_exit(1);
    }
}

}  // namespace

uint32_t event_get_next(int epfd, int* outcome) {
    *outcome = EVENT_READABLE;
    if (batch.next >= batch.count && !event_wait(epfd)) {
        *outcome = EVENT_STOP;
        return 0;
    }
    if (!settings.running) {
        *outcome = EVENT_STOP;
        return 0;
    }
    const struct epoll_event& ev = batch.events[batch.next++];
    if (ev.events & (EPOLLERR | EPOLLRDHUP | EPOLLHUP)) *outcome = EVENT_ERROR;
    return static_cast<uint32_t>(ev.data.u64);
}

bool event_take_ready(int epfd, client** c, uint32_t* id, int wait_ms, uint32_t* failed) {
    while (settings.running && epfd >= 0) {
        struct epoll_event ev {};
        if (epoll_wait(epfd, &ev, 1, wait_ms) != 1) return false;
        *id = static_cast<uint32_t>(ev.data.u64);
        if (*id == 0) return false;  // the level-triggered wake-up stays for the connection thread
        if (ev.events & (EPOLLERR | EPOLLRDHUP | EPOLLHUP)) {
            if (failed) {
                *failed = *id;
                return false;
            }
            client_disconnect_id(*id, 1);
            continue;
        }
        *c = registry_find(*id);
        if (*c) return true;
    }
    return false;
}

void* connection_thread(void*) {
    pthread_detach(pthread_self());
    const int epfd = settings.epoll_fd;
    for (;;) {
        int outcome = 0;
        uint32_t id = event_get_next(epfd, &outcome);
        if (outcome == EVENT_STOP) break;
        if (id == 0) continue;
        if (outcome == EVENT_ERROR) {
            client_disconnect_id(id, 1);
            continue;
        }
        client* c = registry_find(id);
        if (c) threadpool_assign(c, id);
    }
    threadpool_wake_all();
    settings.connection_thread_exited = 1;
    return nullptr;
}
