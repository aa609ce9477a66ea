// cancel.cpp - the registry of cancel keys.
#include "net/cancel.h"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <mutex>
#include <unordered_map>

#include "net/client.h"
#include "net/random.h"

namespace {

struct Entry {
    client* session;
    uint32_t secret;
};

std::mutex registry_mutex;
std::unordered_map<uint32_t, Entry> keys;  // REQUIRES: registry_mutex held

}  // namespace

void cancel_key_assign(client* c) {
    uint32_t secret = 0;
    while (secret == 0) rand_secure(reinterpret_cast<unsigned char*>(&secret), sizeof(secret));
    std::lock_guard<std::mutex> g(registry_mutex);
    c->cancel_secret = secret;
    keys[c->id] = {c, secret};
}

CancelKey cancel_key_of(const client* c) {
    std::lock_guard<std::mutex> g(registry_mutex);
    return c->cancel_secret ? CancelKey{c->id, c->cancel_secret} : CancelKey{0, 0};
}

bool cancel_request(uint32_t id, uint32_t secret) {
    std::lock_guard<std::mutex> g(registry_mutex);
    auto it = keys.find(id);
    if (it == keys.end() || secret == 0 ||
        CRYPTO_memcmp(&it->second.secret, &secret, sizeof(secret)) != 0)
        return false;
    // The session stays registered here until its teardown, which forgets
    // the key under this mutex first: the connection is still open.
    client* c = it->second.session;
    if (c->db && c->statement_running) sqlite3_interrupt(c->db);
    return true;
}

void cancel_key_forget(client* c) {
    std::lock_guard<std::mutex> g(registry_mutex);
    auto it = keys.find(c->id);
    if (it != keys.end() && it->second.session == c) keys.erase(it);
    c->cancel_secret = 0;
}
