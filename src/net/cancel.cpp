// cancel.cpp - the cancel-key registry and the cancel requests.
//
// The registry maps a session id to its secret and, while a request of that
// session steps a statement under a StatementWatch, to the connection being
// stepped. `registry_mutex` guards the map; the watch's end hook takes it
// before the worker may close or change that connection, so a cancel that
// found `running` under the mutex interrupts a live handle. Nothing else of
// the session record is touched from outside its worker.
//
// Secrets are compared in constant time; a cancel that names a wrong key or
// a session that does not exist behaves exactly like one that matched a
// session running nothing.
#include "net/cancel.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "net/cancel_session.h"
#include "net/client.h"
#include "net/login.h"
#include "net/random.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

struct KeyEntry {
    uint32_t secret = 0;
    sqlite3* running = nullptr;  // the connection a statement steps on, or NULL
};

std::mutex registry_mutex;
std::unordered_map<uint32_t, KeyEntry> registry;  // REQUIRES: registry_mutex held

bool same_secret(uint32_t a, uint32_t b) {
    volatile uint32_t diff = a ^ b;
    return diff == 0;
}

// Interrupts the entry's statement. REQUIRES: registry_mutex held.
void interrupt_locked(const KeyEntry& e) {
    if (e.running) sqlite3_interrupt(e.running);
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The failed-login name a cancel from this peer counts under.
std::string throttle_name(const client* c) {
    return std::string("cancel request from ") + c->address;
}

// False when failed cancels have disabled the peer; records this one's outcome.
bool throttle_allows(const client* c, bool matched) {
    if (settings.disabled_login_attempts == 0) return true;
    int temp = 0;
    return mark_check_login(throttle_name(c), matched, &temp) != 0 && matched;
}

// Matches the key without acting; then, when the throttle allows, cancels.
bool cancel_checked(const client* c, uint32_t id, uint32_t secret) {
    bool matched = false;
    {
        std::lock_guard<std::mutex> lk(registry_mutex);
        auto it = registry.find(id);
        matched = it != registry.end() && same_secret(it->second.secret, secret);
    }
    if (!throttle_allows(c, matched)) {
        if (!matched) log_client(const_cast<client*>(c), "wrong cancel key", "CANCEL", 2, 0);
        return false;
    }
    return cancel_request(id, secret);
}

}  // namespace

void cancel_key_assign(client* c) {
    uint32_t secret = 0;
    rand_secure(reinterpret_cast<unsigned char*>(&secret), sizeof(secret));
    std::lock_guard<std::mutex> lk(registry_mutex);
    KeyEntry& e = registry[c->id];
    e.secret = secret;
}

CancelKey cancel_key_of(const client* c) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto it = registry.find(c->id);
    return {c->id, it == registry.end() ? 0u : it->second.secret};
}

bool cancel_request(uint32_t id, uint32_t secret) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto it = registry.find(id);
    if (it == registry.end() || !same_secret(it->second.secret, secret)) return false;
    interrupt_locked(it->second);
    return true;
}

bool cancel_session_id(uint32_t id) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto it = registry.find(id);
    if (it == registry.end()) return false;
    interrupt_locked(it->second);
    return true;
}

void cancel_statement_begin(const client* c, sqlite3* db) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto it = registry.find(c->id);
    if (it != registry.end()) it->second.running = db;
}

void cancel_statement_end(const client* c) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    auto it = registry.find(c->id);
    if (it != registry.end()) it->second.running = nullptr;
}

void cancel_key_forget(const client* c) {
    std::lock_guard<std::mutex> lk(registry_mutex);
    registry.erase(c->id);
}

void command_cancel_key(client* c) {
    if (c->login_state != LOGIN_DONE) {
        client_sendreply(c, ERR_BAD_LOGIN, "A login is required before any other request.");
        return;
    }
    const CancelKey key = cancel_key_of(c);
    unsigned char payload[8];
    put_be32(payload, key.id);
    put_be32(payload + 4, key.secret);
    client_senddata(c, REPLY_OK, payload, sizeof(payload), 0);
}

void command_cancel(client* c) {
    uint32_t id_size = 0, secret_size = 0;
    const unsigned char* id = c->nfields == 2 ? client_getfield(c, 1, &id_size) : nullptr;
    const unsigned char* secret = id ? client_getfield(c, 2, &secret_size) : nullptr;
    const bool well_formed = id && secret && id_size == 4 && secret_size == 4;
    const bool logged_in = c->login_state == LOGIN_DONE;
    if (!logged_in) {
        // One cancel per connection, never a reply: nothing tells a guess apart.
        if (well_formed) cancel_checked(c, be32(id), be32(secret));
        c->no_rearm = 1;
        client_disconnect(c);
        return;
    }
    if (!well_formed) {
        client_sendreply(c, ERR_FIELDS, nullptr);
        return;
    }
    if (c->is_admin && be32(secret) == 0) {
        if (cancel_session_id(be32(id))) {
            client_sendack(c, REPLY_OK);
        } else {
            client_sendreply(c, ERR_GENERIC, "No session with that id.");
        }
        return;
    }
    cancel_checked(c, be32(id), be32(secret));
    client_sendack(c, REPLY_OK);
}
