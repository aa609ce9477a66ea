// execute.h - running request texts: server command or SQL, implicit
// transactions under the database's write ticket, and the session's
// database connection.
//
// Transaction state of a session: `transaction_id` is non-zero while the
// server's engine transaction is open, and then the session holds the write
// ticket; `explicit_transaction` is set from BEGIN to COMMIT or ROLLBACK (the
// engine transaction opens only at the first write); `in_transaction` is set
// while either is.
#pragma once

#include <sqlite3.h>

struct client;

// Statement kinds, by the first word of the text.
enum StatementKind {
    STMT_OTHER = 0,
    STMT_INSERT = 1,
    STMT_SELECT = 2,
    STMT_PRAGMA = 3,
    STMT_EXPLAIN = 8,
    STMT_ALTER = 9,
    STMT_ANALYZE = 10,
    STMT_DELETE = 11,
    STMT_REPLACE = 13,
    STMT_REINDEX = 14,
    STMT_UPDATE = 15,
    STMT_WITH = 16,
};
int statement_kind(const char* text);

// The engine failure `rc` on `db` as the session error: the engine's primary
// result code (1, 19, ...) with its message, on every path alike.
void client_sqlite_error(client* c, sqlite3* db, int rc);

// True when the statement has to run on the write path: it changes the
// database, or it controls transactions.
bool statement_writes(sqlite3_stmt* stmt);

// One request's passage through the write path. command_write_begin takes the
// write ticket (7055 when it is not granted in time) and, unless
// no_transaction, opens the server's transaction; false with the session
// error set. command_write_end settles what the request leaves: with
// autocommit an implicit transaction is committed (or rolled back when the
// commit fails), without it a failure rolls the implicit transaction back; an
// explicit transaction stays open unless the engine ended it; the ticket goes
// back whenever no transaction is left open.
struct WritePass {
    int no_transaction = 0;
    bool entered = false;  // the ticket was asked for
    bool failed = false;
    bool ended = false;  // the transaction is ended and the ticket back; only durability is left
};
bool command_write_begin(client* c, WritePass* pass);
void command_write_end(client* c, WritePass* pass);

// Entry of SELECT (is_select 1), EXECUTE and VM-prepare (prepare_only 1) requests.
void command_select_execute(client* c, int is_select, int after_chunks, int prepare_only);
// Runs a writing statement and replies.
void command_execute(client* c, const char* text, int check_triggers, int step_vm,
                     int no_transaction);
// Runs a query and replies with a cursor.
void command_select(client* c, int use_vm);

// Opens the engine transaction of the write path; the engine's result code.
int command_begintransaction(client* c);
// End the session's transaction (explicit or not) and give the ticket back;
// the engine's result code. A commit the engine refuses while keeping its
// transaction (a deferred constraint) leaves everything open.
int command_commit(client* c);
int command_rollback(client* c);

// Opens `path` as the session's database `name`: key, WAL mode, functions.
int client_open_database(client* c, const char* name, const char* path);
// Prepares a fresh session connection: busy time-out and SQL functions.
void kestrix_register_functions(sqlite3* db, client* c);
// The session's private in-memory database for command results, opened on first use.
sqlite3* client_scratch_db(client* c);
