// cancel.h - cancelling a session's running statement from outside it.
//
// Owns the cancel keys: every logged-in session holds an id and a random
// secret; whoever presents both (on another connection, before any login)
// interrupts the statement that session is running. The session gets its key
// over its own connection after login. The request handlers and the hooks of
// the statement watch are in net/cancel_session.h.
#pragma once

#include <cstdint>

struct client;

// A session's cancel key: its id and a random secret handed to it at login.
struct CancelKey {
    uint32_t id;
    uint32_t secret;
};
// Assigns c a fresh key (random secret from the server's CSPRNG); called at login.
void cancel_key_assign(client* c);
CancelKey cancel_key_of(const client* c);
// Interrupts the statement the session with this key is running (sqlite3_interrupt on
// its connection, under whatever lock keeps the connection alive); true when a session matched.
bool cancel_request(uint32_t id, uint32_t secret);
