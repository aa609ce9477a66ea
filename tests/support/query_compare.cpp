// query_compare.cpp - running a query on both sides and comparing the outcomes.
#include "support/query_compare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "query/cursor.h"
#include "server/real_text.h"

namespace {

// Maps one column of the current row to the text the comparison expects; a NULL column becomes no
// value, and INTEGER falls to the default branch, so SQLite renders it as decimal text.
std::optional<std::string> local_value(sqlite3_stmt* st, int i, std::string* problem) {
    switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL:
            return std::nullopt;
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(st, i);
            char text[REAL_TEXT_MAX];
            kestrix_real_text(v, text);
            const double back = strtod(text, nullptr);
            // The round trip is checked bit for bit with memcmp, not with ==, so a text that
            // parses back to 0.0 for a -0.0 counts as inexact. `v == v` is false only for NaN,
            // which is exempted. Any inexact REAL sets the same message; the trailing space joins
            // it to the suffix added in run_in_process.
            if (memcmp(&back, &v, sizeof(v)) != 0 && v == v) *problem = "inexact REAL text ";
            return std::string(text);
        }
        case SQLITE_BLOB: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
            // An empty BLOB can come back as a null pointer, so "" with length 0 stands in. The
            // byte count is read after the blob pointer, the order SQLite needs for a correct
            // size.
            return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
        default: {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i)));
        }
    }
}

std::string show(const std::optional<std::string>& v) {
    // Values are quoted and NULL is not, so a NULL and the text 'NULL' print differently.
    return v ? "'" + *v + "'" : "NULL";
}

std::string show(const QueryRow& row) {
    std::string out = "(";
    // For example, a row {"1", no value} prints as ('1', NULL).
    for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show(row[i]);
    return out + ")";
}

// Rows in a canonical order, for the multiset comparison.
std::vector<QueryRow> sorted(std::vector<QueryRow> rows) {
    // Sorting both sides lets two equal multisets match position by position. optional's ordering
    // puts a NULL before any value, and vectors compare lexicographically.
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<QueryRow> project(const std::vector<QueryRow>& rows, const std::vector<size_t>& cols) {
    std::vector<QueryRow> out;
    for (const QueryRow& row : rows) {
        QueryRow key;
        // Keeps only the ORDER BY columns, in the order given, and pads with NULL when a row is
        // too short. For example, cols {2, 0} on row ('a', 'b') give (NULL, 'a').
        for (size_t c : cols) key.push_back(c < row.size() ? row[c] : std::nullopt);
        out.push_back(std::move(key));
    }
    return out;
}

std::string compare_rows(const std::vector<QueryRow>& local, const std::vector<QueryRow>& server,
                         const char* what) {
    // A count mismatch is reported before any value, server count first, e.g. "multiset: 3 rows,
    // expected 4".
    if (local.size() != server.size())
        return std::string(what) + ": " + std::to_string(server.size()) + " rows, expected " +
               std::to_string(local.size());
    // Only the first differing index is reported.
    for (size_t i = 0; i < local.size(); ++i)
        if (local[i] != server[i])
            return std::string(what) + " row " + std::to_string(i) + ": " + show(server[i]) +
                   ", expected " + show(local[i]);
    return "";
}

}  // namespace

QueryOutcome run_in_process(sqlite3* db, const std::string& sql) {
    QueryOutcome out;
    sqlite3_stmt* st = nullptr;
    // With -1 SQLite reads `sql` up to its terminator. Only the first statement is prepared.
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::string problem;
    // On SQLITE_OK the statement can still be null when `sql` holds no statement; the outcome is
    // then a success with no columns or rows.
    if (rc == SQLITE_OK && st) {
        const int n = sqlite3_column_count(st);
        for (int i = 0; i < n; ++i) {
            out.names.push_back(sqlite3_column_name(st, i));
            out.types.push_back(query_columntype(sqlite3_column_decltype(st, i)));
        }
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            QueryRow row;
            for (int i = 0; i < n; ++i) row.push_back(local_value(st, i, &problem));
            out.rows.push_back(std::move(row));
        }
        // A run that reaches its end is turned into SQLITE_OK, so the check below sees only real
        // errors from prepare or step.
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
        // Rows and names gathered before a mid-run error are dropped, so a failed outcome holds
        // only code and message, as on the server side.
        out = QueryOutcome{};
        out.failed = true;
        // Masking with 0xff keeps the primary result code of an extended code, e.g.
        // SQLITE_CONSTRAINT_UNIQUE (2067) becomes 19.
        out.code = rc & 0xff;
        out.message = sqlite3_errmsg(db);
    } else if (!problem.empty()) {
        out.failed = true;
        out.code = -1;
        // Code -1 marks an error in the reference run itself rather than a SQLite error.
        out.message = problem + "in the reference run";
    }
    // Reached on every path; SQLite treats finalizing a null statement as a no-op.
    sqlite3_finalize(st);
    return out;
}

QueryOutcome run_on_server(kestrix::Connection& c, const std::string& sql) {
    QueryOutcome out;
    kestrix::Cursor cur;
    try {
        // Only kestrix::Error is turned into a failed outcome; any other exception leaves this
        // function.
        cur = c.select(sql);
    } catch (const kestrix::Error& e) {
        out.failed = true;
        out.code = e.code();
        out.message = e.what();
        return out;
    }
    // When the cursor carries a rowid, it is column 0 and is skipped in names, types and row
    // values.
    const size_t first = cur.has_rowid ? 1 : 0;
    out.has_rowid = cur.has_rowid;
    for (size_t i = first; i < cur.columns.size(); ++i) {
        out.names.push_back(cur.columns[i].name);
        out.types.push_back(cur.columns[i].type);
    }
    for (const kestrix::Row& row : cur.rows) {
        // An empty row records no rowid.
        if (cur.has_rowid) out.rowids.push_back(row.empty() ? std::nullopt : row[0]);
        out.rows.emplace_back(
            row.begin() + static_cast<std::ptrdiff_t>(std::min(first, row.size())), row.end());
    }
    return out;
}

std::string compare_outcomes(const QueryOutcome& local, const QueryOutcome& server,
                             const std::optional<std::vector<size_t>>& order_columns) {
    // If either side failed, the outcomes agree only when both failed with the same code and
    // message; rows are not compared.
    if (local.failed || server.failed) {
        if (local.failed != server.failed || local.code != server.code ||
            local.message != server.message)
            return "outcome: " +
                   (server.failed ? "error " + std::to_string(server.code) + " " + server.message
                                  : std::string("rows")) +
                   ", expected " +
                   (local.failed ? "error " + std::to_string(local.code) + " " + local.message
                                 : std::string("rows"));
        return "";
    }
    // Names, then types, then rows; the first difference wins. The names message gives only the
    // two counts.
    if (local.names != server.names) {
        std::ostringstream s;
        s << "column names differ (" << server.names.size() << " vs " << local.names.size() << ")";
        return s.str();
    }
    if (local.types != server.types) return "column types differ";
    // The multiset check comes first. The order check runs only after it passes and looks only at
    // the projected columns, so rows that tie on those columns may come in any order.
    std::string diff = compare_rows(sorted(local.rows), sorted(server.rows), "multiset");
    if (diff.empty() && order_columns)
        diff = compare_rows(project(local.rows, *order_columns),
                            project(server.rows, *order_columns), "order");
    return diff;
}
