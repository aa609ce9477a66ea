// cursor.cpp - cursor records, their two areas, and compiling a query.
//
// The areas grow by at least doubling (2 x capacity + 10240 bytes), so
// packing a row is amortised constant time; an area whose growth fails is
// released and the query answered 7003.
//
// Compilation first compiles the query as sent, so that its errors are the
// ones the client gets. A query that reads then gets the hidden rowid
// compiled as its last result column ("SELECT a FROM t" becomes "SELECT a
// ,rowid FROM t"), so that positional ORDER BY and GROUP BY terms keep their
// meaning; packing sends that column first. A rewrite that does not compile
// (a join with two rowids, a compound select) or whose last column is not a
// table's rowid (a view) is dropped, and the query runs as sent. Values go
// out as the engine's text, except REALs, which go out as their shortest
// exact text; a cursor asked for with REQ_FLAG_TYPED_VALUES puts one byte
// with the value's storage class in front of every value that is not NULL.
#include <cctype>
#include <charconv>
#include <cstring>
#include <new>
#include <string>

#include "core/authorizer.h"
#include "net/client.h"
#include "query/cursor.h"
#include "query/execute.h"
#include "server/real_text.h"
#include "server/settings.h"
#include "server/stats.h"
#include "server/util.h"

namespace {

constexpr size_t AREA_SLACK = 10240;
// VM steps between two looks at the clock while a query compiles.
constexpr int PROGRESS_STEPS = 10000;

const char* const COMPILE_TIMEOUT =
    "Query timeout out during compilation. Please increase client timeout value.";

bool is_blank(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

const char* skip_blanks(const char* p) {
    while (*p && is_blank(*p)) ++p;
    return p;
}

bool is_word_char(char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return isalnum(u) || ch == '_' || ch == '$' || u >= 0x80;
}

// The offset after the quoted name, string or comment that starts at `i`,
// or `i` itself when none starts there. An unterminated one runs to the end.
size_t skip_quoted_or_comment(const char* sql, size_t i) {
    const char ch = sql[i];
    std::string close;
    size_t from = i + 1;
    if (ch == '\'' || ch == '"' || ch == '`') {
        close.assign(1, ch);
    } else if (ch == '[') {
        close = "]";
    } else if (ch == '-' && sql[i + 1] == '-') {
        close = "\n";
        from = i + 2;
    } else if (ch == '/' && sql[i + 1] == '*') {
        close = "*/";
        from = i + 2;
    } else {
        return i;
    }
    const char* end = strstr(sql + from, close.c_str());
    return end ? static_cast<size_t>(end - sql) + close.size() : strlen(sql);
}

void put_be32(std::vector<unsigned char>& area, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    area.insert(area.end(), bytes, bytes + 4);
}

// Appends `len` bytes (and a NUL when `terminate`); false when memory fails.
bool append_bytes(std::vector<unsigned char>& area, const void* bytes, size_t len, bool terminate) {
    if (!buffer_realloc(area, len + (terminate ? 1 : 0))) return false;
    const auto* p = static_cast<const unsigned char*>(bytes);
    if (len > 0) area.insert(area.end(), p, p + len);
    if (terminate) area.push_back(0);
    return true;
}

bool append_text(std::vector<unsigned char>& area, const char* text) {
    if (!text) text = "";
    return append_bytes(area, text, strlen(text), true);
}

// The clock of one compilation, handed to the progress handler.
struct QueryClock {
    client* c = nullptr;
    Timer timer;
    int timed_out = 0;
};

// SQLite progress callback: 1 interrupts the statement.
int query_checktime(void* arg) {
    auto* clock = static_cast<QueryClock*>(arg);
    if (!settings.running || clock->c->is_disconnecting) return 1;
    tend(&clock->timer);
    if (tval(&clock->timer) < clock->c->timeout - 0.5) return 0;
    clock->timed_out = 1;
    return 1;
}

// Compiles `sql`; a statement only when it compiled to one.
sqlite3_stmt* compile_text(client* c, sqlite3* db, const char* sql, int* rc) {
    sqlite3_stmt* stmt = nullptr;
    *rc = authorizer_prepare(c, db, sql, &stmt, nullptr);
    if (*rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return stmt;
}

// The offset of the FROM that ends the result columns of the first SELECT
// (scanned from `at`, past quotes, comments and parentheses), or npos when the
// query has no FROM there. "IS [NOT] DISTINCT FROM" is an operator, not the
// clause.
size_t result_columns_end(const char* sql, size_t at) {
    static const char* const ENDS_WITHOUT_FROM[] = {"WHERE",  "GROUP",  "HAVING", "ORDER",
                                                    "LIMIT",  "WINDOW", "UNION",  "INTERSECT",
                                                    "EXCEPT", "VALUES"};
    int depth = 0;
    std::string previous;  // the word just before, upper-cased
    bool first_word = true;
    for (size_t i = at; sql[i];) {
        const char ch = sql[i];
        const size_t skipped = skip_quoted_or_comment(sql, i);
        if (skipped != i) {
            i = skipped;
            previous.clear();
            continue;
        }
        if (is_word_char(ch)) {
            size_t end = i;
            while (is_word_char(sql[end])) ++end;
            std::string word(sql + i, end - i);
            for (char& w : word) w = static_cast<char>(toupper(static_cast<unsigned char>(w)));
            if (first_word && word == "DISTINCT") return std::string::npos;
            first_word = false;
            if (depth == 0 && word == "FROM" && previous != "DISTINCT") return i;
            if (depth == 0)
                for (const char* stop : ENDS_WITHOUT_FROM)
                    if (word == stop) return std::string::npos;
            previous = std::move(word);
            i = end;
            continue;
        }
        if (!is_blank(ch)) first_word = false;
        if (ch == '(') ++depth;
        if (ch == ')' && --depth < 0) return std::string::npos;
        if (ch == ';' && depth == 0) return std::string::npos;
        if (!is_blank(ch)) previous.clear();
        ++i;
    }
    return std::string::npos;
}

// True when `with_rowid` is `plain` with one more column at the end that is
// the rowid of a table (a view or a subquery has none worth sending).
bool rowid_column_added(sqlite3_stmt* plain, sqlite3_stmt* with_rowid) {
    const int n = sqlite3_column_count(plain);
    if (n == 0 || sqlite3_column_count(with_rowid) != n + 1) return false;
    if (!sqlite3_column_table_name(with_rowid, n)) return false;
    for (int i = 0; i < n; ++i) {
        const char* a = sqlite3_column_name(plain, i);
        const char* b = sqlite3_column_name(with_rowid, i);
        if (!a || !b || strcmp(a, b) != 0) return false;
    }
    return true;
}

// Statement column of wire column `at`: a rowid compiled as the last column
// travels as column 0.
int column_at(const cursor* cur, int at) {
    if (!cur->has_rowid) return at;
    return at == 0 ? cur->ncols - 1 : at - 1;
}

bool rowid_allowed(const char* sql) {
    return settings.automatic_rowid != 0 && !kestrix_strcasestr(sql, "sqlite_master") &&
           !kestrix_strcasestr(sql, "pragma");
}

// The big-endian bytes of `value` at `out`.
void store_be32(unsigned char* out, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

// Appends one non-NULL value (with its storage-class tag when `tag`) to the
// byte area; its size entry, or -2 when memory failed.
int32_t pack_value(std::vector<unsigned char>& data, sqlite3_value* value, int type, int32_t tag) {
    if (tag) {
        const unsigned char storage_class = static_cast<unsigned char>(type);
        if (!append_bytes(data, &storage_class, 1, false)) return -2;
    }
    if (type == SQLITE_INTEGER) {
        // The same decimal text SQLite's conversion gives, without converting
        // the engine's copy of the value.
        char text[24];
        const auto end = std::to_chars(text, text + sizeof(text), sqlite3_value_int64(value));
        const size_t len = static_cast<size_t>(end.ptr - text);
        if (!append_bytes(data, text, len, false)) return -2;
        return static_cast<int32_t>(len) + tag;
    }
    if (type == SQLITE_FLOAT) {
        char text[REAL_TEXT_MAX];
        const size_t len = kestrix_real_text(sqlite3_value_double(value), text);
        if (!append_bytes(data, text, len, false)) return -2;
        return static_cast<int32_t>(len) + tag;
    }
    // Text first, then its length: the conversion may change the length.
    const void* bytes = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                            : static_cast<const void*>(sqlite3_value_text(value));
    const int len = sqlite3_value_bytes(value);
    if (!bytes && len > 0) return -2;
    if (!append_bytes(data, bytes, static_cast<size_t>(len), false)) return -2;
    return len + tag;
}

}  // namespace

cursor* cursor_new() {
    return new (std::nothrow) cursor;
}

void cursor_free(cursor* cur) {
    if (!cur) return;
    sqlite3_finalize(cur->stmt);
    delete cur;
}

void cursor_reset(cursor* cur) {
    cur->data.clear();
    cur->sizes.clear();
    cur->has_tablenames = 0;
    cur->nrows = 0;
}

bool buffer_realloc(std::vector<unsigned char>& area, size_t item_len) {
    const size_t end = area.size() + item_len;
    if (end <= area.capacity()) return true;
    size_t capacity = 2 * area.capacity() + AREA_SLACK;
    if (end > capacity) capacity = end + 2 * area.capacity() + AREA_SLACK;
    try {
        area.reserve(capacity);
    } catch (const std::exception&) {
        std::vector<unsigned char>().swap(area);
        return false;
    }
    return true;
}

int32_t query_columntype(const char* decltype_text) {
    static const struct {
        const char* name;
        int32_t code;
    } TYPES[] = {
        {"integer", COLTYPE_INTEGER},   {"smallint", COLTYPE_INTEGER},
        {"float", COLTYPE_FLOAT},       {"double", COLTYPE_FLOAT},
        {"varchar", COLTYPE_TEXT},      {"text", COLTYPE_TEXT},
        {"binary", COLTYPE_BLOB},       {"blob", COLTYPE_BLOB},
        {"boolean", COLTYPE_BOOLEAN},   {"date", COLTYPE_DATE},
        {"time", COLTYPE_TIME},         {"timestamp", COLTYPE_TIMESTAMP},
        {"currency", COLTYPE_CURRENCY},
    };
    if (!decltype_text || !*decltype_text) return COLTYPE_NONE;
    for (const auto& t : TYPES)
        if (kestrix_strcmpi(decltype_text, t.name) == 0) return t.code;
    return COLTYPE_TEXT;
}

std::string query_addrowid(const char* sql) {
    const char* p = skip_blanks(sql);
    if (kestrix_strncmpi(p, "SELECT ", 7) != 0) return std::string();
    p = skip_blanks(p + 7);
    const size_t at = result_columns_end(sql, static_cast<size_t>(p - sql));
    if (at == std::string::npos) return std::string();
    std::string out;
    out.reserve(strlen(sql) + 128);
    out.append(sql, at).append(",rowid ").append(sql + at);
    return out;
}

sqlite3_stmt* query_compile(client* c, sqlite3* db, const char* sql, uint32_t* has_rowid) {
    *has_rowid = 0;
    QueryClock clock;
    clock.c = c;
    tstart(&clock.timer);
    const bool watch = c->timeout != 0;
    if (watch) sqlite3_progress_handler(db, PROGRESS_STEPS, query_checktime, &clock);
    int rc = SQLITE_OK;
    sqlite3_stmt* stmt = compile_text(c, db, sql, &rc);
    // Only a query that compiles as sent gets the rowid: its errors are the
    // ones the client sees.
    const std::string rewritten =
        stmt && !clock.timed_out && sqlite3_stmt_readonly(stmt) && rowid_allowed(sql)
            ? query_addrowid(sql)
            : std::string();
    if (!rewritten.empty()) {
        int rowid_rc = SQLITE_OK;
        sqlite3_stmt* with_rowid = compile_text(c, db, rewritten.c_str(), &rowid_rc);
        if (with_rowid && !clock.timed_out && rowid_column_added(stmt, with_rowid)) {
            sqlite3_finalize(stmt);
            stmt = with_rowid;
            *has_rowid = 1;
        } else {
            sqlite3_finalize(with_rowid);
        }
    }
    if (watch) sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (clock.timed_out) {
        sqlite3_finalize(stmt);
        *has_rowid = 0;
        client_seterror(c, ERR_TIMEOUT, "%s", COMPILE_TIMEOUT);
        return nullptr;
    }
    if (rc != SQLITE_OK) client_sqlite_error(c, db, rc);
    return stmt;
}

bool cursor_pack_metadata(cursor* cur, bool table_names) {
    sqlite3_stmt* stmt = cur->stmt;
    if (!buffer_realloc(cur->sizes, 4 * static_cast<size_t>(cur->ncols))) return false;
    for (int i = 0; i < cur->ncols; ++i)
        put_be32(cur->sizes, query_columntype(sqlite3_column_decltype(stmt, column_at(cur, i))));
    for (int i = 0; i < cur->ncols; ++i)
        if (!append_text(cur->data, sqlite3_column_name(stmt, column_at(cur, i)))) return false;
    if (!table_names) return true;
    for (int i = 0; i < cur->ncols; ++i)
        if (!append_text(cur->data, sqlite3_column_table_name(stmt, column_at(cur, i))))
            return false;
    cur->has_tablenames = 1;
    return true;
}

namespace {

// One value of a row being packed: where its bytes are, once read.
struct RowValue {
    sqlite3_value* value;
    int type;
    const void* bytes;  // text or blob
    int len;
};

// Columns packed through the one-pass path below; wider rows take pack_value.
constexpr int FAST_COLUMNS = 32;

// The bytes of one value at `out` (room for `len` of text or blob, 24 of an
// integer, REAL_TEXT_MAX of a real); their count.
size_t put_value(unsigned char* out, const RowValue& v) {
    if (v.type == SQLITE_INTEGER) {
        char* text = reinterpret_cast<char*>(out);
        return static_cast<size_t>(
            std::to_chars(text, text + 24, sqlite3_value_int64(v.value)).ptr - text);
    }
    if (v.type == SQLITE_FLOAT) {
        char text[REAL_TEXT_MAX];
        const size_t len = kestrix_real_text(sqlite3_value_double(v.value), text);
        memcpy(out, text, len);
        return len;
    }
    if (v.len > 0) memcpy(out, v.bytes, static_cast<size_t>(v.len));
    return static_cast<size_t>(v.len);
}

// Reads every value of the row, then makes room for all of them at once and
// writes them in place: one growth check per row instead of one per value.
bool pack_row_at_once(cursor* cur, size_t sizes_at, int32_t tag) {
    RowValue values[FAST_COLUMNS];
    size_t room = 0;
    for (int at = 0; at < cur->ncols; ++at) {
        RowValue& v = values[at];
        v.value = sqlite3_column_value(cur->stmt, column_at(cur, at));
        v.type = sqlite3_value_type(v.value);
        v.bytes = nullptr;
        v.len = 0;
        if (v.type == SQLITE_INTEGER) {
            room += 24;
        } else if (v.type == SQLITE_FLOAT) {
            room += REAL_TEXT_MAX;
        } else if (v.type != SQLITE_NULL) {
            // Text first, then its length: the conversion may change the length.
            v.bytes = v.type == SQLITE_BLOB ? sqlite3_value_blob(v.value)
                                            : static_cast<const void*>(sqlite3_value_text(v.value));
            v.len = sqlite3_value_bytes(v.value);
            if (!v.bytes && v.len > 0) return false;
            room += static_cast<size_t>(v.len);
        }
        room += static_cast<size_t>(tag);
    }
    const size_t data_at = cur->data.size();
    if (!buffer_realloc(cur->data, room)) return false;
    cur->data.resize(data_at + room);  // within capacity
    unsigned char* out = cur->data.data() + data_at;
    unsigned char* size_out = cur->sizes.data() + sizes_at;
    for (int at = 0; at < cur->ncols; ++at, size_out += 4) {
        const RowValue& v = values[at];
        if (v.type == SQLITE_NULL) {
            store_be32(size_out, -1);
            continue;
        }
        if (tag) *out++ = static_cast<unsigned char>(v.type);
        const size_t len = put_value(out, v);
        out += len;
        store_be32(size_out, static_cast<int32_t>(len) + tag);
    }
    cur->data.resize(static_cast<size_t>(out - cur->data.data()));
    return true;
}

}  // namespace

bool cursor_pack_row(cursor* cur) {
    // The values are read through sqlite3_column_value: one look-up of the
    // column per value instead of one per call. Only the thread stepping the
    // statement touches them, before the next step.
    sqlite3_stmt* stmt = cur->stmt;
    const size_t sizes_at = cur->sizes.size();
    if (!buffer_realloc(cur->sizes, 4 * static_cast<size_t>(cur->ncols))) return false;
    cur->sizes.resize(sizes_at + 4 * static_cast<size_t>(cur->ncols));  // within capacity
    const int32_t tag = cur->typed_values ? 1 : 0;
    if (cur->ncols <= FAST_COLUMNS) {
        if (!pack_row_at_once(cur, sizes_at, tag)) {
            cur->sizes.resize(sizes_at);
            return false;
        }
        ++cur->nrows;
        return true;
    }
    for (int at = 0; at < cur->ncols; ++at) {
        sqlite3_value* value = sqlite3_column_value(stmt, column_at(cur, at));
        const int type = sqlite3_value_type(value);
        const int32_t size = type == SQLITE_NULL ? -1 : pack_value(cur->data, value, type, tag);
        if (size == -2) {
            cur->sizes.resize(sizes_at);
            return false;
        }
        store_be32(cur->sizes.data() + sizes_at + 4 * static_cast<size_t>(at), size);
    }
    ++cur->nrows;
    return true;
}
