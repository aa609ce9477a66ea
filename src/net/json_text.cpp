// json_text.cpp - the framing scan of JSON requests and the text helpers of
// the JSON protocol: unescaping the SQL of a request, escaping texts into a
// reply.
//
// Replies are always valid JSON, whatever bytes the database holds: control
// characters are escaped and bytes that are not valid UTF-8 are replaced by
// U+FFFD, as a JSON text must be UTF-8. Valid text passes byte for byte.
#include <cstdint>

#include "net/json.h"

namespace {

// JSON whitespace only (space, tab, CR, LF); json_scan_object skips these before the opening brace
// and allows them as the only control bytes outside strings.
bool is_blank(unsigned char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

// The -1 for a non-hex character is what makes read_hex stop.
int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    // Code points above U+10FFFF, reachable through an eight-digit \U escape, are written as
    // U+FFFD instead.
    if (cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Four bytes carry 21 bits; for example U+1F600 gives F0 9F 98 80.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Up to `max` hex digits from text[*i]; the count read in *digits.
uint32_t read_hex(std::string_view text, size_t* i, int max, int* digits) {
    uint32_t v = 0;
    *digits = 0;
    // Reading stops at `max` digits, at the first non-hex character or at the end, with *i just
    // past the last digit; so "\x4G" takes one digit and leaves G as plain text.
    while (*digits < max && *i < text.size()) {
        const int h = hex_value(text[*i]);
        if (h < 0) break;
        v = v * 16 + static_cast<uint32_t>(h);
        ++*i;
        ++*digits;
    }
    return v;
}

// After a high surrogate from \u: a following \u low surrogate joins it.
uint32_t join_surrogate(std::string_view text, size_t* i, uint32_t high) {
    if (*i + 6 > text.size() || text[*i] != '\\' || text[*i + 1] != 'u') return high;
    size_t j = *i + 2;
    int digits = 0;
    const uint32_t low = read_hex(text, &j, 4, &digits);
    if (digits != 4 || low < 0xDC00 || low > 0xDFFF) return high;
    *i = j;
    // For example, D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The escape at text[*i] (just past the backslash), appended to `out`.
void decode_escape(std::string_view text, size_t* i, std::string& out) {
    const char ch = text[*i];
    ++*i;
    switch (ch) {
        case 'a':
            out += '\a';
            return;
        case 'b':
            out += '\b';
            return;
        case 'f':
            out += '\f';
            return;
        case 'n':
            out += '\n';
            return;
        case 'r':
            out += '\r';
            return;
        case 't':
            out += '\t';
            return;
        case 'v':
            out += '\v';
            return;
        default:
            break;
    }
    if (ch == 'x' || ch == 'u' || ch == 'U') {
        int digits = 0;
        uint32_t cp = read_hex(text, i, ch == 'x' ? 2 : (ch == 'u' ? 4 : 8), &digits);
        // With no hex digits after it, the letter is kept as text, so "\xZ" decodes to "xZ".
        if (digits == 0) {
            out += ch;
            return;
        }
        if (ch == 'u' && digits == 4 && cp >= 0xD800 && cp <= 0xDBFF)
            cp = join_surrogate(text, i, cp);
        append_utf8(out, cp);
        return;
    }
    // Up to three octal digits are read; for example \101 gives 65 ('A'), and the mask turns \777
    // (511) into the single byte 0xFF.
    if (ch >= '0' && ch <= '7') {
        unsigned value = static_cast<unsigned>(ch - '0');
        for (int n = 1; n < 3 && *i < text.size() && text[*i] >= '0' && text[*i] <= '7'; ++n)
            value = value * 8 + static_cast<unsigned>(text[(*i)++] - '0');
        out += static_cast<char>(value & 0xFF);
        return;
    }
    out += ch;
}

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    // 0x7F >> n keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three,
    // 0x07 for four.
    uint32_t cp = b0 & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values past U+10FFFF (such as F4 90 80 80) and surrogates are rejected; lead
    // bytes C0, C1 and F5 and above were already excluded.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

const char* two_char_escape(unsigned char ch) {
    switch (ch) {
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case '"':
            return "\\\"";
        case '/':
            return "\\/";
        case '\\':
            return "\\\\";
        default:
            return nullptr;
    }
}

}  // namespace

JsonScanResult json_scan_object(JsonScan* scan, const char* text, size_t len, size_t* end) {
    // scan->pos and the other scan fields persist between calls, so a request arriving in pieces
    // resumes where the last call stopped.
    for (; scan->pos < len; ++scan->pos) {
        const auto ch = static_cast<unsigned char>(text[scan->pos]);
        if (scan->in_string) {
            // Inside a string every byte is accepted, and an escaped quote does not end it.
            if (scan->escape)
                scan->escape = false;
            else if (ch == '\\')
                scan->escape = true;
            else if (ch == '"')
                scan->in_string = false;
            continue;
        }
        // Before the opening brace only blanks may appear; an array or bare value at the top is
        // invalid.
        if (!scan->opened) {
            if (is_blank(ch)) continue;
            if (ch != '{') return JSON_SCAN_INVALID;
            scan->opened = true;
            scan->depth = 1;
            continue;
        }
        if (ch == '"') {
            scan->in_string = true;
        } else if (ch == '{' || ch == '[') {
            // Braces and brackets share one depth count.
            ++scan->depth;
        } else if (ch == '}' || ch == ']') {
            if (--scan->depth == 0) {
                *end = ++scan->pos;
                return JSON_SCAN_DONE;
            }
        } else if ((ch < 32 && !is_blank(ch)) || ch >= 127) {
            return JSON_SCAN_INVALID;
        }
    }
    // The bytes so far can still begin an object; call again once more arrive.
    return JSON_SCAN_MORE;
}

std::string kestrix_json_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char ch = text[i++];
        // A backslash as the very last byte is kept as is.
        if (ch != '\\' || i >= text.size()) {
            out += ch;
            continue;
        }
        decode_escape(text, &i, out);
    }
    return out;
}

void fast_strncat_json(std::string& out, std::string_view text) {
    static const char HEX[] = "0123456789abcdef";
    for (size_t i = 0; i < text.size();) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (const char* esc = two_char_escape(ch)) {
            out += esc;
            ++i;
        } else if (ch < 0x20) {
            out += "\\u00";
            out += HEX[ch >> 4];
            out += HEX[ch & 15];
            ++i;
        } else if (ch < 0x80) {
            out += static_cast<char>(ch);
            ++i;
        } else if (const size_t n = utf8_sequence(text, i)) {
            out.append(text.data() + i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        }
    }
}

void json_append_message(std::string& out, std::string_view message) {
    std::string replaced(message);
    // Quotes alternate, first '<' then '>', so say "x" becomes say <x>; an odd count leaves a
    // trailing '<'.
    bool open = true;
    for (char& ch : replaced) {
        if (ch != '"') continue;
        ch = open ? '<' : '>';
        open = !open;
    }
    fast_strncat_json(out, replaced);
}
