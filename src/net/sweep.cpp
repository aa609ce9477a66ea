// sweep.cpp - ending what sessions hold beyond their limits.
//
// Four limits bound what one client can keep of the server:
// - a connection must complete its login within LOGIN_TIMEOUT seconds of its
//   accept (or of the start of a new login), else it is closed;
// - a session idle beyond its ping time-out (the last activity of its Clients
//   row) is closed, unless a statement of it is stepping or it waits for a
//   write ticket: both are work, and both are bounded by the request
//   time-out. A worker blocked writing a reply to a peer that does not read
//   is not working, and its session is closed;
// - a transaction left idle for IDLE_TRANSACTION_TIMEOUT seconds (0: never)
//   ends with its session: the teardown rolls it back and gives the write
//   ticket to the next writer. Closing the session, as PostgreSQL does, is
//   what keeps a later COMMIT of that client from reporting success for writes
//   that were discarded;
// - a cursor left pending longer than its session's time-out has its
//   statement finalized, which ends the read transaction that pinned the WAL;
//   the session stays, and its next CHUNK is answered with an error.
//
// Every decision is taken under workers_mutex by a predicate handed to the
// session layer (client_disconnect_when, client_claim_when), so it still
// holds when the action happens: a session that logged in, sent a request or
// committed in between is left alone. Fields a worker writes while serving
// (transaction, cursor, time-out, user name) are read only from sessions no
// worker serves; login_done, login_wait_start and idle_since are written
// under the mutex, statement_running and is_waiting are atomics.
#include "net/sweep.h"

#include <chrono>
#include <utility>
#include <vector>

#include "core/sqlite_raii.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/watch.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point then, Clock::time_point now) {
    return std::chrono::duration<double>(now - then).count();
}

// Who a log line names. REQUIRES: workers_mutex held.
ClientLogInfo log_identity(const client& c) {
    ClientLogInfo who;
    who.database = "N/A";
    who.address = c.address;
    who.connection_id = static_cast<int>(c.id);
    if (!c.serving) {
        who.username = c.username;
        who.version = static_cast<int>(c.client_version);
    }
    return who;
}

// Closes the session `id` when `limit_passed` holds for it, and logs why.
void close_when(uint32_t id, const char* why, const SessionPredicate& limit_passed) {
    ClientLogInfo who;
    const bool closed = client_disconnect_when(id, [&](const client& c) {
        if (!limit_passed(c)) return false;
        who = log_identity(c);
        return true;
    });
    if (closed) log_client_event(who, why, "ERROR", 10, 0);
}

void end_parked_cursor(uint32_t id, Clock::time_point now) {
    client* c = client_claim_when(id, [&](const client& s) {
        // A cursor whose last rows were read ahead has no statement left, and
        // expires all the same.
        if (!s.cursor || s.cursor->expired) return false;
        if (!s.cursor->stmt && s.cursor->ahead == AHEAD_NONE) return false;
        const double limit = cursor_park_limit(&s);
        return limit > 0 && seconds_since(s.idle_since, now) >= limit;
    });
    if (!c) return;
    cursor_expire(c->cursor, CURSOR_PARKED);
    if (debugging())
        debug_write("CLIENT %d: pending query result closed after the time-out",
                    static_cast<int>(id));
    client_release(c);
}

}  // namespace

void check_session_limits() {
    const Clock::time_point now = Clock::now();
    const int32_t login_limit = settings.login_timeout;
    const int32_t idle_limit = settings.idle_transaction_timeout;
    for (uint32_t id : registry_ids()) {
        if (login_limit > 0) {
            close_when(
                id, "Connection closed: no login within the time limit", [&](const client& c) {
                    return !c.login_done && seconds_since(c.login_wait_start, now) >= login_limit;
                });
        }
        if (idle_limit > 0) {
            close_when(id,
                       "Connection closed: transaction idle beyond the time limit (rolled back)",
                       [&](const client& c) {
                           return !c.serving && c.in_transaction &&
                                  seconds_since(c.idle_since, now) >= idle_limit;
                       });
        }
        end_parked_cursor(id, now);
    }
}

void check_ping_timeouts() {
    const bool running = settings.running != 0;
    std::vector<std::pair<int64_t, int64_t>> due;  // id, ping time-out
    {
        Stmt st(settings.inmemorydb,
                running ? "SELECT id, ping_timeout FROM Clients WHERE last_activity < "
                          "datetime('now', -ping_timeout || ' seconds', 'localtime');"
                        : "SELECT id, 0 FROM Clients;");
        if (!st.ok()) return;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) due.emplace_back(st.int64_at(0), st.int64_at(1));
        if (rc != SQLITE_DONE) return;  // a failing query ends the pass
    }
    auto working = [](const client& c) { return c.statement_running || c.is_waiting; };
    for (const auto& [id, ping_timeout] : due) {
        if (id <= 0 || id > UINT32_MAX) continue;
        if (running && ping_timeout == 0) continue;  // SET PING TIMEOUT TO 0
        close_when(static_cast<uint32_t>(id), "Connection reset by peer",
                   [&](const client& c) { return !running || !working(c); });
    }
}
