// prepared.cpp - prepared statements, binary parameters and blob streaming
// on top of a Connection (kestrix_client.h).
#include <cstdio>
#include <vector>

#include "kestrix_client.h"

namespace kestrix {

namespace {

// Bind requests above this size are preceded by a NULL bind of the same
// parameter unless a bind already succeeded, so that the server accepts
// them past its command-length limit.
constexpr size_t kLargeBind = 64 * 1024;
// Size of the reusable buffer that add_blob_stream reads the caller's blob through. Each reader
// call asks for at most this many bytes, so a 600 KiB blob takes at least three calls: 256, 256
// and 88 KiB.
constexpr size_t kStreamPiece = 256 * 1024;

// Turns a nonzero reply code into an Error that carries the same code. When the server sent no
// message text, the message becomes "error N"; for example, code 12 gives "error 12".
void check(const Reply& r) {
    if (r.header.code != 0) {
        std::string msg = r.message();
        throw Error(r.header.code, msg.empty() ? "error " + std::to_string(r.header.code) : msg);
    }
}

// Sets only the command and leaves every other request field at its default, for the VM commands
// that need no extra header data.
Request vm_request(uint8_t command) {
    Request r;
    r.command = command;
    return r;
}

// Reads a cursor whose first reply is `rep`, continuing a chunked result
// with CHUNK requests up to the 777 reply.
Cursor read_cursor(Connection& c, Reply rep) {
    // The first reply is checked before anything is decoded, so a failing select throws before the
    // cursor is filled.
    check(rep);
    Cursor out;
    // The first part is decoded with true and every continuation part with false.
    decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags, true,
                       out);
    // One CHUNK request is reused for every continuation because it carries no per-part data.
    Request next;
    next.command = cmd::kChunk;
    next.selector = kChunkOrdinary;
    // The loop runs only while the latest reply had the partial flag, so a one-part result never
    // sends CHUNK.
    while (rep.header.flags & kReplyPartial) {
        rep = c.roundtrip(next);
        // The end reply has a nonzero code, so it must be caught before check, which would
        // otherwise throw it as an error.
        if (rep.header.code == kEndOfChunks) break;
        check(rep);
        decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags,
                           false, out);
    }
    return out;
}

// Copies the connection's protocol and timeout so that bind_zeroblob can pack a request header the
// same way the connection does.
PackContext pack_context(Connection& c) {
    PackContext ctx;
    ctx.protocol = c.protocol();
    ctx.timeout = c.timeout();
    return ctx;
}

}  // namespace

// The format %.17g prints enough significant digits for the text to read back as the same double;
// for example, 0.1 becomes "0.10000000000000001". Forty bytes hold the sign, 17 digits, the point
// and the exponent.
std::string real_text(double v) {
    char text[40];
    snprintf(text, sizeof(text), "%.17g", v);
    return text;
}

// Holds a reference to the connection, so the connection must outlive the statement. The SQL
// travels as the only field of the prepare request.
PreparedStatement::PreparedStatement(Connection& c, std::string_view sql) : c_(c) {
    Request r = vm_request(cmd::kVmPrepare);
    r.fields = {text_field(sql)};
    c_.call(r);
}

// Returns the reply without checking it, so each caller decides what a failure means. Any accepted
// bind sets bound_, and large binds that follow then skip the NULL pre-bind.
Reply PreparedStatement::bind_raw(int index, uint8_t type,
                                  const std::optional<std::string>& value) {
    Request r = vm_request(cmd::kVmBind);
    r.bind_type = type;
    r.bind_index = static_cast<uint16_t>(index);
    // With no value the fields stay empty, which is how a NULL bind is sent.
    if (value) r.fields = {*value};
    Reply rep = c_.roundtrip(r);
    if (rep.header.code == 0) bound_ = true;
    return rep;
}

void PreparedStatement::bind(int index, BindType type, std::string_view value) {
    // Example: binding 100 000 bytes on a fresh statement exceeds 65 536, so a NULL bind of the
    // same index goes first and sets bound_. After any accepted bind, even one for another index,
    // large values go out directly.
    if (value.size() > kLargeBind && !bound_) bind_null(index);
    check(bind_raw(index, static_cast<uint8_t>(type), std::string(value)));
}

// Integers travel as decimal text with their type tag; for example, -42 is sent as "-42".
void PreparedStatement::bind_int(int index, int64_t v) {
    bind(index, BindType::kInt64, std::to_string(v));
}

void PreparedStatement::bind_double(int index, double v) {
    bind(index, BindType::kDouble, real_text(v));
}

void PreparedStatement::bind_text(int index, std::string_view v) {
    bind(index, BindType::kText, v);
}

void PreparedStatement::bind_blob(int index, std::string_view bytes) {
    bind(index, BindType::kBlob, bytes);
}

void PreparedStatement::bind_null(int index) {
    check(bind_raw(index, static_cast<uint8_t>(BindType::kNull), std::nullopt));
}

// The zero-blob bind is packed by hand because the size is not a Request field. The request is
// then sent and its reply received directly, not through roundtrip.
void PreparedStatement::bind_zeroblob(int index, uint32_t size) {
    // The size travels in header bytes 20-23 of a request without a body.
    Request r = vm_request(cmd::kVmBind);
    r.bind_type = static_cast<uint8_t>(BindType::kZeroBlob);
    r.bind_index = static_cast<uint16_t>(index);
    std::string packet = pack_request(r, pack_context(c_));
    // Overwrites the four bytes at offset 20 of the packed header after pack_request has built it.
    put_u32(reinterpret_cast<uint8_t*>(packet.data()) + 20, size);
    c_.send_bytes(packet);
    check(c_.receive());
    bound_ = true;
}

// Execute, select, reset and close each clear bound_ first, so the next large bind after any of
// them is again preceded by a NULL bind.
void PreparedStatement::execute() {
    bound_ = false;
    c_.call(vm_request(cmd::kVmExecute));
}

Cursor PreparedStatement::select() {
    bound_ = false;
    // read_cursor receives the first reply of the select and fetches any remaining parts with
    // CHUNK.
    return read_cursor(c_, c_.roundtrip(vm_request(cmd::kVmSelect)));
}

void PreparedStatement::reset() {
    bound_ = false;
    c_.call(vm_request(cmd::kVmReset));
}

void PreparedStatement::close() {
    bound_ = false;
    c_.call(vm_request(cmd::kVmClose));
}

// Announces the SQL either as EXECUTE with the binary-parameters flag or as a CHUNK BIND announce.
// The later add, add_blob, finish or abort calls must follow on the same connection.
BinaryExecute::BinaryExecute(Connection& c, std::string_view sql, Announce how) : c_(c) {
    Request r;
    if (how == Announce::kExecuteFlag) {
        r.command = cmd::kExecute;
        r.flags = kReqBinaryParams;
    } else {
        r.command = cmd::kChunkBind;
        r.selector = kBindAnnounce;
    }
    r.fields = {text_field(sql)};
    c_.call(r);
}

// Sends each value as one CHUNK BIND data request, with the value's type in bind_type and its
// bytes as the raw body.
void BinaryExecute::add(const BinaryValue& v) {
    Request r;
    r.command = cmd::kChunkBind;
    r.selector = kBindData;
    r.bind_type = static_cast<uint8_t>(v.type);
    r.raw_body = v.bytes;
    c_.call(r);
}

void BinaryExecute::add_blob(std::string_view bytes) {
    Request r;
    r.command = cmd::kChunk;
    r.selector = kChunkOrdinary;
    r.raw_body = std::string(bytes);
    c_.call(r);
}

// Streams a blob of announced size from a caller's reader.
void BinaryExecute::add_blob_stream(uint64_t size, const BlobReader& reader) {
    // The header's body_length is 32 bits, so any size above 4 294 967 295 is refused before
    // anything is sent.
    if (size > UINT32_MAX) throw Error(Error::kUsage, "blob above 4 GiB");
    std::vector<char> piece(kStreamPiece);
    // With a session key, the whole blob is gathered in memory and sent through add_blob as one
    // ordinary request, instead of as a hand-written header followed by raw pieces.
    if (c_.session_key().type != KeyType::kNone) {
        std::string whole;
        whole.reserve(size);
        while (whole.size() < size) {
            // Each read asks for the smaller of the buffer size and the bytes still missing, so
            // the reader is never asked for bytes past the announced size.
            const size_t n =
                reader(piece.data(), std::min<uint64_t>(piece.size(), size - whole.size()));
            if (n == 0) throw Error(Error::kUsage, "blob reader ended before the announced size");
            whole.append(piece.data(), n);
        }
        return add_blob(whole);
    }
    // Without a session key, the header announces the full size up front, so the body can go out
    // piece by piece without being held whole.
    RequestHeader h;
    h.body_length = static_cast<uint32_t>(size);
    h.command = cmd::kChunk;
    h.selector = kChunkOrdinary;
    h.client_version = static_cast<uint8_t>(c_.protocol());
    h.timeout = c_.timeout();
    const auto head = encode_request_header(h);
    c_.send_bytes(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
    for (uint64_t sent = 0; sent < size;) {
        const size_t n = reader(piece.data(), std::min<uint64_t>(piece.size(), size - sent));
        // The server already counts on `size` bytes: a short reader leaves
        // the connection unusable.
        if (n == 0) throw Error(Error::kUsage, "blob reader ended before the announced size");
        c_.send_bytes(std::string_view(piece.data(), n));
        sent += n;
    }
    // One reply answers the whole stream, and it is read only after the last piece.
    check(c_.receive());
}

void BinaryExecute::finish() {
    Request r;
    r.command = cmd::kChunkBind;
    r.selector = kBindEnd;
    c_.call(r);
}

void BinaryExecute::abort() {
    Request r;
    r.command = cmd::kChunkBind;
    r.selector = kBindAbort;
    c_.call(r);
}

// Example: three values make five requests in order: the announce, three data binds and the end.
void execute_binary(Connection& c, std::string_view sql, const std::vector<BinaryValue>& values) {
    BinaryExecute x(c, sql);
    for (const BinaryValue& v : values) x.add(v);
    x.finish();
}

}  // namespace kestrix
