// json.h - the JSON tokenizer used by the JSON protocol and the start-up
// file reader, the framing scan of JSON requests, and the text helpers of
// the JSON protocol. The tokenizer does not build values: it cuts the text
// into tokens that point back into it (start and end byte offsets), in
// document order, into a caller-supplied array of fixed capacity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

enum JsmnKind { JSMN_PRIMITIVE_OR_STRING = 0, JSMN_OBJECT = 1, JSMN_ARRAY = 2 };

enum JsmnResult {
    JSMN_SUCCESS = 0,
    JSMN_ERROR_NOMEM = -1,  // out of tokens
    JSMN_ERROR_INVAL = -2,  // invalid character
    JSMN_ERROR_PART = -3,   // incomplete text
};

struct jsmntok_t {
    int type;   // JsmnKind
    int start;  // first byte (for strings: after the opening quote); -1 unfilled
    int end;    // one past the last byte (for strings: the closing quote); -1 unfilled
    int size;   // direct children; an object key has its value as its one child
};

struct jsmn_parser {
    size_t pos;            // offset in the text
    unsigned int toknext;  // next token to allocate
    int toksuper;          // open container or key, -1 for none
    jsmntok_t* tokens;
    unsigned int num_tokens;
};

void jsmn_init_parser(jsmn_parser* parser, jsmntok_t* tokens, unsigned int num_tokens);
int jsmn_parse(jsmn_parser* parser, const char* js, size_t len);

// ---------------------------------------------------------------------------
// Framing of JSON requests. A JSON request has no length prefix: it is one
// object, and it is whole when its closing brace has arrived. The scan runs
// over the bytes as they arrive and never looks at a byte twice; it only
// tracks nesting and strings, the tokenizer judges the object once whole.
struct JsonScan {
    bool started = false;  // a byte of the request has been read
    size_t pos = 0;        // bytes scanned so far
    bool opened = false;   // the opening brace was seen
    long depth = 0;        // open objects and arrays
    bool in_string = false;
    bool escape = false;  // the previous byte in a string was a backslash
};

enum JsonScanResult { JSON_SCAN_MORE = 0, JSON_SCAN_DONE = 1, JSON_SCAN_INVALID = -1 };

// Scans text[scan->pos .. len). JSON_SCAN_DONE sets *end to the offset just
// past the closing brace of the object; JSON_SCAN_INVALID when the text
// cannot become a request object (something else than white space before
// the brace, a control byte outside a string, more closing than opening
// brackets).
JsonScanResult json_scan_object(JsonScan* scan, const char* text, size_t len, size_t* end);

// ---------------------------------------------------------------------------
// Text helpers of the JSON protocol.

// Unescapes the contents of a JSON string holding SQL: backslash a b f n r t
// v give their control characters, \xHH (up to 2 digits), \uHHHH (up to 4)
// and \UHHHHHHHH (up to 8) give the code point in UTF-8 (a \u surrogate
// pair gives the one code point it encodes), a backslash and up to 3 octal
// digits give that byte, and a backslash before any other character stands
// for that character (also \x, \u, \U without digits).
std::string kestrix_json_decode(std::string_view text);

// Appends `text` as the contents of a JSON string (without quotes): the
// two-character escapes for backspace, tab, newline, form feed, carriage
// return, double quote, slash and backslash, \u00XX for the other control
// characters, and U+FFFD for each byte that is not part of valid UTF-8, so
// that the result is always valid JSON.
void fast_strncat_json(std::string& out, std::string_view text);

// An error message as the JSON protocol renders it (without quotes):
// double quotes become "<" and ">" in turn, then the text is escaped like
// any JSON string.
void json_append_message(std::string& out, std::string_view message);
