// render.cpp - cell texts, display widths and the five layouts of a result.
#include "render.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kestrix::cli {

namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

// Numeric columns are right-aligned in tables, and in JSON they are written as bare numbers when
// the text allows it.
bool numeric(int32_t type) {
    auto t = static_cast<ColumnType>(type);
    return t == ColumnType::kInteger || t == ColumnType::kFloat || t == ColumnType::kCurrency;
}

// Writes two lowercase hex digits per byte: bytes 0x01 and 0xff give X'01ff'.
std::string hex_blob(std::string_view v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out = "X'";
    for (unsigned char b : v) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out + "'";
}

// Decodes the UTF-8 sequence at `i`; a broken one counts as one byte of
// code point 0xFFFD.
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The sequence length comes from the lead byte's high bits. A stray continuation byte
    // (10xxxxxx) or any other lead byte gives 0.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A sequence cut off by the end of the text advances by one byte only, so the next byte is
    // decoded on its own.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // 0x7F >> len keeps the lead byte's payload bits. For C3 A9, len is 2 and the mask is 0x1F,
    // giving 0x03; then (0x03 << 6) | 0x29 gives 0xE9.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

struct Range {
    char32_t first, last;
};

// A linear scan of an inclusive range table.
bool in(const Range* ranges, size_t n, char32_t cp) {
    for (size_t k = 0; k < n; ++k)
        if (cp >= ranges[k].first && cp <= ranges[k].last) return true;
    return false;
}

// Columns a code point takes on a terminal: 0 for combining marks and
// zero-width characters, 2 for East Asian wide and full-width characters and
// emoji, 1 otherwise.
int code_point_width(char32_t cp) {
    static constexpr Range kZero[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},  {0x064B, 0x065F},
        {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},  {0x200B, 0x200F},
        {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0100, 0xE01EF}};
    static constexpr Range kWide[] = {
        {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},
        {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},
        {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
        {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},
        {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F5},   {0x26FA, 0x26FD},
        {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},
        {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},
        {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
        {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
        {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
        {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A},
        {0x1F200, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB},
        {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    // The zero-width table is checked first, and a code point in neither table counts as one
    // column.
    if (in(kZero, std::size(kZero), cp)) return 0;
    return in(kWide, std::size(kWide), cp) ? 2 : 1;
}

void pad(std::ostream& out, size_t n) {
    for (; n > 0; --n) out.put(' ');
}

// A number JSON accepts as it stands.
bool json_number(std::string_view v) {
    // "12", "-0.5" and "1e-3" pass. "012", "+1", ".5", "1." and "-" do not.
    if (v.empty()) return false;
    size_t i = v[0] == '-' ? 1 : 0;
    auto digits = [&] {
        size_t start = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
        return i > start;
    };
    // A leading zero must stand alone before the fraction or exponent.
    if (i >= v.size() || (v[i] == '0' && i + 1 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '9'))
        return false;
    if (!digits()) return false;
    if (i < v.size() && v[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
        ++i;
        if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == v.size();
}

// Bytes that are no text: a NUL or a broken UTF-8 sequence. The wire carries
// a type per column (from the declared type), not per value, so a blob in an
// expression or a TEXT column is recognised by its bytes.
bool looks_binary(std::string_view v) {
    for (size_t i = 0; i < v.size();) {
        if (v[i] == '\0') return true;
        const size_t at = i;
        // A decoded 0xFFFD counts as binary unless it came from the three bytes EF BF BD, that is,
        // a real replacement character written in the text.
        if (next_code_point(v, i) == 0xFFFD && !(i - at == 3 && v.substr(at, 3) == "\xEF\xBF\xBD"))
            return true;
    }
    return false;
}

// A value counts as a blob when its column is declared BLOB or when its bytes are no text.
bool is_blob(std::string_view v, int32_t type) {
    return static_cast<ColumnType>(type) == ColumnType::kBlob || looks_binary(v);
}

// A JSON number is written as such for numeric columns and expressions.
bool json_numeric(int32_t type) {
    // Expressions (kNone) may also come out as bare JSON numbers, but only when json_number
    // accepts the text.
    return numeric(type) || static_cast<ColumnType>(type) == ColumnType::kNone;
}

}  // namespace

// Broken bytes each count as one column, because 0xFFFD is neither zero-width nor wide.
size_t display_width(std::string_view utf8) {
    size_t n = 0;
    for (size_t i = 0; i < utf8.size();)
        n += static_cast<size_t>(code_point_width(next_code_point(utf8, i)));
    return n;
}

std::string display_text(std::string_view value, int32_t type) {
    // Blobs are shown as hex. All other text is copied byte by byte, and UTF-8 sequences pass
    // through unchanged.
    if (is_blob(value, type)) return hex_blob(value);
    std::string out;
    out.reserve(value.size());
    for (unsigned char b : value) {
        if (b == '\n') {
            out += "\\n";
        } else if (b == '\t') {
            out += "\\t";
        } else if (b == '\r') {
            out += "\\r";
        } else if (b < 0x20 || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", b);
            out += esc;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string csv_field(std::string_view v) {
    // Any value that is empty, or that holds a comma, a quote, CR or LF, is quoted. Inner quotes
    // are doubled: a"b becomes "a""b".
    if (!v.empty() && v.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(v);
    std::string out = "\"";
    for (char ch : v) {
        if (ch == '"') out += '"';
        out += ch;
    }
    return out + "\"";
}

std::string json_string(std::string_view v) {
    std::string out = "\"";
    for (unsigned char b : v) {
        switch (b) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (b < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof(esc), "\\u%04x", b);
                    out += esc;
                } else {
                    out += static_cast<char>(b);
                }
        }
    }
    return out + "\"";
}

std::string row_count_line(uint64_t rows) {
    // Only exactly 1 takes the singular, so 0 gives "(0 rows)".
    return "(" + std::to_string(rows) + (rows == 1 ? " row)" : " rows)");
}

std::string timing_line(std::chrono::nanoseconds elapsed) {
    char buf[64];
    // 1234567 ns prints as "Time: 1.235 ms".
    std::snprintf(buf, sizeof(buf), "Time: %.3f ms", static_cast<double>(elapsed.count()) / 1e6);
    return buf;
}

void ResultPrinter::begin(const Cursor& part) {
    started_ = true;
    // The rowid is skipped only when the reply marks one and there is a column to skip.
    first_ = part.has_rowid && !part.columns.empty() ? 1 : 0;
    for (size_t i = first_; i < part.columns.size(); ++i) {
        // Header names are escaped like values, so a name containing a newline still stays on one
        // line.
        names_.push_back(display_text(part.columns[i].name, 0));
        types_.push_back(part.columns[i].type);
        widths_.push_back(display_width(names_.back()));
    }
    // JSON writes only the opening bracket and ignores both the expanded layout and the header.
    if (o_.format == Format::kJson) {
        out_ << "[";
        return;
    }
    // The expanded layout repeats the names on every record, so it has no header. A result without
    // columns gets none either.
    if (o_.expanded || names_.empty()) return;
    if (o_.format == Format::kCsv || o_.format == Format::kUnaligned) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (i > 0) out_ << (o_.format == Format::kCsv ? "," : o_.field_separator);
            // CSV headers are quoted from the raw names. Unaligned headers use the escaped names.
            out_ << (o_.format == Format::kCsv ? csv_field(part.columns[i + first_].name)
                                               : names_[i]);
        }
        out_ << "\n";
        return;
    }
    // Aligned: the first reply's rows decide the widths the header shows.
    for (const Row& row : part.rows)
        for (size_t i = 0; i < names_.size(); ++i) {
            // A row shorter than the column list counts as NULL for its missing cells.
            const Value& v = i + first_ < row.size() ? row[i + first_] : Value{};
            size_t w = v ? display_width(display_text(*v, types_[i])) : display_width(o_.null_text);
            widths_[i] = std::max(widths_[i], w);
        }
    // names_ is passed itself, so aligned_row recognises it as the header and left-aligns every
    // name.
    aligned_row(names_, std::vector<bool>(names_.size(), false));
    // For widths 2 and 5 this prints "----+-------", with one extra dash on each side of each
    // column.
    for (size_t i = 0; i < widths_.size(); ++i) {
        out_ << (i == 0 ? "-" : "-+-") << std::string(widths_[i], '-');
    }
    out_ << "-\n";
}

void ResultPrinter::aligned_row(const std::vector<std::string>& cells,
                                const std::vector<bool>& null) {
    // Header detection is by identity: only names_ itself counts as the header, not a copy that
    // holds the same names.
    const bool header = &cells == &names_;
    for (size_t i = 0; i < cells.size(); ++i) {
        out_ << (i == 0 ? " " : " | ");
        const size_t w = display_width(cells[i]);
        // A cell wider than any before widens its column from this row on, so earlier lines keep
        // their narrower widths.
        widths_[i] = std::max(widths_[i], w);
        const size_t gap = widths_[i] - w;
        // Numeric cells are right-aligned, except in the header.
        const bool right = !header && numeric(types_[i]);
        if (right) pad(out_, gap);
        if (null[i] && o_.color) {
            out_ << kDim << cells[i] << kReset;
        } else {
            out_ << cells[i];
        }
        // A left-aligned last cell is not padded, so lines have no trailing spaces.
        if (!right && i + 1 < cells.size()) pad(out_, gap);
    }
    out_ << '\n';
}

void ResultPrinter::add_row(const Cursor& part, const Row& row) {
    const size_t n = names_.size();
    // Cells missing from a short row come back as a shared static NULL.
    auto value = [&](size_t i) -> const Value& {
        static const Value kNull;
        return i + first_ < row.size() ? row[i + first_] : kNull;
    };
    (void)part;
    if (o_.format == Format::kJson) {
        // rows_ has already been incremented for this row, so rows_ == 1 means the first object
        // and gets no comma before it.
        out_ << (rows_ == 1 ? "\n{" : ",\n{");
        for (size_t i = 0; i < n; ++i) {
            const Value& v = value(i);
            out_ << (i ? "," : "") << json_string(names_[i]) << ":";
            if (!v) {
                out_ << "null";
            } else if (is_blob(*v, types_[i])) {
                out_ << json_string(hex_blob(*v));
            } else if (json_numeric(types_[i]) && json_number(*v)) {
                out_ << *v;
            } else {
                out_ << json_string(*v);
            }
        }
        out_ << "}";
        return;
    }
    if (o_.format == Format::kCsv && !o_.expanded) {
        for (size_t i = 0; i < n; ++i) {
            const Value& v = value(i);
            if (i > 0) out_ << ",";
            // NULL leaves the field empty, while an empty string is written as "", so the two stay
            // distinct.
            if (v) {
                out_ << csv_field(is_blob(*v, types_[i]) ? hex_blob(*v) : *v);
            }
        }
        out_ << "\n";
        return;
    }
    std::vector<std::string> cells(n);
    std::vector<bool> null(n);
    for (size_t i = 0; i < n; ++i) {
        const Value& v = value(i);
        null[i] = !v;
        cells[i] = v ? display_text(*v, types_[i]) : o_.null_text;
    }
    // The expanded layout is reached for every format except JSON, including CSV and unaligned.
    if (o_.expanded) {
        size_t name_width = 0;
        for (const auto& name : names_) name_width = std::max(name_width, display_width(name));
        // The dash run is name_width - 8 long, but at least 1: a widest name of 12 columns gives
        // "-[ RECORD 3 ]----".
        out_ << "-[ RECORD " << rows_ << " ]"
             << std::string(name_width > 8 ? name_width - 8 : 1, '-') << "\n";
        for (size_t i = 0; i < n; ++i) {
            out_ << names_[i];
            pad(out_, name_width - display_width(names_[i]));
            out_ << " | ";
            if (null[i] && o_.color) {
                out_ << kDim << cells[i] << kReset << "\n";
            } else {
                out_ << cells[i] << "\n";
            }
        }
        return;
    }
    // Cells are joined with field_separator, and nothing is padded.
    if (o_.format == Format::kUnaligned) {
        for (size_t i = 0; i < n; ++i) out_ << (i ? o_.field_separator : "") << cells[i];
        out_ << "\n";
        return;
    }
    aligned_row(cells, null);
}

void ResultPrinter::add(const Cursor& part) {
    // Only the first reply fixes the columns. Later replies add only their rows.
    if (!started_) begin(part);
    for (const Row& row : part.rows) {
        ++rows_;
        add_row(part, row);
    }
}

void ResultPrinter::finish(bool complete) {
    // A result that never got a reply still prints its frame. In JSON that is "[" followed by "]".
    if (!started_) begin(Cursor{});
    if (o_.format == Format::kJson) {
        out_ << (rows_ ? "\n]\n" : "]\n");
        return;
    }
    // In the expanded layout the empty-result line is the only footer it ever prints.
    if (o_.expanded && rows_ == 0 && o_.format != Format::kCsv) out_ << "(0 rows)\n";
    // CSV and the expanded layout never get the row count line, and footer false turns it off for
    // the others. JSON returned earlier without one.
    if (o_.format == Format::kCsv || !o_.footer || o_.expanded) return;
    out_ << row_count_line(rows_) << (complete ? "" : ", cut short") << "\n";
}

// Renders a single reply as a complete result, with finish marking it complete.
std::string render_table(const Cursor& c, const RenderOptions& o) {
    std::ostringstream out;
    ResultPrinter p(out, o);
    p.add(c);
    p.finish();
    return out.str();
}

}  // namespace kestrix::cli
