// execute.cpp - statement execution.
//
// A request text that does not begin with an SQL keyword is offered to the
// command engine first. SQL then runs on the session's own connection: a
// query goes on to the cursor builder; an EXECUTE runs its statements one by
// one to their end (rows are discarded). A statement that writes, whichever
// request carried it, runs under the database's write ticket inside a
// transaction the server opens ("BEGIN IMMEDIATE") before the first write;
// statements that only read take neither, so reading never locks writers
// out. With autocommit on, the implicit transaction is committed and the
// ticket released after every request; with autocommit off (the default of
// binary sessions) the ticket is held until COMMIT or ROLLBACK, and a failing
// statement rolls the whole implicit transaction back. A transaction opened
// by BEGIN lasts until COMMIT or ROLLBACK whatever the autocommit setting,
// and a failing statement inside it undoes only itself, as in the engine.
//
// Engine failures reach the client with the engine's primary result code and
// message, on every path.
//
// Every change statement passes client_check_trigger first, so the record
// locks of other sessions (core/locks.h) are enforced on it.
//
// A request of one writing statement in autocommit (the common single-row
// write) is a "solo write": everything it does under the ticket (BEGIN, the
// statement, COMMIT, the release) is one job that the writer offers to the
// queue (dbref_startwrite_job). The writer before it in the line runs it on
// its own thread when it releases the ticket, so busy databases pass the
// ticket from write to write without a thread wake-up in between; the
// session's worker then only waits for durability and replies. The job runs
// on the session's connection and state while the session's worker is
// blocked in the queue, so the session is never used by two threads at once.
#include "query/execute.h"

#include <cctype>
#include <cstring>
#include <string>

#include "commands/engine.h"
#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "core/group_commit.h"
#include "core/locks.h"
#include "core/restore.h"
#include "core/sqlite_raii.h"
#include "ext/engines.h"
#include "net/client.h"
#include "net/event.h"
#include "net/wire.h"
#include "query/blob.h"
#include "query/cursor.h"
#include "query/prepared.h"
#include "query/watch.h"
#include "server/log.h"
#include "server/settings.h"
#include "server/util.h"

namespace {

struct KindWord {
    const char* word;
    int kind;
};
const KindWord KIND_WORDS[] = {
    {"INSERT", STMT_INSERT},   {"SELECT", STMT_SELECT},   {"PRAGMA", STMT_PRAGMA},
    {"EXPLAIN", STMT_EXPLAIN}, {"ALTER", STMT_ALTER},     {"ANALYZE", STMT_ANALYZE},
    {"DELETE", STMT_DELETE},   {"REPLACE", STMT_REPLACE}, {"REINDEX", STMT_REINDEX},
    {"UPDATE", STMT_UPDATE},   {"WITH", STMT_WITH},
};

bool checks_triggers(int kind) {
    return kind == STMT_INSERT || kind == STMT_ALTER || kind == STMT_DELETE ||
           kind == STMT_REPLACE || kind == STMT_UPDATE;
}

// The request text of a binary request, terminated with ";" when it is not.
bool take_binary_text(client* c, std::string* text) {
    uint32_t size = 0;
    const unsigned char* field = client_getfield(c, 1, &size);
    if (!field || size == 0) return false;
    size_t len = strnlen(reinterpret_cast<const char*>(field), size);
    text->assign(reinterpret_cast<const char*>(field), len);
    return true;
}

// Offers the text to the command engine; true when it was claimed and answered.
bool run_as_command(client* c, const std::string& text) {
    if (!handle_custom_command(c, text.c_str(), text.size())) return false;
    ++settings.commands_count;
    return true;
}

void apply_busy_timeout(client* c) {
    if (c->db && settings.lock_db_time != c->busy_timeout_set) {
        sqlite3_busy_timeout(c->db, settings.lock_db_time);
        c->busy_timeout_set = settings.lock_db_time;
    }
}

bool is_solo_write(client* c, sqlite3_stmt* stmt, const char* tail, const WritePass* pass);
bool execute_solo_write(client* c, sqlite3_stmt* stmt, WritePass* pass, StatementWatch& watch,
                        bool single_step = false);

// Statement text kept for the request (`sql` points into the session's input buffer).
thread_local std::string request_sql;

// The first word of a statement text, past blanks and comments, upper-cased.
std::string first_word(const char* p) {
    for (;;) {
        while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
        if (p[0] == '-' && p[1] == '-') {
            p += strcspn(p, "\n");
        } else if (p[0] == '/' && p[1] == '*') {
            const char* end = strstr(p + 2, "*/");
            p = end ? end + 2 : p + strlen(p);
        } else {
            break;
        }
    }
    std::string word;
    while (isalpha(static_cast<unsigned char>(*p)))
        word += static_cast<char>(toupper(static_cast<unsigned char>(*p++)));
    return word;
}

// BEGIN, COMMIT, ROLLBACK and savepoints count as writes: they open, hold or
// end the engine's locks, which only the ticket holder may do.
bool controls_transaction(const char* sql) {
    if (!sql) return false;
    const std::string word = first_word(sql);
    for (const char* w : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
        if (word == w) return true;
    return false;
}

// Brings the transaction fields in line with the engine after a statement of
// the client's own text opened or ended a transaction (such a statement ran
// under the ticket, so an open one is the server's to end).
void sync_transaction(client* c) {
    const bool open = c->db && !sqlite3_get_autocommit(c->db);
    if (open && c->transaction_id == 0) c->transaction_id = unique_id();
    if (!open && c->transaction_id != 0) {
        // The engine ended it (a failure rolled it back): so does the server.
        c->transaction_id = 0;
        c->explicit_transaction = 0;
        dbref_endwrite(c);
    }
    c->in_transaction = c->transaction_id != 0 || c->explicit_transaction ? 1 : 0;
}

// The error of a step that failed: the time-out when the watch stopped it.
void step_error(client* c, const StatementWatch& watch, int rc) {
    if (rc == SQLITE_INTERRUPT && watch.timed_out())
        client_seterror(c, ERR_TIMEOUT, "%s", RUN_TIMEOUT_MESSAGE);
    else
        client_sqlite_error(c, c->db, rc);
}

// Runs one statement to its end, discarding rows.
bool execute_statement(client* c, sqlite3_stmt* stmt, WritePass* pass, StatementWatch& watch) {
    if (statement_writes(stmt) && !command_write_begin(c, pass)) return false;
    int rc;
    restore_statement_begin(c);
    while ((rc = watch.run([stmt] { return sqlite3_step(stmt); })) == SQLITE_ROW) {
    }
    restore_statement_end(c, rc == SQLITE_DONE);
    if (rc == SQLITE_DONE) return true;
    step_error(c, watch, rc);
    return false;
}

// Runs every statement of `text` in order; stops at the first failure.
bool execute_text(client* c, const char* text, WritePass* pass, StatementWatch& watch) {
    const char* p = text;
    while (p && *p) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = authorizer_prepare(c, c->db, p, &stmt, &tail);
        if (rc != SQLITE_OK) {
            client_sqlite_error(c, c->db, rc);
            return false;
        }
        if (stmt) {
            const bool ok = p == text && is_solo_write(c, stmt, tail, pass)
                                ? execute_solo_write(c, stmt, pass, watch)
                                : execute_statement(c, stmt, pass, watch);
            sqlite3_finalize(stmt);
            if (!ok) return false;
        }
        if (!tail || tail == p) break;
        p = tail;
    }
    return true;
}

// An execute runs statements that answer no rows; a query belongs to VM select.
void row_error(client* c) {
    client_seterror(c, SQLITE_ROW, "%s", sqlite3_errstr(SQLITE_ROW));
}

// One step of the session's prepared statement; "done" counts as success.
// A write alone in autocommit goes to the queue as a job, as a text one does.
bool execute_vm_step(client* c, WritePass* pass, StatementWatch& watch) {
    if (!c->vm) {
        client_seterror(c, ERR_GENERIC, "Query compiler error.");
        return false;
    }
    if (is_solo_write(c, c->vm, nullptr, pass))
        return execute_solo_write(c, c->vm, pass, watch, true);
    if (statement_writes(c->vm) && !command_write_begin(c, pass)) return false;
    sqlite3_stmt* vm = c->vm;
    restore_statement_begin(c);
    const int rc = watch.run([vm] { return sqlite3_step(vm); });
    restore_statement_end(c, rc == SQLITE_DONE);
    if (rc == SQLITE_DONE) return true;
    if (rc == SQLITE_ROW) {
        row_error(c);
        return false;
    }
    step_error(c, watch, rc);
    return false;
}

}  // namespace

int statement_kind(const char* text) {
    const char* p = text;
    while (*p && isspace(static_cast<unsigned char>(*p))) ++p;
    size_t n = 0;
    while (isalpha(static_cast<unsigned char>(p[n]))) ++n;
    for (const KindWord& k : KIND_WORDS)
        if (n >= strlen(k.word) && kestrix_strncmpi(p, k.word, strlen(k.word)) == 0) return k.kind;
    return STMT_OTHER;
}

void command_select_execute(client* c, int is_select, int after_chunks, int prepare_only) {
    c->is_select = is_select;
    std::string text;
    if (c->is_json) {
        // The JSON decoder left the unescaped statement in `sql`.
        text = c->sql ? c->sql : "";
    } else if (!take_binary_text(c, &text)) {
        client_sendreply(c, 7023, "SELECT statement empty or badly formed.");
        return;
    }
    apply_busy_timeout(c);
    int kind = statement_kind(text.c_str());
    if ((text.size() <= 4 || kind == STMT_OTHER) && run_as_command(c, text)) return;
    if (!c->ext_conn && (!c->db || c->dbref == -1)) {
        client_sendreply(c, 7030, nullptr);
        return;
    }
    if (is_select && c->nfields != 1) {
        client_sendreply(c, 7005, nullptr);
        return;
    }
    if (text.empty()) {
        client_sendreply(c, 7015, "An unknown error occured.");
        return;
    }
    if (c->is_json) {
        // JSON texts run exactly as sent.
    } else if (text.back() != ';') {
        text += ';';
    }
    if (!c->is_json && !c->ext_conn && !sqlite3_complete(text.c_str())) {
        client_sendreply(c, 7046, "Incomplete SQL statement.");
        return;
    }
    request_sql = std::move(text);
    c->sql = request_sql.c_str();
    if (is_select) {
        command_select(c, 0);
    } else if (prepare_only) {
        command_vmprepare(c, kind == STMT_SELECT);
    } else if (after_chunks || (!c->is_json && (c->request_flags & REQ_FLAG_BINARY_PARAMS))) {
        command_binary_execute(c, c->sql);
    } else {
        command_execute(c, c->sql, checks_triggers(kind), 0, kind == STMT_PRAGMA);
    }
}

void client_sqlite_error(client* c, sqlite3* db, int rc) {
    client_seterror(c, rc & 0xff, "%s", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

bool statement_writes(sqlite3_stmt* stmt) {
    return !sqlite3_stmt_readonly(stmt) || controls_transaction(sqlite3_sql(stmt));
}

namespace {

// The wait for the ticket ended without it.
void lock_error(client* c) {
    char owner[256];
    dbref_lockowner(c->dbref, owner, sizeof(owner));
    client_seterror(c, 7055,
                    "Database %s is currently locked for write operations. Try to increase "
                    "timeout value (%.4f). Lock owner: %s.",
                    dbref_dbname(c->dbref), c->lock_wait_time, owner);
}

// What a write does once the session holds the ticket, before its statement.
bool write_begin_granted(client* c, WritePass* pass) {
    // Under the ticket restore cannot switch on or off: the journal, when the
    // database has one, records this write and the transaction around it.
    restore_trace_sync(c);
    // Tables locked since the session last looked get their triggers before
    // the change runs (a statement compiled earlier is compiled again).
    client_check_trigger(c);
    if (pass->no_transaction || c->transaction_id != 0) return true;
    const int rc = command_begintransaction(c);
    if (rc != SQLITE_OK) client_sqlite_error(c, c->db, rc);
    return rc == SQLITE_OK;
}

int end_transaction(client* c, bool commit, bool wait_durable);

// What a write does under the ticket after its statements: the implicit
// transaction ends (committed, not yet durable) and the ticket goes back
// unless a transaction stays open.
void write_end_under_ticket(client* c, WritePass* pass) {
    pass->ended = true;
    sync_transaction(c);
    if (!pass->no_transaction && c->transaction_id != 0 && !c->explicit_transaction) {
        if (c->autocommit == 1) {
            const int rc = end_transaction(c, true, false);
            if (rc != SQLITE_OK) {
                if (!pass->failed) client_sqlite_error(c, c->db, rc);
                pass->failed = true;
                command_rollback(c);
            }
        } else if (pass->failed) {
            command_rollback(c);
        }
    }
    // The ticket stays only with an open transaction.
    if (pass->entered && c->transaction_id == 0) dbref_endwrite(c);
}

// A solo write: one statement, offered to the queue as a job. A prepared
// statement is stepped once and must not answer a row (`single_step`); a
// text one is stepped to its end, its rows dropped.
struct SoloWrite {
    client* c;
    sqlite3_stmt* stmt;
    WritePass* pass;
    StatementWatch* watch;
    bool single_step;
    bool ok = false;
};

// The job: runs on the worker of whichever session releases the ticket.
void run_solo_write(void* arg) {
    auto* w = static_cast<SoloWrite*>(arg);
    client* c = w->c;
    ServingScope serving(c);  // plug-in functions ask whom they serve
    bool ok = write_begin_granted(c, w->pass);
    if (ok) {
        restore_statement_begin(c);
        int rc;
        sqlite3_stmt* stmt = w->stmt;
        while ((rc = w->watch->run([stmt] { return sqlite3_step(stmt); })) == SQLITE_ROW &&
               !w->single_step) {
        }
        restore_statement_end(c, rc == SQLITE_DONE);
        ok = rc == SQLITE_DONE;
        if (rc == SQLITE_ROW)
            row_error(c);
        else if (!ok)
            step_error(c, *w->watch, rc);
    }
    w->pass->failed = !ok;
    write_end_under_ticket(c, w->pass);
    w->ok = ok && !w->pass->failed;
}

bool only_blanks(const char* p) {
    while (p && *p && isspace(static_cast<unsigned char>(*p))) ++p;
    return !p || !*p;
}

// One writing statement alone in its request, in autocommit, outside a transaction.
bool is_solo_write(client* c, sqlite3_stmt* stmt, const char* tail, const WritePass* pass) {
    return only_blanks(tail) && !pass->no_transaction && c->autocommit == 1 &&
           c->transaction_id == 0 && !c->explicit_transaction && c->dbref != -1 &&
           !sqlite3_stmt_readonly(stmt) && !controls_transaction(sqlite3_sql(stmt));
}

bool execute_solo_write(client* c, sqlite3_stmt* stmt, WritePass* pass, StatementWatch& watch,
                        bool single_step) {
    pass->entered = true;
    SoloWrite job{c, stmt, pass, &watch, single_step};
    const dbref_job offer{run_solo_write, &job};
    switch (dbref_startwrite_job(c, &offer)) {
        case 1:
            run_solo_write(&job);
            return job.ok;
        case 2:
            return job.ok;  // run by the writer before it
        default:
            lock_error(c);
            return false;
    }
}

}  // namespace

bool command_write_begin(client* c, WritePass* pass) {
    pass->entered = true;
    if (dbref_startwrite(c) != 1) {
        lock_error(c);
        return false;
    }
    return write_begin_granted(c, pass);
}

void command_write_end(client* c, WritePass* pass) {
    if (!pass->ended) write_end_under_ticket(c, pass);
    // A commit of the request is acknowledged once it is durable; the ticket
    // is already back, so the next writer commits while this one syncs.
    const int rc = dbref_commit_durable(c, c->db);
    if (rc != SQLITE_OK && !pass->failed) {
        client_sqlite_error(c, nullptr, rc);
        pass->failed = true;
    }
}

// A session on an external engine: the engine runs the statement and
// reports its outcome into the session (ext/engines.h).
static void command_execute_external(client* c, const char* text) {
    engine_execute(c, text);
    ++settings.exec_count;
    if (c->is_disconnecting) return;
    if (c->error_code)
        client_senderror(c);
    else
        client_sendack(c, 0);
}

void command_execute(client* c, const char* text, int check_triggers, int step_vm,
                     int no_transaction) {
    if (c->ext_conn) return command_execute_external(c, text);
    if (check_triggers) client_check_trigger(c);
    DbrefChainScope chain;  // a release here may run the next writers' solo writes
    WritePass pass;
    pass.no_transaction = no_transaction;
    StatementWatch watch(c, c->db);
    const bool ok =
        step_vm ? execute_vm_step(c, &pass, watch) : execute_text(c, text, &pass, watch);
    watch.stop();
    pass.failed = !ok;
    if (ok) {
        c->last_rowid = sqlite3_last_insert_rowid(c->db);
        c->changes = sqlite3_changes(c->db);
    }
    command_write_end(c, &pass);
    dbref_value(c->dbref, DBREF_NWRITE, DBREF_INC);
    ++settings.exec_count;
    c->delete_authorized = 0;
    if (c->is_disconnecting) return;  // the peer left while the statement ran
    if (c->error_code)
        client_senderror(c);
    else
        client_sendack(c, 0);
}

void command_select(client* c, int use_vm) {
    if (c->ext_conn) {
        if (engine_select(c, c->sql) == 0 && !c->is_disconnecting) {
            if (c->error_code)
                client_senderror(c);
            else
                client_sendack(c, 0);
        }
        ++settings.query_count;
        return;
    }
    kestrix_select(c, use_vm);
    dbref_value(c->dbref, DBREF_NREAD, DBREF_INC);
    ++settings.query_count;
}

int command_begintransaction(client* c) {
    if (c->transaction_id != 0) return SQLITE_OK;
    const int rc = kestrix_start_transaction(c->db);
    if (rc != SQLITE_OK) return rc;
    c->in_transaction = 1;
    c->transaction_id = unique_id();
    return SQLITE_OK;
}

namespace {

int end_transaction(client* c, bool commit, bool wait_durable) {
    int rc = SQLITE_OK;
    if (c->transaction_id != 0 && c->db) {
        rc = commit ? kestrix_commit(c->db) : kestrix_rollback(c->db);
        // A refused commit that the engine keeps open stays the client's to end.
        if (commit && rc != SQLITE_OK && !sqlite3_get_autocommit(c->db)) return rc;
    }
    c->in_transaction = 0;
    c->explicit_transaction = 0;
    c->transaction_id = 0;
    dbref_endwrite(c);
    if (commit && rc == SQLITE_OK && wait_durable) rc = dbref_commit_durable(c, c->db);
    return rc;
}

}  // namespace

int command_commit(client* c) {
    return end_transaction(c, true, true);
}
int command_rollback(client* c) {
    return end_transaction(c, false, true);
}

sqlite3* client_scratch_db(client* c) {
    if (!c->scratch_db && sqlite3_open(":memory:", &c->scratch_db) != SQLITE_OK) {
        sqlite3_close(c->scratch_db);
        c->scratch_db = nullptr;
    }
    return c->scratch_db;
}

int client_open_database(client* c, const char* name, const char* path) {
    std::string key = getkey_for_database_text(name);
    sqlite3* db = nullptr;
    // Only the worker serving the session uses its connection (a cancel's
    // sqlite3_interrupt is safe from any thread), so the connection goes
    // without SQLite's per-call mutex: a row costs a dozen API calls.
    if (kestrix_open_key(path, &db, key.empty() ? nullptr : key.c_str(), SQLITE_OPEN_NOMUTEX) !=
        SQLITE_OK) {
        client_seterror(c, 7015, "An error occured while trying to open \"%s\".", name);
        if (db) sqlite3_close_v2(db);
        return 0;
    }
    if (dbref_value(c->dbref, DBREF_ISWAL, DBREF_READ) != 1) {
        std::string message;
        if (!kestrix_enable_wal(db, name, &message)) {
            client_seterror(c, 7015, "%s", message.c_str());
            sqlite3_close_v2(db);
            return 0;
        }
        dbref_value(c->dbref, DBREF_ISWAL, DBREF_SET_WAL);
    }
    group_commit_attach(db, &c->commit_pending);
    kestrix_register_functions(db, c);
    c->db = db;
    return 1;
}
