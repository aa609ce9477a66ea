// watch.h - the limits of a running statement and of a parked result.
//
// While a request steps a statement, a StatementWatch keeps SQLite's
// progress handler on the connection: the statement is interrupted when the
// request's time-out has passed, at once when the peer has closed its
// connection, and when the server stops or the session is being torn down.
// A cursor whose statement had to end early (time-out while stepping, or
// left pending too long) is marked expired; the next CHUNK for it answers
// the reason as an error.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

struct client;
struct cursor;

class StatementWatch {
public:
    // Installs the handler on `db` (the session's connection). A statement
    // that is not `cancellable` is not offered to cancel requests: work the
    // server does for a session between its requests (reading a result ahead)
    // is not what a client cancels.
    StatementWatch(client* c, sqlite3* db, bool cancellable = true);
    ~StatementWatch() { stop(); }
    StatementWatch(const StatementWatch&) = delete;
    StatementWatch& operator=(const StatementWatch&) = delete;

    // Runs `work` (a step or an exec on the watched connection) with the
    // session marked as running a statement: the idle-session sweep leaves
    // it alone then, but not while its worker writes a reply.
    template <typename Work>
    int run(Work work) {
        mark_running(1);
        const int rc = work();
        mark_running(0);
        return rc;
    }
    // Removes the handler. A session whose peer was found gone is then
    // disconnected: no reply is owed to it. Idempotent.
    void stop();
    // The handler interrupted the statement (which then answers SQLITE_INTERRUPT).
    bool fired() const { return timed_out_ || peer_gone_ || stopping_; }
    // ... because the request time-out passed.
    bool timed_out() const { return timed_out_; }

private:
    using Clock = std::chrono::steady_clock;
    void mark_running(int on);
    static int progress(void* arg);
    int check();

    client* c_;
    sqlite3* db_;
    Clock::time_point start_;
    Clock::time_point last_look_;  // last look at the socket
    double limit_;                 // seconds; 0 = no time limit
    bool installed_ = false;
    bool cancellable_ = true;
    bool timed_out_ = false;
    bool peer_gone_ = false;
    bool stopping_ = false;
};

// The error text of a statement stopped by the request time-out (code 7001).
extern const char* const RUN_TIMEOUT_MESSAGE;

// Why a cursor's statement ended before its last row (`cursor::expired`).
enum : uint32_t {
    CURSOR_LIVE = 0,
    CURSOR_TIMED_OUT = 1,  // the request time-out passed while stepping
    CURSOR_PARKED = 2,     // pending and untouched longer than the session time-out
};

// Finalizes the cursor's statement, which ends its read transaction, and
// marks it expired; its areas are released unless rows still wait in them.
void cursor_expire(cursor* cur, uint32_t reason);
// The error text answered for an expired cursor (code 7001).
const char* cursor_expired_message(const cursor* cur);
// Seconds a pending cursor may stay untouched: the session time-out, or
// MAX_TIMEOUT when the session has none.
double cursor_park_limit(const client* c);
