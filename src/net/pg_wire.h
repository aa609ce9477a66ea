// pg_wire.h - the PostgreSQL frontend/backend protocol (version 3) as pure
// functions over bytes: framing of the messages a client sends, reading
// their fields with bounds checks, building the messages the server sends,
// SQLSTATE codes for the server's errors, and splitting a query text into
// statements. Nothing here touches a socket or a session, so every rule can
// be tested (and fuzzed) on bytes alone.
//
// Invariant: a field is only ever read inside the message that carries it;
// a length or count that reaches past the end makes the reader fail, never
// read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Start-up codes (the second word of an untyped start-up message).
constexpr uint32_t PG_PROTOCOL_3 = 196608;  // 3.0
constexpr uint32_t PG_SSL_REQUEST = 80877103;
constexpr uint32_t PG_GSSENC_REQUEST = 80877104;
constexpr uint32_t PG_CANCEL_REQUEST = 80877102;

// Type OIDs the server sends and understands.
enum : uint32_t {
    PG_OID_BOOL = 16,
    PG_OID_BYTEA = 17,
    PG_OID_INT8 = 20,
    PG_OID_INT2 = 21,
    PG_OID_INT4 = 23,
    PG_OID_TEXT = 25,
    PG_OID_FLOAT4 = 700,
    PG_OID_FLOAT8 = 701,
    PG_OID_UNKNOWN = 705,
    PG_OID_VARCHAR = 1043,
};

// Largest start-up message (user, database and a few options fit easily).
constexpr size_t PG_MAX_STARTUP = 10000;
// Largest message before login (a password message).
constexpr size_t PG_MAX_PRELOGIN = 8192;

// Outcome of pg_frame.
enum PgFrameResult {
    PG_FRAME_OK,         // a whole message: type, body
    PG_FRAME_MORE,       // more bytes are needed
    PG_FRAME_TOO_LARGE,  // the announced length exceeds the limit
    PG_FRAME_BAD,        // the announced length is impossible (below 4)
};

struct PgFrame {
    char type = 0;          // 0 for a start-up message
    std::string_view body;  // after the length word
    size_t total = 0;       // bytes the message takes in the input
};

// Frames the message at the start of `in`: a start-up message (no type
// byte) when `startup`, else a typed one. `limit` bounds the whole message.
PgFrameResult pg_frame(std::string_view in, bool startup, size_t limit, PgFrame* out);

// Reads the fields of one message body in order; any read past the end
// makes ok() false for good and answers zero values.
class PgReader {
public:
    explicit PgReader(std::string_view body) : body_(body) {}
    uint8_t u8();
    int16_t i16();
    int32_t i32();
    uint32_t u32() { return static_cast<uint32_t>(i32()); }
    // A NUL-terminated string (without the NUL).
    std::string_view cstr();
    // `n` raw bytes.
    std::string_view bytes(size_t n);
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && pos_ == body_.size(); }
    size_t left() const { return ok_ ? body_.size() - pos_ : 0; }

private:
    std::string_view body_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Appends server messages to `out`: begin() writes the type and room for the
// length, end() fills it in.
class PgWriter {
public:
    explicit PgWriter(std::string& out) : out_(out) {}
    PgWriter& begin(char type);
    PgWriter& i16(int16_t v);
    PgWriter& i32(int32_t v);
    PgWriter& u32(uint32_t v) { return i32(static_cast<int32_t>(v)); }
    PgWriter& cstr(std::string_view s);  // without its NULs
    PgWriter& bytes(std::string_view s);
    PgWriter& byte(char b);
    void end();

private:
    std::string& out_;
    size_t start_ = 0;
};

// Whole messages.
void pg_put_auth(std::string& out, int32_t code);
void pg_put_parameter_status(std::string& out, std::string_view name, std::string_view value);
void pg_put_backend_key(std::string& out, uint32_t id, uint32_t secret);
void pg_put_ready(std::string& out, char status);
void pg_put_command_complete(std::string& out, std::string_view tag);
void pg_put_empty(std::string& out, char type);  // ParseComplete '1', NoData 'n', ...
// ErrorResponse ('E') or NoticeResponse ('N'): severity, SQLSTATE, message.
void pg_put_error(std::string& out, std::string_view severity, std::string_view sqlstate,
                  std::string_view message, char type = 'E');

// The SQLSTATE of a server error: `code` is the session's error code (an
// engine primary result code below 256, or a server code 7xxx), `extended`
// the engine's extended code when known (0 otherwise), `message` its text.
const char* pg_sqlstate(int code, int extended, std::string_view message);

// Splits a query text into its statements (each without the ";" that ends
// it, blank ones dropped), with the engine's notion of a complete statement
// so that trigger bodies stay whole.
std::vector<std::string> pg_split_statements(std::string_view text);

// Client SQL text adapted to the engine where PostgreSQL clients write
// literals the engine does not know: '\x..'::bytea becomes X'..'. Only
// whole literals are rewritten; everything else stays as sent.
std::string pg_adapt_literals(std::string_view sql);

// bytea in text format: "\x" and lower-case hex digits; decoding accepts the
// hex form only and answers false for anything else.
std::string pg_bytea_text(std::string_view bytes);
bool pg_bytea_decode(std::string_view text, std::string* out);
