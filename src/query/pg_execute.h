// pg_execute.h - running the statements of the PostgreSQL port: the simple
// query protocol, the extended protocol's messages, rendering rows as
// RowDescription/DataRow, command tags and the emulated PostgreSQL-only
// statements.
//
// SQL runs on the session's connection through the authorizer, and a
// statement that writes runs under the database's write ticket
// (command_write_begin/end) with autocommit: outside BEGIN every statement
// commits on its own, as in PostgreSQL. Texts that are not SQL go to the
// command engine, whose replies the reply helpers hand back to this module.
#pragma once

#include <string>
#include <string_view>

class PgReader;
struct client;

// Runs every statement of a Query message; the caller sends ReadyForQuery.
void pg_simple_query(client* c, std::string_view text);

// Extended-protocol messages; each answers false after it sent an error.
bool pg_parse(client* c, PgReader& r);
bool pg_bind(client* c, PgReader& r);
bool pg_describe(client* c, PgReader& r);
bool pg_execute(client* c, PgReader& r);
bool pg_close(client* c, PgReader& r);
// Sync: the end of an extended-protocol cycle.
void pg_sync(client* c);

// The transaction status of ReadyForQuery: 'I', 'T' or 'E'.
char pg_transaction_status(const client* c);
// Sends an ErrorResponse for the session error (code, message, the engine's
// extended code) and marks an open transaction block failed.
void pg_send_session_error(client* c, int extended);
void pg_send_error(client* c, const char* sqlstate, std::string_view message);

// Writes the reply built so far (net/pg_protocol.cpp).
void pg_flush(client* c);
