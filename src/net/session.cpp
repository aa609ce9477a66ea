// session.cpp - creation, registration and the ordered end of sessions.
//
// The registry maps live session ids to records and records to ids; it is the
// authority on whether a bare session pointer may be touched, and the Clients
// rows of the in-memory database mirror it for the administration commands.
// Both change only under settings.workers_mutex: a session enters at
// increase_connections and leaves first thing in client_disconnect, so a
// second disconnect of the same session finds nothing and returns.
//
// Teardown (closing the socket, the database and freeing the record) runs on
// the thread that disconnects, unless a worker is serving the session at that
// moment; then the worker finishes it when its request ends
// (client_serve_end).
//
// The sweeper acts on sessions through the same protocol: it disconnects
// under workers_mutex when a predicate still holds there, or claims a session
// nobody serves (marked served by the sweeper's thread) and releases it like
// a worker, without re-arming. A worker handed a claimed session waits on
// `claim_released` and then looks the session up again by id, since the
// release may have torn it down.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "commands/transfer.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "net/cancel.h"
#include "net/cancel_session.h"
#include "net/client.h"
#include "net/event.h"
#include "net/pg_protocol.h"
#include "net/tls_transport.h"
#include "query/blob.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "query/prepared.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

std::atomic<uint32_t> next_client_id{0};
std::unordered_map<uint32_t, client*> sessions_by_id;        // REQUIRES: workers_mutex held
std::unordered_map<const client*, uint32_t> ids_by_session;  // REQUIRES: workers_mutex held
std::condition_variable claim_released;                      // waited on with workers_mutex
int claim_waiters = 0;                                       // REQUIRES: workers_mutex held

// The ping time-out of new sessions: 300 seconds. KESTRIX_TEST_PING_TIMEOUT
// overrides it for the tests of the idle-session sweep.
int32_t initial_ping_timeout() {
    static const int32_t value = [] {
        const char* hook = getenv("KESTRIX_TEST_PING_TIMEOUT");
        long n = hook ? strtol(hook, nullptr, 10) : 0;
        return n > 0 && n < 1000000 ? static_cast<int32_t>(n) : 300;
    }();
    return value;
}

std::string pointer_text(const client* c) {
    char text[32];
    snprintf(text, sizeof(text), "%p", static_cast<const void*>(c));
    return text;
}

// REQUIRES: workers_mutex held.
void registry_insert(client* c) {
    sessions_by_id[c->id] = c;
    ids_by_session[c] = c->id;
}

// REQUIRES: workers_mutex held.
void registry_remove(client* c) {
    sessions_by_id.erase(c->id);
    ids_by_session.erase(c);
    Stmt st(settings.inmemorydb, "DELETE FROM Clients WHERE id=?1;");
    st.bind(1, static_cast<int64_t>(c->id)).run();
}

// Closes everything the session owns and frees it. The session is no longer
// registered and no worker serves it.
void client_teardown(client* c) {
    for (int i = 0; i < 301 && c->backup_running; ++i) usleep(200 * 1000);
    for (int i = 0; i < 61 && c->busy; ++i) usleep(200 * 1000);
    transfer_abort(c);  // a partial upload or a download snapshot does not remain
    if (c->transport && c->transport->close)
        c->transport->close(c);
    else
        client_closesocket(c);
    command_chunk_abort(c);
    client_close_database(c);
    stmt_cache_clear(c);
    c->pg.reset();
    if (c->scratch_db) sqlite3_close_v2(c->scratch_db);
    client_tempdb_close(c);
    cancel_key_forget(c);
    delete c;
    settings.current_connections.fetch_sub(1);
}

// Unregisters `c` and tears it down now or, while a worker serves it, when
// that worker is done. REQUIRES: workers_mutex held by `lk`; releases it.
void disconnect_locked(client* c, std::unique_lock<std::mutex>& lk) {
    registry_remove(c);
    c->no_rearm = 1;
    c->is_disconnecting = 1;
    if (c->serving) {
        c->teardown_deferred = 1;
        // Wake the serving worker out of a blocking read; it ends the request.
        if (c->fd >= 0 && !pthread_equal(c->serving_thread, pthread_self()))
            shutdown(c->fd, SHUT_RDWR);
        int waiting_on = c->is_waiting ? c->dbref : -1;
        lk.unlock();
        // A worker blocked in the write queue notices is_disconnecting when woken.
        if (waiting_on >= 0) dbref_wakeup(waiting_on);
        return;
    }
    lk.unlock();
    client_teardown(c);
}

}  // namespace

client* client_init() {
    // The input buffer is allocated when the first body arrives: a
    // connection that never sends one costs only its record.
    client* c = new (std::nothrow) client;
    if (!c) return nullptr;
    c->id = ++next_client_id;
    c->ping_timeout = initial_ping_timeout();
    c->login_wait_start = c->idle_since = std::chrono::steady_clock::now();
    client_resetstate(c);
    return c;
}

int client_accept(int fd, const char* address, int is_pg) {
    client* c = client_init();
    if (!c) {
        close(fd);
        return 0;
    }
    c->fd = fd;
    if (is_pg) pg_session_start(c);
    snprintf(c->address, sizeof(c->address), "%s", address ? address : "");
    increase_connections(c);
    if (!event_add(settings.epoll_fd, c->id, fd)) {
        log_system("Unable to add client to the event manager");
        client_disconnect(c);
        return 0;
    }
    return 1;
}

void increase_connections(client* c) {
    int32_t now = settings.current_connections.fetch_add(1) + 1;
    settings.total_connections.fetch_add(1);
    int32_t peak = settings.peak_connections.load();
    while (now > peak && !settings.peak_connections.compare_exchange_weak(peak, now)) {
    }
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    registry_insert(c);
    Stmt st(settings.inmemorydb,
            "INSERT INTO Clients (id, address, username, client_version, client_type, "
            "connection_date, last_activity, connfd, ptr, ping_timeout) VALUES (?1, ?2, 'N/A', "
            "'N/A', 'N/A', datetime('now','localtime'), datetime('now','localtime'), ?3, ?4, ?5);");
    st.bind(1, static_cast<int64_t>(c->id))
        .bind(2, c->address)
        .bind(3, c->fd)
        .bind(4, pointer_text(c))
        .bind(5, c->ping_timeout)
        .run();
}

void client_resetstate(client* c) {
    c->nfields = 0;
    c->sql = nullptr;
    c->field_sizes.clear();
    c->field_offsets.clear();
    const size_t min_size = static_cast<size_t>(settings.min_buffer_size.load());
    if (c->inbuf.size() > min_size) {
        c->inbuf.resize(min_size);
        c->inbuf.shrink_to_fit();
    }
    c->inbuf_used = 0;
    c->body_len = 0;
    c->header_got = 0;
    c->header_done = false;
    c->error_code = 0;
    c->error_msg[0] = 0;
    memset(c->req_header, 0, sizeof(c->req_header));
    if (c->reply_packet.capacity() > min_size) std::vector<unsigned char>().swap(c->reply_packet);
    tstart(&c->cmd_timer);
}

client* registry_find(uint32_t id) {
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    auto it = sessions_by_id.find(id);
    return it == sessions_by_id.end() ? nullptr : it->second;
}

client* client_id2ptr(uint32_t id) {
    return registry_find(id);
}

int client_is_disconnected(client* c, int remove) {
    if (!c) return 1;
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    if (ids_by_session.find(c) == ids_by_session.end()) return 1;
    if (remove) registry_remove(c);
    return 0;
}

void client_reinsert(client* c) {
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    registry_insert(c);
    Stmt st(settings.inmemorydb, "INSERT INTO Clients (id, ptr) VALUES (?1, ?2);");
    st.bind(1, static_cast<int64_t>(c->id)).bind(2, pointer_text(c)).run();
}

void client_disconnect(client* c) {
    if (!c) return;
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    if (ids_by_session.find(c) == ids_by_session.end()) return;
    disconnect_locked(c, lk);
}

void client_disconnect_id(uint32_t id, int drop) {
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    auto it = sessions_by_id.find(id);
    if (it == sessions_by_id.end()) return;
    client* c = it->second;
    if (drop) c->drop_requested = 1;
    disconnect_locked(c, lk);
}

client* client_serve_begin(client* c, uint32_t id) {
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    for (;;) {
        auto it = sessions_by_id.find(id);
        if (it == sessions_by_id.end() || it->second != c) return nullptr;
        if (!c->serving) break;
        ++claim_waiters;
        claim_released.wait(lk);  // the sweeper or the last worker holds it for a moment
        --claim_waiters;
    }
    if (c->drop_requested) {
        disconnect_locked(c, lk);
        return nullptr;
    }
    if (c->is_disconnecting || c->no_rearm || c->fd == -1) return nullptr;
    c->serving = 1;
    c->serving_thread = pthread_self();
    c->teardown_deferred = 0;
    return c;
}

void client_serve_end(client* c) {
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    const auto now = std::chrono::steady_clock::now();
    c->idle_since = now;
    const int logged_in = c->login_state == LOGIN_DONE;
    if (c->login_done && !logged_in) c->login_wait_start = now;  // a new login began
    c->login_done = logged_in;
    const bool rearm = !c->teardown_deferred && !c->no_rearm && c->fd >= 0;
    const int fd = c->fd;
    const uint32_t id = c->id;
    lk.unlock();
    // The re-arm is a system call, made without workers_mutex (every request
    // and the connection thread take it). The session is still served, so
    // nobody closes its socket meanwhile: a disconnect leaves the teardown to
    // this thread. A worker woken for the re-armed socket waits in
    // client_serve_begin until `serving` drops below.
    if (rearm) event_reenable(settings.epoll_fd, id, fd);
    lk.lock();
    c->serving = 0;
    const bool teardown = c->teardown_deferred;
    const bool waiters = claim_waiters > 0;
    lk.unlock();
    // A waiter looks the session up again by id, so it may be told before
    // the teardown frees the record.
    if (waiters) claim_released.notify_all();
    if (teardown) client_teardown(c);
}

std::vector<uint32_t> registry_ids() {
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    std::vector<uint32_t> ids;
    ids.reserve(sessions_by_id.size());
    for (const auto& entry : sessions_by_id) ids.push_back(entry.first);
    return ids;
}

bool client_disconnect_when(uint32_t id, const SessionPredicate& pred) {
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    auto it = sessions_by_id.find(id);
    if (it == sessions_by_id.end()) return false;
    client* c = it->second;
    if (c->is_disconnecting || !pred(*c)) return false;
    disconnect_locked(c, lk);
    return true;
}

client* client_claim_when(uint32_t id, const SessionPredicate& pred) {
    std::lock_guard<std::mutex> g(settings.workers_mutex);
    auto it = sessions_by_id.find(id);
    if (it == sessions_by_id.end()) return nullptr;
    client* c = it->second;
    if (c->serving || c->is_disconnecting || c->drop_requested || !pred(*c)) return nullptr;
    c->serving = 1;
    c->serving_thread = pthread_self();
    c->teardown_deferred = 0;
    return c;
}

void client_release(client* c) {
    std::unique_lock<std::mutex> lk(settings.workers_mutex);
    c->serving = 0;
    const bool teardown = c->teardown_deferred;
    lk.unlock();
    claim_released.notify_all();
    if (teardown) client_teardown(c);
}

void client_closesocket(client* c) {
    if (c->fd < 0) return;
    shutdown(c->fd, SHUT_WR);
    // Unread request bytes would turn the close into a reset that can destroy
    // the last reply before the peer reads it: discard what has arrived.
    char sink[16384];
    for (size_t drained = 0; drained < (1u << 20);) {
        ssize_t n = recv(c->fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
    close(c->fd);
    c->fd = -1;
}

void client_close_database(client* c) {
    if (c->ext_conn) {
        engine_close(c);
        Stmt st(settings.inmemorydb, "UPDATE Clients SET database='' WHERE id=?1;");
        st.bind(1, static_cast<int64_t>(c->id)).run();
        return;
    }
    if (!c->db || c->dbref == -1) return;
    c->is_db_admin = 0;
    // The write ticket is released only after the rollback below: released
    // first, the next writer would find this connection still holding the
    // database's write lock.
    client_tempdb_close(c);  // a binary execute never outlives its database
    c->pending_op = PENDING_NONE;
    client_vm_drop(c);
    cursor_free(c->cursor);
    c->cursor = nullptr;
    pg_release_statements(c);
    if (c->in_transaction) command_rollback(c);
    dbref_endwrite(c);
    dbref_value(c->dbref, DBREF_NCLIENTS, DBREF_DEC);
    Stmt locks(settings.inmemorydb, "DELETE FROM Locks WHERE databasename=?1 AND clientid=?2;");
    locks.bind(1, dbref_dbname(c->dbref)).bind(2, static_cast<int64_t>(c->id)).run();
    // Every commit path waits for durability before it answers; a commit no
    // path has waited for yet is made durable before its connection goes.
    if (dbref_commit_durable(c, c->db) != SQLITE_OK)
        log_system("A commit could not be made durable before its database was closed.");
    stmt_cache_clear(c);
    sqlite3_close_v2(c->db);
    c->db = nullptr;
    c->ticket = 0;
    c->locked_tables_id = 0;
    c->in_transaction = 0;
    c->transaction_id = 0;
    c->dbref = -1;
    Stmt st(settings.inmemorydb, "UPDATE Clients SET database='' WHERE id=?1;");
    st.bind(1, static_cast<int64_t>(c->id)).run();
}

void client_update_time(client* c) {
    // The column has a resolution of one second: one update per second is
    // enough, and keeps the in-memory database off the request path.
    time_t now = time(nullptr);
    if (now == c->last_activity_stamp) return;
    c->last_activity_stamp = now;
    Stmt st(settings.inmemorydb,
            "UPDATE Clients SET last_activity=datetime('now','localtime') WHERE id=?1;");
    st.bind(1, static_cast<int64_t>(c->id)).run();
}

void client_setprotocol(client* c, char* buffer, size_t size) {
    const std::string tls_text = tls_connection_text(c);
    const char* text = "";
    if (!tls_text.empty())
        text = tls_text.c_str();
    else if (c->is_json)
        text = "JSON";
    else if (c->session_enc_type == 2)
        text = "AES 128";
    else if (c->session_enc_type == 3)
        text = "AES 192";
    else if (c->session_enc_type == 4)
        text = "AES 256";
    if (buffer) {
        snprintf(buffer, size, "%s", text);
        return;
    }
    Stmt st(settings.inmemorydb, "UPDATE Clients SET connection_type=?1 WHERE id=?2;");
    st.bind(1, text).bind(2, static_cast<int64_t>(c->id)).run();
}

void update_connection(client* c) {
    const char* version =
        c->client_version == 3 ? "2007" : (c->client_version == 4 ? "2011" : "N/A");
    Stmt st(settings.inmemorydb,
            "UPDATE Clients SET username=?1, client_version=?2, client_type='N/A' WHERE id=?3;");
    st.bind(1, c->username).bind(2, version).bind(3, static_cast<int64_t>(c->id)).run();
}
