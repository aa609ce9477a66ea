// blob.cpp - binary parameters and the end of CHUNK operations (query/blob.h).
#include "query/blob.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/authorizer.h"
#include "core/dbref.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "net/wire.h"
#include "query/execute.h"
#include "query/prepared.h"
#include "query/watch.h"
#include "server/settings.h"

namespace {

// The temp database gets its two tables and then an open immediate transaction that lasts for the
// whole life of the connection.
const char* const TEMPDB_TABLES =
    "CREATE TABLE IF NOT EXISTS blob_query (id INTEGER PRIMARY KEY AUTOINCREMENT, sql TEXT);"
    "CREATE TABLE IF NOT EXISTS blob_chunk (id INTEGER PRIMARY KEY AUTOINCREMENT, query_id "
    "INTEGER, blob_data BLOB, blob_size INTEGER, blob_type INTEGER);"
    "BEGIN IMMEDIATE;";

void reply_outcome(client* c) {
    if (c->is_disconnecting) return;  // the peer left meanwhile: nobody to answer
    // A non-zero session error is sent as the reply; otherwise a plain acknowledgement with code
    // 0.
    if (c->error_code)
        client_senderror(c);
    else
        client_sendack(c, 0);
}

// Ends the binary execute after a failure: its values go, the session
// returns to idle, the session error is the reply.
void blob_fail(client* c, sqlite3* tempdb) {
    // Values are deleted only when a temp database and a live query id exist; the state is reset
    // before the reply so the next request finds the session idle.
    if (tempdb && c->blob_query_id > 0) client_blob_delete(c, tempdb, c->blob_query_id);
    c->pending_op = PENDING_NONE;
    c->blob_query_id = 0;
    reply_outcome(c);
}

// The announced statement's text; false when there is none.
bool blob_query_sql(sqlite3* tempdb, int64_t id, std::string* sql) {
    Stmt st(tempdb, "SELECT sql FROM blob_query WHERE id=?1;");
    st.bind(1, id);
    // A missing row and a NULL sql column both count as no statement.
    if (st.step() != SQLITE_ROW || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return false;
    *sql = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    return true;
}

// Binds the current row of `values` (blob_data, blob_size, blob_type) to
// parameter n of `stmt`.
int bind_saved_value(sqlite3_stmt* stmt, int n, sqlite3_stmt* values) {
    // Column 2 holds the type code saved by client_blob_save; the saved blob_size column is not
    // used, the length is taken from the stored data.
    const int type = sqlite3_column_int(values, 2);
    switch (type) {
        case VALUE_INT64:
            return sqlite3_bind_int64(stmt, n, sqlite3_column_int64(values, 0));
        case VALUE_DOUBLE:
            return sqlite3_bind_double(stmt, n, sqlite3_column_double(values, 0));
        case VALUE_NULL:
            return sqlite3_bind_null(stmt, n);
        case VALUE_BLOB: {
            const void* data = sqlite3_column_blob(values, 0);
            const int size = sqlite3_column_bytes(values, 0);
            // An empty blob has no bytes to point at; it is still a blob, not NULL.
            if (size == 0) return sqlite3_bind_zeroblob(stmt, n, 0);
            return sqlite3_bind_blob64(stmt, n, data, static_cast<sqlite3_uint64>(size),
                                       SQLITE_TRANSIENT);
        }
        // Text and any unrecognised type code land here and bind as UTF-8 text; a NULL text value
        // binds as empty text.
        default: {
            const unsigned char* text = sqlite3_column_text(values, 0);
            const int size = sqlite3_column_bytes(values, 0);
            // SQLITE_TRANSIENT makes SQLite copy the bytes, since the values row they point into
            // changes on the next step.
            return sqlite3_bind_text64(stmt, n, text ? reinterpret_cast<const char*>(text) : "",
                                       static_cast<sqlite3_uint64>(size), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        }
    }
}

// Binds the saved values of query `id` in arrival order; false with the
// session error set.
bool bind_saved_values(client* c, sqlite3* tempdb, int64_t id, sqlite3_stmt* stmt) {
    Stmt values(tempdb,
                "SELECT blob_data, blob_size, blob_type FROM blob_chunk WHERE query_id=?1 ORDER "
                "BY id;");
    if (!values.ok()) {
        client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(tempdb));
        return false;
    }
    values.bind(1, id);
    int n = 0;
    int rc;
    // Parameters are numbered 1, 2, 3 in the order the values were saved; more values than
    // parameters make the bind fail with SQLITE_RANGE, and parameters left without a value stay
    // NULL.
    while ((rc = values.step()) == SQLITE_ROW) {
        if (bind_saved_value(stmt, ++n, values.get()) != SQLITE_OK) {
            // The bind error is read from c->db because the bound statement belongs to that
            // connection, not to the temp database.
            client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(c->db));
            return false;
        }
    }
    if (rc != SQLITE_DONE) {
        client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(tempdb));
        return false;
    }
    return true;
}

// Compiles the statement (one, through the authorizer), binds its values and
// steps it once; false with the session error set.
bool blob_run(client* c, sqlite3* tempdb, int64_t id, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = authorizer_prepare(c, c->db, sql.c_str(), &raw, &tail);
    // The guard finalizes the statement on every return path; finalizing a null statement does
    // nothing.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
    if (rc != SQLITE_OK) {
        client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(c->db));
        return false;
    }
    // A null statement means the text held only whitespace or comments; a non-empty tail means a
    // second statement followed.
    if (!stmt || !sql_tail_empty(tail)) {
        client_seterror(c, ERR_SQLITE, "%s",
                        stmt ? "A statement with binary parameters must be one SQL statement."
                             : "Empty SQL statement.");
        return false;
    }
    if (!bind_saved_values(c, tempdb, id, stmt.get())) return false;
    StatementWatch watch(c, c->db);
    restore_statement_begin(c);
    // The statement is stepped once only; a statement that yields a row is reported as an error
    // with SQLITE_ROW's text instead of being read.
    rc = watch.run([&stmt] { return sqlite3_step(stmt.get()); });
    // The restore bracket is closed whatever the outcome, with success meaning SQLITE_DONE.
    restore_statement_end(c, rc == SQLITE_DONE);
    watch.stop();
    if (rc != SQLITE_DONE) {
        client_seterror(c, ERR_SQLITE, "%s",
                        rc == SQLITE_ROW ? sqlite3_errstr(SQLITE_ROW) : sqlite3_errmsg(c->db));
        return false;
    }
    // Row id and change count are recorded only after a successful step.
    c->last_rowid = sqlite3_last_insert_rowid(c->db);
    c->changes = sqlite3_changes(c->db);
    return true;
}

// The data of the current chunk request: its whole decoded body.
const unsigned char* chunk_data(client* c, size_t* size) {
    *size = c->inbuf_used;
    // The chunk's value is the whole decoded request body, with no field split.
    return c->inbuf.data();
}

}  // namespace

// True for a chunk command and for any request arriving while the session collects binary
// parameters or a VM blob.
bool request_carries_value(const client* c, int command) {
    return command == CMD_CHUNK || c->pending_op == PENDING_BINARY_PARAMS ||
           c->pending_op == PENDING_VM_BLOB;
}

uint32_t blob_value_limit() {
    // The larger of the two settings, clamped to 0 to UINT32_MAX; for example limits of 1000 and
    // 5,000,000,000 give 4294967295, and two negative limits give 0.
    const int64_t limit =
        std::max<int64_t>(settings.max_commandlen.load(), settings.max_memalloc.load());
    return static_cast<uint32_t>(std::clamp<int64_t>(limit, 0, UINT32_MAX));
}

void blob_refuse_oversized(client* c) {
    const uint32_t size = c->body_len;
    // Pending cursor states are kept; any other pending operation is ended, which drops saved
    // binary values.
    if (c->pending_op != PENDING_CURSOR && c->pending_op != PENDING_CURSOR_DONE)
        command_chunk_abort(c);
    client_seterror(c, ERR_MEMORY,
                    "A value of %u bytes is larger than the %u bytes the server accepts in one "
                    "request (MAX_MEMALLOC).",
                    size, blob_value_limit());
    client_senderror(c);
}

sqlite3* client_tempdb(client* c) {
    // Opened lazily once per session and cached; a failed open is not cached, so the next call
    // tries again.
    if (c->tempdb) return c->tempdb;
    sqlite3* db = nullptr;
    // An empty filename makes SQLite open a private temporary database that is deleted when
    // closed.
    if (sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, settings.lock_db_time);
    // If the tables or the transaction cannot be set up the handle is closed, so no half-prepared
    // database is kept.
    if (sqlite3_exec(db, TEMPDB_TABLES, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    c->tempdb = db;
    return db;
}

void client_tempdb_close(client* c) {
    // Only the binary-parameter state depends on the temp database, so other pending states are
    // left as they are.
    if (c->pending_op == PENDING_BINARY_PARAMS) c->pending_op = PENDING_NONE;
    c->blob_query_id = 0;
    if (!c->tempdb) return;
    sqlite3_close_v2(c->tempdb);  // the open transaction rolls every value back
    c->tempdb = nullptr;
}

void command_binary_execute(client* c, const char* sql) {
    c->cmd_label = "BINARY EXECUTE";
    // Set before acquiring the temp database and reset on every failure below, so a failed
    // announcement leaves the session idle.
    c->pending_op = PENDING_BINARY_PARAMS;
    // A session with an external connection gets no temp database and is answered with 7050.
    sqlite3* tempdb = c->ext_conn ? nullptr : client_tempdb(c);
    if (!tempdb) {
        c->pending_op = PENDING_NONE;
        client_sendreply(c, 7050,
                         "An unknown error occured while executing command_binary_execute.");
        return;
    }
    // A new announcement replaces one whose values never reached an end chunk.
    if (c->blob_query_id > 0) client_blob_delete(c, tempdb, c->blob_query_id);
    // Cleared before the insert so a failed insert does not leave a stale id behind.
    c->blob_query_id = 0;
    Stmt st(tempdb, "INSERT INTO blob_query (sql) VALUES (?1);");
    st.bind(1, sql);
    const int rc = st.run();
    if (rc != SQLITE_DONE) {
        c->pending_op = PENDING_NONE;
        client_sqlite_error(c, tempdb, rc);
        client_senderror(c);
        return;
    }
    // The autoincrement row id is always at least 1, which is why every check tests blob_query_id
    // > 0.
    c->blob_query_id = sqlite3_last_insert_rowid(tempdb);
    client_sendack(c, 0);
}

void command_chunk_bind(client* c, int selector) {
    // Maps bind selectors onto the chunk operations: data saves one value, end runs the statement,
    // abort drops the values; an unknown selector is answered as a wrong command.
    switch (selector) {
        case BIND_ANNOUNCE:
            c->cmd_label = "EXECUTE";
            command_select_execute(c, 0, 1, 0);
            return;
        case BIND_DATA:
            command_blob(c, CMD_CHUNK, CHUNK_ORDINARY, 1);
            return;
        case BIND_END:
            command_blob(c, CMD_CHUNK_2, CHUNK_ORDINARY, 1);
            return;
        case BIND_ABORT:
            command_blob(c, CMD_CHUNK, CHUNK_ABORT, 1);
            return;
        default:
            client_sendreply(c, ERR_WRONG_COMMAND, nullptr);
            return;
    }
}

void command_blob(client* c, int type, int code, int from_bind) {
    // Abort needs no temp database to exist; with none there is nothing to delete and the session
    // still returns to idle with a reply.
    if (code == CHUNK_ABORT) {
        if (c->tempdb && c->blob_query_id > 0) client_blob_delete(c, c->tempdb, c->blob_query_id);
        c->pending_op = PENDING_NONE;
        c->blob_query_id = 0;
        reply_outcome(c);
        return;
    }
    sqlite3* tempdb = client_tempdb(c);
    if (!tempdb) {
        client_seterror(c, ERR_GENERIC,
                        "Unable to continue the binary query because temp database is NULL.");
        return blob_fail(c, nullptr);
    }
    // Values belong to the announced statement only while the session still
    // collects them: a request that moved the session on (a prepare, a
    // query) ended the collection.
    if (c->blob_query_id <= 0 || c->pending_op != PENDING_BINARY_PARAMS) {
        client_seterror(c, ERR_GENERIC, "Unable to retrieve id of current BLOB operation.");
        return blob_fail(c, tempdb);
    }
    if (type == CMD_CHUNK) {
        size_t size = 0;
        const unsigned char* data = chunk_data(c, &size);
        // A bind request names the value's type in header byte 12, the bind type that
        // wire_parse_header reads; a plain chunk is always stored as a blob.
        const int value_type = from_bind ? static_cast<int>(c->req_header[12]) : int{VALUE_BLOB};
        if (!client_blob_save(c, tempdb, c->blob_query_id, data, size, value_type))
            return blob_fail(c, tempdb);
        // Each saved chunk is acknowledged on its own.
        client_sendack(c, 0);
        return;
    }
    // Any type other than the two chunk commands returns here with no reply.
    if (type != CMD_CHUNK_2) return;
    const int64_t id = c->blob_query_id;
    // The id is copied first because the state is cleared before the values are deleted.
    if (!client_blob_finalize(c, tempdb, id)) return blob_fail(c, tempdb);
    c->pending_op = PENDING_NONE;
    c->blob_query_id = 0;
    // The reply goes out before the saved values are deleted, so deletion does not delay the
    // answer.
    reply_outcome(c);
    client_blob_delete(c, tempdb, id);
}

int client_blob_save(client* c, sqlite3* tempdb, int64_t query_id, const void* data, size_t size,
                     int type) {
    Stmt st(tempdb,
            "INSERT INTO blob_chunk (query_id, blob_data, blob_size, blob_type) VALUES (?1, ?2, "
            "?3, ?4);");
    st.bind(1, query_id);
    // A zero-length blob is bound as one (a NULL pointer would bind NULL).
    if (size == 0)
        sqlite3_bind_zeroblob(st.get(), 2, 0);
    else
        sqlite3_bind_blob64(st.get(), 2, data, size, SQLITE_STATIC);
    st.bind(3, static_cast<int64_t>(size)).bind(4, type);
    if (st.run() != SQLITE_DONE) {
        client_seterror(c, ERR_SQLITE, "%s", sqlite3_errmsg(tempdb));
        return 0;
    }
    return 1;
}

int client_blob_finalize(client* c, sqlite3* tempdb, int64_t query_id) {
    std::string sql;
    if (!blob_query_sql(tempdb, query_id, &sql)) {
        client_seterror(c, ERR_GENERIC, "Unable to retrieve original sql statement from temp db.");
        return 0;
    }
    // Without an open database the session gets 7030 and its table text.
    if (!c->db || c->dbref == -1) {
        client_seterror(c, 7030, "%s", get_error_str(7030));
        return 0;
    }
    WritePass pass;
    bool ok = command_write_begin(c, &pass);
    // A write lock timeout keeps code 7055 but gets a message naming the database, the wait time
    // and the lock owner.
    if (!ok && c->error_code == 7055) {
        char owner[256];
        dbref_lockowner(c->dbref, owner, sizeof(owner));
        client_seterror(c, 7055,
                        "Database %s is currently locked for write (binary) operations. Try to "
                        "increase timeout value (%.4f). Lock owner: %s.",
                        dbref_dbname(c->dbref), c->lock_wait_time, owner);
    }
    // The statement runs only when the write pass began, and command_write_end is called in both
    // cases with the outcome in pass.failed.
    if (ok) ok = blob_run(c, tempdb, query_id, sql);
    pass.failed = !ok;
    command_write_end(c, &pass);
    // The write counter and execution count are raised whether or not the statement succeeded.
    dbref_value(c->dbref, DBREF_NWRITE, DBREF_INC);
    ++settings.exec_count;
    c->delete_authorized = 0;
    return ok ? 1 : 0;
}

// Removes the statement and then its values; the results of both deletes are ignored.
void client_blob_delete(client* /*c*/, sqlite3* tempdb, int64_t query_id) {
    Stmt q(tempdb, "DELETE FROM blob_query WHERE id=?1;");
    q.bind(1, query_id).run();
    Stmt v(tempdb, "DELETE FROM blob_chunk WHERE query_id=?1;");
    v.bind(1, query_id).run();
}

// Every pending operation ends as PENDING_NONE, but only binary-parameter collection has saved
// values to delete.
void command_chunk_abort(client* c) {
    switch (c->pending_op) {
        case PENDING_BINARY_PARAMS:
            if (c->tempdb && c->blob_query_id > 0)
                client_blob_delete(c, c->tempdb, c->blob_query_id);
            c->blob_query_id = 0;
            break;
        default:
            break;
    }
    c->pending_op = PENDING_NONE;
}
