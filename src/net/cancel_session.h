// cancel_session.h - the session side of statement cancelling: the binary
// requests that hand out a key and carry a cancel, the administrator's
// cancel by id, and the hooks that tell the key registry which connection a
// session is stepping a statement on.
//
// Wire format (binary protocol, requests without an envelope):
//   CMD_CANCEL_KEY (70), after login, no fields: answered with code 0 and an
//     8-byte payload, the big-endian id and secret of the session's key.
//   CMD_CANCEL (71), two 4-byte big-endian fields, id and secret. Sent as the
//     first request of a fresh connection, it gets no reply: the server
//     interrupts the matching session's statement, if any, and closes the
//     connection, the same whether the key matched or not. A wrong key
//     counts as a failed login of the peer address (when failed-login
//     throttling is on), and an address so disabled cancels nothing. On a
//     logged-in session it is answered with code 0 (again the same whether
//     the key matched); an administrator's session may name any session by
//     id with a secret of 0 and is told when no session has that id.
//
// The interrupted request answers its own client with SQLITE_INTERRUPT (9,
// "interrupted") and the session stays usable.
#pragma once

#include <sqlite3.h>

#include <cstdint>

struct client;

inline constexpr int CMD_CANCEL_KEY = 70;
inline constexpr int CMD_CANCEL = 71;

void command_cancel_key(client* c);
void command_cancel(client* c);

// Interrupts the statement session `id` is running, without a secret (for an
// administrator); true when the session exists.
bool cancel_session_id(uint32_t id);

// The statement watch of a request on `db` begins and ends: between the two
// calls a cancel may interrupt `db`, which stays open until the end call
// returns.
void cancel_statement_begin(const client* c, sqlite3* db);
void cancel_statement_end(const client* c);
// The session is being freed: its key is forgotten.
void cancel_key_forget(const client* c);
