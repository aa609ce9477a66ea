// pg_execute.cpp - statements of the PostgreSQL port (see pg_execute.h).
//
// Result types: a column declared with a type the engine reads as INTEGER,
// REAL, TEXT or BLOB affinity goes out as int8, float8, text or bytea, one
// declared BOOL... as bool. In the simple query protocol a column without
// such a declaration (an expression) takes the type of its value in the
// first row; in the extended protocol, where a statement is described before
// it runs, it is text. Values: integers in decimal, reals in the exact
// shortest text that reads back to the same double (NaN, Infinity,
// -Infinity), blobs as "\x" and hex digits; in binary format int8 and
// float8 as 8 big-endian bytes, bool as one byte, text and bytea as their
// bytes.
//
// Parameters ($1, $2, ...) are bound to the engine's parameters of the same
// names, never pasted into the text.
#include "query/pg_execute.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "core/authorizer.h"
#include "core/dbref.h"
#include "core/restore.h"
#include "net/client.h"
#include "net/pg_protocol.h"
#include "net/pg_wire.h"
#include "net/wire.h"
#include "query/execute.h"
#include "query/watch.h"
#include "server/real_text.h"
#include "server/settings.h"

namespace {

// Reply bytes that make a flush worthwhile in the middle of a result.
constexpr size_t FLUSH_AT = 256 * 1024;

// Dereferences `c->pg` without a check, so every caller must be serving a session whose PostgreSQL
// state is set.
PgSession& pg_of(client* c) {
    return *c->pg;
}

// Skips blanks from *pos, then reads letters, digits and underscores upper-cased, and leaves *pos
// just past them. Any other character ends the word, so on "(a)" or "$1" the word is empty and
// *pos stays on that character. Callers chain calls on one position to read the second and third
// words of a text.
std::string upper_word(std::string_view text, size_t* pos) {
    size_t p = *pos;
    while (p < text.size() && isspace(static_cast<unsigned char>(text[p]))) ++p;
    std::string word;
    while (p < text.size() && (isalnum(static_cast<unsigned char>(text[p])) || text[p] == '_'))
        word += static_cast<char>(toupper(static_cast<unsigned char>(text[p++])));
    *pos = p;
    return word;
}

// Starts at position 0, so leading blanks are skipped but comments are not: a text beginning with
// "--" yields an empty word.
std::string first_word(std::string_view text) {
    size_t p = 0;
    return upper_word(text, &p);
}

// The text lower-cased, blanks collapsed, trailing ";" and blanks dropped.
std::string normalized(std::string_view text) {
    // Worked: "  SHOW  TimeZone ;\n" gives "show timezone". Leading blanks add nothing because
    // `out` is still empty, a run of inner blanks becomes one space written only before the next
    // non-blank, and the trailing ";" and space are stripped at the end.
    std::string out;
    bool blank = false;
    for (char ch : text) {
        if (isspace(static_cast<unsigned char>(ch))) {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    }
    while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
    return out;
}

// ---- Result types and values ----------------------------------------------

uint32_t declared_oid(const char* decl) {
    // No declaration (an expression column) gives 0, which tells the caller to choose the type
    // another way.
    if (!decl || !*decl) return 0;
    std::string d;
    for (const char* p = decl; *p; ++p)
        d += static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    // The substrings are tried in a fixed order and the first hit wins, as in the engine's
    // affinity rules: "BOOLEAN" is bool because BOOL is tested before INT, "FLOATING POINT"
    // contains INT and so is int8 rather than float8, and "NUMERIC" or "DATE" match nothing and
    // give 0.
    if (d.find("BOOL") != std::string::npos) return PG_OID_BOOL;
    if (d.find("INT") != std::string::npos) return PG_OID_INT8;
    if (d.find("CHAR") != std::string::npos || d.find("CLOB") != std::string::npos ||
        d.find("TEXT") != std::string::npos)
        return PG_OID_TEXT;
    if (d.find("BLOB") != std::string::npos || d.find("BYTEA") != std::string::npos ||
        d.find("BINARY") != std::string::npos)
        return PG_OID_BYTEA;
    if (d.find("REAL") != std::string::npos || d.find("FLOA") != std::string::npos ||
        d.find("DOUB") != std::string::npos)
        return PG_OID_FLOAT8;
    return 0;
}

// Maps a value's storage class to a type; NULL and TEXT both go out as text.
uint32_t value_oid(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return PG_OID_INT8;
        case SQLITE_FLOAT:
            return PG_OID_FLOAT8;
        case SQLITE_BLOB:
            return PG_OID_BYTEA;
        default:
            return PG_OID_TEXT;
    }
}

// Column types from the declarations; with `row` (a current row) the
// undeclared ones from its values, else text.
std::vector<uint32_t> column_oids(sqlite3_stmt* st, bool row) {
    // With `row` set there must be a current row, because the undeclared types are read from its
    // values. Worked: "SELECT 1.5 AS x" has no declaration, so it is float8 with a row and text
    // without one.
    const int n = sqlite3_column_count(st);
    std::vector<uint32_t> oids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        uint32_t oid = declared_oid(sqlite3_column_decltype(st, i));
        if (oid == 0) oid = row ? value_oid(sqlite3_column_type(st, i)) : PG_OID_TEXT;
        oids[static_cast<size_t>(i)] = oid;
    }
    return oids;
}

// The type size field of a RowDescription: 8 for int8 and float8, 1 for bool, -1 for the
// variable-length types.
int16_t type_length(uint32_t oid) {
    switch (oid) {
        case PG_OID_INT8:
        case PG_OID_FLOAT8:
            return 8;
        case PG_OID_BOOL:
            return 1;
        default:
            return -1;
    }
}

void put_row_description(std::string& out, sqlite3_stmt* st, const std::vector<uint32_t>& oids,
                         const std::vector<int16_t>& formats) {
    PgWriter w(out);
    // A RowDescription ('T') carries the column count, then per column its name, table OID 0 and
    // attribute number 0 (no source table is reported), the type OID, the type size, type modifier
    // -1 and the format code.
    w.begin('T').i16(static_cast<int16_t>(oids.size()));
    for (size_t i = 0; i < oids.size(); ++i) {
        const char* name = sqlite3_column_name(st, static_cast<int>(i));
        w.cstr(name ? name : "?column?").i32(0).i16(0).u32(oids[i]).i16(type_length(oids[i]));
        // A column past the end of the format list is sent in text format (0), so an empty list
        // means all text.
        w.i32(-1).i16(i < formats.size() ? formats[i] : 0);
    }
    w.end();
}

// NaN and the infinities are spelled as PostgreSQL float8 text; finite values use
// kestrix_real_text, which returns the length it wrote.
std::string real_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char text[REAL_TEXT_MAX];
    return std::string(text, kestrix_real_text(v, text));
}

std::string_view column_bytes(sqlite3_stmt* st, int col, bool blob) {
    // The pointer is fetched before sqlite3_column_bytes so the count describes the form just
    // produced. A null pointer (a NULL value, or a zero-length blob) yields an empty view instead
    // of a view over null.
    const void* p = blob ? sqlite3_column_blob(st, col) : sqlite3_column_text(st, col);
    const int n = sqlite3_column_bytes(st, col);
    return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
             : std::string_view();
}

// The text form of a value.
std::string value_text(sqlite3_stmt* st, int col, uint32_t oid) {
    // The branch is chosen by the stored class of this row's value, not by the column type: an
    // integer in a bool column becomes "t" or "f", a text value in an int8 column is sent as its
    // text, and a blob becomes the "\x" hex form.
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER: {
            const int64_t v = sqlite3_column_int64(st, col);
            if (oid == PG_OID_BOOL) return v ? "t" : "f";
            return std::to_string(v);
        }
        case SQLITE_FLOAT:
            return real_text(sqlite3_column_double(st, col));
        case SQLITE_BLOB:
            return pg_bytea_text(column_bytes(st, col, true));
        default:
            return std::string(column_bytes(st, col, false));
    }
}

void put_be64(std::string& out, uint64_t v) {
    // Most significant byte first: 1 becomes seven zero bytes and 0x01, and -1 becomes eight 0xFF
    // bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// One value in binary format for its column type.
std::string value_binary(sqlite3_stmt* st, int col, uint32_t oid) {
    std::string out;
    switch (oid) {
        case PG_OID_INT8:
            // The engine converts a value stored in another class with sqlite3_column_int64 before
            // the eight bytes are written.
            put_be64(out, static_cast<uint64_t>(sqlite3_column_int64(st, col)));
            return out;
        case PG_OID_FLOAT8: {
            const double d = sqlite3_column_double(st, col);
            uint64_t bits;
            // memcpy copies the IEEE bits of the double into an integer without breaking aliasing
            // rules.
            memcpy(&bits, &d, sizeof(bits));
            put_be64(out, bits);
            return out;
        }
        case PG_OID_BOOL:
            out.push_back(sqlite3_column_int64(st, col) != 0 ? 1 : 0);
            return out;
        case PG_OID_BYTEA:
            return std::string(column_bytes(st, col, true));
        // Text and every other type go out in their text form, so binary format changes nothing
        // for them.
        default:
            return value_text(st, col, oid);
    }
}

void put_data_row(std::string& out, sqlite3_stmt* st, const std::vector<uint32_t>& oids,
                  const std::vector<int16_t>& formats) {
    PgWriter w(out);
    // A DataRow ('D') holds the column count, then each value as a 32-bit length followed by its
    // bytes.
    w.begin('D').i16(static_cast<int16_t>(oids.size()));
    for (size_t i = 0; i < oids.size(); ++i) {
        const int col = static_cast<int>(i);
        // A NULL is length -1 with no bytes, in either format.
        if (sqlite3_column_type(st, col) == SQLITE_NULL) {
            w.i32(-1);
            continue;
        }
        // Only an explicit format code 1 selects binary; a missing entry means text.
        const bool binary = i < formats.size() && formats[i] == 1;
        const std::string v =
            binary ? value_binary(st, col, oids[i]) : value_text(st, col, oids[i]);
        w.i32(static_cast<int32_t>(v.size())).bytes(v);
    }
    w.end();
}

// ---- Running a statement --------------------------------------------------

enum RunEnd { RUN_DONE, RUN_SUSPENDED, RUN_FAILED, RUN_STOPPED };

// What a run needs besides the statement: where the types are kept, whether
// a RowDescription goes out first (simple protocol), the row limit.
struct RunPlan {
    // Both vectors are owned by the caller: in the extended protocol they are the portal's own, so
    // types fixed in one Execute stay the same for every later Execute of that portal.
    std::vector<uint32_t>* oids;
    std::vector<int16_t>* formats;
    bool describe = false;
    int64_t max_rows = 0;  // 0: all
    int64_t rows = 0;      // rows sent by this run
    // Filled by step_failed and read by the caller when it sends the error, so the SQLSTATE can
    // use the extended code while the session error keeps only the primary one.
    int extended = 0;      // the engine's extended code of a failure
};

// True when the server is shutting down or the peer has left; a run that ends this way returns
// RUN_STOPPED and its callers send nothing for it.
bool stopping(const client* c) {
    return !settings.running || c->is_disconnecting;
}

void step_failed(client* c, sqlite3_stmt* st, const StatementWatch& watch, int rc, RunPlan* plan) {
    // The extended code is taken from the statement's own connection before the session error is
    // set.
    sqlite3* db = sqlite3_db_handle(st);
    plan->extended = sqlite3_extended_errcode(db);
    // An interrupt caused by the watch's time-out gets the time-out error; any other interrupt is
    // reported as a cancel.
    if (rc == SQLITE_INTERRUPT && watch.timed_out())
        client_seterror(c, ERR_TIMEOUT, "%s", RUN_TIMEOUT_MESSAGE);
    else if (rc == SQLITE_INTERRUPT)
        client_seterror(c, SQLITE_INTERRUPT, "canceling statement due to user request");
    else
        client_sqlite_error(c, db, rc);
}

// Steps `st` and sends its rows; stops after max_rows rows when more follow.
RunEnd step_rows(client* c, sqlite3_stmt* st, StatementWatch& watch, RunPlan* plan) {
    PgSession& s = pg_of(c);
    for (;;) {
        // Checked before every step, so a shutdown or a disconnect ends a long result between two
        // rows.
        if (stopping(c)) return RUN_STOPPED;
        // The limit is checked before stepping. With max_rows 2, the third pass returns
        // RUN_SUSPENDED without stepping again, so the statement stays just after its second row
        // and the next Execute continues from there; `rows` counts only this run.
        if (plan->max_rows > 0 && plan->rows >= plan->max_rows) return RUN_SUSPENDED;
        const int rc = watch.run([st] { return sqlite3_step(st); });
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            step_failed(c, st, watch, rc, plan);
            return RUN_FAILED;
        }
        // When neither an earlier run nor a Bind has set the types, they are fixed from the first
        // row, and every later row is sent with those types.
        if (plan->oids->empty()) *plan->oids = column_oids(st, true);
        // The RowDescription goes out once, just before the first DataRow, so that simple-protocol
        // types can come from that row's values.
        if (plan->describe) {
            put_row_description(s.out, st, *plan->oids, *plan->formats);
            plan->describe = false;
        }
        put_data_row(s.out, st, *plan->oids, *plan->formats);
        ++plan->rows;
        // Output is flushed once it reaches 256 KiB, so a large result is never held in memory all
        // at once.
        if (s.out.size() >= FLUSH_AT) pg_flush(c);
    }
    // After a run with no rows, a RowDescription is sent only for a statement that has result
    // columns; an INSERT without RETURNING sends none. Its types then come from the declarations,
    // with text for the rest.
    if (plan->describe && sqlite3_column_count(st) > 0) {
        if (plan->oids->empty()) *plan->oids = column_oids(st, false);
        put_row_description(s.out, st, *plan->oids, *plan->formats);
        plan->describe = false;
    }
    return RUN_DONE;
}

// A statement that writes: under the write ticket, committed with the
// statement unless a transaction block is open. Rows are all sent.
RunEnd run_write(client* c, sqlite3_stmt* st, RunPlan* plan) {
    WritePass pass;
    pass.no_transaction = statement_kind(sqlite3_sql(st)) == STMT_PRAGMA;
    // A writing statement runs to its end in a single Execute, whatever row limit the client asked
    // for, so command_write_end settles the transaction and the ticket only after the statement
    // has finished.
    plan->max_rows = 0;
    RunEnd end = RUN_FAILED;
    if (command_write_begin(c, &pass)) {
        StatementWatch watch(c, c->db);
        restore_statement_begin(c);
        end = step_rows(c, st, watch, plan);
        restore_statement_end(c, end == RUN_DONE);
        watch.stop();
    } else {
        // No step ran when the ticket was not granted, so the SQLSTATE is taken from the session
        // error (7055) alone.
        plan->extended = 0;
    }
    if (end == RUN_DONE) {
        c->last_rowid = sqlite3_last_insert_rowid(c->db);
        c->changes = sqlite3_changes(c->db);
    }
    pass.failed = end != RUN_DONE;
    // command_write_end sets an error only when none is set yet. When `before` is 0, any error it
    // leaves is the commit's, so that commit's extended code is the one reported.
    const uint32_t before = c->error_code;
    command_write_end(c, &pass);
    // A statement that stepped to its end but whose commit or durability wait failed is reported
    // as failed.
    if (end == RUN_DONE && pass.failed) {
        end = RUN_FAILED;  // the commit failed
        if (before == 0) plan->extended = c->db ? sqlite3_extended_errcode(c->db) : 0;
    }
    // The counters advance and `delete_authorized` is reset on every outcome, the same as on the
    // binary path.
    dbref_value(c->dbref, DBREF_NWRITE, DBREF_INC);
    ++settings.exec_count;
    c->delete_authorized = 0;
    return end;
}

RunEnd run_statement(client* c, sqlite3_stmt* st, bool writes, RunPlan* plan) {
    // `busy` stays set for the whole run, for reads and writes alike, and is cleared on every
    // outcome.
    c->busy = 1;
    RunEnd end;
    // The caller decides `writes` (statement_writes). Reads take neither the ticket nor a
    // transaction, and they honour the row limit.
    if (writes) {
        end = run_write(c, st, plan);
    } else {
        StatementWatch watch(c, c->db);
        end = step_rows(c, st, watch, plan);
        watch.stop();
        dbref_value(c->dbref, DBREF_NREAD, DBREF_INC);
        ++settings.query_count;
    }
    c->busy = 0;
    return end;
}

// The CommandComplete tag of a finished SQL statement.
std::string command_tag(client* c, sqlite3_stmt* st, int64_t rows) {
    // Worked: an INSERT that changed 3 rows gives "INSERT 0 3", an UPDATE of 2 rows gives "UPDATE
    // 2", and a SELECT that sent 5 rows gives "SELECT 5".
    const std::string word = first_word(sqlite3_sql(st));
    const std::string n = std::to_string(rows);
    const std::string changed = std::to_string(c->changes);
    // INSERT, REPLACE, UPDATE and DELETE report c->changes, which run_write sets after a
    // successful statement, so rows returned by RETURNING do not count here.
    if (word == "INSERT" || word == "REPLACE") return "INSERT 0 " + changed;
    if (word == "UPDATE" || word == "DELETE") return word + " " + changed;
    if (word == "SELECT" || word == "VALUES" || word == "WITH" || word == "PRAGMA" ||
        word == "EXPLAIN")
        return "SELECT " + n;
    // The second word is read past TEMP, TEMPORARY, UNIQUE and VIRTUAL: "CREATE TEMP TABLE t"
    // gives "CREATE TABLE", "CREATE UNIQUE INDEX i" gives "CREATE INDEX", and "DROP VIEW v" gives
    // "DROP VIEW".
    if (word == "CREATE" || word == "DROP" || word == "ALTER") {
        size_t p = 0;
        const std::string_view sql = sqlite3_sql(st);
        upper_word(sql, &p);
        std::string second = upper_word(sql, &p);
        while (second == "TEMP" || second == "TEMPORARY" || second == "UNIQUE" ||
               second == "VIRTUAL")
            second = upper_word(sql, &p);
        return second.empty() ? word : word + " " + second;
    }
    // Any other statement is tagged with its first word alone, such as "VACUUM" or "SAVEPOINT".
    return word;
}

// ---- Errors and the transaction status ------------------------------------

bool in_block(const client* c) {
    // `in_transaction` is set both for a BEGIN block and for an implicit transaction that stays
    // open, so either of them counts as a block here.
    return c->in_transaction != 0;
}

}  // namespace

void pg_send_error(client* c, const char* sqlstate, std::string_view message) {
    PgSession& s = pg_of(c);
    // The failed mark is set only inside a block. Outside one, every statement stands alone;
    // inside one, later statements are refused with 25P02 until COMMIT or ROLLBACK.
    pg_put_error(s.out, "ERROR", sqlstate, message);
    if (in_block(c)) s.failed = true;
}

void pg_send_session_error(client* c, int extended) {
    const int code = static_cast<int>(c->error_code);
    // The message comes from the session error if there is one, otherwise from the text for its
    // code, and otherwise from a fixed text.
    const char* message = c->error_msg[0] ? c->error_msg : get_error_str(code);
    if (!message) message = "An unknown error occured.";
    pg_send_error(c, pg_sqlstate(code, extended, message), message);
}

char pg_transaction_status(const client* c) {
    // The status byte of ReadyForQuery: 'I' idle, 'T' in a block, 'E' in a failed block. The
    // failed mark counts only inside a block.
    if (!in_block(c)) return 'I';
    return c->pg && c->pg->failed ? 'E' : 'T';
}

namespace {

// ---- Transaction words ----------------------------------------------------

enum TxWord { TX_NONE, TX_BEGIN, TX_COMMIT, TX_ROLLBACK };

// BEGIN [WORK|TRANSACTION] [modes], START TRANSACTION, COMMIT, END, ROLLBACK
// and ABORT (not ROLLBACK TO, which is the engine's savepoint statement).
TxWord transaction_word(std::string_view text) {
    size_t p = 0;
    // Both of the first two words are read up front, so "START" alone or "START WORK" is not a
    // transaction word.
    const std::string w = upper_word(text, &p);
    const std::string next = upper_word(text, &p);
    // BEGIN followed by anything (WORK, ISOLATION LEVEL ...) is TX_BEGIN; the modes are ignored.
    if (w == "BEGIN") return TX_BEGIN;
    if (w == "START" && next == "TRANSACTION") return TX_BEGIN;
    if (w == "COMMIT" || w == "END") return TX_COMMIT;
    if (w == "ABORT") return TX_ROLLBACK;
    if (w == "ROLLBACK") {
        // The text is scanned again from its start, past ROLLBACK and an optional WORK or
        // TRANSACTION. This way "ROLLBACK TO sp" and "ROLLBACK TRANSACTION TO SAVEPOINT sp" give
        // TX_NONE and run as SQL.
        size_t q = 0;
        upper_word(text, &q);
        std::string rest = upper_word(text, &q);
        if (rest == "WORK" || rest == "TRANSACTION") rest = upper_word(text, &q);
        return rest == "TO" ? TX_NONE : TX_ROLLBACK;
    }
    return TX_NONE;
}

bool run_transaction_word(client* c, TxWord word) {
    PgSession& s = pg_of(c);
    // The session error is cleared first, so a failure is read from what this word's handler sets
    // and not from an earlier request.
    c->error_code = 0;
    c->error_msg[0] = 0;
    switch (word) {
        case TX_BEGIN:
            // BEGIN inside a block sends a WARNING notice ('N', 25001) and still answers BEGIN,
            // without starting anything new.
            if (in_block(c)) {
                pg_put_error(s.out, "WARNING", "25001",
                             "there is already a transaction in progress", 'N');
            } else if (DoBeginTransaction(c, nullptr, 0) != CMD_DONE) {
                pg_send_session_error(c, 0);
                return false;
            }
            pg_put_command_complete(s.out, "BEGIN");
            return true;
        case TX_COMMIT:
            // COMMIT in a failed block rolls it back, clears the mark and answers ROLLBACK instead
            // of COMMIT.
            if (s.failed) {
                DoRollbackTransaction(c, nullptr, 0);
                s.failed = false;
                pg_put_command_complete(s.out, "ROLLBACK");
                return true;
            }
            // COMMIT outside a block sends a warning notice but still calls DoCommitTransaction.
            if (!in_block(c))
                pg_put_error(s.out, "WARNING", "25P01", "there is no transaction in progress", 'N');
            if (DoCommitTransaction(c, nullptr, 0) != CMD_DONE) {
                // The extended code is read from the connection before the error is sent, so the
                // SQLSTATE reflects the failed commit.
                const int extended = c->db ? sqlite3_extended_errcode(c->db) : 0;
                pg_send_session_error(c, extended);
                return false;
            }
            pg_put_command_complete(s.out, "COMMIT");
            return true;
        default:
            if (!in_block(c))
                pg_put_error(s.out, "WARNING", "25P01", "there is no transaction in progress", 'N');
            // ROLLBACK and ABORT do not check the handler's result: the answer is always ROLLBACK
            // and the failed mark is cleared.
            DoRollbackTransaction(c, nullptr, 0);
            s.failed = false;
            pg_put_command_complete(s.out, "ROLLBACK");
            return true;
    }
}

// ---- Emulated PostgreSQL statements ---------------------------------------

struct Setting {
    const char* name;
    const char* value;
};

// SHOW answers these names from this fixed table; SET never changes any of them.
const Setting SETTINGS[] = {
    {"transaction_isolation", "serializable"},
    {"default_transaction_isolation", "serializable"},
    {"transaction_read_only", "off"},
    {"server_version", "15.0"},
    {"server_version_num", "150000"},
    {"server_encoding", "UTF8"},
    {"client_encoding", "UTF8"},
    {"datestyle", "ISO, MDY"},
    {"intervalstyle", "postgres"},
    {"timezone", "UTC"},
    {"integer_datetimes", "on"},
    {"standard_conforming_strings", "on"},
    {"max_identifier_length", "63"},
    {"search_path", "main"},
    {"lc_messages", "C"},
};

// A one-row, one-column answer, run on the scratch database with the value
// bound; the column name is one of ours.
bool send_single_value(client* c, const char* column, const std::string& value) {
    // The value is bound as ?1 and never pasted into the text. Only the column name is spliced in,
    // between double quotes, and it always comes from this file's fixed names.
    const std::string sql = std::string("SELECT ?1 AS \"") + column + "\";";
    sqlite3* scratch = client_scratch_db(c);
    sqlite3_stmt* st = nullptr;
    // The scratch database opens on first use. If that or the prepare fails, only the 53200 error
    // is sent.
    if (!scratch || sqlite3_prepare_v2(scratch, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        pg_send_error(c, "53200", "the session's scratch database is not available");
        return false;
    }
    sqlite3_bind_text(st, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    PgSession& s = pg_of(c);
    // The type is forced to text and the empty format list means text format. The RowDescription
    // goes out before the step, whether or not a row follows.
    std::vector<uint32_t> oids = {PG_OID_TEXT};
    std::vector<int16_t> formats;
    put_row_description(s.out, st, oids, formats);
    if (sqlite3_step(st) == SQLITE_ROW) put_data_row(s.out, st, oids, formats);
    sqlite3_finalize(st);
    pg_put_command_complete(s.out, "SELECT 1");
    return true;
}

std::string version_text() {
    return std::string("PostgreSQL 15.0 (Kestrix ") + KESTRIX_VERSION + ", SQLite " +
           sqlite3_libversion() + ")";
}

// True when the text is a server command the command engine knows.
bool is_server_command(std::string_view text) {
    // A text at least COMMAND_MAX_TEXT long never counts as a command. The copy gives
    // command_match a NUL-terminated buffer of its own.
    if (text.size() >= COMMAND_MAX_TEXT) return false;
    std::string copy(text);
    if (!command_quick_scan(copy.c_str())) return false;
    return command_match(copy.data()).record != nullptr;
}

// `SET name = value` / `SET name TO value`: statement_timeout is the
// request time-out; the rest are accepted and have no effect.
bool run_set(client* c, std::string_view text) {
    size_t p = 0;
    // The SET word is read and dropped; a SESSION or LOCAL after it is skipped too.
    upper_word(text, &p);
    std::string name = upper_word(text, &p);
    if (name == "SESSION" || name == "LOCAL") name = upper_word(text, &p);
    // Only statement_timeout is parsed; every other name is accepted and answered SET with no
    // effect.
    if (name == "STATEMENT_TIMEOUT") {
        // Worked: for "SET statement_timeout = '1500'", the scan skips blanks, "=" and quotes (or
        // "TO"), strtol reads 1500 ms, and (1500 + 999) / 1000 gives 2, because the time-out is
        // kept in whole seconds rounded up. Zero or a value that is not a number gives 0.
        while (p < text.size() &&
               (isspace(static_cast<unsigned char>(text[p])) || text[p] == '=' || text[p] == '\''))
            ++p;
        if (text.compare(p, 2, "TO") == 0 || text.compare(p, 2, "to") == 0) p += 2;
        while (p < text.size() && (isspace(static_cast<unsigned char>(text[p])) || text[p] == '\''))
            ++p;
        const long ms = strtol(std::string(text.substr(p)).c_str(), nullptr, 10);
        c->timeout = ms > 0 ? static_cast<int32_t>((ms + 999) / 1000) : 0;
    }
    pg_put_command_complete(pg_of(c).out, "SET");
    return true;
}

bool run_show(client* c, std::string_view text) {
    // normalized lower-cases the text and collapses its blanks, and substr(5) drops "show ", so
    // "SHOW  TimeZone;" looks up "timezone". The multi-word form "transaction isolation level" is
    // mapped to its setting name.
    std::string name = normalized(text).substr(5);
    if (name == "transaction isolation level") name = "transaction_isolation";
    for (const Setting& s : SETTINGS)
        if (name == s.name) return send_single_value(c, s.name, s.value);
    // The time-out is shown in seconds with an "s": after SET to 1500 ms it shows "2s", and with
    // none set it shows "0".
    if (name == "statement_timeout")
        return send_single_value(c, "statement_timeout",
                                 c->timeout > 0 ? std::to_string(c->timeout) + "s" : "0");
    if (name == "is_superuser")
        return send_single_value(c, "is_superuser", c->is_admin ? "on" : "off");
    if (name == "all") return send_single_value(c, "name", "see the compatibility table");
    // An unknown name gets 42704, quoting the name in its lower-cased form.
    pg_send_error(c, "42704", "unrecognized configuration parameter \"" + name + "\"");
    return false;
}

// Statements PostgreSQL clients send that the engine does not know; answers
// whether `text` was one (then *ok tells whether it succeeded).
bool run_emulated(client* c, std::string_view text, bool* ok) {
    const std::string n = normalized(text);
    const std::string word = first_word(text);
    PgSession& s = pg_of(c);
    // Only exact normalized texts match: "SELECT version();" is answered here, while "select
    // version() as v" runs as SQL.
    if (n == "select version()" || n == "select pg_catalog.version()") {
        *ok = send_single_value(c, "version", version_text());
        return true;
    }
    if (n == "select current_schema()" || n == "select current_schema" ||
        n == "select pg_catalog.current_schema()") {
        *ok = send_single_value(c, "current_schema", "main");
        return true;
    }
    // A SET, SHOW or RESET that the command engine knows is left to it: returning false makes
    // run_one offer the text there.
    if ((word == "SET" || word == "SHOW" || word == "RESET") && is_server_command(text))
        return false;
    if (word == "SET") {
        *ok = run_set(c, text);
        return true;
    }
    if (word == "SHOW") {
        *ok = run_show(c, text);
        return true;
    }
    // RESET, LISTEN and UNLISTEN are accepted with no effect. DISCARD in any form drops every
    // prepared statement and portal and answers "DISCARD ALL".
    if (word == "RESET" || word == "DISCARD" || word == "UNLISTEN" || word == "LISTEN") {
        if (word == "DISCARD") {
            s.statements.clear();
            s.portals.clear();
        }
        pg_put_command_complete(s.out, word == "DISCARD" ? "DISCARD ALL" : word);
        *ok = true;
        return true;
    }
    if (word == "DEALLOCATE") {
        // The rest after DEALLOCATE is normalized and an optional "prepare " is removed, so
        // "DEALLOCATE PREPARE s1" erases "s1" and "DEALLOCATE ALL" clears them all. An unknown
        // name erases nothing and is still answered DEALLOCATE.
        size_t p = 0;
        upper_word(text, &p);
        std::string rest = normalized(text.substr(p));
        if (rest.rfind("prepare ", 0) == 0) rest = rest.substr(8);
        if (rest == "all")
            s.statements.clear();
        else
            s.statements.erase(rest);
        pg_put_command_complete(s.out, "DEALLOCATE");
        *ok = true;
        return true;
    }
    return false;
}

// ---- Server commands ------------------------------------------------------

void reset_reply(client* c) {
    // Clears the reply fields the command engine fills, together with the session error, so
    // run_command and pg_execute read only the answer of the current request.
    PgSession& s = pg_of(c);
    s.replied = false;
    s.reply_code = 0;
    s.reply_message.clear();
    s.reply_rows = false;
    s.reply_nrows = 0;
    c->error_code = 0;
    c->error_msg[0] = 0;
}

// The first two words, upper-cased: a text "abc def ghi" gives "ABC DEF", and a one-word text
// gives that word.
std::string command_word_tag(std::string_view text) {
    size_t p = 0;
    const std::string w = upper_word(text, &p);
    const std::string second = upper_word(text, &p);
    return second.empty() ? w : w + " " + second;
}

// Offers the text to the command engine; answers whether it was claimed
// (then *ok tells whether it succeeded).
bool run_command(client* c, std::string_view text, bool* ok) {
    reset_reply(c);
    c->nfields = 1;
    const std::string copy(text);
    // When the engine does not claim the text, nothing has been sent and the caller goes on to
    // treat it as SQL.
    if (!handle_custom_command(c, copy.c_str(), copy.size())) return false;
    PgSession& s = pg_of(c);
    ++settings.commands_count;
    // A non-zero reply code becomes an error, with its SQLSTATE derived from that code. A reply
    // with rows (set by pg_select_internal) is tagged "SELECT n"; any other is tagged with the
    // command's words.
    if (s.reply_code != 0) {
        pg_send_error(c, pg_sqlstate(s.reply_code, 0, s.reply_message), s.reply_message);
        *ok = false;
    } else {
        pg_put_command_complete(s.out, s.reply_rows ? "SELECT " + std::to_string(s.reply_nrows)
                                                    : command_word_tag(text));
        *ok = true;
    }
    return true;
}

// ---- SQL ------------------------------------------------------------------

bool needs_database(client* c) {
    // Sessions on external engines are refused on this port. A session without an open database
    // gets 3D000, with the message of error 7030.
    if (c->ext_conn) {
        pg_send_error(c, "0A000", "databases of external engines are not served on this port");
        return false;
    }
    if (!c->db || c->dbref == -1) {
        pg_send_error(c, "3D000", get_error_str(7030));
        return false;
    }
    return true;
}

// Runs the SQL statements of `text` in the simple protocol.
bool run_sql_text(client* c, const std::string& text) {
    PgSession& s = pg_of(c);
    const char* p = text.c_str();
    while (p && *p) {
        sqlite3_stmt* st = nullptr;
        const char* tail = nullptr;
        // The reply fields and the error are reset for each statement, so what a statement left
        // behind never affects the next one.
        reset_reply(c);
        const int rc = authorizer_prepare(c, c->db, p, &st, &tail);
        if (rc != SQLITE_OK) {
            // The extended code is read before the session error is set, and a statement the
            // prepare may have left is finalized.
            const int extended = sqlite3_extended_errcode(c->db);
            sqlite3_finalize(st);
            client_sqlite_error(c, c->db, rc);
            pg_send_session_error(c, extended);
            return false;
        }
        if (st) {
            std::vector<uint32_t> oids;
            std::vector<int16_t> formats;
            // Each statement gets a fresh plan with its own type list, and `describe` set so a
            // RowDescription precedes its rows.
            RunPlan plan{&oids, &formats};
            plan.describe = true;
            const RunEnd end = run_statement(c, st, statement_writes(st), &plan);
            // Only a finished statement gets a CommandComplete, and only a failed one gets an
            // error; a stopped run sends nothing. Any result other than done leaves the remaining
            // statements of the text unrun.
            if (end == RUN_DONE) pg_put_command_complete(s.out, command_tag(c, st, plan.rows));
            if (end == RUN_FAILED) pg_send_session_error(c, plan.extended);
            sqlite3_finalize(st);
            if (end != RUN_DONE) return false;
        }
        // A tail that did not move past `p` ends the loop, so a text that makes no progress cannot
        // loop forever.
        if (!tail || tail == p) break;
        p = tail;
    }
    return true;
}

bool is_sql_word(std::string_view text) {
    // statement_kind knows only the words of its table, so texts beginning with CREATE, DROP or
    // VACUUM count as not SQL here.
    return statement_kind(std::string(text).c_str()) != STMT_OTHER;
}

// A failed block that the server ended meanwhile (the idle-transaction
// sweep rolls back) is failed no longer.
void forget_ended_block(client* c) {
    // Without this reset, a block the server has already ended would keep refusing every later
    // statement with 25P02.
    if (!in_block(c)) pg_of(c).failed = false;
}

// One statement of a Query message, or the text of a portal.
bool run_one(client* c, const std::string& text) {
    PgSession& s = pg_of(c);
    forget_ended_block(c);
    const TxWord tx = transaction_word(text);
    // In a failed block, only COMMIT and ROLLBACK get through; every other text is refused.
    if (s.failed && tx != TX_COMMIT && tx != TX_ROLLBACK) {
        pg_put_error(s.out, "ERROR", "25P02",
                     "current transaction is aborted, commands ignored until end of transaction "
                     "block");
        return false;
    }
    if (tx != TX_NONE) return run_transaction_word(c, tx);
    bool ok = true;
    if (run_emulated(c, text, &ok)) return ok;
    // A text of at most four characters, or one not starting with a known SQL word, goes to the
    // command engine first. Worked: "CREATE TABLE t(a)" starts with a word outside
    // statement_kind's table, so it is offered to the engine and runs as SQL only if the engine
    // does not claim it.
    if ((text.size() <= 4 || !is_sql_word(text)) && run_command(c, text, &ok)) return ok;
    if (!needs_database(c)) return false;
    return run_sql_text(c, text);
}

}  // namespace

void pg_simple_query(client* c, std::string_view text) {
    // A Query message with no statements at all is answered with an EmptyQueryResponse ('I').
    const std::vector<std::string> statements = pg_split_statements(text);
    if (statements.empty()) {
        pg_put_empty(pg_of(c).out, 'I');
        return;
    }
    for (const std::string& statement : statements) {
        // The statements run in order, each after pg_adapt_literals. A shutdown, a disconnect or
        // the first failed statement ends the message, and the statements after it do not run.
        if (stopping(c)) return;
        if (!run_one(c, pg_adapt_literals(statement))) return;
    }
}

// Runs `sql` on the given connection and writes its rows straight into the session's output. On
// success it marks the reply as rows with a count, which run_command turns into the "SELECT n"
// tag.
int pg_select_internal(client* c, sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    // A missing connection or text counts as SQLITE_MISUSE; with no connection, the message comes
    // from sqlite3_errstr.
    const int rc = db && sql ? sqlite3_prepare_v2(db, sql, -1, &st, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK || !st) {
        client_sqlite_error(c, db, rc);
        sqlite3_finalize(st);
        return 0;
    }
    PgSession& s = pg_of(c);
    std::vector<uint32_t> oids;
    std::vector<int16_t> formats;
    RunPlan plan{&oids, &formats};
    plan.describe = true;
    // The output size is noted so a failed run can cut back the RowDescription and rows it already
    // wrote, leaving no half result; the caller then reports the session error.
    const size_t mark = s.out.size();
    RunEnd end = RUN_FAILED;
    {
        // The watch lives in its own block, so it is destroyed before the statement is finalized.
        StatementWatch watch(c, db);
        end = step_rows(c, st, watch, &plan);
    }
    sqlite3_finalize(st);
    if (end != RUN_DONE) {
        if (s.out.size() >= mark) s.out.resize(mark);
        // A failed run already set its error in step_failed; a stopped run has none yet, so a
        // shutdown error is set here.
        if (end == RUN_STOPPED) client_seterror(c, ERR_GENERIC, "The server is shutting down.");
        return 0;
    }
    s.replied = true;
    s.reply_rows = true;
    s.reply_nrows = plan.rows;
    return 1;
}

// ---- The extended protocol ------------------------------------------------

PgStatement::~PgStatement() {
    if (cached) sqlite3_finalize(cached);
}

PgPortal::~PgPortal() {
    // The compiled statement goes back to its prepared statement only when that statement's cache
    // is empty and it was compiled on the same connection under the same privilege generation.
    // Resetting and clearing bindings make the next Bind start from the first row with no values;
    // otherwise it is finalized, so a statement caches at most one.
    if (!stmt) return;
    if (statement && !statement->cached && statement->db == sqlite3_db_handle(stmt) &&
        statement->generation == generation) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        statement->cached = stmt;
    } else {
        sqlite3_finalize(stmt);
    }
}

void pg_release_statements(client* c) {
    if (!c->pg) return;
    PgSession& s = *c->pg;
    // Portals are cleared first: a portal's destructor may return its compiled statement to the
    // cache, and the loop below then finalizes it. Setting `db` to null means no later connection
    // ever matches a cached statement.
    s.portals.clear();
    for (auto& [name, statement] : s.statements) {
        if (statement->cached) sqlite3_finalize(statement->cached);
        statement->cached = nullptr;
        statement->db = nullptr;
    }
}

namespace {

// The highest $n a statement uses.
int highest_parameter(sqlite3_stmt* st) {
    // Worked: a statement using $1 and $3 gives 3, so a Bind must send three values. Names not of
    // the form "$" followed by a digit, and numbers above 65535, are ignored.
    int highest = 0;
    const int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n; ++i) {
        const char* name = sqlite3_bind_parameter_name(st, i);
        if (name && name[0] == '$' && isdigit(static_cast<unsigned char>(name[1]))) {
            const long k = strtol(name + 1, nullptr, 10);
            if (k > highest && k <= 65535) highest = static_cast<int>(k);
        }
    }
    return highest;
}

// Compiles the statement's SQL on the session's connection.
sqlite3_stmt* compile(client* c, const PgStatement& statement) {
    sqlite3_stmt* st = nullptr;
    // The text compiles as one statement and its tail is ignored; Parse has already refused texts
    // with more than one command.
    const int rc = authorizer_prepare(c, c->db, statement.sql.c_str(), &st, nullptr);
    if (rc == SQLITE_OK && st) return st;
    const int extended = sqlite3_extended_errcode(c->db);
    sqlite3_finalize(st);
    // SQLITE_OK with no statement means blank or comment-only SQL, which gets 42601.
    if (rc == SQLITE_OK) {
        pg_send_error(c, "42601", "the statement is empty");
    } else {
        client_sqlite_error(c, c->db, rc);
        pg_send_session_error(c, extended);
    }
    return nullptr;
}

// A compiled statement for a portal: the cached one when it is free and
// was compiled on this connection under the privileges in force (the
// authorizer decides at compile time, so a grant or revoke since then
// means compiling again).
sqlite3_stmt* take_compiled(client* c, PgStatement& statement) {
    // A matching cached statement is taken out of the cache, so only one portal at a time owns it.
    // Otherwise a stale one is finalized and the text is compiled again, with the connection and
    // generation recorded for later matches.
    const int32_t generation = settings.privilege_generation;
    if (statement.cached && statement.db == c->db && statement.generation == generation) {
        sqlite3_stmt* st = statement.cached;
        statement.cached = nullptr;
        return st;
    }
    if (statement.cached) sqlite3_finalize(statement.cached);
    statement.cached = nullptr;
    statement.db = c->db;
    statement.generation = generation;
    return compile(c, statement);
}

// Accepts only a whole decimal integer: "42" and "-7" pass, while "", "4.2" and "12abc" fail. A
// value beyond the 64-bit range sets errno to ERANGE and fails too.
bool whole_number(const std::string& text, int64_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0') return false;
    *out = v;
    return true;
}

// strtod also accepts forms such as "1e3"; trailing characters after the number make it fail.
bool real_number(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (!end || *end != '\0') return false;
    *out = v;
    return true;
}

// Reads big-endian two's complement and sign-extends it. Worked: bytes FF FE give 0xFFFE, bit 15
// is set, the upper bits are filled, and the result is -2; eight bytes need no extension.
int64_t be_signed(std::string_view b) {
    uint64_t v = 0;
    for (unsigned char ch : b) v = (v << 8) | ch;
    const size_t bits = b.size() * 8;
    if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~uint64_t{0} << bits;
    return static_cast<int64_t>(v);
}

// Binds one parameter value; false with an error sent.
bool bind_text_value(client* c, sqlite3_stmt* st, int idx, uint32_t type, std::string_view v) {
    // The declared type chooses the conversion, and a value that does not fit it falls through to
    // 22P02. A type of 0, text or any other type binds as text, and the column's affinity converts
    // it afterwards.
    const std::string text(v);
    switch (type) {
        case PG_OID_INT8:
        case PG_OID_INT4:
        case PG_OID_INT2: {
            int64_t n;
            if (!whole_number(text, &n)) break;
            return sqlite3_bind_int64(st, idx, n) == SQLITE_OK;
        }
        case PG_OID_FLOAT8:
        case PG_OID_FLOAT4: {
            double d;
            if (!real_number(text, &d)) break;
            return sqlite3_bind_double(st, idx, d) == SQLITE_OK;
        }
        case PG_OID_BOOL: {
            // normalized makes the boolean words case-insensitive and drops blanks and trailing
            // ";", so " TRUE " binds 1.
            const std::string n = normalized(text);
            if (n == "t" || n == "true" || n == "1" || n == "on" || n == "yes" || n == "y")
                return sqlite3_bind_int(st, idx, 1) == SQLITE_OK;
            if (n == "f" || n == "false" || n == "0" || n == "off" || n == "no" || n == "n")
                return sqlite3_bind_int(st, idx, 0) == SQLITE_OK;
            break;
        }
        case PG_OID_BYTEA: {
            std::string bytes;
            if (!pg_bytea_decode(text, &bytes)) break;
            return sqlite3_bind_blob64(st, idx, bytes.data(), bytes.size(), SQLITE_TRANSIENT) ==
                   SQLITE_OK;
        }
        default:
            return sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8) == SQLITE_OK;
    }
    pg_send_error(c, "22P02", "invalid input syntax for parameter $" + std::to_string(idx));
    return false;
}

bool bind_binary_value(client* c, sqlite3_stmt* st, int idx, uint32_t type, std::string_view v,
                       int number) {
    // The error counts parameters from 1, the way the client numbered them in its Bind.
    auto wrong = [&] {
        pg_send_error(c, "22P03",
                      "incorrect binary data format in bind parameter " + std::to_string(number));
        return false;
    };
    switch (type) {
        case PG_OID_INT8:
        case PG_OID_INT4:
        case PG_OID_INT2: {
            // The length must match exactly: 8, 4 or 2 bytes. Sign extension makes int2 FF FF bind
            // as -1.
            const size_t want = type == PG_OID_INT8 ? 8 : type == PG_OID_INT4 ? 4 : 2;
            if (v.size() != want) return wrong();
            return sqlite3_bind_int64(st, idx, be_signed(v)) == SQLITE_OK;
        }
        case PG_OID_FLOAT8: {
            if (v.size() != 8) return wrong();
            // be_signed of eight bytes keeps all 64 bits, so the cast back gives the original IEEE
            // bits.
            const uint64_t bits = static_cast<uint64_t>(be_signed(v));
            double d;
            memcpy(&d, &bits, sizeof(d));
            return sqlite3_bind_double(st, idx, d) == SQLITE_OK;
        }
        case PG_OID_FLOAT4: {
            if (v.size() != 4) return wrong();
            // The cast keeps the low 32 bits, which are the float's bits; the float is widened to
            // a double when bound.
            const uint32_t bits = static_cast<uint32_t>(be_signed(v));
            float f;
            memcpy(&f, &bits, sizeof(f));
            return sqlite3_bind_double(st, idx, f) == SQLITE_OK;
        }
        case PG_OID_BOOL:
            if (v.size() != 1) return wrong();
            // Any non-zero byte binds true.
            return sqlite3_bind_int(st, idx, v[0] != 0) == SQLITE_OK;
        case PG_OID_TEXT:
        case PG_OID_VARCHAR:
        case PG_OID_UNKNOWN:
            return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8) == SQLITE_OK;
        case PG_OID_BYTEA:
        // A parameter with no declared type binds as a blob in binary format, while in text format
        // it binds as text.
        case 0:
            return sqlite3_bind_blob64(st, idx, v.data(), v.size(), SQLITE_TRANSIENT) == SQLITE_OK;
        default:
            pg_send_error(c, "0A000",
                          "binary format of type " + std::to_string(type) + " is not supported");
            return false;
    }
}

// The shared pointer keeps a statement alive for the portals bound to it, even after it is closed
// or replaced.
std::shared_ptr<PgStatement> find_statement(client* c, const std::string& name) {
    auto& statements = pg_of(c).statements;
    auto it = statements.find(name);
    if (it != statements.end()) return it->second;
    pg_send_error(c, "26000", "prepared statement \"" + name + "\" does not exist");
    return nullptr;
}

// The pointer stays valid only until the portal map changes.
PgPortal* find_portal(client* c, const std::string& name) {
    auto& portals = pg_of(c).portals;
    auto it = portals.find(name);
    if (it != portals.end()) return it->second.get();
    pg_send_error(c, "34000", "portal \"" + name + "\" does not exist");
    return nullptr;
}

void protocol_error(client* c, const char* what) {
    pg_send_error(c, "08P01", what);
}

// Reads `n` format codes (each 0 or 1); false on a bad one.
bool read_formats(PgReader& r, std::vector<int16_t>* formats) {
    // A count longer than the rest of the message is refused before anything is read, and any code
    // other than 0 or 1 fails.
    const int16_t n = r.i16();
    if (n < 0 || static_cast<size_t>(n) * 2 > r.left()) return false;
    for (int16_t i = 0; i < n; ++i) {
        const int16_t f = r.i16();
        if (f != 0 && f != 1) return false;
        formats->push_back(f);
    }
    return r.ok();
}

// The format of item i of n from a list of 0, 1 or n codes.
int16_t format_of(const std::vector<int16_t>& formats, size_t i) {
    // Worked: [] sends all columns as text, [1] sends all as binary, and [0,1,0] gives each column
    // its own code. Callers ensure a longer list has exactly one code per item.
    if (formats.empty()) return 0;
    return formats.size() == 1 ? formats[0] : formats[i];
}

bool bind_parameters(client* c, PgReader& r, const PgStatement& statement, sqlite3_stmt* st,
                     const std::vector<int16_t>& formats) {
    const int16_t n = r.i16();
    // More than one parameter format requires exactly one format per parameter.
    if (!r.ok() || n < 0 || (formats.size() > 1 && formats.size() != static_cast<size_t>(n))) {
        protocol_error(c, "the Bind message's parameter counts do not agree");
        return false;
    }
    // A portal with no compiled statement (a text that is not SQL) needs 0, so any parameter sent
    // to it is refused.
    const int needed = st ? highest_parameter(st) : 0;
    if (n != needed) {
        protocol_error(c, ("bind message supplies " + std::to_string(n) +
                           " parameters, but prepared statement requires " + std::to_string(needed))
                              .c_str());
        return false;
    }
    for (int16_t i = 0; i < n; ++i) {
        const int32_t len = r.i32();
        // A length of -1 means NULL; any other length must fit in the rest of the message.
        if (!r.ok() || len < -1 || (len > 0 && static_cast<size_t>(len) > r.left())) {
            protocol_error(c, "a parameter reaches past the end of the Bind message");
            return false;
        }
        const std::string name = "$" + std::to_string(i + 1);
        const int idx = sqlite3_bind_parameter_index(st, name.c_str());
        // The value is read before the index check so the reader moves past it even when the
        // statement does not use that $k, as with $2 when only $1 and $3 appear.
        std::string_view value = len > 0 ? r.bytes(static_cast<size_t>(len)) : std::string_view();
        if (idx == 0) continue;
        if (len == -1) {
            sqlite3_bind_null(st, idx);
            continue;
        }
        // The type comes from Parse by position; a missing entry counts as 0.
        const uint32_t type = static_cast<size_t>(i) < statement.param_types.size()
                                  ? statement.param_types[static_cast<size_t>(i)]
                                  : 0;
        const bool ok = format_of(formats, static_cast<size_t>(i)) == 1
                            ? bind_binary_value(c, st, idx, type, value, i + 1)
                            : bind_text_value(c, st, idx, type, value);
        if (!ok) return false;
    }
    return true;
}

// Whether a text runs as SQL on the session's connection (rather than as a
// transaction word, an emulated statement or a server command).
bool statement_is_sql(const std::string& sql) {
    // Order of the checks: transaction words, then the emulated SELECT version() and
    // current_schema forms without a FROM, then SQL words, then emulated words, then server
    // commands. Anything left, such as CREATE or DROP, is compiled as SQL.
    if (sql.empty() || transaction_word(sql) != TX_NONE) return false;
    const std::string n = normalized(sql);
    const std::string word = first_word(sql);
    // "select version() from t" contains " from ", so it runs as SQL.
    if (word == "SELECT" &&
        (n.find("version()") != std::string::npos ||
         n.find("current_schema") != std::string::npos) &&
        n.find(" from ") == std::string::npos)
        return false;
    if (is_sql_word(sql)) return true;
    for (const char* w : {"SET", "SHOW", "RESET", "DISCARD", "DEALLOCATE", "LISTEN", "UNLISTEN"})
        if (word == w) return false;
    return !is_server_command(sql);
}

const char* const ABORTED =
    "current transaction is aborted, commands ignored until end of transaction block";

// Runs a portal whose text is not SQL, keeping its reply: the
// RowDescription for a Describe, the rest for the Execute.
void run_held(client* c, PgPortal* p) {
    // The text runs only once per portal; Describe and Execute share that single reply.
    if (p->held) return;
    p->held = true;
    PgSession& s = pg_of(c);
    std::string reply;
    // Output already queued is swapped aside, so the text's reply collects in an empty buffer and
    // the queued output is put back afterwards.
    reply.swap(s.out);
    s.hold_output = true;
    // An empty text's held reply is an EmptyQueryResponse.
    if (p->statement->sql.empty())
        pg_put_empty(s.out, 'I');
    else
        run_one(c, p->statement->sql);
    s.hold_output = false;
    reply.swap(s.out);
    // A reply starting with 'T' begins with a RowDescription, whose 4-byte big-endian length
    // counts itself but not the type byte. With a length of 30, the first 31 bytes go to Describe
    // and the rest is kept for Execute; min stops a length that reaches past the end.
    if (reply.size() >= 5 && reply[0] == 'T') {
        const uint32_t len = (uint32_t{static_cast<unsigned char>(reply[1])} << 24) |
                             (uint32_t{static_cast<unsigned char>(reply[2])} << 16) |
                             (uint32_t{static_cast<unsigned char>(reply[3])} << 8) |
                             static_cast<unsigned char>(reply[4]);
        const size_t end = std::min(reply.size(), static_cast<size_t>(len) + 1);
        p->held_description = reply.substr(0, end);
        p->held_rest = reply.substr(end);
    } else {
        p->held_rest = std::move(reply);
    }
}

bool read_result_formats(client* c, PgReader& r, size_t ncols, std::vector<int16_t>* out) {
    std::vector<int16_t> formats;
    // The client may send 0, 1 or one code per column; they are expanded to one code per column.
    if (!read_formats(r, &formats) || (formats.size() > 1 && formats.size() != ncols)) {
        protocol_error(c, "the Bind message's result formats do not fit the statement");
        return false;
    }
    out->assign(ncols, 0);
    for (size_t i = 0; i < ncols; ++i) (*out)[i] = format_of(formats, i);
    return true;
}

bool bind_sql_portal(client* c, PgReader& r, PgPortal* p, const std::vector<int16_t>& formats) {
    // The portal runs on the session's current connection; a database change later makes
    // pg_execute refuse it.
    if (!needs_database(c)) return false;
    p->stmt = take_compiled(c, *p->statement);
    if (!p->stmt) return false;
    // The generation is recorded so the destructor can tell whether the compiled statement may go
    // back to the cache.
    p->generation = p->statement->generation;
    // Whatever the compiled statement held, it starts from its first row with no values bound.
    sqlite3_reset(p->stmt);
    sqlite3_clear_bindings(p->stmt);
    if (!bind_parameters(c, r, *p->statement, p->stmt, formats)) return false;
    const size_t ncols = static_cast<size_t>(sqlite3_column_count(p->stmt));
    if (!read_result_formats(c, r, ncols, &p->formats)) return false;
    // Types come from the declarations, with text for undeclared columns, because Describe reports
    // them before the statement runs. Worked: count(*) has no declaration and goes out as text,
    // and step_rows keeps these types since the list is not empty.
    p->oids = column_oids(p->stmt, false);
    return true;
}

}  // namespace

bool pg_parse(client* c, PgReader& r) {
    PgSession& s = pg_of(c);
    // Parse carries the name, the query, then a count of parameter type OIDs; the loop stops as
    // soon as the reader fails.
    const std::string name(r.cstr());
    const std::string query(r.cstr());
    const int16_t ntypes = r.i16();
    auto statement = std::make_shared<PgStatement>();
    for (int16_t i = 0; r.ok() && i < ntypes; ++i) statement->param_types.push_back(r.u32());
    if (!r.ok() || ntypes < 0) {
        protocol_error(c, "malformed Parse message");
        return false;
    }
    // A named statement cannot be defined twice (42P05); the unnamed one "" is replaced silently.
    if (!name.empty() && s.statements.count(name)) {
        pg_send_error(c, "42P05", "prepared statement \"" + name + "\" already exists");
        return false;
    }
    // Replacing an existing name does not count against the limit.
    if (s.statements.size() >= PG_MAX_STATEMENTS && !s.statements.count(name)) {
        pg_send_error(c, "53400", "too many prepared statements");
        return false;
    }
    // A query with more than one command is refused. An empty query is stored as empty text, which
    // is not SQL, so Execute answers it with EmptyQueryResponse.
    const std::vector<std::string> pieces = pg_split_statements(query);
    if (pieces.size() > 1) {
        pg_send_error(c, "42601", "cannot insert multiple commands into a prepared statement");
        return false;
    }
    statement->sql = pieces.empty() ? std::string() : pg_adapt_literals(pieces[0]);
    // SQL is compiled now, after the failed-block and database checks, so syntax and privilege
    // errors are reported at Parse. A text that is not SQL is stored for run_held to run at
    // Describe or Execute.
    statement->is_sql = statement_is_sql(statement->sql);
    if (statement->is_sql) {
        forget_ended_block(c);
        if (s.failed) {
            pg_send_error(c, "25P02", ABORTED);
            return false;
        }
        if (!needs_database(c)) return false;
        statement->db = c->db;
        statement->generation = settings.privilege_generation;
        statement->cached = compile(c, *statement);
        if (!statement->cached) return false;
    }
    s.statements[name] = std::move(statement);
    pg_put_empty(s.out, '1');
    return true;
}

bool pg_bind(client* c, PgReader& r) {
    PgSession& s = pg_of(c);
    // Bind carries the portal name, the statement name, parameter formats, the parameters, then
    // the result formats, and they are read in that order.
    const std::string portal_name(r.cstr());
    const std::string statement_name(r.cstr());
    std::vector<int16_t> formats;
    if (!read_formats(r, &formats)) {
        protocol_error(c, "malformed Bind message");
        return false;
    }
    std::shared_ptr<PgStatement> statement = find_statement(c, statement_name);
    if (!statement) return false;
    // Portals follow the statements' naming rules: the unnamed portal is replaced, a named one
    // cannot be bound twice.
    if (!portal_name.empty() && s.portals.count(portal_name)) {
        pg_send_error(c, "42P03", "portal \"" + portal_name + "\" already exists");
        return false;
    }
    if (s.portals.size() >= PG_MAX_STATEMENTS && !s.portals.count(portal_name)) {
        pg_send_error(c, "53400", "too many portals");
        return false;
    }
    // The old portal of this name is destroyed before the new one is built, so its compiled
    // statement can return to the cache and be taken again by take_compiled.
    s.portals.erase(portal_name);
    auto p = std::make_unique<PgPortal>();
    p->statement = statement;
    if (statement->is_sql) {
        if (!bind_sql_portal(c, r, p.get(), formats)) return false;
    } else {
        // A portal whose text is not SQL accepts no parameters and has no result columns.
        if (!bind_parameters(c, r, *statement, nullptr, formats)) return false;
        if (!read_result_formats(c, r, 0, &p->formats)) return false;
    }
    // The portal is stored only when every step succeeded. On failure it is destroyed, and its
    // compiled statement goes back to the cache.
    s.portals[portal_name] = std::move(p);
    pg_put_empty(s.out, '2');
    return true;
}

bool pg_describe(client* c, PgReader& r) {
    PgSession& s = pg_of(c);
    const uint8_t kind = r.u8();
    const std::string name(r.cstr());
    if (!r.ok() || (kind != 'S' && kind != 'P')) {
        protocol_error(c, "malformed Describe message");
        return false;
    }
    if (kind == 'P') {
        PgPortal* p = find_portal(c, name);
        if (!p) return false;
        // Describing a portal whose text is not SQL runs that text now and sends its
        // RowDescription, or NoData; the rest is held for Execute.
        if (!p->statement->is_sql) {
            run_held(c, p);
            if (p->held_description.empty())
                pg_put_empty(s.out, 'n');
            else
                s.out += p->held_description;
            return true;
        }
        // An empty type list means the statement has no result columns, so NoData ('n') is sent.
        if (p->oids.empty())
            pg_put_empty(s.out, 'n');
        else
            put_row_description(s.out, p->stmt, p->oids, p->formats);
        return true;
    }
    std::shared_ptr<PgStatement> statement = find_statement(c, name);
    if (!statement) return false;
    sqlite3_stmt* st = nullptr;
    if (statement->is_sql) {
        if (!needs_database(c)) return false;
        // Uses the cached compiled statement when it matches, and otherwise compiles the text
        // again.
        st = take_compiled(c, *statement);
        if (!st) return false;
    }
    const int nparams = st ? highest_parameter(st) : 0;
    PgWriter w(s.out);
    // The ParameterDescription lists as many parameters as the highest $n, with the types from
    // Parse and text for those not given.
    w.begin('t').i16(static_cast<int16_t>(nparams));
    for (int i = 0; i < nparams; ++i) {
        const size_t k = static_cast<size_t>(i);
        const uint32_t t = k < statement->param_types.size() ? statement->param_types[k] : 0;
        w.u32(t != 0 ? t : PG_OID_TEXT);
    }
    w.end();
    // Result types come from the declarations, in text format, since no format codes exist before
    // a Bind.
    if (st && sqlite3_column_count(st) > 0)
        put_row_description(s.out, st, column_oids(st, false), {});
    else
        pg_put_empty(s.out, 'n');
    // The compiled statement returns to the cache when the cache is empty and it belongs to this
    // connection; otherwise it is finalized.
    if (st && !statement->cached && statement->db == c->db)
        statement->cached = st;
    else if (st)
        sqlite3_finalize(st);
    return true;
}

bool pg_execute(client* c, PgReader& r) {
    PgSession& s = pg_of(c);
    const std::string name(r.cstr());
    // A limit of 0 or less means all rows.
    const int32_t max_rows = r.i32();
    if (!r.ok()) {
        protocol_error(c, "malformed Execute message");
        return false;
    }
    PgPortal* p = find_portal(c, name);
    if (!p) return false;
    forget_ended_block(c);
    if (!p->statement->is_sql) {
        run_held(c, p);
        // The held reply counts as failed when it starts with an ErrorResponse ('E'). It is
        // cleared after sending, so a second Execute sends nothing more.
        const bool failed = !p->held_rest.empty() && p->held_rest[0] == 'E';
        s.out += p->held_rest;
        p->held_rest.clear();
        return !failed;
    }
    // This check comes after the non-SQL branch because run_one makes the same check itself.
    if (s.failed) {
        pg_send_error(c, "25P02", ABORTED);
        return false;
    }
    // A finished portal is not stepped again: it answers CommandComplete with a row count of 0.
    if (p->done) {
        pg_put_command_complete(s.out, command_tag(c, p->stmt, 0));
        return true;
    }
    // A portal compiled on a connection that is no longer the session's (after a database change)
    // is refused.
    if (c->db != sqlite3_db_handle(p->stmt)) {
        pg_send_error(c, "26000", "the portal's database is no longer the current database");
        return false;
    }
    reset_reply(c);
    // The plan uses the portal's types and formats and has `describe` unset, since Describe sends
    // the RowDescription.
    RunPlan plan{&p->oids, &p->formats};
    plan.max_rows = max_rows > 0 ? max_rows : 0;
    p->started = true;
    const RunEnd end = run_statement(c, p->stmt, statement_writes(p->stmt), &plan);
    // Rows add up across Executes. Worked: with a limit of 2 over 5 rows, two suspended runs send
    // 2 rows each and a third sends 1 and finishes, so the tag is "SELECT 5".
    p->rows += plan.rows;
    switch (end) {
        case RUN_DONE:
            p->done = true;
            pg_put_command_complete(s.out, command_tag(c, p->stmt, p->rows));
            return true;
        case RUN_SUSPENDED:
            pg_put_empty(s.out, 's');
            return true;
        case RUN_FAILED:
            // A failed portal is marked done, so it is never stepped again.
            p->done = true;
            pg_send_session_error(c, plan.extended);
            return false;
        // A stopped run sends nothing.
        default:
            return false;
    }
}

bool pg_close(client* c, PgReader& r) {
    PgSession& s = pg_of(c);
    const uint8_t kind = r.u8();
    const std::string name(r.cstr());
    if (!r.ok() || (kind != 'S' && kind != 'P')) {
        protocol_error(c, "malformed Close message");
        return false;
    }
    // Closing a name that does not exist is not an error. Portals bound to a closed statement keep
    // it through their shared pointer.
    if (kind == 'S')
        s.statements.erase(name);
    else
        s.portals.erase(name);
    pg_put_empty(s.out, '3');
    return true;
}

void pg_sync(client* c) {
    PgSession& s = pg_of(c);
    // Outside a block, every portal is dropped at Sync, and the ReadyForQuery that follows carries
    // the transaction status.
    s.skip_to_sync = false;
    if (!in_block(c)) s.portals.clear();
    pg_put_ready(s.out, pg_transaction_status(c));
}
