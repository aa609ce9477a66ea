// connection.cpp - one server connection: packing and reading requests and
// replies, the login handshakes, and the query helpers on top of them.
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <chrono>
#include <cstring>

#include "kestrix_client.h"
#include "login_proof.h"

namespace kestrix {

namespace {

// Payloads from this size on reuse the recycled buffer.
constexpr size_t kRecycleSize = 64 * 1024;

// Carries requests and replies over one socket and builds the login, query, cancel and close
// exchanges on top of them. send packs a Request, using the session key once one exists. receive
// reads the fixed header, and read_payload then bounds, reads, deciphers and inflates the payload.
// call turns a non-zero reply code into an Error. A successful encrypted login sets key_, which
// every later send and read_payload relies on. Multi-reply results are continued with CHUNK
// requests until a reply lacks the partial flag or brings the end-of-chunks code. Large payload
// buffers go back through recycle into spare_ so the next read can reuse them.
std::string_view as_view(const Digest& d) {
    return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The stated size is checked against the limit before allocating, so a header cannot force an
// allocation above max_reply; the data must inflate to exactly that size, otherwise kProtocol is
// thrown.
std::string inflate_payload(const std::string& in, uint32_t size, uint32_t limit) {
    if (size > limit) throw Error(Error::kProtocol, "inflated reply above the size limit");
    std::string out(size, '\0');
    uLongf len = size;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                   reinterpret_cast<const Bytef*>(in.data()),
                   static_cast<uLong>(in.size())) != Z_OK ||
        len != size)
        throw Error(Error::kProtocol, "compressed reply does not inflate to its stated size");
    return out;
}

// Token logins use command numbers shifted by kTokenOffset; without a token the base command is
// sent.
uint8_t token_variant(uint8_t command, const LoginOptions& o) {
    return o.token ? static_cast<uint8_t>(command + cmd::kTokenOffset) : command;
}

}  // namespace

std::string Reply::message() const {
    // The text ends at the first NUL; a payload without a NUL is returned whole.
    return payload.substr(0, payload.find('\0'));
}

Connection Connection::open(const std::string& host, int port, ConnectOptions opts) {
    Socket s = Socket::connect(host, port, opts.io_timeout_ms);
    // TLS starts before the Connection is built, and the host name is passed along for the server
    // check.
    if (opts.tls.enabled) s.start_tls(opts.tls, host);
    return Connection(std::move(s), opts);
}

void Connection::send(const Request& r) {
    PackContext ctx;
    ctx.protocol = opts_.protocol;
    ctx.timeout = opts_.timeout_s;
    // Once a session key is agreed, each request is enciphered with a fresh random IV.
    if (key_.type != KeyType::kNone) {
        ctx.key = &key_;
        ctx.iv = random_iv();
    }
    sock_.write_all(pack_request(r, ctx));
}

void Connection::send_bytes(std::string_view bytes) {
    sock_.write_all(bytes);
}

std::string Connection::read_payload(const ReplyHeader& h) {
    // The length is checked before any allocation or read.
    if (h.payload_length > opts_.max_reply)
        throw Error(Error::kProtocol, "reply payload above the size limit");
    std::string payload;
    // Only large payloads take over the spare buffer, whose kept capacity lets resize avoid a
    // fresh allocation.
    if (h.payload_length >= kRecycleSize) payload.swap(spare_);
    payload.resize(h.payload_length);
    sock_.read_exact(payload.data(), payload.size());
    // End-of-chunks replies and empty payloads are never deciphered, even when the header marks
    // encryption.
    if (h.encryption != 0 && !payload.empty() && h.code != kEndOfChunks) {
        if (key_.type == KeyType::kNone)
            throw Error(Error::kProtocol, "enciphered reply without a session key");
        payload = open_with_key(key_, payload);
    }
    // Inflating comes after deciphering, so the compressed data is the plaintext, and its inflated
    // size is bounded by max_reply as well.
    if (h.flags & kReplyCompressed)
        payload = inflate_payload(payload, h.uncompressed_size, opts_.max_reply);
    return payload;
}

void Connection::recycle(std::string&& payload) {
    // Only the largest buffer is kept: a buffer no bigger than spare_ is dropped, so at most one
    // is held.
    if (payload.capacity() >= kRecycleSize && payload.capacity() > spare_.capacity()) {
        spare_ = std::move(payload);
        // clear empties the string but keeps its capacity for the next large reply.
        spare_.clear();
    }
}

Reply Connection::receive() {
    std::array<uint8_t, kHeaderSize> raw;
    sock_.read_exact(reinterpret_cast<char*>(raw.data()), raw.size());
    auto h = decode_reply_header(raw);
    // decode_reply_header yields nothing when the header signature does not match.
    if (!h) throw Error(Error::kProtocol, "reply without signature");
    Reply r;
    r.header = *h;
    r.payload = read_payload(*h);
    return r;
}

Reply Connection::call(const Request& r) {
    Reply rep = roundtrip(r);
    if (rep.header.code != 0) {
        std::string msg = rep.message();
        // An error reply without text gets "error N", built from its code.
        throw Error(rep.header.code,
                    msg.empty() ? "error " + std::to_string(rep.header.code) : msg);
    }
    return rep;
}

void Connection::login(const LoginOptions& o) {
    if (o.key == KeyType::kNone)
        clear_login(o);
    else
        encrypted_login(o);
}

void Connection::clear_login(const LoginOptions& o) {
    Request p1;
    p1.command = token_variant(cmd::kClearPhase1, o);
    p1.fields = {text_field(clear_user_proof(opts_.protocol, o.user))};
    Reply challenge = call(p1);
    // Phase 2 is built from this challenge, so any other length stops the login with kProtocol.
    if (challenge.payload.size() != 20)
        throw Error(Error::kProtocol, "login challenge is not 20 bytes");
    Request p2;
    p2.command = token_variant(cmd::kClearPhase2, o);
    p2.fields = {
        std::string(as_view(clear_response(challenge.payload, password_digest(o.password))))};
    if (o.token) p2.fields.push_back(text_field(*o.token));
    call(p2);
}

void Connection::encrypted_login(const LoginOptions& o) {
    const Digest d = password_digest(o.password);
    const Digest rc = random_digest();
    const Iv iv = random_iv();
    const auto type = static_cast<uint8_t>(o.key);
    Request p1;
    p1.command = cmd::kEnvelope;
    p1.selector = token_variant(cmd::kEncryptPhase1, o);
    p1.encryption_byte = type;
    p1.fields = {text_field(encrypted_user_proof(opts_.protocol, o.user, iv)),
                 seal_random(d, rc, iv)};
    Reply answer = call(p1);
    // open_random yields nothing when the server's answer does not prove knowledge of the digest,
    // and the login stops before any key is derived.
    auto rs = open_random(d, answer.payload);
    if (!rs) throw Error(Error::kProtocol, "server proof of the password digest does not match");

    // The session key combines the password digest with both sides' randoms: rc from this side and
    // rs from the server.
    SessionKey key{o.key, derive_session_key(o.key, d, rc, *rs)};
    Request p2;
    p2.command = cmd::kEnvelope;
    p2.selector = token_variant(cmd::kEncryptPhase2, o);
    p2.encryption_byte = type;
    p2.fields = {seal_with_key(key, as_view(sha1(o.password)), random_iv())};
    if (o.token) p2.fields.push_back(seal_with_key(key, text_field(*o.token), random_iv()));
    // key_ is set before phase 2 is sent, so read_payload can decipher its reply; on any failure
    // it is reset to the empty key and the exception continues.
    key_ = key;
    try {
        call(p2);
    } catch (...) {
        key_ = SessionKey{};
        throw;
    }
}

void Connection::execute(std::string_view sql, bool compress) {
    Request r;
    r.command = cmd::kExecute;
    r.fields = {text_field(sql)};
    r.compress = compress;
    call(r);
}

Cursor Connection::select(std::string_view sql, SelectOptions opts) {
    Request r;
    r.command = cmd::kSelect;
    // The same flags are reused on every CHUNK request of this result.
    r.flags = static_cast<uint8_t>((opts.server_side ? kReqServerSide : 0) |
                                   (opts.compressed ? kReqCompressed : 0));
    r.fields = {text_field(sql)};
    Reply rep = call(r);
    Cursor c;
    // Only the first reply carries column metadata; the later ones are decoded with first false
    // and add rows only.
    decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags, true, c);
    Request next;
    next.command = cmd::kChunk;
    next.selector = kChunkOrdinary;
    next.flags = r.flags;
    while (rep.header.flags & kReplyPartial) {
        // Before rep is overwritten, its buffer goes to spare_ so the next read_payload can reuse
        // it.
        recycle(std::move(rep.payload));
        rep = roundtrip(next);
        // The end-of-chunks code ends the result with no rows.
        if (rep.header.code == kEndOfChunks) break;
        if (rep.header.code != 0) throw Error(rep.header.code, rep.message());
        decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags,
                           false, c);
    }
    recycle(std::move(rep.payload));
    return c;
}

void Connection::ping() {
    Request r;
    r.command = cmd::kPing;
    call(r);
}

uint64_t Connection::select_each(std::string_view sql, const RowSink& sink, SelectOptions opts) {
    Request r;
    r.command = cmd::kSelect;
    r.flags = static_cast<uint8_t>((opts.server_side ? kReqServerSide : 0) |
                                   (opts.compressed ? kReqCompressed : 0));
    r.fields = {text_field(sql)};
    Reply rep = call(r);
    Cursor c;
    decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags, true, c);
    // Rows are counted reply by reply, because c.rows is cleared between calls to sink.
    uint64_t rows = c.rows.size();
    Request next;
    next.command = cmd::kChunk;
    next.selector = kChunkOrdinary;
    next.flags = r.flags;
    bool more = (rep.header.flags & kReplyPartial) != 0;
    try {
        sink(c);
        while (more) {
            recycle(std::move(rep.payload));
            rep = roundtrip(next);
            if (rep.header.code == kEndOfChunks) break;
            if (rep.header.code != 0) throw Error(rep.header.code, rep.message());
            more = (rep.header.flags & kReplyPartial) != 0;
            // Only the rows are cleared; the columns from the first reply stay, and later replies
            // are checked against them.
            c.rows.clear();
            decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags,
                               false, c);
            rows += c.rows.size();
            sink(c);
        }
    } catch (const Error&) {
        throw;
    } catch (...) {
        // The sink stopped: drain what the server still holds for this result.
        while (more) {
            recycle(std::move(rep.payload));
            rep = roundtrip(next);
            if (rep.header.code != 0) break;
            more = (rep.header.flags & kReplyPartial) != 0;
        }
        throw;
    }
    return rows;
}

namespace {

void put_be32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

CancelKey Connection::cancel_key() {
    Request r;
    r.command = cmd::kCancelKey;
    Reply rep = call(r);
    if (rep.payload.size() != 8) throw Error(Error::kProtocol, "cancel key reply of wrong size");
    // Reads four payload bytes as a big-endian number.
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(rep.payload[at + i]);
        return v;
    };
    // The first four bytes are the session id and the last four the secret.
    return {be32(0), be32(4)};
}

void Connection::cancel(const std::string& host, int port, const CancelKey& key,
                        ConnectOptions opts) {
    Connection conn = open(host, port, opts);
    Request r;
    r.command = cmd::kCancel;
    std::string id, secret;
    put_be32(id, key.id);
    put_be32(secret, key.secret);
    r.fields = {id, secret};
    conn.send(r);
    // Waits for the server to close the connection, 5000 ms when no I/O time-out is set; the
    // result is not checked.
    conn.wait_closed(opts.io_timeout_ms > 0 ? opts.io_timeout_ms : 5000);
}

void Connection::close() {
    Request r;
    r.command = cmd::kClose;
    Reply rep = roundtrip(r);
    // The socket is reset before the code is checked, so it is closed even when the reply is an
    // error.
    sock_.reset();
    if (rep.header.code != 0) throw Error(rep.header.code, rep.message());
}

bool Connection::wait_closed(int ms) {
    using clock = std::chrono::steady_clock;
    auto until = clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (sock_.is_open()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock_.fd(), POLLIN, 0};
        // A poll time-out or failure goes round the loop again, where the deadline check then
        // returns false.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = recv(sock_.fd(), buf, sizeof(buf), MSG_DONTWAIT);
        // Data read here is discarded: 0 bytes means the peer closed, and a hard error also counts
        // as closed, while EAGAIN and EINTR keep waiting.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return true;
}

bool Connection::readable(int ms) {
    pollfd p{sock_.fd(), POLLIN, 0};
    // poll also reports hang-up and error events, so a closed peer answers true as well.
    return poll(&p, 1, ms) > 0;
}

}  // namespace kestrix
