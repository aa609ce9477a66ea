// blob.h - binary parameters: values sent one CHUNK request each after a
// statement with "?" parameters was announced, bound in arrival order and
// executed under the write ticket on the end chunk; and the end of every
// operation that spans CHUNK requests.
//
// Owns the session's temporary database (`client::tempdb`), an SQLite
// private temporary file opened on first use with the tables blob_query
// (announced statements) and blob_chunk (their values, in arrival order),
// inside one "BEGIN IMMEDIATE" transaction that is never committed: values
// wait on disk rather than in memory, and nothing of them survives the
// session. `blob_query_id` names the announced statement while
// `pending_op` is PENDING_BINARY_PARAMS.
//
// Invariants: every way out of a binary execute (end chunk, abort, error,
// closing the database, disconnect) deletes the statement's rows; the
// statement is compiled only at the end chunk, on the session's connection,
// through the authorizer, so it gets exactly the rights, lock triggers and
// restore-journal treatment of a text statement.
//
// Size: one value travels whole in one request. Requests that may carry a
// value (chunks, and every request while values or VM binds are pending) are
// exempt from MAX_COMMANDLEN but bounded by blob_value_limit(); a larger one
// is read and dropped, never held, and answered with a clear error.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

struct client;

// Chunk codes (request header byte 9 of a CHUNK request).
enum : int { CHUNK_ORDINARY = 25, CHUNK_ABORT = 26 };
// Selectors of the chunk-bind request (command 19).
enum : int { BIND_ANNOUNCE = 0, BIND_DATA = 27, BIND_END = 28, BIND_ABORT = 29 };
// Value types of a binary parameter (header byte 12 of a 19/27 chunk).
enum : int { VALUE_INT64 = 1, VALUE_DOUBLE = 2, VALUE_BLOB = 4, VALUE_NULL = 5 };

// Whether a request of `command` may carry one value: chunks, and every
// request while values or VM binds are pending.
bool request_carries_value(const client* c, int command);
// Largest body of a request that may carry one value: MAX_MEMALLOC, or
// MAX_COMMANDLEN when that is larger.
uint32_t blob_value_limit();
// The refusal of a larger one (the body was dropped unread): resets what the
// session had pending and replies.
void blob_refuse_oversized(client* c);

// Opens (or answers) the session's temporary database; NULL when it cannot.
sqlite3* client_tempdb(client* c);
// Deletes the open binary execute, if any, and closes the temporary database
// (its transaction rolls back). Called when the session's database closes.
void client_tempdb_close(client* c);

// Announces `sql` (checked by statement execution) as a binary execute; replies.
void command_binary_execute(client* c, const char* sql);
// Command 19: announce, data, end or abort by selector; replies.
void command_chunk_bind(client* c, int selector);
// A data (type 9) or end (type 10) chunk of a binary execute; replies.
void command_blob(client* c, int type, int code, int from_bind);

int client_blob_save(client* c, sqlite3* tempdb, int64_t query_id, const void* data, size_t size,
                     int type);
// Binds the saved values to the announced statement and runs it under the
// write ticket; 1, or 0 with the session error set.
int client_blob_finalize(client* c, sqlite3* tempdb, int64_t query_id);
void client_blob_delete(client* c, sqlite3* tempdb, int64_t query_id);

// Drops whatever the session's pending CHUNK operation holds; pending_op
// becomes PENDING_NONE. Called by ABORT-style requests and at disconnect.
void command_chunk_abort(client* c);
