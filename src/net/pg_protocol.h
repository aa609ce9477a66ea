// pg_protocol.h - the PostgreSQL port: sessions that speak the PostgreSQL
// frontend/backend protocol (version 3) over the server's own sessions,
// privileges, databases and write queues.
//
// The module owns a session's PostgreSQL state (`client::pg`): the bytes read
// and not yet framed, the reply being built, the prepared statements and
// portals of the extended protocol, and the transaction status the client
// sees. Statements run through the same paths as the binary protocol's
// (authorizer, write tickets, the command engine); the reply helpers the
// command handlers call (client_senddata, kestrix_select_internal) hand their
// replies here when the session is a PostgreSQL one.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct client;

// Whether a cleartext password may be sent over a connection without TLS
// (preference PG_CLEARTEXT_PASSWORD).
enum : int32_t { PG_CLEARTEXT_NEVER = 0, PG_CLEARTEXT_LOOPBACK = 1, PG_CLEARTEXT_ALWAYS = 2 };

// Largest message after login.
constexpr size_t PG_MAX_MESSAGE = 256u * 1024 * 1024;
// Prepared statements and portals a session may hold at once.
constexpr size_t PG_MAX_STATEMENTS = 10000;

struct PgStatement {
    std::string sql;                    // as the engine runs it
    std::vector<uint32_t> param_types;  // as Parse gave them (0: unspecified)
    bool is_sql = true;                 // false: a server command or an emulated statement
    sqlite3* db = nullptr;              // the connection `cached` was compiled on
    int32_t generation = 0;             // ... under this privilege generation
    sqlite3_stmt* cached = nullptr;     // compiled and free for the next portal
    PgStatement() = default;
    PgStatement(const PgStatement&) = delete;
    PgStatement& operator=(const PgStatement&) = delete;
    ~PgStatement();
};

struct PgPortal {
    std::shared_ptr<PgStatement> statement;
    sqlite3_stmt* stmt = nullptr;  // owned (given back to the statement when closed)
    int32_t generation = 0;        // privilege generation `stmt` was compiled under
    std::vector<int16_t> formats;  // result format per column
    std::vector<uint32_t> oids;    // result type per column
    bool started = false;          // stepping has begun
    bool done = false;             // ran to its end
    int64_t rows = 0;              // rows sent so far
    // A portal whose text is not SQL runs at its first Describe or Execute;
    // its reply waits here.
    bool held = false;
    std::string held_description;  // the RowDescription, if any
    std::string held_rest;         // DataRows and CommandComplete, or the error
    PgPortal() = default;
    PgPortal(const PgPortal&) = delete;
    PgPortal& operator=(const PgPortal&) = delete;
    ~PgPortal();
};

enum PgPhase { PG_PHASE_STARTUP, PG_PHASE_PASSWORD, PG_PHASE_READY };

struct PgSession {
    PgPhase phase = PG_PHASE_STARTUP;
    std::string in;     // bytes read and not yet consumed
    size_t in_pos = 0;  // start of the first unconsumed byte
    std::string out;    // reply bytes not yet written
    std::string database;
    std::string application_name;  // echoed as a ParameterStatus
    std::map<std::string, std::shared_ptr<PgStatement>> statements;
    std::map<std::string, std::unique_ptr<PgPortal>> portals;
    bool failed = false;        // an error ended the transaction block: status 'E'
    bool skip_to_sync = false;  // an extended-protocol error: messages until Sync are dropped
    bool hold_output = false;   // a reply is being kept for later: no flush
    // The reply of a server command, as the reply helpers handed it over.
    bool replied = false;
    int reply_code = 0;
    std::string reply_message;
    bool reply_rows = false;
    int64_t reply_nrows = 0;
};

// Serves every whole message held in the session's input; false when the
// session ended.
bool pg_serve_input(client* c);
// A new PostgreSQL session (the second listener accepted it).
void pg_session_start(client* c);
// Finalizes the session's compiled statements (its database is closing).
void pg_release_statements(client* c);

// The reply helpers' hand-over (net/reply.cpp, query/select.cpp).
int pg_capture_reply(client* c, int code, const void* buffer, size_t size);
int pg_select_internal(client* c, sqlite3* db, const char* sql);
