// socket.cpp - connect, exact reads and writes, with errors as Error; the
// reads and writes go through libtls once start_tls has shaken hands.
//
// The socket stays blocking under TLS. libtls still answers "want more" when
// a record carried no application data (a session ticket, a key update):
// the call is then repeated once the socket is ready, and only a wait that
// outlasts the I/O time limit is reported, as kTimeout like a plain read or
// write.
#include "socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <tls.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "error.h"

namespace kestrix {

namespace {

// errno is saved before any string is built, since building it may change errno. EAGAIN or
// EWOULDBLOCK, which is what an expired SO_RCVTIMEO or SO_SNDTIMEO gives on a blocking socket,
// maps to kTimeout. ECONNRESET and EPIPE map to kClosed, and everything else maps to kIo.
[[noreturn]] void fail_errno(const char* what) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK)
        throw Error(Error::kTimeout, std::string(what) + ": timed out");
    if (e == ECONNRESET || e == EPIPE)
        throw Error(Error::kClosed, std::string(what) + ": connection reset");
    throw Error(Error::kIo, std::string(what) + ": " + std::strerror(e));
}

// TCP_NODELAY lets small requests leave at once. Example: 2500 ms becomes a timeval of 2 s and 500
// 000 µs. A limit of 0 or less sets no limit, and setsockopt results are not checked.
void set_limits(int fd, int io_timeout_ms) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (io_timeout_ms > 0) {
        timeval tv{io_timeout_ms / 1000, (io_timeout_ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }
}

// ctx may be null, and then the message falls back to "TLS failure".
[[noreturn]] void fail_tls(struct tls* ctx, const char* what) {
    const char* why = ctx ? tls_error(ctx) : nullptr;
    throw Error(Error::kTls, std::string(what) + ": " + (why ? why : "TLS failure"));
}

// Both want codes mean the call must be repeated once the socket is ready in the direction libtls
// names.
bool is_want(ssize_t n) {
    return n == TLS_WANT_POLLIN || n == TLS_WANT_POLLOUT;
}

// After a "want" answer: waits until the socket is ready for what libtls
// wants; false when the time limit (0: none) ran out first.
bool wait_ready(int fd, ssize_t want, int timeout_ms) {
    pollfd p{fd, static_cast<short>(want == TLS_WANT_POLLIN ? POLLIN : POLLOUT), 0};
    for (;;) {
        // A timeout of -1 makes poll wait with no limit. A poll interrupted by EINTR starts over
        // with the full limit.
        const int n = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // let the next call report the failure
    }
}

// True when the peer closed the connection (end of stream on the socket).
bool peer_closed(int fd) {
    char byte;
    // MSG_PEEK leaves the byte in the stream and MSG_DONTWAIT returns at once. Only a result of 0,
    // an orderly end of stream, gives true; pending data or no data yet gives false.
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

struct ConfigFree {
    void operator()(struct tls_config* c) const { tls_config_free(c); }
};

// tls_init runs once per process through call_once. Each call builds a fresh configuration whose
// unique_ptr frees it when start_tls returns.
std::unique_ptr<struct tls_config, ConfigFree> client_config(const TlsOptions& o) {
    static std::once_flag initialized;
    std::call_once(initialized, [] { tls_init(); });
    std::unique_ptr<struct tls_config, ConfigFree> cfg(tls_config_new());
    if (!cfg) throw Error(Error::kTls, "cannot create a TLS configuration");
    auto check = [&](int rc, const char* what) {
        if (rc == 0) return;
        const char* why = tls_config_error(cfg.get());
        throw Error(Error::kTls, std::string(what) + ": " + (why ? why : "failed"));
    };
    if (!o.ca_file.empty()) check(tls_config_set_ca_file(cfg.get(), o.ca_file.c_str()), "CA file");
    if (!o.cert_file.empty()) {
        check(tls_config_set_cert_file(cfg.get(), o.cert_file.c_str()), "certificate file");
        // When no separate key file is given, the key is read from the certificate file.
        const std::string& key = o.key_file.empty() ? o.cert_file : o.key_file;
        check(tls_config_set_key_file(cfg.get(), key.c_str()), "key file");
    }
    if (!o.verify_server) {
        // Both the certificate check and the name check are turned off together.
        tls_config_insecure_noverifycert(cfg.get());
        tls_config_insecure_noverifyname(cfg.get());
    }
    return cfg;
}

}  // namespace

// Must follow connect. On any failure the context is freed and tls_ stays null, so the socket
// remains plain.
void Socket::start_tls(const TlsOptions& o, const std::string& host) {
    if (fd_ < 0) throw Error(Error::kClosed, "TLS on a closed connection");
    auto cfg = client_config(o);
    struct tls* ctx = tls_client();
    if (!ctx) throw Error(Error::kTls, "cannot create a TLS context");
    // This name is passed to tls_connect_socket as the server name.
    const std::string name = o.server_name.empty() ? host : o.server_name;
    try {
        if (tls_configure(ctx, cfg.get()) != 0) fail_tls(ctx, "TLS configuration");
        if (tls_connect_socket(ctx, fd_, name.c_str()) != 0) fail_tls(ctx, "TLS connect");
        int rc;
        // The handshake is repeated while libtls wants I/O. Each wait is bounded by the socket's
        // I/O limit, not by a limit on the whole handshake.
        while (is_want(rc = tls_handshake(ctx)))
            if (!wait_ready(fd_, rc, io_timeout_ms_))
                throw Error(Error::kTimeout, "TLS handshake: timed out");
        if (rc != 0) {
            // A hang-up by the server during the handshake is reported as kClosed rather than as a
            // TLS error.
            if (peer_closed(fd_))
                throw Error(Error::kClosed, "TLS handshake: connection closed by the server");
            fail_tls(ctx, "TLS handshake");
        }
    } catch (...) {
        tls_free(ctx);
        throw;
    }
    // tls_ is set only after a successful handshake, and from then on write_all and read_exact go
    // through libtls.
    tls_ = ctx;
}

std::string Socket::tls_description() const {
    if (!tls_) return std::string();
    const char* version = tls_conn_version(tls_);
    const char* cipher = tls_conn_cipher(tls_);
    // A version or cipher that libtls does not report shows as "?".
    return std::string(version ? version : "?") + ", " + (cipher ? cipher : "?");
}

// Tries each resolved address in order and returns the first that connects. The errno text of the
// last failure goes into the error message.
Socket Socket::connect(const std::string& host, int port, int io_timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
        throw Error(Error::kIo, "cannot resolve " + host + ": " + gai_strerror(rc));
    std::string last = "no address";
    for (addrinfo* a = res; a; a = a->ai_next) {
        // A socket that fails to connect is closed by Socket's destructor at the end of its
        // iteration. SOCK_CLOEXEC keeps the descriptor from leaking into child processes.
        Socket s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!s.is_open()) continue;
        if (::connect(s.fd(), a->ai_addr, a->ai_addrlen) == 0) {
            freeaddrinfo(res);
            // The limits are applied only after connect succeeds, so the connect call itself is
            // not bounded by io_timeout_ms.
            set_limits(s.fd(), io_timeout_ms);
            s.io_timeout_ms_ = io_timeout_ms;
            return s;
        }
        last = std::strerror(errno);
    }
    freeaddrinfo(res);
    throw Error(Error::kIo, "cannot connect to " + host + ":" + service + ": " + last);
}

// tls_close is called only while the descriptor is still open. Afterwards fd_ is -1 and tls_ is
// null, so a repeated call does nothing; the destructor and move assignment rely on this.
void Socket::reset() {
    if (tls_) {
        if (fd_ >= 0) tls_close(tls_);
        tls_free(tls_);
        tls_ = nullptr;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Socket::shutdown_write() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::write_all(std::string_view bytes) {
    if (fd_ < 0) throw Error(Error::kClosed, "write on a closed connection");
    size_t done = 0;
    // Under TLS this loop writes everything, so the plain loop below finds done equal to the size
    // and is skipped. Without TLS, only the plain loop runs.
    while (tls_ && done < bytes.size()) {
        const ssize_t n = tls_write(tls_, bytes.data() + done, bytes.size() - done);
        if (is_want(n)) {
            if (!wait_ready(fd_, n, io_timeout_ms_))
                throw Error(Error::kTimeout, "write: timed out");
            continue;
        }
        // A failure after the peer closed the socket is reported as kClosed instead of as the
        // libtls reason.
        if (n < 0) {
            if (peer_closed(fd_)) throw Error(Error::kClosed, "write: connection reset");
            fail_tls(tls_, "write");
        }
        done += static_cast<size_t>(n);
    }
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("write");
        }
        done += static_cast<size_t>(n);
    }
}

// Fills exactly n bytes or throws. A result of 0 on either path means the server closed the
// connection before the message was complete.
void Socket::read_exact(char* out, size_t n) {
    if (fd_ < 0) throw Error(Error::kClosed, "read on a closed connection");
    size_t done = 0;
    while (tls_ && done < n) {
        const ssize_t r = tls_read(tls_, out + done, n - done);
        if (r == 0) throw Error(Error::kClosed, "connection closed by the server");
        if (is_want(r)) {
            if (!wait_ready(fd_, r, io_timeout_ms_))
                throw Error(Error::kTimeout, "read: timed out");
            continue;
        }
        if (r < 0) {
            if (peer_closed(fd_)) throw Error(Error::kClosed, "connection closed by the server");
            fail_tls(tls_, "read");
        }
        done += static_cast<size_t>(r);
    }
    while (done < n) {
        ssize_t r = ::recv(fd_, out + done, n - done, 0);
        if (r == 0) throw Error(Error::kClosed, "connection closed by the server");
        if (r < 0) {
            if (errno == EINTR) continue;
            fail_errno("read");
        }
        done += static_cast<size_t>(r);
    }
}

}  // namespace kestrix
