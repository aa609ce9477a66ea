// socket.cpp - the transport of a session: protocol detection on the first
// request, reading one request in as many pieces as it arrives, and writing
// one reply.
//
// Reads never wait. socket_read takes what the socket holds; while the
// header or the body is incomplete it keeps the bytes in the session and
// returns, and the worker hands the session back to the event queue, which
// wakes a worker again when more bytes arrive. A request is dispatched only
// when its header and its whole body are in: a peer that closes in the middle
// drops the request and the session.
//
// Sizes come from the peer, so nothing is reserved on their word: a header is
// checked against the limit of the session's state (a few KiB before login,
// MAX_COMMANDLEN or the transfer ceiling after) before the body is read, and
// the input buffer then grows with the bytes that actually arrive, doubling
// up to the announced length.
//
// Writes go out as far as the socket takes them; when it is full the worker
// waits for room, and gives up after the session's ping time-out without any
// progress. All I/O goes through the session's Transport, so a TLS transport
// only has to provide its own read/write/close.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "net/client.h"
#include "net/json.h"
#include "net/pg_protocol.h"
#include "net/tls_transport.h"
#include "net/wire.h"
#include "query/blob.h"
#include "server/log.h"
#include "server/settings.h"

namespace {

// Consecutive failed reads or writes that make an error fatal anyway.
constexpr int MAX_FRUITLESS_CALLS = 100;
// Smallest step of the input buffer's growth.
constexpr size_t MIN_BUFFER_STEP = 1024;
// A reply write waits for room in steps of this many milliseconds.
constexpr int WRITE_WAIT_MS = 1000;
// Largest JSON request of a logged-in session, in bytes.
constexpr size_t JSON_MAX_REQUEST = 0x4FFFFF;
// Tokens of a JSON request: the object and at most four members.
constexpr unsigned int JSON_NTOKENS = 10;
const char* const JSON_TOO_LARGE = "Maximum size for a JSON command reached (5MB).";
const char* const JSON_TOO_LARGE_LOGIN =
    "Maximum size for a JSON command before login reached (8KB).";

ssize_t tcp_read(client* c, void* buf, size_t len) {
    return recv(c->fd, buf, len, MSG_DONTWAIT);
}

ssize_t tcp_writev(client* c, const struct iovec* iov, int count) {
    struct msghdr msg {};
    msg.msg_iov = const_cast<struct iovec*>(iov);
    msg.msg_iovlen = static_cast<size_t>(count);
    return sendmsg(c->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void tcp_close(client* c) {
    client_closesocket(c);
}

size_t tcp_buffered(const client*) {
    return 0;  // the kernel holds what has arrived, and wakes the session for it
}

enum ReadOutcome { READ_DONE, READ_WAIT, READ_FAILED };

// Reads what is pending, at most `len` bytes, into `buf`: READ_DONE with
// `*got` > 0, READ_WAIT when nothing is pending, READ_FAILED when the session
// must end (peer closed, fatal error, disconnect from another thread).
ReadOutcome read_some(client* c, unsigned char* buf, size_t len, size_t* got) {
    int fruitless = 0;
    for (;;) {
        ssize_t n = c->transport->read(c, buf, len);
        if (c->is_disconnecting) return READ_FAILED;
        if (n > 0) {
            *got = static_cast<size_t>(n);
            settings.bytes_received.fetch_add(static_cast<uint64_t>(n));
            return READ_DONE;
        }
        if (n == 0) return READ_FAILED;  // peer closed: what was read is dropped
        if (errno == EAGAIN || errno == EWOULDBLOCK) return READ_WAIT;
        if (errno == EINTR) continue;
        if (fatal_socket_error(c) || ++fruitless >= MAX_FRUITLESS_CALLS) return READ_FAILED;
    }
}

// Checks the whole header and fixes the body length. Answers 0 when the
// session was refused (the reply is sent and the session disconnected).
int client_checkheader(client* c) {
    if (!wire_has_signature(c->req_header, HEADER_SIZE)) {
        log_client(c, "Wrong header received from client", "ERROR", 10, 0);
        client_disconnect(c);
        return 0;
    }
    c->body_len = wire_be32(c->req_header + 4);
    const bool carries_value = request_carries_value(c, c->req_header[8]);
    uint32_t limit = static_cast<uint32_t>(settings.max_commandlen);
    if (carries_value) limit = std::max(limit, blob_value_limit());
    if (c->login_state != LOGIN_DONE) {
        limit = std::min(limit, PRELOGIN_MAX_BODY);
    } else if (carries_value && c->body_len > limit) {
        // A value too large to hold: its bytes are read and dropped, and
        // the request is answered with an error; the session goes on.
        c->body_refused = true;
        return 1;
    }
    if (c->body_len > limit) {
        c->no_rearm = 1;
        client_sendreply(c, ERR_SQLITE, "Maximum size of allowed command reached.");
        client_disconnect(c);
        return 0;
    }
    return 1;
}

ReadOutcome read_header(client* c) {
    while (c->header_got < HEADER_SIZE) {
        size_t got = 0;
        ReadOutcome r =
            read_some(c, c->req_header + c->header_got, HEADER_SIZE - c->header_got, &got);
        if (r != READ_DONE) return r;
        c->header_got += got;
        if (c->header_got >= 4 && !wire_has_signature(c->req_header, c->header_got)) {
            log_client(c, "Wrong header received from client", "ERROR", 10, 0);
            return READ_FAILED;
        }
    }
    if (!client_checkheader(c)) return READ_FAILED;
    c->header_done = true;
    return READ_DONE;
}

// Makes room for more body bytes: doubles the buffer, at least to the
// minimum buffer size, never beyond the announced body.
bool grow_inbuf(client* c) {
    const size_t body = c->body_len;
    size_t want = std::max({c->inbuf.size() * 2, MIN_BUFFER_STEP,
                            static_cast<size_t>(std::max(settings.min_buffer_size.load(), 0))});
    want = std::min(want, body);
    try {
        c->inbuf.resize(want);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Reads the body of a refused request into a scratch area, keeping nothing.
ReadOutcome drop_body(client* c) {
    unsigned char sink[65536];
    while (c->inbuf_used < c->body_len) {
        size_t got = 0;
        const size_t room = std::min<size_t>(sizeof(sink), c->body_len - c->inbuf_used);
        ReadOutcome r = read_some(c, sink, room, &got);
        if (r != READ_DONE) return r;
        c->inbuf_used += got;
    }
    return READ_DONE;
}

ReadOutcome read_body(client* c) {
    if (c->body_refused) return drop_body(c);
    while (c->inbuf_used < c->body_len) {
        if (c->inbuf_used >= c->inbuf.size() && !grow_inbuf(c)) return READ_FAILED;
        const size_t room = std::min<size_t>(c->inbuf.size(), c->body_len) - c->inbuf_used;
        size_t got = 0;
        ReadOutcome r = read_some(c, c->inbuf.data() + c->inbuf_used, room, &got);
        if (r != READ_DONE) return r;
        c->inbuf_used += got;
    }
    return READ_DONE;
}

// Continues the request in progress with the bytes that have arrived.
ReadOutcome read_request(client* c) {
    if (!c->header_done) {
        ReadOutcome r = read_header(c);
        if (r != READ_DONE) return r;
    }
    return read_body(c);
}

// JSON requests: one object, framed by its closing brace (json.h). Before
// login an object may not exceed PRELOGIN_MAX_BODY bytes, so a client that
// has not logged in cannot make the server hold more than a login needs;
// after login the limit is JSON_MAX_REQUEST.
size_t json_request_limit(const client* c) {
    return c->login_state == LOGIN_DONE ? JSON_MAX_REQUEST : PRELOGIN_MAX_BODY;
}

// Ends the session after a JSON read failure, with the 7015 reply.
void json_read_refused(client* c, const char* message) {
    c->json_scan = JsonScan{};
    c->json_carry.clear();
    c->no_rearm = 1;
    client_sendreply(c, ERR_GENERIC, message);
    client_disconnect(c);
}

// Begins a JSON request with the bytes left over from the previous one.
void json_begin(client* c) {
    c->json_scan = JsonScan{};
    c->json_scan.started = true;
    c->json_started = std::chrono::steady_clock::now();
    c->json_sql.clear();
    if (c->json_carry.empty()) return;
    c->inbuf.assign(c->json_carry.begin(), c->json_carry.end());
    c->inbuf_used = c->json_carry.size();
    c->inbuf.push_back(0);  // room for the terminating NUL
    c->json_carry.clear();
}

// Makes room for more JSON bytes: doubling, at most `limit` + 1 bytes (the
// byte past the limit tells a text that is too long) and a NUL.
bool json_grow(client* c, size_t limit) {
    if (c->inbuf_used + 1 < c->inbuf.size()) return true;
    size_t want = std::max({c->inbuf.size() * 2, MIN_BUFFER_STEP,
                            static_cast<size_t>(std::max(settings.min_buffer_size.load(), 0))});
    want = std::min(want, limit + 2);
    try {
        c->inbuf.resize(want);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool json_timed_out(const client* c) {
    const double limit = c->timeout > 0 ? c->timeout : 12.0;
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - c->json_started;
    return spent.count() > limit;
}

enum JsonRead { JSON_READ_WAIT, JSON_READ_ENDED, JSON_READ_WHOLE };

// Reads and scans until the object is whole; *end is then its length.
JsonRead json_read_object(client* c, size_t* end) {
    const size_t limit = json_request_limit(c);
    for (;;) {
        const char* text = reinterpret_cast<const char*>(c->inbuf.data());
        const JsonScanResult scan = json_scan_object(&c->json_scan, text, c->inbuf_used, end);
        if (scan == JSON_SCAN_INVALID) {
            client_disconnect(c);
            return JSON_READ_ENDED;
        }
        if ((scan == JSON_SCAN_DONE && *end > limit) ||
            (scan == JSON_SCAN_MORE && c->inbuf_used > limit)) {
            json_read_refused(c,
                              c->login_state == LOGIN_DONE ? JSON_TOO_LARGE : JSON_TOO_LARGE_LOGIN);
            return JSON_READ_ENDED;
        }
        if (scan == JSON_SCAN_DONE) return JSON_READ_WHOLE;
        if (!c->json_scan.opened) {
            // Only white space so far: drop it, the request has not begun.
            c->inbuf_used = 0;
            c->json_scan.pos = 0;
        }
        if (!json_grow(c, limit)) {
            json_read_refused(c, JSON_TOO_LARGE);
            return JSON_READ_ENDED;
        }
        const size_t room = std::min(c->inbuf.size() - 1, limit + 1) - c->inbuf_used;
        size_t got = 0;
        switch (read_some(c, c->inbuf.data() + c->inbuf_used, room, &got)) {
            case READ_WAIT:
                return JSON_READ_WAIT;
            case READ_FAILED:
                client_disconnect(c);
                return JSON_READ_ENDED;
            case READ_DONE:
                break;
        }
        if (c->inbuf_used == 0) c->json_started = std::chrono::steady_clock::now();
        c->inbuf_used += got;
        if (json_timed_out(c)) {
            json_read_refused(c, "A timeout error occurred while reading a JSON command.");
            return JSON_READ_ENDED;
        }
    }
}

// Keeps the bytes after the object for the next request (white space
// between requests is dropped).
void json_keep_rest(client* c, size_t end) {
    size_t from = end;
    while (from < c->inbuf_used && strchr(" \t\r\n", c->inbuf[from]) && c->inbuf[from]) ++from;
    c->json_carry.assign(reinterpret_cast<const char*>(c->inbuf.data()) + from,
                         c->inbuf_used - from);
    c->inbuf_used = end;
    c->inbuf[end] = 0;
}

// Reads one JSON request and dispatches it; true when it was dispatched.
bool socket_read_json(client* c) {
    c->is_json = 1;
    if (!c->json_scan.started) json_begin(c);
    size_t end = 0;
    if (json_read_object(c, &end) != JSON_READ_WHOLE) return false;
    json_keep_rest(c, end);
    c->json_scan = JsonScan{};
    jsmntok_t tokens[JSON_NTOKENS];
    jsmn_parser parser;
    jsmn_init_parser(&parser, tokens, JSON_NTOKENS);
    const char* text = reinterpret_cast<const char*>(c->inbuf.data());
    if (jsmn_parse(&parser, text, end) != JSMN_SUCCESS) {
        client_disconnect(c);  // not a request: no reply
        return false;
    }
    client_update_time(c);
    command_decode_json(c, tokens, JSON_NTOKENS);
    return true;
}

// True when the peer closed the connection without sending anything.
bool peer_left_silently(client* c) {
    unsigned char byte;
    return recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Detects the transport of a new connection. Answers 0 when the session was
// ended, 1 when the request may be read.
int start_connection(client* c) {
    const int detected = detect_protocol(c);
    if (detected < 0) return 0;  // nothing has arrived yet; the session waits
    if (detected == 0 && peer_left_silently(c)) {
        // A peer that leaves without a byte (a port probe, an idle client
        // giving up) made no protocol error: no log line to write for it.
        client_disconnect(c);
        return 0;
    }
    if (detected == 0) {
        log_client(c, "Unable to detect protocol.", "ERROR", 10, 0);
        client_disconnect(c);
        return 0;
    }
    if (settings.ssl_connections_only && settings.tls_enabled && !c->tls) {
        c->no_rearm = 1;
        client_sendreply(c, 7057, "Only SSL connections are currently allowed.");
        client_disconnect(c);
        return 0;
    }
    return 1;
}

// Waits up to WRITE_WAIT_MS for room in the socket; false when none came.
bool wait_writable(client* c) {
    struct pollfd p {
        c->fd, POLLOUT, 0
    };
    int n = poll(&p, 1, WRITE_WAIT_MS);
    return n != 0;  // room, an error to find by writing, or a signal
}

// Drops the pieces written whole, then shortens the first partial one.
void advance_pieces(client* c, size_t done) {
    while (done > 0 && c->iov_count > 0) {
        struct iovec& piece = c->iov[c->iov_first];
        if (done >= piece.iov_len) {
            done -= piece.iov_len;
            ++c->iov_first;
            --c->iov_count;
        } else {
            piece.iov_base = static_cast<char*>(piece.iov_base) + done;
            piece.iov_len -= done;
            done = 0;
        }
    }
}

}  // namespace

const Transport tcp_transport = {"TCP", tcp_read, tcp_writev, tcp_close, tcp_buffered};

int detect_protocol(client* c) {
    unsigned char bytes[9];
    ssize_t n = recv(c->fd, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    if (n < 4) return 0;
    if (wire_has_signature(bytes, static_cast<size_t>(n))) {
        c->protocol_known = 1;
        return 1;
    }
    if (bytes[0] == '{' && bytes[1] == '"' && (bytes[2] | 0x20) == 'c' &&
        (bytes[3] | 0x20) == 'o') {
        c->protocol_known = 1;
        c->is_json = 1;
        return 1;
    }
    if (bytes[0] == 0x16 && settings.tls_server &&
        detect_ssl_protocol(c, bytes, static_cast<size_t>(n))) {
        c->protocol_known = 1;
        return 1;
    }
    return 0;
}

int fatal_socket_error(client* c) {
    if (c->is_disconnecting) return 1;
    int err = errno;
    if (err == ENOENT || err == EBADF || err == EPIPE) return 1;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    if (c->fd < 0 || getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return 1;
    return !(so_error == 0 || so_error == EINTR || so_error == EAGAIN || so_error == EINPROGRESS);
}

namespace {

// PostgreSQL sessions: reads what has arrived, in pieces of PG_READ_STEP
// bytes, and serves the whole messages after every piece, so that a client
// sending many messages at once makes the session hold little more than one
// of them. Framing and its size limits are the protocol module's.
constexpr size_t PG_READ_STEP = 65536;

bool socket_read_pg(client* c) {
    PgSession& s = *c->pg;
    for (;;) {
        if (!pg_serve_input(c)) return false;
        const size_t used = s.in.size();
        try {
            s.in.resize(used + PG_READ_STEP);
        } catch (const std::bad_alloc&) {
            client_disconnect(c);
            return false;
        }
        size_t got = 0;
        const ReadOutcome r =
            read_some(c, reinterpret_cast<unsigned char*>(s.in.data()) + used, PG_READ_STEP, &got);
        s.in.resize(used + got);
        if (r == READ_WAIT) return false;
        if (r == READ_FAILED) {
            client_disconnect(c);
            return false;
        }
    }
}

// Reads one request and dispatches it; true when one was dispatched.
bool socket_read_one(client* c) {
    if (c->is_pg) {
        socket_read_pg(c);  // serves every whole message that arrived
        return false;
    }
    if (!c->header_done && c->header_got == 0 && !c->json_scan.started) {
        // A new request begins.
        client_resetstate(c);
        if (!c->protocol_known && !start_connection(c)) return false;
    }
    if (c->is_json) return socket_read_json(c);
    switch (read_request(c)) {
        case READ_WAIT:
            return false;  // the rest comes with a later wake-up
        case READ_FAILED:
            if (tls_renegotiation_refused(c)) {
                c->no_rearm = 1;
                client_sendreply(c, 7061, "SSL renegotiation initiated by client are not allowed.");
            }
            client_disconnect(c);
            return false;
        case READ_DONE:
            break;
    }
    c->header_got = 0;
    c->header_done = false;
    client_update_time(c);
    if (c->body_refused) {
        c->body_refused = false;
        c->inbuf_used = 0;
        blob_refuse_oversized(c);
        return true;
    }
    command_process(c);
    return true;
}

// Bytes of further requests that arrived with the last one and that the
// socket will not announce again.
bool input_held(const client* c) {
    if (c->is_disconnecting || c->no_rearm || c->fd < 0) return false;
    if (c->is_json) return !c->json_carry.empty();
    return c->transport->buffered && c->transport->buffered(c) > 0;
}

}  // namespace

void socket_read(client* c) {
    while (socket_read_one(c) && input_held(c)) {
    }
}

int socket_write(client* c) {
    if (!c->protocol_known) return 0;
    c->written = 0;
    int fruitless = 0;
    int stalled_ms = 0;
    const int stall_limit_ms = (c->ping_timeout > 0 ? c->ping_timeout : 300) * 1000;
    while (c->fd >= 0 && c->iov_count > 0) {
        ssize_t n = c->transport->writev(c, c->iov + c->iov_first, c->iov_count);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (c->is_disconnecting) return 0;
            if (!wait_writable(c) && (stalled_ms += WRITE_WAIT_MS) >= stall_limit_ms) {
                if (debugging())
                    debug_write("reply not taken for %d seconds, client is forced to disconnect.",
                                stall_limit_ms / 1000);
                client_disconnect(c);
                return 0;
            }
            continue;
        }
        if (n < 0 && fatal_socket_error(c)) {
            client_disconnect(c);
            return 0;
        }
        size_t done = n > 0 ? static_cast<size_t>(n) : 0;
        c->written += done;
        settings.bytes_sent.fetch_add(done);
        if (c->written >= c->to_write) break;
        if (c->is_disconnecting) return 0;
        if (done > 0) stalled_ms = 0;
        if (n <= 0 && ++fruitless >= MAX_FRUITLESS_CALLS) {
            if (debugging())
                debug_write(
                    "failed to write for more than %d times, client is forced to "
                    "disconnect.",
                    MAX_FRUITLESS_CALLS);
            client_disconnect(c);
            return 0;
        }
        advance_pieces(c, done);
    }
    return c->written >= c->to_write ? 1 : 0;
}
