// watch.cpp - the progress handler of running statements and the early end
// of parked cursors.
//
// SQLite calls the handler every PROGRESS_OPS virtual-machine instructions of
// the watched connection; a non-zero answer interrupts the statement. The
// handler reads the clock on every call and looks at the socket at most every
// PEER_LOOK_INTERVAL, so a statement whose client has gone ends within a few
// milliseconds while a busy statement pays for one clock read per thousand
// instructions and one poll per interval.
//
// The socket is not watched by the event loop while a worker serves its
// session, so the handler polls it itself for the peer's hang-up (POLLRDHUP:
// the peer closed or shut down its sending side; the server treats both as the
// end of the session). Data waiting on the socket is a pipelined request and
// does not count as a hang-up.
//
// The time limit is the session's time-out, the same interval after which a
// query's rows go out as a chunk: no request steps its statement longer than
// that. A session without a time-out gets ten times MAX_TIMEOUT, as for the
// chunk interval, so that no statement runs unbounded.
#include "query/watch.h"

#include <poll.h>

#include <vector>

#include "net/cancel_session.h"
#include "net/client.h"
#include "query/cursor.h"
#include "server/settings.h"

namespace {

// VM instructions between two calls of the handler.
constexpr int PROGRESS_OPS = 1000;
// Time between two looks at the socket while a statement runs.
constexpr auto PEER_LOOK_INTERVAL = std::chrono::milliseconds(20);

double request_limit(const client* c) {
    if (c->timeout > 0) return c->timeout;
    const int32_t max_timeout = settings.max_timeout;
    return max_timeout > 0 ? 10.0 * max_timeout : 0;
}

// True when the peer has closed its side of the connection or it failed.
bool peer_has_gone(int fd) {
    if (fd < 0) return true;
    struct pollfd p {
        fd, POLLRDHUP, 0
    };
    if (poll(&p, 1, 0) != 1) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

const char* const RUN_TIMEOUT_MESSAGE =
    "Query timeout out during execution. Please increase client timeout value.";

StatementWatch::StatementWatch(client* c, sqlite3* db, bool cancellable)
    : c_(c),
      db_(db),
      start_(Clock::now()),
      last_look_(start_),
      limit_(request_limit(c)),
      cancellable_(cancellable) {
    if (!db_) return;
    sqlite3_progress_handler(db_, PROGRESS_OPS, &StatementWatch::progress, this);
    installed_ = true;
    if (cancellable_) cancel_statement_begin(c_, db_);
}

void StatementWatch::stop() {
    if (!installed_) return;
    installed_ = false;
    if (cancellable_) cancel_statement_end(c_);
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
    // A long statement is activity: the idle-session sweep measures from here.
    if (!peer_gone_ && Clock::now() - start_ >= std::chrono::seconds(1)) client_update_time(c_);
    if (peer_gone_) client_disconnect(c_);
}

int StatementWatch::progress(void* arg) {
    return static_cast<StatementWatch*>(arg)->check();
}

int StatementWatch::check() {
    if (!settings.running || c_->is_disconnecting) {
        stopping_ = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    if (limit_ > 0 && std::chrono::duration<double>(now - start_).count() >= limit_) {
        timed_out_ = true;
        return 1;
    }
    if (now - last_look_ < PEER_LOOK_INTERVAL) return 0;
    last_look_ = now;
    if (!peer_has_gone(c_->fd)) return 0;
    peer_gone_ = true;
    return 1;
}

void StatementWatch::mark_running(int on) {
    // A flag the sweep only reads: no order with other memory is needed, and
    // a sequentially consistent store would fence twice per row.
    c_->statement_running.store(on, std::memory_order_relaxed);
}

void cursor_expire(cursor* cur, uint32_t reason) {
    sqlite3_finalize(cur->stmt);
    cur->stmt = nullptr;
    cur->expired = reason;
    if (cur->ahead != AHEAD_NONE) {
        // Rows read ahead never go out once the cursor has expired.
        cur->ahead = AHEAD_NONE;
        cursor_reset(cur);
    }
    if (cur->nrows == 0) {
        std::vector<unsigned char>().swap(cur->data);
        std::vector<unsigned char>().swap(cur->sizes);
    }
}

const char* cursor_expired_message(const cursor* cur) {
    if (cur->expired == CURSOR_PARKED)
        return "Query result closed: it was not continued within the client timeout value.";
    return RUN_TIMEOUT_MESSAGE;
}

double cursor_park_limit(const client* c) {
    return c->timeout > 0 ? c->timeout : static_cast<double>(settings.max_timeout);
}
