// tls_bench.cpp - what TLS costs on one server: PING round trips of one
// logged-in client over TLS next to plain TCP, and the throughput of a bulk
// SELECT (the whole of a 4 MB table) over both. Prints TLS/plain ratios.
//
// Usage: tls_bench [pings] (default 5000, 3 rounds each, medians)
// The server is started from the build tree in a temporary folder with a
// self-signed certificate made by the openssl tool.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestrix_client.h"
#include "support/server_process.h"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-pw";
constexpr int kRounds = 3;
constexpr int kRows = 20000;  // of 200 bytes each
constexpr int kSelects = 5;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Connection open(int port, const std::string& ca, bool tls) {
    ConnectOptions o;
    o.io_timeout_ms = 60000;
    o.tls.enabled = tls;
    o.tls.ca_file = ca;
    Connection c = Connection::open("127.0.0.1", port, o);
    c.login({"admin", kPassword, KeyType::kNone, std::nullopt});
    c.execute("USE DATABASE bench");
    return c;
}

// Microseconds per PING round trip.
double ping_us(Connection& c, int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) c.ping();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// Megabytes of row data per second over kSelects whole-table SELECTs.
double select_mb_s(Connection& c) {
    size_t bytes = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kSelects; ++i) {
        Cursor rows = c.select("SELECT v FROM big");
        for (const auto& row : rows.rows) bytes += row.back().value_or("").size();
    }
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(bytes) / 1e6 / s;
}

}  // namespace

int main(int argc, char** argv) {
    const int pings = argc > 1 ? std::clamp(std::atoi(argv[1]), 100, 100000) : 5000;
    TempDir dir;
    const std::string cert = dir.file("kestrix.pem");
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
        dir.file("kestrix_key.pem") + " -out " + cert +
        " -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!server.start()) {
        std::fprintf(stderr, "server did not start:\n%s\n", server.err().c_str());
        return 1;
    }
    try {
        {
            ConnectOptions o;
            Connection admin = Connection::open("127.0.0.1", server.port(), o);
            admin.login({"admin", kPassword, KeyType::kNone, std::nullopt});
            admin.execute("CREATE DATABASE bench");
            admin.execute("USE DATABASE bench");
            admin.execute("CREATE TABLE big (v)");
            admin.execute(
                "INSERT INTO big WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                "WHERE i < " +
                std::to_string(kRows) + ") SELECT printf('%0200d', i) FROM n");
            admin.execute("COMMIT");
        }
        Connection plain = open(server.port(), cert, false);
        Connection tls = open(server.port(), cert, true);
        std::vector<double> pp, pt, sp, st;
        for (int r = 0; r < kRounds; ++r) {
            pp.push_back(ping_us(plain, pings));
            pt.push_back(ping_us(tls, pings));
            sp.push_back(select_mb_s(plain));
            st.push_back(select_mb_s(tls));
        }
        std::printf("TLS: %s\n", tls.tls_description().c_str());
        std::printf("%d rounds, medians\n", kRounds);
        std::printf("PING round trip (%d per round): plain %.1f us, TLS %.1f us, ratio %.2f\n",
                    pings, median(pp), median(pt), median(pt) / median(pp));
        std::printf(
            "bulk SELECT (%d rows x 200 bytes, %d per round): plain %.1f MB/s, TLS %.1f MB/s, "
            "ratio %.2f\n",
            kRows, kSelects, median(sp), median(st), median(st) / median(sp));
    } catch (const Error& e) {
        std::fprintf(stderr, "benchmark failed: %s (code %d)\n", e.what(), e.code());
        return 1;
    }
    server.stop();
    return 0;
}
