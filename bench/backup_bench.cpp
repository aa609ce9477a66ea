// backup_bench.cpp - online backup throughput of a large database while four
// writers commit through the server, and what the backup costs the writers.
//
// A database of about 200 MB is built in-process before the server starts.
// Then: four writers (INSERT of a small row + COMMIT each) run alone for a
// few seconds (their baseline), then again while BACKUP NOW copies the
// database. Printed: backup MB/s with and without writers, against a plain
// file copy of the same file on the same disk (the limit); the writers'
// commits per second during the backup relative to their baseline.
//
// Usage: backup_bench [megabytes] [seconds]   (default 200 and 3)
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrix_client.h"
#include "support/server_process.h"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "bench-pw";
constexpr int kWriters = 4;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void build_database(const std::string& path, int megabytes) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE big (id INTEGER PRIMARY KEY, pad BLOB);"
                 "CREATE TABLE w (id INTEGER PRIMARY KEY, writer INTEGER, v TEXT);",
                 nullptr, nullptr, nullptr);
    const std::string fill =
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<" +
        std::to_string(megabytes * 1000) + ") INSERT INTO big SELECT i, randomblob(1000) FROM c;";
    sqlite3_exec(db, fill.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

Connection login(int port) {
    Connection c = Connection::open("127.0.0.1", port);
    c.login({"admin", kPassword, KeyType::kNone, std::nullopt});
    return c;
}

// Writers commit until `stop`; `commits` counts them.
std::vector<std::thread> start_writers(int port, std::atomic<bool>& stop,
                                       std::atomic<long>& commits) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t, port] {
            Connection c = login(port);
            c.execute("USE DATABASE big");
            for (long k = 0; !stop; ++k) {
                try {
                    c.execute("INSERT INTO w (writer, v) VALUES (" + std::to_string(t) + ", 'row " +
                              std::to_string(k) + "')");
                    c.execute("COMMIT");
                    ++commits;
                } catch (const Error& e) {
                    fprintf(stderr, "writer %d: %s\n", t, e.what());
                    try {
                        c.execute("ROLLBACK");
                    } catch (const Error&) {
                    }
                }
            }
        });
    }
    return threads;
}

void join(std::vector<std::thread>& threads) {
    for (auto& t : threads) t.join();
    threads.clear();
}

// Seconds one BACKUP NOW takes.
double timed_backup(Connection& c) {
    auto t = Clock::now();
    c.execute("BACKUP NOW big");
    return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
    const int megabytes = argc > 1 ? std::max(1, std::min(2000, atoi(argv[1]))) : 200;
    const double seconds = argc > 2 ? std::max(1.0, std::min(20.0, atof(argv[2]))) : 3.0;
    TempDir dir;
    std::filesystem::create_directories(dir.file("db"));
    const std::string file = dir.file("db/big");
    auto t0 = Clock::now();
    build_database(file, megabytes);
    const double mb = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
    printf("database: %.1f MB built in %.1f s\n", mb, seconds_since(t0));

    t0 = Clock::now();
    std::filesystem::copy_file(file, dir.file("plain_copy"));
    const double copy_s = seconds_since(t0);
    std::filesystem::remove(dir.file("plain_copy"));
    printf("plain file copy (limit): %.1f MB/s\n", mb / copy_s);

    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!server.start()) {
        fprintf(stderr, "server did not start: %s\n", server.err().c_str());
        return 1;
    }
    Connection admin = login(server.port());
    const double idle_s = timed_backup(admin);
    printf("BACKUP NOW, no writers: %.2f s, %.1f MB/s (%.2f of the limit)\n", idle_s, mb / idle_s,
           copy_s / idle_s);
    admin.execute("DROP BACKUP FOR DATABASE big");

    std::atomic<bool> stop{false};
    std::atomic<long> commits{0};
    auto writers = start_writers(server.port(), stop, commits);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
    long c0 = commits;
    t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double base_rate = static_cast<double>(commits - c0) / seconds_since(t0);

    c0 = commits;
    t0 = Clock::now();
    const double busy_s = timed_backup(admin);
    const double during_rate = static_cast<double>(commits - c0) / seconds_since(t0);
    stop = true;
    join(writers);
    printf("writers alone: %.0f commits/s (4 writers)\n", base_rate);
    printf("BACKUP NOW with 4 writers: %.2f s, %.1f MB/s (%.2f of the limit)\n", busy_s,
           mb / busy_s, copy_s / busy_s);
    printf("writers during the backup: %.0f commits/s, %.2f of their rate without it\n",
           during_rate, base_rate > 0 ? during_rate / base_rate : 0.0);
    server.stop();
    return 0;
}
