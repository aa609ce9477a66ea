// query_compare.h - one query run through the server and on an in-process
// connection, and the two outcomes compared: error or not (code and message),
// column names and type codes, and every value as the text the server must
// send for it (an INTEGER in decimal, a REAL as its shortest exact text, TEXT
// and BLOB bytes unchanged, NULL as no value), rows in order or as a multiset.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrix_client.h"

using QueryRow = std::vector<std::optional<std::string>>;

struct QueryOutcome {
    bool failed = false;
    int code = 0;
    std::string message;
    std::vector<std::string> names;
    std::vector<int32_t> types;  // cursor column type codes
    std::vector<QueryRow> rows;
    // Server only: the hidden rowid column, taken out of names and rows.
    bool has_rowid = false;
    std::vector<std::optional<std::string>> rowids;
};

// Runs `sql` on `db` to its end. A REAL whose text would not convert back to
// the same double is reported as a failure of the test itself.
QueryOutcome run_in_process(sqlite3* db, const std::string& sql);
// Runs `sql` as a SELECT request.
QueryOutcome run_on_server(kestrix::Connection& c, const std::string& sql);

// "" when the outcomes agree, else the first difference. With `order_columns`
// the rows' values in those columns must come in the same sequence (the
// order an ORDER BY fixes); the rows are always compared as a multiset.
std::string compare_outcomes(const QueryOutcome& local, const QueryOutcome& server,
                             const std::optional<std::vector<size_t>>& order_columns);
