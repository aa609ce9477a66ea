// Bounded cost per client, against the real server: a runaway statement ends
// at the request time-out and at once when its client leaves; the heap limit
// turns a memory-hungry query into an error; connections that never log in,
// sessions idle beyond their ping time-out (a partial request or a reply
// never read included) and transactions left idle are closed; a cursor left
// pending stops pinning the WAL.
//
// The sweeps run on the scheduler's cycle; the servers here shorten it (and,
// for the ping sweep, the ping time-out of new sessions) through their test
// hooks, and every wait polls against a deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "login_proof.h"
#include "support/cursor_requests.h"
#include "support/net_server.h"

namespace {

using kestrix::Connection;
using kestrix::ConnectOptions;
using kestrix::Reply;
using kestrix::Request;
using Clock = std::chrono::steady_clock;

// Counts to 10^12: hours of work for one statement.
constexpr const char* kCount =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000000) ";
const std::string kRunawaySelect = std::string(kCount) + "SELECT count(*) FROM c";
const std::string kRunawayInsert =
    std::string("INSERT INTO t ") + kCount + "SELECT x FROM c WHERE x % 1000000 = 0";

const std::map<std::string, std::string> kFastCycle = {{"KESTRIX_TEST_CYCLE_MS", "100"}};

constexpr int kTimeoutError = 7001;

Request ping_request() {
    Request r;
    r.command = kestrix::cmd::kPing;
    return r;
}

// The first bytes of a PING header: a request that never completes.
std::string partial_header() {
    kestrix::RequestHeader h;
    h.command = kestrix::cmd::kPing;
    auto head = kestrix::encode_request_header(h);
    return std::string(head.begin(), head.begin() + 10);
}

ConnectOptions with_timeout(uint32_t seconds) {
    ConnectOptions o;
    o.timeout_s = seconds;
    o.io_timeout_ms = static_cast<int>(seconds + 20) * 1000;
    return o;
}

// A logged-in admin session on database `db`.
Connection open_db(const NetServer& s, const std::string& db, ConnectOptions o = {}) {
    Connection c = s.connect(o);
    c.login(admin_login());
    c.execute("USE DATABASE " + db);
    return c;
}

void create_db(const NetServer& s, const std::string& db, const std::string& setup = "") {
    Connection c = s.login();
    c.execute("CREATE DATABASE " + db);
    c.execute("USE DATABASE " + db);
    c.execute("CREATE TABLE t (x INTEGER)");
    if (!setup.empty()) c.execute(setup);
    c.execute("COMMIT");
}

std::string scalar(Connection& c, const std::string& sql) {
    kestrix::Cursor r = c.select(sql);
    if (r.rows.empty() || r.rows[0].empty()) return "<none>";
    const auto& v = r.rows[0].back();
    return v ? *v : "NULL";
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) in >> skip;  // state .. cmajflt
    long utime = 0, stime = 0;
    in >> utime >> stime;
    return utime + stime;
}

// Waits until the process burns at least `ticks` more CPU ticks.
bool cpu_grows(pid_t pid, long ticks, int deadline_ms) {
    const long start = cpu_ticks(pid);
    for (auto until = Clock::now() + std::chrono::milliseconds(deadline_ms);
         Clock::now() < until;) {
        if (cpu_ticks(pid) - start >= ticks) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Waits until a window of 500 ms passes with at most 5 ticks of CPU used.
bool cpu_goes_quiet(pid_t pid, int deadline_ms) {
    for (auto until = Clock::now() + std::chrono::milliseconds(deadline_ms);
         Clock::now() < until;) {
        const long before = cpu_ticks(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (cpu_ticks(pid) - before <= 5) return true;
    }
    return false;
}

// The TCP state of the server's end of a connection from `client_port`, as
// /proc/net/tcp6 shows it ("01" established), or "" when it is gone.
std::string server_end_state(int server_port, int client_port) {
    std::istringstream table(read_text_file("/proc/net/tcp6") + read_text_file("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        auto port = [](const std::string& a) {
            size_t colon = a.rfind(':');
            return colon == std::string::npos ? -1 : std::stoi(a.substr(colon + 1), nullptr, 16);
        };
        if (port(local) == server_port && port(remote) == client_port) return state;
    }
    return "";
}

int local_port(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

template <typename Pred>
bool eventually(Pred pred, int deadline_ms) {
    for (auto until = Clock::now() + std::chrono::milliseconds(deadline_ms);
         Clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

// The server shuts down cleanly (closing the sessions still open) and
// reported nothing to its standard error.
void expect_clean_stop(NetServer& s) {
    EXPECT_EQ(s.process().stop(), 0);
    EXPECT_FALSE(s.stderr_has_reports()) << s.process().err();
}

struct RunawayCase {
    const char* name;
    bool is_select;
};
const RunawayCase kRunaways[] = {{"select", true}, {"insert", false}};

void send_runaway(Connection& c, const RunawayCase& k) {
    Request r = select_request(k.is_select ? kRunawaySelect : kRunawayInsert);
    if (!k.is_select) r.command = kestrix::cmd::kExecute;
    c.send(r);
}

// After a runaway insert ended, its transaction is gone and the write
// ticket free: another session writes at once.
void expect_writable(const NetServer& s) {
    Connection other = open_db(s, "runaway", with_timeout(2));
    EXPECT_EQ(error_code_of([&] { other.execute("INSERT INTO t VALUES (-1)"); }), 0);
    other.execute("ROLLBACK");
    EXPECT_EQ(scalar(other, "SELECT 1"), "1");
}

class RunawayQuery : public SharedServerTest<RunawayQuery> {
protected:
    static void SetUpTestSuite() {
        SharedServerTest<RunawayQuery>::SetUpTestSuite();
        if (server_->started()) create_db(*server_, "runaway");
    }
};

TEST_F(RunawayQuery, RequestTimeoutStopsTheStatement) {
    for (const auto& k : kRunaways) {
        SCOPED_TRACE(k.name);
        Connection c = open_db(*server_, "runaway", with_timeout(1));
        send_runaway(c, k);
        Reply r = c.receive();
        EXPECT_EQ(r.header.code, kTimeoutError) << r.message();
        // The session goes on, and nothing of the statement stays behind.
        EXPECT_EQ(scalar(c, "SELECT 2"), "2");
        if (!k.is_select) expect_writable(*server_);
    }
}

TEST_F(RunawayQuery, RowsFoundBeforeTheTimeoutArriveThenTheError) {
    Connection c = open_db(*server_, "runaway", with_timeout(1));
    Reply first =
        c.roundtrip(select_request(std::string(kCount) + "SELECT x FROM c WHERE x <= 3 OR x < 0"));
    ASSERT_EQ(first.header.code, 0) << first.message();
    EXPECT_TRUE(first.header.flags & kestrix::kReplyPartial);
    EXPECT_EQ(first.header.rows, 3u);
    Reply next = c.roundtrip(chunk_request());
    EXPECT_EQ(next.header.code, kTimeoutError) << next.message();
    EXPECT_EQ(c.roundtrip(ping_request()).header.code, 0);  // no reply left unread
}

TEST_F(RunawayQuery, ClientDisconnectStopsTheStatementAtOnce) {
    const pid_t pid = server_->process().pid();
    for (const auto& k : kRunaways) {
        SCOPED_TRACE(k.name);
        {
            // A time-out of an hour: only the disconnect can stop it.
            Connection c = open_db(*server_, "runaway", with_timeout(3600));
            send_runaway(c, k);
            ASSERT_TRUE(cpu_grows(pid, 20, 10000)) << "the statement does not run";
            c.socket().reset();
        }
        EXPECT_TRUE(cpu_goes_quiet(pid, 5000)) << "the statement runs on without its client";
        Connection next = open_db(*server_, "runaway");
        EXPECT_EQ(scalar(next, "SELECT 3"), "3");
        if (!k.is_select) expect_writable(*server_);
    }
}

TEST(SecurityLimits, HeapLimitTurnsRunawayMemoryIntoAnError) {
    NetServer s({{"HEAP_LIMIT", std::to_string(32 << 20)}});
    ASSERT_TRUE(s.started()) << s.process().err();
    create_db(s, "heap");
    Connection c = open_db(s, "heap");
    // A text that doubles forty times: a gigabyte and more before the
    // engine's length limit would stop it.
    Reply r = c.roundtrip(select_request(
        "WITH RECURSIVE c(x, s) AS (SELECT 1, 'x' UNION ALL SELECT x + 1, s || s FROM c "
        "WHERE x < 40) SELECT max(length(s)) FROM c"));
    EXPECT_EQ(r.header.code, SQLITE_NOMEM);
    EXPECT_NE(r.message().find("out of memory"), std::string::npos) << r.message();
    EXPECT_EQ(scalar(c, "SELECT 4"), "4");
    expect_clean_stop(s);
}

TEST(SecurityLimits, ConnectionsWithoutLoginAreClosedAfterTheLimit) {
    NetServer s({{"LOGIN_TIMEOUT", "1"}}, {}, kFastCycle);
    ASSERT_TRUE(s.started()) << s.process().err();
    Connection logged_in = s.login();
    Connection silent = s.connect();
    Connection partial = s.connect();
    partial.send_bytes(partial_header());  // keeps a worker reading
    Connection half_login = s.connect();
    Request phase1;
    phase1.command = kestrix::cmd::kClearPhase1;
    phase1.fields = {
        kestrix::text_field(kestrix::clear_user_proof(kestrix::Protocol::v2011, kAdminUser))};
    EXPECT_EQ(half_login.roundtrip(phase1).header.code, 0);

    EXPECT_TRUE(silent.wait_closed(10000));
    EXPECT_TRUE(partial.wait_closed(10000));
    EXPECT_TRUE(half_login.wait_closed(10000));
    // The limit is about logging in, not about age.
    EXPECT_EQ(error_code_of([&] { logged_in.ping(); }), 0);
    Connection late = s.login();
    EXPECT_EQ(error_code_of([&] { late.ping(); }), 0);
    expect_clean_stop(s);
}

TEST(SecurityLimits, ParkedCursorStopsPinningTheWal) {
    NetServer s({{"CHUNK_SIZE", "50000"}}, {}, kFastCycle);
    ASSERT_TRUE(s.started()) << s.process().err();
    create_db(s, "park",
              "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
              "WHERE i < 1000) SELECT printf('%01000d', i) AS v FROM n");
    Connection parked = open_db(s, "park", with_timeout(3));
    Reply first = parked.roundtrip(select_request("SELECT v FROM big"));
    ASSERT_EQ(first.header.code, 0) << first.message();
    ASSERT_TRUE(first.header.flags & kestrix::kReplyPartial);
    // The first chunk was never continued; a writer commits behind it.
    Connection writer = open_db(s, "park");
    writer.execute("INSERT INTO t SELECT i FROM (SELECT 1 AS i UNION ALL SELECT 2)");
    writer.execute("COMMIT");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(s.dir().file("db/park").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    auto checkpoint = [&](const char* mode) {
        sqlite3_stmt* st = nullptr;
        std::string sql = std::string("PRAGMA wal_checkpoint(") + mode + ")";
        std::array<int, 3> r{-1, -1, -1};
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            for (int i = 0; i < 3; ++i) r[static_cast<size_t>(i)] = sqlite3_column_int(st, i);
        sqlite3_finalize(st);
        return r;  // busy, frames in the WAL, frames checkpointed
    };
    const auto pinned = checkpoint("PASSIVE");
    EXPECT_LT(pinned[2], pinned[1]) << "the pending cursor does not pin the WAL";
    // The sweep ends the cursor's statement: the whole WAL can be reset.
    EXPECT_TRUE(eventually(
        [&] {
            return checkpoint("TRUNCATE") == std::array<int, 3>{0, 0, 0};
        },
        15000));
    sqlite3_close(db);

    Reply next = parked.roundtrip(chunk_request());
    EXPECT_EQ(next.header.code, kTimeoutError) << next.message();
    EXPECT_EQ(scalar(parked, "SELECT count(*) FROM t"), "2");
    expect_clean_stop(s);
}

// The server reads a result's next chunk ahead of the client's request; a
// result read ahead to its end has no statement left, and must expire after
// the client's time-out all the same: the late request gets the time-out,
// not the rows.
TEST(SecurityLimits, ParkedCursorReadAheadToItsEndExpiresToo) {
    NetServer s({{"CHUNK_SIZE", "50000"}}, {}, kFastCycle);
    ASSERT_TRUE(s.started()) << s.process().err();
    create_db(s, "park",
              "CREATE TABLE pair AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
              "WHERE i < 60) SELECT printf('%01000d', i) AS v FROM n");
    Connection parked = open_db(s, "park", with_timeout(2));
    Reply first = parked.roundtrip(select_request("SELECT v FROM pair"));
    ASSERT_EQ(first.header.code, 0) << first.message();
    ASSERT_TRUE(first.header.flags & kestrix::kReplyPartial);
    ASSERT_LT(first.header.rows, 60u);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    Reply next = parked.roundtrip(chunk_request());
    EXPECT_EQ(next.header.code, kTimeoutError) << next.message();
    EXPECT_EQ(scalar(parked, "SELECT count(*) FROM pair"), "60");
    expect_clean_stop(s);
}

TEST(SecurityLimits, IdleTransactionIsRolledBackAndFreesTheTicket) {
    NetServer s({{"IDLE_TRANSACTION_TIMEOUT", "1"}}, {}, kFastCycle);
    ASSERT_TRUE(s.started()) << s.process().err();
    create_db(s, "ledger");
    // A transaction that keeps working is not idle, however long it lasts.
    Connection busy = open_db(s, "ledger");
    for (int i = 0; i < 6; ++i) {
        busy.execute("INSERT INTO t VALUES (3)");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    busy.execute("COMMIT");

    Connection idle = open_db(s, "ledger");
    idle.execute("INSERT INTO t VALUES (1)");  // holds the write ticket, then nothing
    Connection waiting = open_db(s, "ledger", with_timeout(20));
    EXPECT_EQ(error_code_of([&] { waiting.execute("INSERT INTO t VALUES (2)"); }), 0);
    waiting.execute("COMMIT");
    EXPECT_TRUE(idle.wait_closed(10000));
    EXPECT_EQ(scalar(waiting, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x)"),
              "2,3,3,3,3,3,3");
    expect_clean_stop(s);
}

TEST(SecurityLimits, PingSweepClosesIdleSessions) {
    NetServer s({}, {}, {{"KESTRIX_TEST_CYCLE_MS", "100"}, {"KESTRIX_TEST_PING_TIMEOUT", "1"}});
    ASSERT_TRUE(s.started()) << s.process().err();
    Connection idle = s.login();
    Connection partial = s.login();
    partial.send_bytes(partial_header());
    Connection exempt = s.login();
    exempt.execute("SET PING TIMEOUT TO 0");
    Connection working = s.connect(with_timeout(3));
    working.login(admin_login());
    working.execute("CREATE DATABASE pings");
    working.execute("USE DATABASE pings");

    std::atomic<int> ping_errors{0};
    std::jthread pinger([&](std::stop_token stop) {
        Connection active = s.login();
        while (!stop.stop_requested()) {
            ping_errors += error_code_of([&] { active.ping(); }) != 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // Three seconds of statement: work, not idleness; it ends by its time-out.
    Reply r = working.roundtrip(select_request(kRunawaySelect));
    EXPECT_EQ(r.header.code, kTimeoutError) << r.message();

    EXPECT_TRUE(idle.wait_closed(10000));
    EXPECT_TRUE(partial.wait_closed(10000));
    pinger.request_stop();
    pinger.join();
    EXPECT_EQ(ping_errors, 0);
    EXPECT_EQ(error_code_of([&] { exempt.ping(); }), 0);
    expect_clean_stop(s);
}

TEST(SecurityLimits, PingSweepClosesASessionThatNeverReadsItsReply) {
    NetServer s({{"CHUNK_SIZE", "50000000"}}, {},
                {{"KESTRIX_TEST_CYCLE_MS", "100"}, {"KESTRIX_TEST_PING_TIMEOUT", "1"}});
    ASSERT_TRUE(s.started()) << s.process().err();
    // Twenty megabytes in one reply: far more than the socket buffers hold.
    create_db(s, "stall",
              "CREATE TABLE big AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
              "WHERE i < 20000) SELECT printf('%01000d', i) AS v FROM n");
    Connection stalled = open_db(s, "stall");
    stalled.send(select_request("SELECT v FROM big"));
    // Its worker blocks writing the reply; the sweep closes the session.
    const int port = local_port(stalled.socket().fd());
    EXPECT_TRUE(eventually([&] { return server_end_state(s.port(), port) != "01"; }, 15000));
    EXPECT_TRUE(stalled.wait_closed(15000));
    expect_clean_stop(s);
}

}  // namespace
