// socket.h - an owned, blocking TCP socket with exact reads and writes,
// optionally through TLS (libtls) once start_tls has shaken hands.
#pragma once

#include <string>
#include <string_view>

struct tls;

namespace kestrix {

// TLS of a connection. The server is verified against `ca_file` (a CA or
// the server's own certificate, PEM), or against the system's trusted CAs
// when it is empty; its certificate must name `server_name` (default: the
// host connected to). `cert_file` and `key_file` give a client certificate
// for servers that ask for one (the key may be in the certificate file).
struct TlsOptions {
    bool enabled = false;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    std::string server_name;
    bool verify_server = true;  // false: no certificate or name check at all
};

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& o) noexcept : tls_(o.tls_), io_timeout_ms_(o.io_timeout_ms_), fd_(o.release()) {
        o.tls_ = nullptr;
    }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            reset();
            tls_ = o.tls_;
            o.tls_ = nullptr;
            io_timeout_ms_ = o.io_timeout_ms_;
            fd_ = o.release();
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // TCP connection with TCP_NODELAY and send/receive time limits; throws
    // Error (kIo) on failure.
    static Socket connect(const std::string& host, int port, int io_timeout_ms);

    // TLS handshake over the connected socket; throws Error (kTls) with the
    // library's reason when it fails.
    void start_tls(const TlsOptions& o, const std::string& host);
    bool uses_tls() const { return tls_ != nullptr; }
    // "TLSv1.3, TLS_AES_256_GCM_SHA384" while TLS is on, "" otherwise.
    std::string tls_description() const;

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();
    // Half-close for writing: the peer sees end of stream.
    void shutdown_write();

    // Throw Error (kClosed, kTimeout or kIo).
    void write_all(std::string_view bytes);
    void read_exact(char* out, size_t n);

private:
    struct tls* tls_ = nullptr;
    int io_timeout_ms_ = 0;  // the limit of one blocked read or write, 0 for none
    int fd_ = -1;
};

}  // namespace kestrix
