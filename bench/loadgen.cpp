// loadgen.cpp - many clients on one database: the mixed workload of a soak.
//
// Each client is one thread with its own connection (autocommit on) looping
// over 60% point SELECTs by primary key, 30% single-row INSERTs and 10%
// single-row UPDATEs for a fixed time, for 10, 100, 300 and 1,000 clients in
// turn. Per client count it prints operations per second, errors, p50/p99
// latency per operation kind and the server's CPU use (percent of one core,
// from /proc), beside the CPU use of the load generator itself and how busy
// the whole machine was (other work on it skews every figure). Every INSERT carries (run, client,
// seq); after the last run the server is stopped and the database file is opened directly to check
// that every INSERT the server acknowledged is present.
//
// Goals printed at the end: throughput at the largest client count within 20%
// of the best count, p99 of a point read under 50 ms there, 0 errors, 0 lost.
//
// Usage: loadgen [--seconds S] [--server PATH] [CLIENTS ...]
//   S: seconds per client count (default 10, at most 60); PATH: a kestrix
//   binary to run instead of the built one; CLIENTS default 10 100 300 1000.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrix_client.h"
#include "support/server_process.h"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "loadgen-pw";
constexpr const char* kDatabase = "loadgen";
constexpr int kRows = 10000;
constexpr int kMaxConnecting = 16;  // clients connecting and logging in at once

enum Kind { kRead = 0, kInsert = 1, kUpdate = 2, kKinds = 3 };
const char* const kKindNames[kKinds] = {"read", "insert", "update"};

// What one client thread measured.
struct ClientResult {
    std::vector<float> latency_us[kKinds];
    long ops_in_window = 0;
    long errors = 0;
    std::vector<int> acked_seqs;  // INSERTs the server acknowledged
    std::string first_error;
    bool connected = false;
};

struct RunSummary {
    int clients = 0;
    double ops_per_s = 0;
    long errors = 0;
    double p50_ms[kKinds] = {}, p99_ms[kKinds] = {};
    double server_cpu = 0;    // percent of one core
    double client_cpu = 0;    // this process, percent of one core
    double machine_busy = 0;  // all cores, percent of the machine
    long acked = 0;
    long lost = -1;  // filled by the final check
    int failed_connects = 0;
};

// utime + stime of a process in seconds.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command name start with field 3 (state); utime is 14, stime 15.
    const char* p = text.c_str() + close + 2;
    unsigned long long utime = 0, stime = 0;
    int field = 3;
    while (*p && field < 14) {
        if (*p++ == ' ') ++field;
    }
    if (sscanf(p, "%llu %llu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// Busy and total jiffies of the whole machine.
std::pair<double, double> machine_jiffies() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    double v[8] = {};
    in >> cpu;
    for (double& x : v) in >> x;
    double idle = v[3] + v[4];
    double total = 0;
    for (double x : v) total += x;
    return {total - idle, total};
}

double percentile_ms(std::vector<float>& v, double q) {
    if (v.empty()) return 0;
    size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k] / 1000.0;
}

Connection open_client(int port) {
    ConnectOptions opts;
    // The server's own time-out (the header's 12 s) decides; the socket waits longer.
    opts.io_timeout_ms = 120000;
    Connection c = Connection::open("127.0.0.1", port, opts);
    c.login({"admin", kPassword, KeyType::kNone, std::nullopt});
    c.execute(std::string("USE DATABASE ") + kDatabase);
    c.execute("ENABLE AUTOCOMMIT");
    return c;
}

void prepare(int port) {
    Connection c = Connection::open("127.0.0.1", port);
    c.login({"admin", kPassword, KeyType::kNone, std::nullopt});
    c.execute(std::string("CREATE DATABASE ") + kDatabase);
    c.execute(std::string("USE DATABASE ") + kDatabase);
    c.execute("ENABLE AUTOCOMMIT");
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    c.execute(
        "CREATE TABLE log (id INTEGER PRIMARY KEY, run INTEGER, client INTEGER, "
        "seq INTEGER, v TEXT)");
    c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
              std::to_string(kRows) + ") INSERT INTO t SELECT i, 'value ' || i FROM n");
    c.close();
}

// One operation; true when the server acknowledged it.
bool run_op(Connection& c, Kind kind, int run, int client, int seq, std::mt19937& rng,
            std::string& error) {
    int id = static_cast<int>(rng() % kRows) + 1;
    try {
        switch (kind) {
            case kRead:
                c.select("SELECT v FROM t WHERE id=" + std::to_string(id));
                break;
            case kInsert:
                c.execute("INSERT INTO log (run, client, seq, v) VALUES (" + std::to_string(run) +
                          ", " + std::to_string(client) + ", " + std::to_string(seq) +
                          ", 'payload of a soak insert')");
                break;
            default:
                c.execute("UPDATE t SET v='updated " + std::to_string(seq) +
                          "' WHERE id=" + std::to_string(id));
                break;
        }
        return true;
    } catch (const Error& e) {
        if (error.empty()) error = std::to_string(e.code()) + " " + e.what();
        return false;
    }
}

// The timed phase of one client: runs until `until`, finishing the operation
// in progress; operations that end after `until` count in latency, not in rate.
void client_loop(Connection& c, int run, int client, Clock::time_point until, ClientResult& r) {
    std::mt19937 rng(static_cast<unsigned>(run * 100003 + client));
    int seq = 0;
    while (Clock::now() < until) {
        unsigned pick = rng() % 10;
        Kind kind = pick < 6 ? kRead : (pick < 9 ? kInsert : kUpdate);
        int my_seq = seq++;
        auto start = Clock::now();
        bool ok = run_op(c, kind, run, client, my_seq, rng, r.first_error);
        auto end = Clock::now();
        r.latency_us[kind].push_back(std::chrono::duration<float, std::micro>(end - start).count());
        if (!ok) ++r.errors;
        if (ok && kind == kInsert) r.acked_seqs.push_back(my_seq);
        if (end <= until) ++r.ops_in_window;
    }
}

RunSummary run_clients(const ServerProcess& server, int run, int clients, double seconds,
                       std::vector<ClientResult>& results) {
    results.assign(static_cast<size_t>(clients), ClientResult{});
    std::counting_semaphore<kMaxConnecting> connecting(kMaxConnecting);
    std::barrier ready(clients + 1);
    std::barrier done(clients + 1);
    Clock::time_point until;
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            ClientResult& r = results[static_cast<size_t>(i)];
            std::optional<Connection> c;
            connecting.acquire();
            try {
                c.emplace(open_client(server.port()));
                r.connected = true;
            } catch (const Error& e) {
                r.first_error = std::string("connect: ") + e.what();
            }
            connecting.release();
            ready.arrive_and_wait();  // the main thread sets `until` before arriving
            ready.arrive_and_wait();
            if (c) client_loop(*c, run, i, until, r);
            done.arrive_and_wait();
        });
    }
    ready.arrive_and_wait();
    double cpu0 = process_cpu_seconds(server.pid()), self0 = self_cpu_seconds();
    auto machine0 = machine_jiffies();
    auto start = Clock::now();
    until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    ready.arrive_and_wait();
    done.arrive_and_wait();
    double cpu1 = process_cpu_seconds(server.pid()), self1 = self_cpu_seconds();
    auto machine1 = machine_jiffies();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& t : threads) t.join();  // connections close as the threads end

    RunSummary s;
    s.clients = clients;
    s.server_cpu = 100.0 * (cpu1 - cpu0) / elapsed;
    s.client_cpu = 100.0 * (self1 - self0) / elapsed;
    double total = machine1.second - machine0.second;
    s.machine_busy = total > 0 ? 100.0 * (machine1.first - machine0.first) / total : 0;
    std::vector<float> all[kKinds];
    long ops = 0;
    for (ClientResult& r : results) {
        ops += r.ops_in_window;
        s.errors += r.errors;
        s.acked += static_cast<long>(r.acked_seqs.size());
        if (!r.connected) ++s.failed_connects;
        for (int k = 0; k < kKinds; ++k)
            all[k].insert(all[k].end(), r.latency_us[k].begin(), r.latency_us[k].end());
    }
    s.ops_per_s = static_cast<double>(ops) / seconds;
    for (int k = 0; k < kKinds; ++k) {
        s.p50_ms[k] = percentile_ms(all[k], 0.50);
        s.p99_ms[k] = percentile_ms(all[k], 0.99);
    }
    std::set<std::string> messages;
    for (const ClientResult& r : results)
        if (!r.first_error.empty() && messages.size() < 3) messages.insert(r.first_error);
    for (const std::string& m : messages) std::printf("    error sample: %s\n", m.c_str());
    return s;
}

// Every acknowledged INSERT of `run` must be in the file; answers how many are not.
long count_lost(sqlite3* db, int run, const std::vector<ClientResult>& results) {
    std::unordered_set<int64_t> present;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT client, seq FROM log WHERE run=?1", -1, &st, nullptr);
    sqlite3_bind_int(st, 1, run);
    while (sqlite3_step(st) == SQLITE_ROW)
        present.insert((sqlite3_column_int64(st, 0) << 32) | sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
    long lost = 0;
    for (size_t c = 0; c < results.size(); ++c)
        for (int seq : results[c].acked_seqs)
            if (!present.count((static_cast<int64_t>(c) << 32) | seq)) ++lost;
    return lost;
}

// Raises the descriptor limit for the largest client count (the server raises
// its own); warns when that is not possible.
void raise_descriptor_limit(int clients) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    const rlim_t want = static_cast<rlim_t>(clients) * 2 + 256;
    struct rlimit raised {
        std::max(lim.rlim_max, want), std::max(lim.rlim_max, want)
    };
    if (setrlimit(RLIMIT_NOFILE, &raised) !=
        0) {  // only a privileged process may raise the hard limit
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < static_cast<rlim_t>(clients) + 64)
        std::printf("warning: descriptor limit %llu is too low for %d clients\n",
                    static_cast<unsigned long long>(lim.rlim_cur), clients);
}

void print_row(const RunSummary& s) {
    std::string lost = s.lost < 0 ? "-" : std::to_string(s.lost);
    std::printf(
        "%7d %9.0f %6ld %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f %7.0f%% %7.0f%% %7.0f%% %8ld %5s\n",
        s.clients, s.ops_per_s, s.errors, s.p50_ms[kRead], s.p99_ms[kRead], s.p50_ms[kInsert],
        s.p99_ms[kInsert], s.p50_ms[kUpdate], s.p99_ms[kUpdate], s.server_cpu, s.client_cpu,
        s.machine_busy, s.acked, lost.c_str());
}

void print_header() {
    std::printf("%7s %9s %6s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %5s\n", "clients", "ops/s",
                "errors", "read50", "read99", "ins50", "ins99", "upd50", "upd99", "server",
                "loadgen", "machine", "acked", "lost");
    std::printf("%7s %9s %6s %8s %8s %8s %8s %8s %8s %8s %8s %8s %8s %5s\n", "", "", "", "ms", "ms",
                "ms", "ms", "ms", "ms", "cpu", "cpu", "busy", "inserts", "");
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::string binary;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--server") && i + 1 < argc)
            binary = std::filesystem::absolute(argv[++i]).string();  // the server runs elsewhere
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
    }
    if (seconds <= 0 || seconds > 60) seconds = 10;
    if (counts.empty()) counts = {10, 100, 300, 1000};
    raise_descriptor_limit(*std::max_element(counts.begin(), counts.end()));

    TempDir dir;
    ServerProcess server(dir, {"-t", "40"}, {{"KESTRIX_ADMIN_PASSWORD", kPassword}});
    if (!binary.empty()) server.set_binary(binary);
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    try {
        prepare(server.port());
    } catch (const Error& e) {
        std::fprintf(stderr, "prepare failed: %s\n", e.what());
        return 1;
    }
    std::printf(
        "mixed workload: 60%% point read, 30%% insert, 10%% update, autocommit on, "
        "one database, %.0f s per client count\n\n",
        seconds);
    std::vector<RunSummary> summaries;
    std::vector<std::vector<ClientResult>> all_results;
    for (size_t run = 0; run < counts.size(); ++run) {
        std::vector<ClientResult> results;
        std::printf("run %zu: %d clients\n", run + 1, counts[run]);
        std::fflush(stdout);
        RunSummary s =
            run_clients(server, static_cast<int>(run + 1), counts[run], seconds, results);
        if (s.failed_connects) std::printf("    %d clients failed to connect\n", s.failed_connects);
        print_header();
        print_row(s);
        std::printf("\n");
        std::fflush(stdout);
        summaries.push_back(s);
        all_results.push_back(std::move(results));
        std::this_thread::sleep_for(std::chrono::seconds(1));  // let the sessions end
    }
    server.stop();

    sqlite3* db = nullptr;
    std::string path = dir.path() + "/db/" + kDatabase;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    for (size_t run = 0; run < summaries.size(); ++run)
        summaries[run].lost = count_lost(db, static_cast<int>(run + 1), all_results[run]);
    sqlite3_close_v2(db);

    std::printf("summary (lost: acknowledged INSERTs missing from the file after shutdown)\n");
    print_header();
    double best = 0;
    long errors = 0, lost = 0;
    for (const RunSummary& s : summaries) {
        print_row(s);
        best = std::max(best, s.ops_per_s);
        errors += s.errors + s.failed_connects;
        lost += s.lost;
    }
    const RunSummary& last = summaries.back();
    std::printf("\ngoals at %d clients:\n", last.clients);
    std::printf("  throughput / best        %5.2f  (goal >= 0.80)\n",
                best > 0 ? last.ops_per_s / best : 0.0);
    std::printf("  p99 point read / 50 ms   %5.2f  (goal <= 1.00)\n", last.p99_ms[kRead] / 50.0);
    std::printf("  errors, all runs         %5ld  (goal 0)\n", errors);
    std::printf("  lost inserts, all runs   %5ld  (goal 0)\n", lost);
    return 0;
}
