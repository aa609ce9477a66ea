// select_json.cpp - query results of JSON sessions: one JSON array with an
// object per row, the columns in order as its members.
//
// Values: NULL as null; integers as their decimal text; reals with the exact
// shortest text that binary cursors use (real_text.h), infinities as
// 9.0e+999 and -9.0e+999 (valid JSON numbers that read back as infinite);
// text as a JSON string; blobs as a quoted padded Base64 string. Column
// names are JSON strings too, escaped like values, so that every reply
// parses.
//
// The whole result goes out as one reply; there is no chunking in the JSON
// protocol. The text is bounded by JSON_MAX_REPLY: a larger result is
// answered with 7003 instead of letting one query take the server's memory.
//
// A statement sent as a query that writes runs on the write path as an
// EXECUTE would (ticket, transaction, autocommit), and its rows are the
// reply once the transaction is settled. A statement without result
// columns is not run: it is answered 7015 "Query returned zero columns.".
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/authorizer.h"
#include "core/dbref.h"
#include "core/digest.h"
#include "net/client.h"
#include "net/json.h"
#include "net/wire.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "query/watch.h"
#include "server/real_text.h"
#include "server/settings.h"

namespace {

constexpr size_t JSON_START_SIZE = 153600;
constexpr size_t JSON_MAX_REPLY = 256u * 1024 * 1024;
const char* const NO_MEMORY = "Unable to allocate enough memory to handle query request.";
const char* const ZERO_COLUMNS = "Query returned zero columns.";

bool stopping(const client* c) {
    return !settings.running || c->is_disconnecting;
}

void append_real(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "null";
    } else if (std::isinf(v)) {
        out += v > 0 ? "9.0e+999" : "-9.0e+999";
    } else {
        char text[REAL_TEXT_MAX];
        out.append(text, kestrix_real_text(v, text));
    }
}

void append_value(std::string& out, sqlite3_stmt* st, int col) {
    switch (sqlite3_column_type(st, col)) {
        case SQLITE_INTEGER:
            out += std::to_string(sqlite3_column_int64(st, col));
            return;
        case SQLITE_FLOAT:
            append_real(out, sqlite3_column_double(st, col));
            return;
        case SQLITE_TEXT: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
            out += '"';
            fast_strncat_json(out, std::string_view(p ? p : "", p ? n : 0));
            out += '"';
            return;
        }
        case SQLITE_BLOB: {
            const void* p = sqlite3_column_blob(st, col);
            const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
            out += '"';
            out += base64_encode(p, p ? n : 0);
            out += '"';
            return;
        }
        default:
            out += "null";
            return;
    }
}

// "name": for each column, escaped once for all rows.
std::vector<std::string> member_keys(sqlite3_stmt* st) {
    std::vector<std::string> keys;
    const int n = sqlite3_column_count(st);
    for (int i = 0; i < n; ++i) {
        const char* name = sqlite3_column_name(st, i);
        std::string key = "\"";
        fast_strncat_json(key, name ? name : "");
        key += "\":";
        keys.push_back(std::move(key));
    }
    return keys;
}

enum Render { RENDER_DONE, RENDER_FAILED, RENDER_STOPPED };

// Steps `st` to its end into `out` ("[...]"). RENDER_FAILED sets the
// session error; RENDER_STOPPED when nobody waits for a reply any more.
Render render_rows(client* c, sqlite3_stmt* st, StatementWatch* watch, std::string* out) {
    try {
        const std::vector<std::string> keys = member_keys(st);
        out->clear();
        out->reserve(JSON_START_SIZE);
        out->push_back('[');
        for (bool first = true;; first = false) {
            if (stopping(c)) return RENDER_STOPPED;
            const int rc = watch ? watch->run([st] { return sqlite3_step(st); }) : sqlite3_step(st);
            if (rc == SQLITE_DONE) break;
            if (rc == SQLITE_INTERRUPT && watch && watch->fired()) {
                if (!watch->timed_out()) return RENDER_STOPPED;
                client_seterror(c, ERR_TIMEOUT, "%s", RUN_TIMEOUT_MESSAGE);
                return RENDER_FAILED;
            }
            if (rc != SQLITE_ROW) {
                client_sqlite_error(c, sqlite3_db_handle(st), rc);
                return RENDER_FAILED;
            }
            if (!first) *out += ',';
            *out += '{';
            for (size_t i = 0; i < keys.size(); ++i) {
                if (i) *out += ',';
                *out += keys[i];
                append_value(*out, st, static_cast<int>(i));
            }
            *out += '}';
            if (out->size() > JSON_MAX_REPLY) {
                client_seterror(c, ERR_MEMORY, "%s", NO_MEMORY);
                return RENDER_FAILED;
            }
        }
        *out += ']';
    } catch (const std::bad_alloc&) {
        std::string().swap(*out);
        client_seterror(c, ERR_MEMORY, "%s", NO_MEMORY);
        return RENDER_FAILED;
    }
    return RENDER_DONE;
}

// Runs a statement that writes on the write path and renders its rows.
Render render_write(client* c, sqlite3_stmt* st, std::string* out) {
    WritePass pass;
    pass.no_transaction = statement_kind(sqlite3_sql(st)) == STMT_PRAGMA;
    Render r = RENDER_FAILED;
    if (command_write_begin(c, &pass)) {
        StatementWatch watch(c, c->db);
        r = render_rows(c, st, &watch, out);
        watch.stop();
    }
    sqlite3_reset(st);
    if (r == RENDER_DONE) {
        c->last_rowid = sqlite3_last_insert_rowid(c->db);
        c->changes = sqlite3_changes(c->db);
    }
    pass.failed = r != RENDER_DONE;
    command_write_end(c, &pass);
    if (pass.failed && r == RENDER_DONE) r = RENDER_FAILED;  // the commit failed
    dbref_value(c->dbref, DBREF_NWRITE, DBREF_INC);
    ++settings.exec_count;
    c->delete_authorized = 0;
    return r;
}

// Compiles and runs the session's query into `out`.
Render render_session_query(client* c, sqlite3* db, const char* sql, std::string* out) {
    if (!db || !sql) {
        client_seterror(c, 7030, "%s", get_error_str(7030));
        return RENDER_FAILED;
    }
    sqlite3_stmt* st = nullptr;
    const int rc = authorizer_prepare(c, db, sql, &st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        client_sqlite_error(c, db, rc);
        return RENDER_FAILED;
    }
    if (!st || sqlite3_column_count(st) == 0) {
        sqlite3_finalize(st);
        client_seterror(c, ERR_GENERIC, "%s", ZERO_COLUMNS);
        return RENDER_FAILED;
    }
    Render r;
    if (statement_writes(st)) {
        r = render_write(c, st, out);
    } else {
        StatementWatch watch(c, db);
        r = render_rows(c, st, &watch, out);
    }
    sqlite3_finalize(st);
    return r;
}

}  // namespace

int kestrix_select_json(client* c, sqlite3* db, const char* sql) {
    c->busy = 1;
    std::string out;
    const Render r = render_session_query(c, db, sql, &out);
    c->busy = 0;
    if (r == RENDER_STOPPED || stopping(c)) return 0;
    if (r == RENDER_FAILED) {
        client_senderror(c);
        return 1;
    }
    client_sendcursor_json(c, std::move(out));
    return 1;
}

int kestrix_select_internal_json(client* c, sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    const int rc = db && sql ? sqlite3_prepare_v2(db, sql, -1, &st, nullptr) : SQLITE_MISUSE;
    if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        client_sqlite_error(c, db, rc);
        return 0;
    }
    if (!st || sqlite3_column_count(st) == 0) {
        sqlite3_finalize(st);
        client_seterror(c, ERR_GENERIC, "%s", ZERO_COLUMNS);
        return 0;
    }
    std::string out;
    const Render r = render_rows(c, st, nullptr, &out);
    sqlite3_finalize(st);
    if (r == RENDER_STOPPED) {
        client_seterror(c, ERR_GENERIC, "The server is shutting down.");
        return 0;
    }
    if (r == RENDER_FAILED) return 0;
    client_sendcursor_json(c, std::move(out));
    return 1;
}
