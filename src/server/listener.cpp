// listener.cpp - the listening socket and the accept loop.
//
// One dual-stack IPv6 socket serves IPv4 (as mapped addresses) and IPv6. It
// binds all addresses unless -i names one: an IPv6 text as it is, a dotted
// IPv4 text in its mapped form (::ffff:a.b.c.d), so that -i 127.0.0.1 serves
// loopback only. A bind or listen failure is fatal and names the address and
// port. Once listening the server prints and logs "listening on ADDRESS:PORT",
// the line that tells a supervisor (or make run) that clients may connect.
// The accept loop does no reading: each accepted socket is handed to the
// session layer at once. No accept failure stops the server: when descriptors run out
// the loop sheds new connections (it gives back a spare descriptor held for
// that purpose, accepts the waiting connection and closes it at once) so the
// queue does not fill with connections nobody answers, and it keeps serving
// the sessions it has. Other failures are retried after a short pause. A run
// of failures is logged once (and at most once a minute).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "backup/scheduler.h"
#include "core/dbhelpers.h"
#include "net/event.h"
#include "net/session.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

void start_service_thread(void* (*body)(void*), aint& exited, const char* failure) {
    exited = 0;
    pthread_t t;
    if (pthread_create(&t, nullptr, body, nullptr) != 0) {
        exited = 1;
        kestrix_fatal(failure);
    }
}

// The address -i asks for, or the wildcard.
struct in6_addr bind_address() {
    struct in6_addr any = in6addr_any;
    auto text = settings.listen_address.value();
    if (!text || !is_valid_ip(text->c_str())) return any;  // a host name is ignored
    struct in6_addr a6;
    if (inet_pton(AF_INET6, text->c_str(), &a6) == 1) return a6;
    struct in_addr a4;
    if (inet_pton(AF_INET, text->c_str(), &a4) == 1) {
        struct in6_addr mapped {};
        mapped.s6_addr[10] = 0xff;
        mapped.s6_addr[11] = 0xff;
        memcpy(&mapped.s6_addr[12], &a4, sizeof(a4));
        return mapped;
    }
    log_system("Unable to bind to the specified listening address.");
    return any;
}

// "127.0.0.1:4430" for a (mapped) IPv4 address, "[::]:4430" for IPv6.
std::string address_text(const struct sockaddr_in6& a) {
    char text[INET6_ADDRSTRLEN + 1] = {0};
    const int port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
        inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof(text));
        return std::string(text) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(port);
}

[[noreturn]] void socket_fatal(const char* message, const struct sockaddr_in6& addr, int error) {
    std::string text =
        std::string(message) + " Address " + address_text(addr) + ": " + strerror(error);
    kestrix_fatal(text.c_str());
}

int open_listening_socket(int port, aint& holder) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) kestrix_fatal("Unable to initialize listening socket in kestrix_start");
    int on = 1, off = 0;
    struct linger lg {
        0, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    holder = fd;

    struct sockaddr_in6 addr {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = bind_address();
    addr.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0)
        socket_fatal(
            "Server bind error in kestrix_start (probably another kestrix instance is running).",
            addr, errno);
    if (listen(fd, settings.backlog) != 0)
        socket_fatal("Server listen error in kestrix_start.", addr, errno);
    return fd;
}

// The one line that says the server accepts connections, with the address
// and port it actually bound.
void announce_listening(int fd, const char* what = "listening on ") {
    struct sockaddr_in6 bound {};
    socklen_t len = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) return;
    std::string line = what + address_text(bound);
    printf("%s\n", line.c_str());
    log_system(line.c_str());
}

void announce() {
    char line[512];
    if (get_my_ip_address()) {
        snprintf(line, sizeof(line), "Kestrix Server %s%s is listening on port %d (%s) ...",
                 KESTRIX_VERSION, " (IPv6 Edition)", settings.port.load(), settings.ip_address);
    } else {
        snprintf(line, sizeof(line), "Kestrix Server %s%s is listening on port %d ...",
                 KESTRIX_VERSION, " (IPv6 Edition)", settings.port.load());
    }
    log_system(line);
    log_lowlevel_system("%s", line);
}

// Pause after an accept failure that shedding could not clear.
constexpr int ACCEPT_RETRY_MS = 50;
// Least time between two log lines about failing accepts.
constexpr time_t ACCEPT_LOG_INTERVAL_S = 60;

struct AcceptState {
    int spare = -1;        // given back when the process runs out of descriptors
    bool failing = false;  // a run of failures is going on
    bool waiting = false;  // a connection waited when accept last ran out of descriptors
    time_t logged_at = 0;  // when a failure was last logged
};

int open_spare_descriptor() {
    return open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// True when a connection waits to be accepted, after waiting up to `ms`.
bool connection_waiting(int listen_fd, int ms) {
    struct pollfd p {
        listen_fd, POLLIN, 0
    };
    return poll(&p, 1, ms) > 0 && (p.revents & POLLIN);
}

// Accepts the waiting connection with the spare descriptor and closes it.
void shed_connection(int listen_fd, AcceptState* st) {
    close(st->spare);
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    st->spare = open_spare_descriptor();
}

void log_accept_failure(int err, AcceptState* st) {
    const time_t now = time(nullptr);
    if (!st->failing && now - st->logged_at >= ACCEPT_LOG_INTERVAL_S) {
        char msg[256];
        snprintf(msg, sizeof(msg), "accept failed %d %s (newest connections are dropped)", err,
                 strerror(err));
        log_system(msg);  // also reaches the debug output
        st->logged_at = now;
    }
    st->failing = true;
}

// Handles a failed accept. Out of descriptors, accept fails at once whether
// a connection waits or not, so this waits (briefly) for one; if accept then
// still fails with the connection waiting, the connection is shed.
void accept_failed(int err, int listen_fd, AcceptState* st) {
    if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK) return;
    log_accept_failure(err, st);
    if (err != EMFILE && err != ENFILE) {
        poll(nullptr, 0, ACCEPT_RETRY_MS);
        return;
    }
    if (st->spare < 0) st->spare = open_spare_descriptor();
    if (st->spare < 0) {
        poll(nullptr, 0, ACCEPT_RETRY_MS);
        return;
    }
    if (st->waiting && connection_waiting(listen_fd, 0)) {
        st->waiting = false;
        shed_connection(listen_fd, st);
        return;
    }
    st->waiting = connection_waiting(listen_fd, ACCEPT_RETRY_MS);
}

void accept_loop(int listen_fd, int is_pg) {
    AcceptState st;
    st.spare = open_spare_descriptor();
    while (settings.running) {
        struct sockaddr_in6 peer {};
        socklen_t len = sizeof(peer);
        int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!settings.running) break;
            accept_failed(errno, listen_fd, &st);
            continue;
        }
        if (!settings.running) {
            close(fd);
            break;
        }
        st.waiting = false;
        if (st.spare < 0) st.spare = open_spare_descriptor();
        if (st.spare >= 0) st.failing = false;
        char text[INET6_ADDRSTRLEN + 1] = {0};
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof(text));
        char display[48];
        copy_ip_address(text, display, sizeof(display));
        int on = 1;
        struct linger lg {
            0, 0
        };
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        client_accept(fd, display, is_pg);
    }
    if (st.spare >= 0) close(st.spare);
}

// The PostgreSQL port's accept loop, on a thread of its own; it ends with
// the server, when the shutdown closes its socket.
void* pg_accept_thread(void* arg) {
    pthread_detach(pthread_self());
    accept_loop(static_cast<int>(reinterpret_cast<intptr_t>(arg)), 1);
    return nullptr;
}

void start_pg_listener(int fd) {
    pthread_t t;
    if (pthread_create(&t, nullptr, pg_accept_thread, reinterpret_cast<void*>(intptr_t{fd})) != 0)
        kestrix_fatal("Unable to create the PostgreSQL port's accept thread.");
}

}  // namespace

void kestrix_start() {
    if (debugging()) debug_write("kestrix_start");
    int fd = open_listening_socket(settings.port, settings.listen_socket);
    const int pg_fd = settings.pg_port > 0
                          ? open_listening_socket(settings.pg_port, settings.pg_listen_socket)
                          : -1;
    start_service_thread(scheduler_thread, settings.scheduler_exited,
                         "Unable to create internal scheduler thread.");
    start_service_thread(connection_thread, settings.connection_thread_exited,
                         "Unable to create connection thread.");
    cleanup_databases();
    announce();
    if (pg_fd >= 0) {
        announce_listening(pg_fd, "PostgreSQL protocol on ");
        start_pg_listener(pg_fd);
    }
    announce_listening(fd);
    web_start();
    settings.accept_loop_exited = 0;
    accept_loop(fd, 0);
    settings.accept_loop_exited = 1;
}
