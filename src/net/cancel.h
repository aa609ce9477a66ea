// cancel.h - the per-session cancel key: a session gets an id and a random
// secret at login, and whoever presents both may interrupt the statement the
// session is running (the PostgreSQL port's CancelRequest, for one).
//
// The registry maps ids to sessions under its own mutex; a key is forgotten
// when its session ends.
#pragma once

#include <cstdint>

struct client;

struct CancelKey {
    uint32_t id;
    uint32_t secret;
};

// Gives the session a fresh key; called at login.
void cancel_key_assign(client* c);
// The session's key ({0, 0} before login).
CancelKey cancel_key_of(const client* c);
// Interrupts the running statement of the session holding this key; false
// when no session holds it.
bool cancel_request(uint32_t id, uint32_t secret);
// Forgets the session's key; called when the session ends.
void cancel_key_forget(client* c);
