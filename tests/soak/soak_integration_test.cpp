// soak_integration_test.cpp - many well-behaved clients beside hostile ones,
// for a bounded time, on one server over loopback.
//
// 200 clients log in as an ordinary user and loop over point reads, short
// range reads through a server-side cursor, single-row INSERTs and UPDATEs
// (autocommit on) until the time is up. Meanwhile 50 hostile clients cycle
// through what costs a careless server: a header cut short before login, a
// cursor whose first chunk is never continued, an INSERT whose body stops
// halfway before the client leaves, and a slow query abandoned as soon as it
// is sent.
//
// Afterwards: no well-behaved client saw an error, every INSERT the server
// acknowledged is in the table and no half-sent INSERT ran, the server's
// resident size stayed bounded, every descriptor of the hostile connections
// was given back, a new login is served, and the server stops cleanly
// without a sanitizer report.
//
// KESTRIX_SOAK_SECONDS sets the length of the run (default 15 s so that both
// CI builds, plain and sanitized, stay short on two cores; 60 s is the full
// soak).
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/net_server.h"

using namespace kestrix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 200;
constexpr int kHostile = 50;
constexpr int kRows = 2000;
constexpr int kRangeRows = 40;
constexpr const char* kUser = "soaker";

// Sanitizer builds keep freed memory in quarantine and pad every block, so
// resident sizes say nothing about the server's own allocations there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

int soak_seconds() {
    const char* text = std::getenv("KESTRIX_SOAK_SECONDS");
    const long n = text ? std::strtol(text, nullptr, 10) : 0;
    return n > 0 && n <= 3600 ? static_cast<int>(n) : 15;
}

long rss_kib(pid_t pid) {
    const std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

int open_descriptors(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return -1;
    int n = 0;
    while (readdir(d)) ++n;
    closedir(d);
    return n - 2;
}

// The client runs 250 threads with two descriptors to spare each.
void raise_descriptor_limit() {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
    setrlimit(RLIMIT_NOFILE, &lim);
}

Request text_request(uint8_t command, const std::string& sql, uint8_t flags = 0) {
    Request r;
    r.command = command;
    r.flags = flags;
    r.fields = {text_field(sql)};
    return r;
}

// The position of column `name` in a result (a hidden rowid may come first).
size_t column_of(const Cursor& c, const std::string& name) {
    for (size_t i = 0; i < c.columns.size(); ++i)
        if (c.columns[i].name == name) return i;
    throw Error(-1, "no column " + name);
}

std::string insert_sql(int client, int seq) {
    return "INSERT INTO log (client, seq, v) VALUES (" + std::to_string(client) + ", " +
           std::to_string(seq) + ", 'row of a soak client')";
}

// ---- the well-behaved clients

struct Tally {
    long ops = 0;
    long errors = 0;
    std::vector<int> acked;  // seq of every INSERT the server acknowledged
    std::string first_error;
};

Connection open_session(const NetServer& s, int io_timeout_ms, uint32_t timeout_s) {
    ConnectOptions o;
    o.io_timeout_ms = io_timeout_ms;
    o.timeout_s = timeout_s;
    Connection c = s.connect(o);
    c.login({kUser, "pw", KeyType::kNone, std::nullopt});
    c.execute("USE DATABASE soak");
    c.execute("ENABLE AUTOCOMMIT");
    return c;
}

// One operation of the mix; throws on any error, and on a wrong answer.
void run_op(Connection& c, int client, int seq, std::mt19937& rng, Tally& t) {
    const unsigned pick = rng() % 20;
    const int id = static_cast<int>(rng() % kRows) + 1;
    if (pick < 11) {
        Cursor r = c.select("SELECT v FROM t WHERE id=" + std::to_string(id));
        if (r.rows.size() != 1) throw Error(-1, "a point read found no row " + std::to_string(id));
    } else if (pick < 12) {
        const int from = std::min(id, kRows - kRangeRows + 1);
        Cursor r = c.select("SELECT id, v FROM t WHERE id BETWEEN " + std::to_string(from) +
                                " AND " + std::to_string(from + kRangeRows - 1),
                            {true, false});
        if (r.rows.size() != static_cast<size_t>(kRangeRows))
            throw Error(-1, "a range read found " + std::to_string(r.rows.size()) + " rows");
    } else if (pick < 18) {
        c.execute(insert_sql(client, seq));
        t.acked.push_back(seq);
    } else {
        c.execute("UPDATE t SET v='updated by " + std::to_string(client) +
                  "' WHERE id=" + std::to_string(id));
    }
}

void well_behaved(const NetServer& s, int client, Clock::time_point until, Tally& t) {
    std::mt19937 rng(static_cast<unsigned>(20261212 + client));
    try {
        // Generous time-outs: the run checks correctness under load, not speed.
        Connection c = open_session(s, 180000, 120);
        for (int seq = 0; Clock::now() < until; ++seq) {
            run_op(c, client, seq, rng, t);
            ++t.ops;
        }
        c.close();
    } catch (const Error& e) {
        ++t.errors;
        t.first_error = std::to_string(e.code()) + " " + e.what();
    }
}

// ---- the hostile clients

enum Hostility { kPartialHeader, kStalledCursor, kHalfInsert, kAbandonedQuery, kKinds };

// Sleeps `ms` or until `until`, whichever comes first.
void hold(int ms, Clock::time_point until) {
    const auto end = std::min(Clock::now() + std::chrono::milliseconds(ms), until);
    while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void play_hostile(const NetServer& s, Hostility kind, int n, std::mt19937& rng,
                  Clock::time_point until) {
    const int stall_ms = 200 + static_cast<int>(rng() % 1300);
    switch (kind) {
        case kPartialHeader: {
            Request ping;
            ping.command = cmd::kPing;
            const std::string bytes = pack_request(ping, PackContext{});
            Connection c = s.connect();
            c.send_bytes(bytes.substr(0, 1 + rng() % (bytes.size() - 1)));
            hold(stall_ms, until);
            return;
        }
        case kStalledCursor: {
            Connection c = open_session(s, 5000, 12);
            c.send(text_request(cmd::kSelect, "SELECT id, v FROM t ORDER BY id"));
            c.receive();  // the first chunk; the rest is never asked for
            hold(stall_ms, until);
            return;
        }
        case kHalfInsert: {
            Connection c = open_session(s, 5000, 12);
            const std::string bytes =
                pack_request(text_request(cmd::kExecute, insert_sql(-1 - n, n)), PackContext{});
            const size_t cut = kHeaderSize + rng() % (bytes.size() - kHeaderSize - 1);
            c.send_bytes(bytes.substr(0, cut));
            if (rng() % 2) hold(stall_ms, until);
            return;
        }
        default: {
            {
                Connection c = open_session(s, 5000, 12);
                c.send(text_request(cmd::kSelect, "SELECT count(*) FROM t a, t b"));
            }  // gone before the answer
            hold(stall_ms, until);
            return;
        }
    }
}

void hostile(const NetServer& s, int who, Clock::time_point until, std::atomic<long>& played) {
    std::mt19937 rng(static_cast<unsigned>(7700 + who));
    for (int n = 0; Clock::now() < until; ++n) {
        try {
            play_hostile(s, static_cast<Hostility>((who + n) % kKinds), who * 100000 + n, rng,
                         until);
        } catch (const Error&) {
            // The server may close a hostile connection first: that is its right.
        }
        ++played;
    }
}

// ---- the run

class SoakTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { raise_descriptor_limit(); }

    void prepare() {
        Connection admin = server_.login();
        admin.execute("CREATE DATABASE soak");
        admin.execute("USE DATABASE soak");
        admin.execute("ENABLE AUTOCOMMIT");
        admin.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
        admin.execute("CREATE TABLE log (id INTEGER PRIMARY KEY, client INTEGER, seq INTEGER, v)");
        admin.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                      std::to_string(kRows) +
                      ") INSERT INTO t SELECT i, printf('value %d %.80c', i, 'x') FROM n");
        create_user_in_own_group(admin, kUser,
                                 {{"SELECT", " FOR DATABASE soak"},
                                  {"INSERT", " FOR DATABASE soak"},
                                  {"UPDATE", " FOR DATABASE soak"}});
    }

    // The acknowledged INSERTs missing from the table, and the rows of
    // hostile INSERTs that were never sent whole.
    std::pair<long, long> audit(const std::vector<Tally>& tallies) {
        Connection admin = server_.login();
        admin.execute("USE DATABASE soak");
        std::set<std::pair<int, int>> present;
        const Cursor rows = admin.select("SELECT client, seq FROM log WHERE client >= 0");
        const size_t client = column_of(rows, "client"), seq = column_of(rows, "seq");
        for (const Row& row : rows.rows)
            present.emplace(std::stoi(row.at(client).value()), std::stoi(row.at(seq).value()));
        long missing = 0;
        for (size_t c = 0; c < tallies.size(); ++c)
            for (int seq : tallies[c].acked)
                missing += present.count({static_cast<int>(c), seq}) ? 0 : 1;
        const Cursor hostile = admin.select("SELECT count(*) AS n FROM log WHERE client < 0");
        return {missing, std::stol(hostile.rows.at(0).at(column_of(hostile, "n")).value())};
    }

    NetServer server_{{{"LOGIN_TIMEOUT", "3"}}};
};

TEST_F(SoakTest, WellBehavedClientsUnharmedByHostileOnes) {
    ASSERT_TRUE(server_.started()) << server_.process().err();
    ASSERT_NO_FATAL_FAILURE(prepare());
    const pid_t pid = server_.process().pid();
    const int descriptors_before = open_descriptors(pid);
    const long rss_before = rss_kib(pid);

    const auto until = Clock::now() + std::chrono::seconds(soak_seconds());
    std::vector<Tally> tallies(kClients);
    std::atomic<long> hostile_played{0};
    std::atomic<bool> sampling{true};
    long rss_peak = rss_before;
    std::thread sampler([&] {
        while (sampling) {
            rss_peak = std::max(rss_peak, rss_kib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] { well_behaved(server_, i, until, tallies[i]); });
    for (int i = 0; i < kHostile; ++i)
        threads.emplace_back([&, i] { hostile(server_, i, until, hostile_played); });
    for (auto& t : threads) t.join();
    sampling = false;
    sampler.join();

    long ops = 0, errors = 0, acked = 0;
    std::set<std::string> samples;
    for (const Tally& t : tallies) {
        ops += t.ops;
        errors += t.errors;
        acked += static_cast<long>(t.acked.size());
        if (!t.first_error.empty() && samples.size() < 5) samples.insert(t.first_error);
    }
    std::string messages;
    for (const std::string& m : samples) messages += "\n  " + m;
    EXPECT_EQ(errors, 0) << messages;
    EXPECT_GT(acked, 0);
    EXPECT_GT(hostile_played.load(), kHostile);
    const auto [missing, hostile_rows] = audit(tallies);
    EXPECT_EQ(missing, 0) << "of " << acked << " acknowledged INSERTs";
    EXPECT_EQ(hostile_rows, 0) << "an INSERT whose body never arrived whole ran";

    const long grown = rss_peak - rss_before;
    std::printf(
        "soak: %d s, %ld operations, %ld acknowledged INSERTs, %ld hostile connections, "
        "resident size %ld KiB -> peak %ld KiB\n",
        soak_seconds(), ops, acked, hostile_played.load(), rss_before, rss_peak);
    if (kMeasuresMemory) {
        EXPECT_LT(grown, 256 * 1024) << "resident memory grew by " << grown << " KiB";
    }

    // Every session of the run ends: their sockets are given back.
    bool settled = false;
    for (int waited = 0; waited < 20000 && !settled; waited += 100) {
        settled = open_descriptors(pid) <= descriptors_before + 2;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(settled) << open_descriptors(pid) << " descriptors open, " << descriptors_before
                         << " before the run";
    server_.login().ping();
    EXPECT_EQ(server_.process().stop(), 0);
    EXPECT_FALSE(server_.stderr_has_reports()) << server_.process().err();
}

}  // namespace
