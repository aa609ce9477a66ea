// tls_transport.cpp - the TLS transport of a session: accepting a TLS
// connection whose first bytes are a handshake record, and moving request
// and reply bytes through libtls without ever waiting.
//
// Model. libtls works over two callbacks that read and write the socket
// with MSG_DONTWAIT; "nothing to read" becomes TLS_WANT_POLLIN, which the
// transport answers as EAGAIN, so the request path treats a TLS session like
// a plain one: the worker returns and the socket wakes the session again.
// The handshake is driven by the first reads, over as many wake-ups as it
// takes.
//
// Invariant: nothing decrypted is ever left inside libtls. Every tls_read
// asks for a whole record's worth of plaintext (the largest TLS record) into
// the session's own buffer, and the engine reads a record at a time from the
// socket, so bytes that arrived but were not handed to the request path are
// either still in the socket (which then stays readable and wakes the
// session) or in `plain` (which `buffered` reports, and the worker serves
// before it returns the session).
//
// Renegotiation. The read callback walks the record headers of what arrives
// (5 bytes: type, version, length). A handshake record after the handshake
// completed is the client starting a new handshake; each one raises
// `tls_handshakes`. While SSL_DISABLE_RENEGOTATION is on, a read on a
// session whose count is above one fails, and the request path answers 7061
// and ends the session.
#include <poll.h>
#include <sys/socket.h>
#include <tls.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "net/client.h"
#include "net/tls_transport.h"
#include "server/log.h"
#include "server/settings.h"

struct TlsSession {
    struct tls* ctx = nullptr;
    bool handshake_done = false;
    bool renegotiation_refused = false;
    std::vector<unsigned char> plain;  // decrypted bytes not yet taken: [plain_pos, plain_end)
    size_t plain_pos = 0;
    size_t plain_end = 0;
    unsigned char record_header[5] = {};  // of the incoming record being walked
    size_t record_header_got = 0;
    size_t record_body_left = 0;
};

namespace {

// The largest plaintext of one TLS record.
constexpr size_t PLAIN_SIZE = 16384;
// Replies are written in pieces of at most this size, gathered from the
// reply's parts, so that a small reply is one record.
constexpr size_t GATHER_SIZE = 16384;
// How long a read waits for room to send handshake bytes, in steps.
constexpr int SEND_WAIT_MS = 1000;
constexpr int SEND_WAIT_STEPS = 10;
constexpr unsigned char RECORD_HANDSHAKE = 22;

// Walks the record headers of raw bytes read from the peer.
void walk_records(client* c, TlsSession* s, const unsigned char* bytes, size_t n) {
    while (n > 0) {
        if (s->record_body_left > 0) {
            const size_t take = std::min(n, s->record_body_left);
            s->record_body_left -= take;
            bytes += take;
            n -= take;
            continue;
        }
        s->record_header[s->record_header_got++] = *bytes++;
        --n;
        if (s->record_header_got < sizeof(s->record_header)) continue;
        s->record_header_got = 0;
        s->record_body_left = (static_cast<size_t>(s->record_header[3]) << 8) | s->record_header[4];
        if (s->record_header[0] == RECORD_HANDSHAKE && s->handshake_done) ++c->tls_handshakes;
    }
}

ssize_t raw_read(struct tls*, void* buf, size_t len, void* arg) {
    client* c = static_cast<client*>(arg);
    const ssize_t n = recv(c->fd, buf, len, MSG_DONTWAIT);
    if (n > 0) {
        walk_records(c, c->tls_session, static_cast<unsigned char*>(buf), static_cast<size_t>(n));
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return TLS_WANT_POLLIN;
    return n;
}

ssize_t raw_write(struct tls*, const void* buf, size_t len, void* arg) {
    client* c = static_cast<client*>(arg);
    const ssize_t n = send(c->fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return TLS_WANT_POLLOUT;
    return n;
}

// Waits for the socket to be ready for `events`; false when it was not
// within `ms`.
bool wait_socket(const client* c, short events, int ms) {
    struct pollfd p {
        c->fd, events, 0
    };
    return poll(&p, 1, ms) > 0;
}

// The session cannot carry more bytes: EPIPE tells the request path so.
ssize_t broken() {
    errno = EPIPE;
    return -1;
}

ssize_t would_block() {
    errno = EAGAIN;
    return -1;
}

// Runs a libtls call that may need to send while reading (handshake
// messages): waits for room in bounded steps. Answers the call's last result.
template <typename Call>
ssize_t with_send_room(const client* c, Call call) {
    ssize_t rc = call();
    for (int i = 0; rc == TLS_WANT_POLLOUT && i < SEND_WAIT_STEPS; ++i) {
        if (c->is_disconnecting) break;
        wait_socket(c, POLLOUT, SEND_WAIT_MS);
        rc = call();
    }
    return rc;
}

// Drives the handshake; 1 when it is complete, or the read's answer.
ssize_t finish_handshake(client* c, TlsSession* s) {
    const ssize_t rc = with_send_room(c, [s] { return tls_handshake(s->ctx); });
    if (rc == TLS_WANT_POLLIN) return would_block();
    if (rc != 0) {
        const char* why = tls_error(s->ctx);
        std::string text = std::string("TLS handshake failed: ") + (why ? why : "unknown error");
        log_client(c, text.c_str(), "ERROR", 10, 0);
        return broken();
    }
    s->handshake_done = true;
    c->tls_handshakes = 1;
    return 1;
}

bool renegotiation_refused(client* c, TlsSession* s) {
    if (c->tls_handshakes > 1 && settings.ssl_disable_renegotiation)
        s->renegotiation_refused = true;
    return s->renegotiation_refused;
}

size_t take_plain(TlsSession* s, void* buf, size_t len) {
    const size_t n = std::min(len, s->plain_end - s->plain_pos);
    memcpy(buf, s->plain.data() + s->plain_pos, n);
    s->plain_pos += n;
    return n;
}

ssize_t tls_transport_read(client* c, void* buf, size_t len) {
    TlsSession* s = c->tls_session;
    if (!s || !s->ctx) return broken();
    if (s->plain_pos < s->plain_end) return static_cast<ssize_t>(take_plain(s, buf, len));
    if (!s->handshake_done) {
        const ssize_t rc = finish_handshake(c, s);
        if (rc != 1) return rc;
    }
    if (renegotiation_refused(c, s)) return broken();
    if (s->plain.size() < PLAIN_SIZE) {
        try {
            s->plain.resize(PLAIN_SIZE);
        } catch (const std::bad_alloc&) {
            return broken();
        }
    }
    const ssize_t n =
        with_send_room(c, [s] { return tls_read(s->ctx, s->plain.data(), s->plain.size()); });
    if (renegotiation_refused(c, s)) return broken();
    if (n == TLS_WANT_POLLIN) return would_block();
    if (n <= 0) return n == 0 ? 0 : broken();
    s->plain_pos = 0;
    s->plain_end = static_cast<size_t>(n);
    return static_cast<ssize_t>(take_plain(s, buf, len));
}

// Gathers up to GATHER_SIZE bytes of the pieces into one buffer, so a reply
// header and its payload travel in one record. The buffer is the same on a
// retry of the same write, as libtls wants.
size_t gather(const struct iovec* iov, int count, std::vector<unsigned char>& out) {
    out.clear();
    for (int i = 0; i < count && out.size() < GATHER_SIZE; ++i) {
        const auto* p = static_cast<const unsigned char*>(iov[i].iov_base);
        const size_t n = std::min(iov[i].iov_len, GATHER_SIZE - out.size());
        out.insert(out.end(), p, p + n);
    }
    return out.size();
}

ssize_t tls_transport_writev(client* c, const struct iovec* iov, int count) {
    TlsSession* s = c->tls_session;
    if (!s || !s->ctx) return broken();
    thread_local std::vector<unsigned char> pieces = [] {
        std::vector<unsigned char> v;
        v.reserve(GATHER_SIZE);
        return v;
    }();
    const size_t len = gather(iov, count, pieces);
    if (len == 0) return 0;
    ssize_t n = tls_write(s->ctx, pieces.data(), len);
    // A write that first needs to read (the peer renegotiates): wait a
    // little for its bytes; the write path retries.
    if (n == TLS_WANT_POLLIN) {
        wait_socket(c, POLLIN, SEND_WAIT_MS);
        errno = EIO;
        return -1;
    }
    if (n == TLS_WANT_POLLOUT) return would_block();
    if (n < 0) return broken();
    return n;
}

void tls_transport_close(client* c) {
    if (TlsSession* s = c->tls_session) {
        if (s->ctx) {
            if (c->fd >= 0) tls_close(s->ctx);  // close_notify when the socket takes it at once
            tls_free(s->ctx);
        }
        delete s;
        c->tls_session = nullptr;
        c->tls = nullptr;
    }
    client_closesocket(c);
}

size_t tls_transport_buffered(const client* c) {
    const TlsSession* s = c->tls_session;
    return s ? s->plain_end - s->plain_pos : 0;
}

}  // namespace

const Transport tls_transport = {"TLS", tls_transport_read, tls_transport_writev,
                                 tls_transport_close, tls_transport_buffered};

int detect_ssl_protocol(client* c, const unsigned char*, size_t) {
    struct tls* server = settings.tls_server;
    if (!server || !settings.running) return 0;
    auto* s = new (std::nothrow) TlsSession;
    if (!s) return 0;
    struct tls* cctx = nullptr;
    if (tls_accept_cbs(server, &cctx, raw_read, raw_write, c) != 0) {
        const char* why = cctx ? tls_error(cctx) : tls_error(server);
        log_lowlevel_system("%s", why ? why : "TLS accept failed");
        if (debugging()) debug_write("%s", why ? why : "TLS accept failed");
        if (cctx) {
            tls_close(cctx);
            tls_free(cctx);
        }
        delete s;
        return 0;
    }
    s->ctx = cctx;
    c->tls_session = s;
    c->tls = cctx;
    c->transport = &tls_transport;
    return 1;
}

bool tls_renegotiation_refused(const client* c) {
    return c->tls_session && c->tls_session->renegotiation_refused;
}

std::string tls_connection_text(const client* c) {
    if (!c->tls_session || !c->tls) return std::string();
    const char* version = tls_conn_version(c->tls);
    const char* cipher = tls_conn_cipher(c->tls);
    return std::string("SSL (") + (version ? version : "N/A") +
           " - Cipher: " + (cipher ? cipher : "N/A") + ")";
}
