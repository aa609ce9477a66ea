// transfer_bench.cpp - FILE UPLOAD and FILE DOWNLOAD throughput of a large
// file over loopback, next to the same bytes sent over a bare TCP socket in
// the same run (the limit).
//
// The bare socket run: a thread accepts one loopback connection and writes
// every byte it reads into a file of the same folder (the server's job on
// upload), and the client reads the file back through a second connection
// (the server's job on download). Printed: MB/s of each and the server's
// rate as a ratio of the bare socket's; the goal is at least 0.70.
//
// Usage: transfer_bench [megabytes] [rounds]   (default 100 and 3; the best
// round of each counts)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "kestrix_client.h"
#include "support/server_process.h"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-pw";
constexpr size_t kBuffer = 1u << 20;
constexpr double kGoal = 0.70;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void make_file(const std::string& path, size_t bytes) {
    std::string block(kBuffer, '\0');
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    for (size_t done = 0; done < bytes; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - done)));
}

int listen_loopback(int* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd, 1);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

// Copies everything `from` gives into `to`; the bytes moved.
size_t pump(int from, int to) {
    std::string buf(kBuffer, '\0');
    size_t total = 0;
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n <= 0) return total;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = write(to, buf.data() + off, static_cast<size_t>(n - off));
            if (w <= 0) return total;
            off += w;
        }
        total += static_cast<size_t>(n);
    }
}

// Seconds to send `source` over a bare loopback socket into `sink`.
double socket_upload(const std::string& source, const std::string& sink) {
    int port = 0;
    const int lfd = listen_loopback(&port);
    std::thread receiver([&] {
        const int c = accept(lfd, nullptr, nullptr);
        const int out = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pump(c, out);
        fsync(out);
        close(out);
        close(c);
    });
    const auto t = Clock::now();
    const int s = connect_loopback(port);
    const int in = open(source.c_str(), O_RDONLY);
    pump(in, s);
    close(in);
    shutdown(s, SHUT_WR);
    receiver.join();
    const double secs = seconds_since(t);
    close(s);
    close(lfd);
    return secs;
}

// Seconds to read `source` over a bare loopback socket into `sink`.
double socket_download(const std::string& source, const std::string& sink) {
    int port = 0;
    const int lfd = listen_loopback(&port);
    std::thread sender([&] {
        const int c = accept(lfd, nullptr, nullptr);
        const int in = open(source.c_str(), O_RDONLY);
        pump(in, c);
        close(in);
        close(c);
    });
    const auto t = Clock::now();
    const int s = connect_loopback(port);
    const int out = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pump(s, out);
    close(out);
    sender.join();
    const double secs = seconds_since(t);
    close(s);
    close(lfd);
    return secs;
}

void report(const char* what, double mb, double server_s, double socket_s) {
    const double ratio = socket_s / server_s;
    printf("%-9s server %8.1f MB/s   bare socket %8.1f MB/s   ratio %.2f (goal %.2f: %s)\n", what,
           mb / server_s, mb / socket_s, ratio, kGoal, ratio >= kGoal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::max(1, std::min(2000, atoi(argv[1]))) : 100;
    const int rounds = argc > 2 ? std::max(1, std::min(10, atoi(argv[2]))) : 3;
    TempDir dir;
    const std::string source = dir.file("source.bin");
    const size_t bytes = static_cast<size_t>(megabytes) << 20;
    make_file(source, bytes);
    const double mb = static_cast<double>(bytes) / 1e6;

    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!server.start()) {
        fprintf(stderr, "server did not start: %s\n", server.err().c_str());
        return 1;
    }
    Connection c = Connection::open("127.0.0.1", server.port());
    c.login({"admin", kPassword, KeyType::kNone, std::nullopt});
    TransferOptions replace;
    replace.replace = true;

    double up = 1e9, down = 1e9, sock_up = 1e9, sock_down = 1e9;
    for (int r = 0; r < rounds; ++r) {
        sock_up = std::min(sock_up, socket_upload(source, dir.file("socket_copy.bin")));
        sock_down = std::min(sock_down, socket_download(source, dir.file("socket_back.bin")));
        auto t = Clock::now();
        upload_file(c, source, "bench.bin", replace);
        up = std::min(up, seconds_since(t));
        t = Clock::now();
        download_file(c, "bench.bin", dir.file("back.bin"));
        down = std::min(down, seconds_since(t));
        std::filesystem::remove(dir.file("socket_copy.bin"));
        std::filesystem::remove(dir.file("socket_back.bin"));
    }
    printf("file: %.1f MB, best of %d rounds\n", mb, rounds);
    report("upload", mb, up, sock_up);
    report("download", mb, down, sock_down);
    c.close();
    server.stop();
    return 0;
}
