// pg_protocol_integration_test.cpp - the PostgreSQL port of the real server,
// driven by Debian's own clients (psql, Python's psycopg2) and by a raw
// socket: commands and scripts, parameters, transactions, a large result and
// a large bytea, SQLSTATE codes (23505, 42P01, 42501), the cleartext
// password rules, and malformed, oversized and random messages, each of
// which may end only its own connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/net_server.h"

using namespace kestrix;

namespace {

// Runs the command through the shell with stderr merged into stdout, so callers can search one
// string for psql or Python error text. If popen fails the output is empty and *status keeps
// whatever the caller put there (the tests start it at -1).
std::string run_shell(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // pclose returns a wait status: a normal exit gives its exit code, and death by a signal gives
    // -1.
    const int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// Encodes a 32-bit value big-endian, the byte order of every PostgreSQL length and code; be32(13)
// is the bytes 00 00 00 0d.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Builds a typed message: type byte, then a length that counts its own 4 bytes and the body but
// not the type byte, so message('S', "") is 'S' 00 00 00 04.
std::string message(char type, const std::string& body) {
    return std::string(1, type) + be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// Builds the untyped start-up packet: length (counting itself), protocol version 196608 (3 << 16,
// i.e. 3.0), then NUL-terminated key/value pairs ended by one extra NUL. An empty database leaves
// its pair out, so the server falls back to its default.
std::string startup(const std::string& user, const std::string& database) {
    std::string body = be32(196608) + "user" + '\0' + user + '\0';
    if (!database.empty()) body += std::string("database") + '\0' + database + '\0';
    body += '\0';
    return be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// A PostgreSQL client on a plain socket.
class RawClient {
public:
    // The raw descriptor from release() is owned by this object and closed in the destructor.
    explicit RawClient(int port) { fd_ = Socket::connect("127.0.0.1", port, 20000).release(); }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Copying is deleted so two objects never close the same descriptor.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Loops because send may write only part of the buffer. MSG_NOSIGNAL keeps a server that
    // already closed from raising SIGPIPE in the test process; the failure then shows up as a
    // false read.
    void send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // closed: the reads tell
            done += static_cast<size_t>(n);
        }
    }
    // Reads messages until one of `type` arrives (true) or the server closes
    // or stays silent (false). The types seen are collected.
    bool read_until(char type, std::string* seen = nullptr) {
        // Bytes past the wanted message stay in pending_, so the next call starts with them.
        for (;;) {
            // Five bytes are the type byte plus the 4-byte length, the least needed to know a
            // message's size.
            while (pending_.size() >= 5) {
                // The length counts itself but not the type byte, so the whole message occupies
                // len + 1 bytes: a CommandComplete with length 13 takes 14.
                const uint32_t len = (uint32_t{static_cast<unsigned char>(pending_[1])} << 24) |
                                     (uint32_t{static_cast<unsigned char>(pending_[2])} << 16) |
                                     (uint32_t{static_cast<unsigned char>(pending_[3])} << 8) |
                                     static_cast<unsigned char>(pending_[4]);
                // An incomplete message waits for more bytes rather than being parsed.
                if (pending_.size() < len + 1u) break;
                const char t = pending_[0];
                if (seen) *seen += t;
                // last_body_ always holds the newest message of any type, so right after
                // read_until('D') it is that DataRow's body.
                last_body_ = pending_.substr(5, len - 4);
                // Only ErrorResponse bodies are kept here, and they survive later messages, so the
                // error is still readable after reading on to 'Z'.
                if (t == 'E') last_error_ = last_body_;
                pending_.erase(0, len + 1);
                if (t == type) return true;
            }
            // A timeout or a close ends the search with false; the types gathered in seen up to
            // then remain.
            if (!fill()) return false;
        }
    }
    // True when the server closes the connection within a few seconds.
    bool closed() {
        // Throws away whatever the server sends and keeps reading. It returns true only when a
        // read saw end-of-stream or a receive error; a poll timeout of wait_ms_ leaves closed_
        // false.
        for (;;) {
            if (!fill()) return closed_;
            pending_.clear();
        }
    }
    // Start-up, wait for the authentication request 'R', answer with a cleartext PasswordMessage
    // 'p', and count the login as done once ReadyForQuery 'Z' arrives. A refused login ends in a
    // close or silence and yields false.
    bool login(const std::string& user, const std::string& password, const std::string& db) {
        send(startup(user, db));
        if (!read_until('R')) return false;
        send(message('p', password + '\0'));
        return read_until('Z');
    }
    const std::string& last_body() const { return last_body_; }
    const std::string& last_error() const { return last_error_; }
    // How long a read waits for the server.
    void set_wait_ms(int ms) { wait_ms_ = ms; }

private:
    // Poll returning 0 (timeout) or -1 gives false without setting closed_, which is how closed()
    // tells silence from a real close. recv returning 0 or an error marks the connection closed.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, wait_ms_) <= 0) return false;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    // Milliseconds each poll may wait; the fuzz test lowers it so a server waiting for more bytes
    // costs little time.
    int wait_ms_ = 10000;
    // Once set it stays true, so later reads keep reporting the close.
    bool closed_ = false;
    // Received bytes not yet consumed as whole messages.
    std::string pending_;
    std::string last_body_;
    std::string last_error_;
};

// All tests in the suite share one server and the database pgt, so tables get distinct names (c1,
// s1, e1) or are created with IF NOT EXISTS.
class PgProtocol : public ::testing::Test {
protected:
    // If the server fails to start, setup stops early and each test's SetUp then fails with the
    // server's stderr. The user reader gets only SELECT on pgt, which the refusal tests rely on.
    static void SetUpTestSuite() {
        pg_port_ = free_tcp_port();
        server_ = new NetServer({}, {"--pg-port", std::to_string(pg_port_)});
        if (!server_->started()) return;
        Connection admin = server_->login();
        admin.execute("CREATE DATABASE pgt");
        create_user_in_own_group(admin, "reader", {{"SELECT", " FOR DATABASE pgt"}});
    }
    // Stderr is checked once, after every test in the suite has used the server.
    static void TearDownTestSuite() {
        if (server_) {
            EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
        }
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(server_->started()) << server_->process().err(); }

    // Assembles a psql command line: the password goes in PGPASSWORD, -X skips any psqlrc so
    // output has a fixed shape, timeout 60 ends a hung client, and the database is always pgt.
    // args are pasted in raw, so callers quote them for the shell themselves.
    static std::string psql(const std::string& user, const std::string& password,
                            const std::string& args, int* status = nullptr) {
        return run_shell("PGPASSWORD='" + password + "' PGCONNECT_TIMEOUT=10 timeout 60 psql -X " +
                             "-h 127.0.0.1 -p " + std::to_string(pg_port_) + " -U " + user +
                             " -d pgt " + args,
                         status);
    }
    static std::string admin_psql(const std::string& args, int* status = nullptr) {
        return psql(kAdminUser, kAdminPassword, args, status);
    }
    // Another session still works.
    static void expect_alive() {
        int status = -1;
        const std::string out = admin_psql("-At -c 'SELECT 40 + 2'", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(out, "42\n");
    }

    // static inline gives one server and port shared by every test of the fixture.
    static inline NetServer* server_ = nullptr;
    static inline int pg_port_ = 0;
};

TEST_F(PgProtocol, PsqlCommandsGiveTagsRowsAndErrors) {
    int status = -1;
    std::string out = admin_psql(
        "-c 'CREATE TABLE c1 (id INTEGER PRIMARY KEY, name TEXT, r REAL, b BLOB)' "
        "-c \"INSERT INTO c1 VALUES (1, 'one', 0.1, X'00ff'), (2, NULL, 1e300, NULL)\" "
        "-c 'UPDATE c1 SET name = name' -c 'DELETE FROM c1 WHERE id = 9' "
        "-c 'SELECT id, name, r, b FROM c1 ORDER BY id'",
        &status);
    EXPECT_EQ(status, 0) << out;
    // "INSERT 0 2" is the insert tag with OID 0 and two rows. UPDATE 2 because SET name = name
    // touches both rows. DELETE 0 because no id 9 exists. 1e300 comes back as 1.0e+300, and the
    // blob as bytea text \x00ff.
    for (const char* expected : {"CREATE TABLE", "INSERT 0 2", "UPDATE 2", "DELETE 0", "(2 rows)",
                                 "0.1", "1.0e+300", "\\x00ff"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;

    // Id 1 already exists, so the primary key rejects the row and the engine's message text
    // reaches psql.
    out = admin_psql("-c 'INSERT INTO c1 (id) VALUES (1)'", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("UNIQUE constraint failed"), std::string::npos) << out;

    // Verbose error display makes psql print the SQLSTATE, which default verbosity hides.
    out = admin_psql("-v VERBOSITY=verbose -c 'SELECT * FROM missing_table'", &status);
    EXPECT_NE(out.find("42P01"), std::string::npos) << out;

    // Server commands are queries; emulated PostgreSQL statements answer.
    out = admin_psql(
        "-At -c 'SHOW DATABASES' -c 'SHOW transaction_isolation' "
        "-c 'SELECT current_schema()' -c 'SET application_name = x'",
        &status);
    EXPECT_EQ(status, 0) << out;
    // With -At each result prints as plain lines one after another, so the database list ends with
    // pgt, followed by serializable, main and the SET tag.
    EXPECT_NE(out.find("pgt\nserializable\nmain\nSET"), std::string::npos) << out;
}

TEST_F(PgProtocol, PsqlScriptWithTimingAndTransactions) {
    TempDir dir;
    const std::string script = dir.file("script.sql");
    write_text_file(script,
                    "\\timing on\n"
                    "CREATE TABLE s1 (k INTEGER PRIMARY KEY, v TEXT);\n"
                    "BEGIN;\n"
                    "INSERT INTO s1 VALUES (1, 'a');\n"
                    "INSERT INTO s1 VALUES (2, 'b');\n"
                    "ROLLBACK;\n"
                    "BEGIN;\n"
                    "INSERT INTO s1 VALUES (3, 'c');\n"
                    "COMMIT;\n"
                    "SELECT count(*) AS n, sum(k) AS total FROM s1;\n");
    int status = -1;
    // ROLLBACK discards rows 1 and 2 and only row 3 commits, so count is 1 and sum is 3, printed
    // by psql's aligned output as " 1 |     3".
    const std::string out = admin_psql("-f " + script, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Time:"), std::string::npos) << out;
    EXPECT_NE(out.find("ROLLBACK"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1 |     3"), std::string::npos) << out;
}

TEST_F(PgProtocol, Psycopg2Client) {
    int status = -1;
    // The Python script gets the port, database, admin password and the reader's name and password
    // as arguments; it must exit 0 and print ALL OK.
    const std::string out =
        run_shell("timeout 300 /usr/bin/python3 " + std::string(KESTRIX_SOURCE_DIR) +
                      "/tests/pg/psycopg2_check.py " + std::to_string(pg_port_) + " pgt " +
                      kAdminPassword + " reader pw",
                  &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ALL OK"), std::string::npos) << out;
}

TEST_F(PgProtocol, OrdinaryUserRefusalIs42501) {
    // A column without a type is accepted here; IF NOT EXISTS lets the call succeed when the table
    // already exists.
    admin_psql("-c 'CREATE TABLE IF NOT EXISTS guarded (x)'");
    int status = -1;
    std::string out =
        psql("reader", "pw", "-v VERBOSITY=verbose -c 'INSERT INTO guarded VALUES (1)'", &status);
    // reader holds only SELECT, so both the INSERT and CREATE DATABASE are refused with 42501.
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("42501"), std::string::npos) << out;
    out = psql("reader", "pw", "-v VERBOSITY=verbose -c 'CREATE DATABASE nope'", &status);
    EXPECT_NE(out.find("42501"), std::string::npos) << out;
    // A wrong password fails at connect time, which psql reports as FATAL.
    out = psql("reader", "wrong", "-c 'SELECT 1'", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("FATAL"), std::string::npos) << out;
}

TEST_F(PgProtocol, UnauthenticatedClientGetsNothingButTheLogin) {
    // A query instead of the password ends the connection.
    RawClient c(pg_port_);
    c.send(startup(kAdminUser, "pgt"));
    // 'R' is the request for the password; the client answers it with a query instead.
    ASSERT_TRUE(c.read_until('R'));
    c.send(message('Q', std::string("SELECT * FROM c1") + '\0'));
    std::string seen;
    EXPECT_FALSE(c.read_until('T', &seen));
    // Exactly one ErrorResponse and nothing else: no RowDescription, no rows.
    EXPECT_EQ(seen, "E");
    EXPECT_TRUE(c.closed());
    expect_alive();
}

// after_login chooses whether the bytes follow a full login or replace the start-up packet.
struct BadInput {
    const char* name;
    bool after_login;
    std::string bytes;
};

TEST_F(PgProtocol, MalformedAndOversizedMessagesCloseOnlyTheirConnection) {
    RawClient bystander(pg_port_);
    ASSERT_TRUE(bystander.login(kAdminUser, kAdminPassword, "pgt"));
    // Oversized start-up announces 1 << 30 bytes; length 3 cannot even hold its header; protocol
    // 0x00020000 is a version the server does not speak. The oversized query announces about 2 GiB
    // but sends only 8 bytes, so it must be refused on the length alone; length 2 cannot cover its
    // own 4 bytes; '#' is no message type; the last query body lacks its NUL.
    const std::vector<BadInput> cases = {
        {"oversized start-up", false, be32(1u << 30) + be32(196608)},
        {"start-up length below its header", false, be32(3) + be32(196608)},
        {"unknown protocol", false, be32(8) + be32(0x00020000)},
        {"oversized query", true, std::string("Q") + be32(0x7ffffff0u) + "SELECT 1"},
        {"message length below 4", true, std::string("Q") + be32(2)},
        {"unknown message type", true, message('#', "")},
        {"query without terminator", true, message('Q', "SELECT 1")},
    };
    // Each case gets a fresh connection, and closed() must see a real close, not just silence.
    for (const BadInput& bad : cases) {
        RawClient c(pg_port_);
        if (bad.after_login) {
            ASSERT_TRUE(c.login(kAdminUser, kAdminPassword, "pgt")) << bad.name;
        }
        c.send(bad.bytes);
        EXPECT_TRUE(c.closed()) << bad.name;
    }
    // The bystander, logged in before any bad input, must still be answered.
    bystander.send(message('Q', std::string("SELECT 7") + '\0'));
    ASSERT_TRUE(bystander.read_until('Z'));
    expect_alive();
}

TEST_F(PgProtocol, ExtendedProtocolBindsParametersInTextAndBinary) {
    RawClient c(pg_port_);
    ASSERT_TRUE(c.login(kAdminUser, kAdminPassword, "pgt"));
    c.send(message('Q', std::string("CREATE TABLE IF NOT EXISTS e1 (id INTEGER, v TEXT)") + '\0'));
    ASSERT_TRUE(c.read_until('Z'));
    // Parse with an int8 parameter and a text one, bind $1 in binary.
    std::string parse = std::string("ins") + '\0' + "INSERT INTO e1 VALUES ($1, $2)" + '\0';
    parse += std::string{0, 2} + be32(20) + be32(25);
    // Bind to the unnamed portal from statement "ins".
    std::string bind = std::string("") + '\0' + "ins" + '\0';
    // Two parameter format codes, 1 then 0: $1 binary, $2 text; then a parameter count of 2.
    bind += std::string{0, 2, 0, 1, 0, 0} + std::string{0, 2};
    // $1 is 8 bytes, big-endian int8 256.
    bind += be32(8) + std::string{0, 0, 0, 0, 0, 0, 1, 0};
    // Bound as a value, this text is stored verbatim and the table survives; the later SELECT
    // finds it.
    const std::string tricky = "x'); DROP TABLE e1; --";
    // Zero result format codes means text for every result column.
    bind += be32(static_cast<uint32_t>(tricky.size())) + tricky + std::string{0, 0};
    // Execute the unnamed portal with max rows 0 (no limit), then Sync; all four messages go in
    // one write.
    c.send(message('P', parse) + message('B', bind) +
           message('E', std::string("") + '\0' + be32(0)) + message('S', ""));
    std::string seen;
    ASSERT_TRUE(c.read_until('Z', &seen));
    // ParseComplete '1', BindComplete '2', CommandComplete 'C', ReadyForQuery 'Z'.
    EXPECT_EQ(seen, "12CZ");
    // Read it back in binary: int8 256 as 8 bytes.
    std::string sel =
        std::string("") + '\0' + "SELECT id, v FROM e1 WHERE v = $1" + '\0' + std::string{0, 0};
    // No parameter format codes (text), one parameter, then one result format code of 1, which
    // applies binary to every column.
    std::string bind2 = std::string("") + '\0' + "" + '\0' + std::string{0, 0} + std::string{0, 1} +
                        be32(static_cast<uint32_t>(tricky.size())) + tricky +
                        std::string{0, 1, 0, 1};
    seen.clear();
    // Describe portal makes the server send RowDescription 'T' before the rows.
    c.send(message('P', sel) + message('B', bind2) + message('D', std::string("P") + '\0') +
           message('E', std::string("") + '\0' + be32(0)) + message('S', ""));
    ASSERT_TRUE(c.read_until('D', &seen));
    const std::string row = c.last_body();
    // DataRow body: 2-byte column count, then for each column a 4-byte length and its bytes, so
    // the first value starts at offset 6.
    ASSERT_GE(row.size(), 2u + 4 + 8);
    EXPECT_EQ(row.substr(6, 8), (std::string{0, 0, 0, 0, 0, 0, 1, 0}));
    // seen keeps growing across both reads; exactly one DataRow means one matching row.
    ASSERT_TRUE(c.read_until('Z', &seen));
    EXPECT_EQ(seen, "12TDCZ");
}

// A prepared statement compiled while a grant held is compiled again after
// the grant is revoked: its next execution is refused with 42501.
TEST_F(PgProtocol, RevokedGrantReachesPreparedStatements) {
    // Created by admin; peeker is created below with only SELECT on pgt.
    admin_psql("-c 'CREATE TABLE IF NOT EXISTS watched (x)'");
    {
        // The block closes the admin connection before the raw client logs in.
        Connection admin = server_->login();
        create_user_in_own_group(admin, "peeker", {{"SELECT", " FOR DATABASE pgt"}});
    }
    RawClient c(pg_port_);
    ASSERT_TRUE(c.login("peeker", "pw", "pgt"));
    const std::string parse =
        std::string("q") + '\0' + "SELECT count(*) FROM watched" + '\0' + std::string{0, 0};
    // Bind to portal "" from statement "q" with zero format codes, parameters and result codes,
    // then Execute and Sync; sent again after the revoke without a new Parse.
    const std::string run =
        message('B', std::string("") + '\0' + "q" + '\0' + std::string{0, 0, 0, 0, 0, 0}) +
        message('E', std::string("") + '\0' + be32(0)) + message('S', "");
    std::string seen;
    c.send(message('P', parse) + run);
    ASSERT_TRUE(c.read_until('Z', &seen));
    // No 'T' because no Describe was sent.
    EXPECT_EQ(seen, "12DCZ") << c.last_error();
    {
        Connection admin = server_->login();
        // Revokes from peeker_g, the group create_user_in_own_group made for peeker.
        admin.execute("REVOKE SELECT FROM GROUP peeker_g FOR DATABASE pgt");
    }
    seen.clear();
    c.send(run);
    ASSERT_TRUE(c.read_until('Z', &seen));
    // No BindComplete: the refusal comes before it, the rest is skipped until Sync, then
    // ReadyForQuery.
    EXPECT_EQ(seen, "EZ");
    EXPECT_NE(c.last_error().find("42501"), std::string::npos) << c.last_error();
}

TEST_F(PgProtocol, RandomAndMutatedMessagesNeverHarmTheServer) {
    // A fixed seed makes every run send the same bytes, so a failure can be replayed.
    std::mt19937 rng(20261212);
    const std::vector<std::string> seeds = {
        message('Q', std::string("SELECT 1") + '\0'),
        message('P', std::string("s") + '\0' + "SELECT $1" + '\0' + std::string{0, 1} + be32(20)),
        message('B', std::string("") + '\0' + "s" + '\0' + std::string{0, 1, 0, 1, 0, 1} + be32(8) +
                         std::string(8, '\1') + std::string{0, 0}),
        message('D', std::string("S") + '\0'),
        message('E', std::string("") + '\0' + be32(0)),
        message('C', std::string("P") + '\0'),
        message('S', ""),
    };
    for (int round = 0; round < 60; ++round) {
        RawClient c(pg_port_);
        ASSERT_TRUE(c.login(kAdminUser, kAdminPassword, "pgt"));
        std::string bytes;
        for (int k = 0; k < 6; ++k) {
            // Each round sends six seed messages, each with 0 to 3 bytes overwritten at random,
            // which can hit the type byte or the length.
            std::string m = seeds[rng() % seeds.size()];
            const int flips = static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng());
            // One time in five the message is cut to a random shorter length, possibly empty;
            // seeds are never empty, so the modulo is safe.
            if (rng() % 5 == 0) m.resize(rng() % m.size());
            bytes += m;
        }
        // Rounds 0, 10, … 50 (six rounds) add 64 random bytes.
        if (round % 10 == 0) {
            for (int k = 0; k < 64; ++k) bytes += static_cast<char>(rng());
        }
        // A server waiting for a body that never comes would otherwise hold each round for the 10
        // s default.
        c.set_wait_ms(300);
        c.send(bytes + message('S', ""));
        // The result is ignored on purpose; the only check is the live session below.
        c.read_until('Z');  // answered, closed or waiting for more: any is fine
    }
    expect_alive();
}

}  // namespace

namespace {

// With PG_CLEARTEXT_PASSWORD 0 the password is asked for only inside TLS:
// a plain connection is refused before it could send one, psql with
// sslmode=require gets in.
TEST(PgProtocolTls, CleartextPasswordOnlyInsideTls) {
    TempDir certs;
    const std::string d = certs.path();
    int status = -1;
    run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d +
                  "/key.pem -out " + d + "/cert.pem -days 2 -subj /CN=localhost " +
                  "-addext subjectAltName=IP:127.0.0.1",
              &status);
    ASSERT_EQ(status, 0);
    const int pg_port = free_tcp_port();
    NetServer server({{"PG_CLEARTEXT_PASSWORD", "0"}}, {"--pg-port", std::to_string(pg_port), "-m",
                                                        d + "/cert.pem", "-M", d + "/key.pem"});
    ASSERT_TRUE(server.started()) << server.process().err();
    // The connection string's quote stays open; each call appends sslmode and the closing quote.
    const std::string base =
        std::string("PGPASSWORD='") + kAdminPassword +
        "' PGCONNECT_TIMEOUT=10 timeout 60 psql -X -At \"host=127.0.0.1 port=" +
        std::to_string(pg_port) + " user=admin dbname=admin ";
    // With TLS disabled the server refuses before asking for a password, and its message mentions
    // TLS.
    std::string out = run_shell(base + "sslmode=disable\" -c 'SELECT 1'", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("TLS"), std::string::npos) << out;
    out = run_shell(base + "sslmode=require\" -c 'SHOW transaction_isolation' -c '\\conninfo'",
                    &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("serializable\n"), std::string::npos) << out;
    // psql's \conninfo reports an SSL connection only when TLS was negotiated.
    EXPECT_NE(out.find("SSL connection"), std::string::npos) << out;
    EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
}

}  // namespace

namespace {

// Wrong passwords on the PostgreSQL port count toward the same throttling
// as the binary handshakes: the user is then disabled on both ports.
TEST(PgProtocolThrottle, FailedLoginsDisableTheUserOnEveryPort) {
    const int pg_port = free_tcp_port();
    // After 2 failed logins the user is disabled for 1 hour.
    NetServer server(std::map<std::string, std::string>{{"DISABLED_LOGIN_ATTEMPTS", "2"},
                                                        {"DISABLED_LOGIN_HOURS", "1"}},
                     {"--pg-port", std::to_string(pg_port)});
    ASSERT_TRUE(server.started()) << server.process().err();
    // Each attempt uses a fresh connection with no database. It returns "no challenge" without an
    // 'R', "logged in" on reaching 'Z', or else the last ErrorResponse body.
    auto attempt = [&](const std::string& password) {
        RawClient c(pg_port);
        c.send(startup(kAdminUser, ""));
        if (!c.read_until('R')) return std::string("no challenge");
        c.send(message('p', password + '\0'));
        std::string seen;
        if (c.read_until('Z', &seen)) return std::string("logged in");
        return c.last_error();
    };
    // The first two wrong passwords are plain authentication failures (28P01).
    EXPECT_NE(attempt("wrong").find("28P01"), std::string::npos);
    EXPECT_NE(attempt("wrong").find("28P01"), std::string::npos);
    // The third attempt finds the user already disabled, and so does the right password.
    EXPECT_NE(attempt("wrong").find("User is disabled."), std::string::npos);
    EXPECT_NE(attempt(kAdminPassword).find("User is disabled."), std::string::npos);
    // The binary-port login through server.login() is refused too, with error 7062.
    EXPECT_EQ(error_code_of([&] { server.login(); }), 7062);
}

}  // namespace
