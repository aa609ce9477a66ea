// pg_wire.cpp - framing, field reading and message building of the
// PostgreSQL protocol, SQLSTATE mapping and statement splitting.
#include "net/pg_wire.h"

#include <sqlite3.h>

#include <strings.h>
#include <cctype>

#include <cstring>

namespace {

// Reads four bytes most significant first, whatever the host's byte order; the caller must
// guarantee four readable bytes.
uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// Appends `v` as four bytes, most significant first, the order be32 reads back.
void put_be32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
    out.append(b, 4);
}

bool contains(std::string_view text, const char* what) {
    return text.find(what) != std::string_view::npos;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which callers treat as a
// rejection.
int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

}  // namespace

// Startup messages carry no type byte and their length counts itself, while later messages have a
// type byte the length does not count; for 'Q' with length 9 the total is 10 and the body is
// in.substr(5, 5). The length is checked against `limit` before waiting for the rest, so an
// oversized announcement is refused without buffering it.
PgFrameResult pg_frame(std::string_view in, bool startup, size_t limit, PgFrame* out) {
    const size_t head = startup ? 4 : 5;
    if (in.size() < head) return PG_FRAME_MORE;
    const uint32_t len = be32(in.data() + (startup ? 0 : 1));
    // A startup message needs at least its length and its 32-bit code, hence 8; any other message
    // needs at least its length, hence 4.
    if (len < (startup ? 8u : 4u)) return PG_FRAME_BAD;
    const size_t total = static_cast<size_t>(len) + (startup ? 0 : 1);
    if (total > limit) return PG_FRAME_TOO_LARGE;
    if (in.size() < total) return PG_FRAME_MORE;
    out->type = startup ? 0 : in[0];
    out->body = in.substr(head, total - head);
    out->total = total;
    return PG_FRAME_OK;
}

// Short input reads as 0 here, and bytes() clears ok_, so callers can test ok() once after reading
// a whole message.
uint8_t PgReader::u8() {
    std::string_view b = bytes(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

int16_t PgReader::i16() {
    std::string_view b = bytes(2);
    if (b.size() != 2) return 0;
    return static_cast<int16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

int32_t PgReader::i32() {
    std::string_view b = bytes(4);
    return b.size() == 4 ? static_cast<int32_t>(be32(b.data())) : 0;
}

// Returns the text up to the next NUL and steps past that NUL; with no NUL left it marks the
// reader failed and returns empty, as every later read then does.
std::string_view PgReader::cstr() {
    if (!ok_) return {};
    const size_t nul = body_.find('\0', pos_);
    if (nul == std::string_view::npos) {
        ok_ = false;
        return {};
    }
    std::string_view s = body_.substr(pos_, nul - pos_);
    pos_ = nul + 1;
    return s;
}

std::string_view PgReader::bytes(size_t n) {
    // Comparing n with the remaining size rather than computing pos_ + n cannot overflow, since
    // pos_ never passes body_.size().
    if (!ok_ || n > body_.size() - pos_) {
        ok_ = false;
        return {};
    }
    std::string_view s = body_.substr(pos_, n);
    pos_ += n;
    return s;
}

// Writes the type and a four-byte placeholder; start_ records the placeholder's offset so end()
// can fill in a length that counts itself but not the type, e.g. begin('Z').byte('I').end() writes
// length 5.
PgWriter& PgWriter::begin(char type) {
    out_.push_back(type);
    start_ = out_.size();
    out_.append(4, '\0');
    return *this;
}

PgWriter& PgWriter::i16(int16_t v) {
    out_.push_back(static_cast<char>((v >> 8) & 0xff));
    out_.push_back(static_cast<char>(v & 0xff));
    return *this;
}

PgWriter& PgWriter::i32(int32_t v) {
    put_be32(out_, static_cast<uint32_t>(v));
    return *this;
}

// NUL bytes inside `s` are dropped so that the reader on the other side stops at the terminator
// written here, not inside the value.
PgWriter& PgWriter::cstr(std::string_view s) {
    for (char ch : s)
        if (ch) out_.push_back(ch);
    out_.push_back('\0');
    return *this;
}

PgWriter& PgWriter::bytes(std::string_view s) {
    out_.append(s);
    return *this;
}

PgWriter& PgWriter::byte(char b) {
    out_.push_back(b);
    return *this;
}

// Patches the placeholder of the most recent begin() on this writer, big-endian, with the bytes
// appended since.
void PgWriter::end() {
    const uint32_t len = static_cast<uint32_t>(out_.size() - start_);
    out_[start_] = static_cast<char>(len >> 24);
    out_[start_ + 1] = static_cast<char>(len >> 16);
    out_[start_ + 2] = static_cast<char>(len >> 8);
    out_[start_ + 3] = static_cast<char>(len);
}

void pg_put_auth(std::string& out, int32_t code) {
    PgWriter(out).begin('R').i32(code).end();
}

void pg_put_parameter_status(std::string& out, std::string_view name, std::string_view value) {
    PgWriter(out).begin('S').cstr(name).cstr(value).end();
}

void pg_put_backend_key(std::string& out, uint32_t id, uint32_t secret) {
    PgWriter(out).begin('K').u32(id).u32(secret).end();
}

void pg_put_ready(std::string& out, char status) {
    PgWriter(out).begin('Z').byte(status).end();
}

void pg_put_command_complete(std::string& out, std::string_view tag) {
    PgWriter(out).begin('C').cstr(tag).end();
}

void pg_put_empty(std::string& out, char type) {
    PgWriter(out).begin(type).end();
}

// Writes the severity twice (fields S and V), then the SQLSTATE (C) and message (M); the final
// zero byte ends the field list. `type` is the message type byte.
void pg_put_error(std::string& out, std::string_view severity, std::string_view sqlstate,
                  std::string_view message, char type) {
    PgWriter w(out);
    w.begin(type);
    w.byte('S').cstr(severity).byte('V').cstr(severity);
    w.byte('C').cstr(sqlstate).byte('M').cstr(message).byte('\0');
    w.end();
}

// Extended result codes are tried first because they name the constraint kind exactly; otherwise
// the primary code, and for generic codes the message text, choose the SQLSTATE. Unlisted codes
// give XX000.
const char* pg_sqlstate(int code, int extended, std::string_view message) {
    switch (extended) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return "23505";
        case SQLITE_CONSTRAINT_NOTNULL:
            return "23502";
        case SQLITE_CONSTRAINT_FOREIGNKEY:
            return "23503";
        case SQLITE_CONSTRAINT_CHECK:
            return "23514";
        default:
            break;
    }
    switch (code) {
        case SQLITE_ERROR:
            // The first matching phrase wins, e.g. "no such table" yields 42P01 even if the
            // message also says "already exists".
            if (contains(message, "no such table")) return "42P01";
            if (contains(message, "no such column")) return "42703";
            if (contains(message, "no such function")) return "42883";
            if (contains(message, "syntax error") || contains(message, "incomplete input"))
                return "42601";
            if (contains(message, "already exists")) return "42P07";
            return "42000";
        case SQLITE_CONSTRAINT:
            if (contains(message, "UNIQUE")) return "23505";
            if (contains(message, "NOT NULL")) return "23502";
            if (contains(message, "FOREIGN KEY")) return "23503";
            if (contains(message, "CHECK")) return "23514";
            return "23000";
        case SQLITE_AUTH:
        case SQLITE_PERM:
        case 7022:
            return "42501";
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case 7055:
            return "55P03";
        case SQLITE_INTERRUPT:
        case 7001:
            return "57014";
        case SQLITE_READONLY:
            return "25006";
        case SQLITE_NOMEM:
        case 7003:
            return "53200";
        case SQLITE_FULL:
            return "53100";
        case SQLITE_TOOBIG:
            return "54000";
        case SQLITE_MISMATCH:
            return "42804";
        case SQLITE_RANGE:
            return "22023";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "XX001";
        case 7007:
            return "3D000";
        case 7030:
            return "3D000";
        case 7026:
        case 7046:
            return "42601";
        case 7027:
            return "57P03";
        case 7056:
            return "28P01";
        case 7057:
        case 7058:
        case 7062:
        case 7063:
            return "28000";
        case 7020:
            return "53300";
        default:
            return "XX000";
    }
}

namespace {

size_t quoted_end(std::string_view sql, size_t i);

// True when `s` holds nothing but blanks and comments.
bool only_blanks(std::string_view s) {
    size_t p = 0;
    while (p < s.size()) {
        if (s.compare(p, 2, "--") == 0) {
            p = s.find('\n', p);
            if (p == std::string_view::npos) return true;
        } else if (s.compare(p, 2, "/*") == 0) {
            p = s.find("*/", p + 2);
            if (p == std::string_view::npos) return true;
            p += 2;
        } else if (strchr(" \t\r\n\f", s[p])) {
            ++p;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Splits at semicolons outside quotes, bracketed names and comments, e.g. "SELECT 1; SELECT 2"
// gives "SELECT 1" and "SELECT 2" (the semicolon is dropped, leading blanks trimmed). Pieces
// holding only blanks and comments are dropped.
std::vector<std::string> pg_split_statements(std::string_view text) {
    std::vector<std::string> out;
    size_t begin = 0;
    auto keep = [&](size_t end) {
        std::string_view s = text.substr(begin, end - begin);
        // find_first_not_of cannot fail here: a piece that is not only blanks has a non-blank
        // character, possibly the start of a comment.
        if (!only_blanks(s)) out.emplace_back(s.substr(s.find_first_not_of(" \t\r\n\f")));
    };
    // Only a ";" outside quotes and comments can end a statement; in a
    // CREATE (a trigger's body holds several) the engine decides.
    std::string buffer;
    size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '\'' || ch == '"' || ch == '`') {
            i = quoted_end(text, i);
        } else if (ch == '[') {
            const size_t e = text.find(']', i);
            i = e == std::string_view::npos ? text.size() : e + 1;
        } else if (text.compare(i, 2, "--") == 0) {
            const size_t e = text.find('\n', i);
            i = e == std::string_view::npos ? text.size() : e + 1;
        } else if (text.compare(i, 2, "/*") == 0) {
            const size_t e = text.find("*/", i + 2);
            i = e == std::string_view::npos ? text.size() : e + 2;
        } else if (ch == ';') {
            std::string_view piece = text.substr(begin, i + 1 - begin);
            const size_t first = piece.find_first_not_of(" \t\r\n\f");
            const bool create = first != std::string_view::npos && piece.size() - first >= 6 &&
                                strncasecmp(piece.data() + first, "CREATE", 6) == 0;
            // The piece always starts at `begin`, so the buffer holds the whole CREATE text
            // through this semicolon; sqlite3_complete refuses it while a trigger body's BEGIN is
            // still open, and the scan goes on to the next semicolon.
            if (create) buffer.assign(piece);
            if (!create || sqlite3_complete(buffer.c_str())) {
                keep(i);
                begin = i + 1;
            }
            ++i;
        } else {
            ++i;
        }
    }
    // Text after the last accepted semicolon, such as an unterminated final statement, is kept as
    // its own statement.
    keep(text.size());
    return out;
}

namespace {

// End of the quoted token that begins at `i` (the quote), past its closing
// quote; doubled quotes stay inside.
size_t quoted_end(std::string_view sql, size_t i) {
    // A quote left open runs to the end of `sql`, which is returned.
    const char q = sql[i];
    for (size_t j = i + 1; j < sql.size(); ++j) {
        if (sql[j] != q) continue;
        if (j + 1 < sql.size() && sql[j + 1] == q) {
            ++j;
            continue;
        }
        return j + 1;
    }
    return sql.size();
}

// Every character must be a hex digit and their count even, so one byte is two digits; an empty
// view passes.
bool is_hex(std::string_view s) {
    for (char ch : s)
        if (hex_value(ch) < 0) return false;
    return s.size() % 2 == 0;
}

// Matches "::bytea" at `at` in any letter case and requires that no identifier character follow,
// so "::byteas" is not a cast; the size test first keeps the loop inside `sql`.
bool bytea_cast_at(std::string_view sql, size_t at) {
    static const char CAST[] = "::bytea";
    if (sql.size() - at < sizeof(CAST) - 1) return false;
    for (size_t k = 0; k < sizeof(CAST) - 1; ++k)
        if ((sql[at + k] | 0x20) != (CAST[k] | 0x20) && sql[at + k] != CAST[k]) return false;
    const size_t after = at + sizeof(CAST) - 1;
    return after == sql.size() ||
           !(isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_');
}

}  // namespace

// Rewrites '\xHEX'::bytea into SQLite's X'HEX' blob form and removes the cast, copying comments,
// quoted names and other literals unchanged; for example '\xab'::bytea becomes X'ab'.
std::string pg_adapt_literals(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        const char ch = sql[i];
        if (ch == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            size_t e = sql.find('\n', i);
            e = e == std::string_view::npos ? sql.size() : e;
            out.append(sql.substr(i, e - i));
            i = e;
        } else if (ch == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            e = e == std::string_view::npos ? sql.size() : e + 2;
            out.append(sql.substr(i, e - i));
            i = e;
        } else if (ch == '"' || ch == '`' || ch == '[') {
            // quoted_end returns one past the closing quote, so minus one is the quote itself,
            // restored by the +1 below; for an open quote this lands on the end of `sql`.
            size_t e = ch == '[' ? sql.find(']', i) : quoted_end(sql, i) - 1;
            e = e == std::string_view::npos ? sql.size() : e + 1;
            out.append(sql.substr(i, e - i));
            i = e;
        } else if (ch == '\'') {
            const size_t e = quoted_end(sql, i);
            std::string_view lit = sql.substr(i, e - i);
            // The closing-quote test rejects a literal left open to the end, and bytea_cast_at
            // requires the cast right after the quote.
            if (lit.size() >= 4 && lit[1] == '\\' && lit[2] == 'x' && lit.back() == '\'' &&
                is_hex(lit.substr(3, lit.size() - 4)) && bytea_cast_at(sql, e)) {
                out.append("X'").append(lit.substr(3, lit.size() - 4)).push_back('\'');
                // Seven is the length of "::bytea", skipped because the X'' literal already is a
                // blob.
                i = e + 7;
            } else {
                out.append(lit);
                i = e;
            }
        } else {
            out.push_back(ch);
            ++i;
        }
    }
    return out;
}

// Produces the hex text form, lower case and two digits per byte, e.g. bytes 0x0a 0xff give
// "\x0aff".
std::string pg_bytea_text(std::string_view bytes) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 + bytes.size() * 2);
    out += "\\x";
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

// Only the hex form is accepted: a leading backslash and x, then an even number of hex digits, so
// "\x4a" gives the single byte 74. On a bad digit false is returned and `out` keeps the bytes
// decoded so far.
bool pg_bytea_decode(std::string_view text, std::string* out) {
    if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
    out->clear();
    out->reserve((text.size() - 2) / 2);
    for (size_t i = 2; i < text.size(); i += 2) {
        const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}
