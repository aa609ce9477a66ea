// render.h - query results as text: aligned tables, unaligned lines with a
// field separator, CSV, JSON and the expanded (one line per column) layout.
//
//   id | name  | note
//  ----+-------+--------
//    1 | alice | <null>
//  (1 row)
//
// Results are printed as they arrive (ResultPrinter): an aligned table takes
// its column widths from the header and the first reply's rows and widens a
// column when a later row needs it, so memory holds one reply whatever the
// result size, and the row count follows the last row.
//
// Values are shown faithfully: numbers right-aligned, text left-aligned;
// widths count terminal columns (East Asian wide characters and emoji take
// two, combining marks none); NULL shows as the configurable null text
// ("<null>" by default, dimmed when colors are on), blobs as X'..' hex,
// control characters as escapes, so every row stays on one line. CSV and
// JSON keep the values unescaped. The hidden rowid column is not shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cursor.h"

namespace kestrix::cli {

inline constexpr std::string_view kNullText = "<null>";

enum class Format { kAligned, kUnaligned, kCsv, kJson };

struct RenderOptions {
    bool color = false;  // ANSI dim for NULL
    Format format = Format::kAligned;
    bool expanded = false;              // one "name | value" line per column
    std::string null_text{kNullText};   // how NULL shows (aligned, unaligned, expanded)
    std::string field_separator = "|";  // unaligned
    bool footer = true;                 // the row count line (aligned, unaligned)
};

// Prints one result as its replies arrive.
class ResultPrinter {
public:
    ResultPrinter(std::ostream& out, const RenderOptions& o) : out_(out), o_(o) {}
    // One reply: the columns and that reply's rows.
    void add(const Cursor& part);
    // After the last reply; `complete` false when the result was cut short.
    void finish(bool complete = true);
    uint64_t rows() const { return rows_; }

private:
    void begin(const Cursor& part);
    void add_row(const Cursor& part, const Row& row);
    void aligned_row(const std::vector<std::string>& cells, const std::vector<bool>& null);

    std::ostream& out_;
    const RenderOptions& o_;
    bool started_ = false;
    size_t first_ = 0;  // 1 when column 0 is the hidden rowid
    std::vector<std::string> names_;
    std::vector<int32_t> types_;
    std::vector<size_t> widths_;
    uint64_t rows_ = 0;
};

// The table followed by its row count line.
std::string render_table(const Cursor& c, const RenderOptions& o = {});
// "(0 rows)", "(1 row)", "(2 rows)"
std::string row_count_line(uint64_t rows);
// "Time: 1.234 ms"
std::string timing_line(std::chrono::nanoseconds elapsed);
// The one-line text of a value as the table shows it (NULL not included).
std::string display_text(std::string_view value, int32_t type);
// Terminal columns of UTF-8 text.
size_t display_width(std::string_view utf8);
// A CSV field (RFC 4180): quoted when it holds the separator, a quote or a
// line break, or is empty (an empty field unquoted is NULL).
std::string csv_field(std::string_view v);
// A JSON string literal.
std::string json_string(std::string_view v);

}  // namespace kestrix::cli
