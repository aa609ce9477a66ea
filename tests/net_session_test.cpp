// Sessions over a socket pair: one request read, dispatched and answered the
// way a worker does it, the session's fate afterwards (kept, or disconnected
// with its Clients row gone), a clear login against a small user table, and
// the growth of the worker pool.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/dbhelpers.h"
#include "core/digest.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "net/event.h"
#include "net/wire.h"
#include "server/settings.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds one request: a 32-byte header, then a body holding a big-endian 32-bit size per field
// followed by the field bytes. For example, request(3, {"abc"}) gives a 7-byte body (4 size bytes
// plus "abc") and 39 bytes in all, with 7 at offset 4, 3 at offset 8 and a field count of 1 at
// offset 16.
Bytes request(uint8_t command, const std::vector<std::string>& fields = {}, uint8_t version = 4,
              uint8_t selector = 0) {
    Bytes body;
    for (const auto& f : fields) {
        unsigned char n[4];
        wire_put_be32(n, static_cast<uint32_t>(f.size()));
        body.insert(body.end(), n, n + 4);
    }
    for (const auto& f : fields) body.insert(body.end(), f.begin(), f.end());
    // The header starts zero-filled, so every byte not set below goes out as 0.
    Bytes out(32, 0);
    memcpy(out.data(), "SQLS", 4);
    wire_put_be32(out.data() + 4, static_cast<uint32_t>(body.size()));
    out[8] = command;
    out[9] = selector;
    out[14] = version;
    wire_put_be32(out.data() + 16, static_cast<uint32_t>(fields.size()));
    wire_put_be32(out.data() + 24, 12);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A single read may return fewer bytes than asked for, so it loops until len bytes arrive; it
// gives false on end of file or error, and the buffer may then be partly filled.
bool read_all(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// code stays -1 when no whole reply came; the full header is kept so tests can compare it byte by
// byte.
struct Reply {
    int code = -1;  // -1: no reply
    Bytes payload;
    Bytes header;
};

// Reads the 32-byte header, takes the code as a big-endian 16-bit value at offset 8 and the
// payload length from offset 4, then reads exactly that many bytes; a short payload turns the code
// back into -1. It blocks until bytes arrive or the peer closes.
Reply read_reply(int fd) {
    Reply r;
    unsigned char h[32];
    if (!read_all(fd, h, sizeof(h))) return r;
    r.header.assign(h, h + 32);
    r.code = wire_be16(h + 8);
    r.payload.resize(wire_be32(h + 4));
    if (!read_all(fd, r.payload.data(), r.payload.size())) r.code = -1;
    return r;
}

// Adds a terminating NUL, as text fields carry one on the wire; z("Wrong command.") is 15 bytes.
std::string z(const std::string& s) {
    return s + std::string(1, '\0');
}

// The fixture swaps the server's global in-memory and settings databases for fresh ones and
// restores them in TearDown, so sessions served here see only these tables.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_memdb_ = settings.inmemorydb;
        saved_settingsdb_ = settings.settings_db;
        saved_verbosity_ = settings.log_verbosity;
        settings.log_verbosity = 0;
        ASSERT_EQ(sqlite3_open(":memory:", &memdb_), SQLITE_OK);
        kestrix_exec(memdb_,
                     "CREATE TABLE Clients (id INTEGER UNIQUE, address TEXT, username TEXT, "
                     "connection_date TEXT, connection_type TEXT DEFAULT '', last_activity TEXT, "
                     "database TEXT DEFAULT 'N/A', client_version TEXT, client_type TEXT, "
                     "language TEXT, connfd INTEGER, ptr TEXT, ping_timeout INTEGER);"
                     "CREATE TABLE Logins (username TEXT UNIQUE COLLATE NOCASE, times INTEGER, "
                     "lasttime INTEGER);");
        ASSERT_EQ(sqlite3_open(":memory:", &usersdb_), SQLITE_OK);
        kestrix_register_settings_functions(usersdb_);
        kestrix_exec(usersdb_,
                     "CREATE TABLE Users (userid INTEGER PRIMARY KEY, username TEXT UNIQUE "
                     "COLLATE NOCASE, password TEXT);"
                     "CREATE TABLE Groups (groupid INTEGER PRIMARY KEY, groupname TEXT);"
                     "CREATE TABLE UserGroup (groupid INTEGER, userid INTEGER);"
                     "CREATE TABLE Privileges (groupid INTEGER, privilege INTEGER, databasename "
                     "TEXT, tablename TEXT);");
        // The only user is admin with password "secret"; the login tests derive their responses
        // from this same hash.
        Stmt st(usersdb_, "INSERT INTO Users VALUES (1, 'admin', ?1);");
        st.bind(1, hash_password("secret")).run();
        settings.inmemorydb = memdb_;
        settings.settings_db = usersdb_;
        // Taken after the swap, so TearDown can wait until every session opened here has ended.
        connections_before_ = settings.current_connections;
    }
    void TearDown() override {
        // Each peer is disconnected by id before our end is closed; the wait below allows up to
        // 200 × 10 ms, that is 2 seconds.
        for (auto& p : peers_) {
            client_disconnect_id(p.id, 0);
            close(p.fd);
        }
        // A worker may still be finishing its last request; it ends the session.
        for (int i = 0; i < 200 && settings.current_connections != connections_before_; ++i)
            usleep(10 * 1000);
        EXPECT_EQ(settings.current_connections, connections_before_);
        // The globals are restored only after the wait, so a worker that is still ending a session
        // writes to the test databases, which are closed after this.
        settings.inmemorydb = saved_memdb_;
        settings.settings_db = saved_settingsdb_;
        settings.log_verbosity = saved_verbosity_;
        sqlite3_close(memdb_);
        sqlite3_close(usersdb_);
    }

    // The id is kept apart from c because a session that ends is looked up by id in the registry,
    // not through the pointer.
    struct Peer {
        client* c;
        uint32_t id;
        int fd;  // our end
    };

    // sv[0] becomes the session's socket and sv[1] stays with the test; a deque is used so the
    // returned reference survives later connects.
    Peer& connect() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        client* c = client_init();
        c->fd = sv[0];
        increase_connections(c);
        peers_.push_back({c, c->id, sv[1]});
        return peers_.back();
    }

    // Serves one request the way a worker does.
    static void serve(const Peer& p) {
        // One wake-up of a worker: claim the session by id, read and handle what the socket holds,
        // then release it; a session already gone yields nullptr.
        client* s = client_serve_begin(p.c, p.id);
        ASSERT_NE(s, nullptr);
        socket_read(s);
        client_serve_end(s);
    }

    static void send_bytes(const Peer& p, const Bytes& b) {
        ASSERT_EQ(write(p.fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }

    static bool alive(const Peer& p) { return registry_find(p.id) != nullptr; }

    std::string last_activity(uint32_t id) {
        Stmt st(memdb_, "SELECT last_activity FROM Clients WHERE id=?1;");
        st.bind(1, static_cast<int64_t>(id));
        return st.step() == SQLITE_ROW ? st.text_at(0) : std::string();
    }

    // Gives 1 while the session's Clients row exists and 0 once a disconnect removed it.
    int64_t client_rows(uint32_t id) {
        Stmt st(memdb_, "SELECT count(*) FROM Clients WHERE id=?1;");
        st.bind(1, static_cast<int64_t>(id));
        return st.step() == SQLITE_ROW ? st.int64_at(0) : -1;
    }

    sqlite3* memdb_ = nullptr;
    sqlite3* usersdb_ = nullptr;
    sqlite3* saved_memdb_ = nullptr;
    sqlite3* saved_settingsdb_ = nullptr;
    int32_t saved_verbosity_ = 0;
    int32_t connections_before_ = 0;
    std::deque<Peer> peers_;  // stable addresses
};

struct OneRequestCase {
    const char* name;
    Bytes bytes;
    bool close_after;  // the peer shuts its sending side after the bytes
    int reply_code;    // -1: no reply
    bool stays_open;
};

// Changes only the announced body length, so limits can be tested without sending that many bytes.
Bytes with_body_len(Bytes b, uint32_t len) {
    wire_put_be32(b.data() + 4, len);
    return b;
}

// A ping that really carries len zero bytes of body after the header.
Bytes ping_with_body(uint32_t len) {
    Bytes b = with_body_len(request(8), len);
    b.resize(b.size() + len, 0);
    return b;
}

Bytes truncated(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

TEST_F(SessionTest, OneRequestOutcomes) {
    // Offset 32 is the first field size in the body; 100 is more than the 7 body bytes.
    Bytes past_body = request(3, {"abc"});
    wire_put_be32(past_body.data() + 32, 100);  // field 1 claims 100 bytes of a 7-byte body
    Bytes too_many_fields = request(3, {"abc"});
    // A field count of 1000 needs a 4000-byte size array, far past the 7-byte body.
    wire_put_be32(too_many_fields.data() + 16, 1000);
    const std::vector<OneRequestCase> cases = {
        {"ping", request(8), false, 0, true},
        {"unknown command 5", request(5), false, 7016, true},
        {"stepvm", request(11), false, -1, true},
        {"field sizes past the body", past_body, false, 7005, true},
        {"select before a login", request(2, {z("SELECT 1;")}), false, 7056, true},
        {"vm close", request(54), false, 0, true},
        {"body above the command limit", with_body_len(request(3), 4096001), false, 7009, false},
        {"body above the limit before login", with_body_len(request(3), PRELOGIN_MAX_BODY + 1),
         false, 7009, false},
        {"chunk of 256 MiB before login", with_body_len(request(9), 256u << 20), false, 7009,
         false},
        {"ping with the largest body before login", ping_with_body(PRELOGIN_MAX_BODY), false, 0,
         true},
        {"field-size array past the body", too_many_fields, false, -1, false},
        {"wrong signature", Bytes(32, 'X'), false, -1, false},
        {"three-byte first packet", {'S', 'Q', 'L'}, true, -1, false},
        {"body cut short", truncated(request(3, {z("DELETE FROM t;")}), 40), true, -1, false},
        {"header cut short", truncated(request(8), 20), true, -1, false},
        {"json", {'{', '"', 'C', 'o', 'm', '"', ':', '1', '}'}, false, -1, false},
        {"clear phase 2 without phase 1", request(21, {std::string(20, 'a')}), false, 7056, false},
        {"close", request(7), false, 0, false},
    };
    // Each case gets a fresh peer and one wake-up; the registry and the Clients row must agree
    // with stays_open, and the reply, if any, is read before the silence check.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Peer& p = connect();
        send_bytes(p, tc.bytes);
        // Shutting the write side lets the server see end of file right after the partial bytes.
        if (tc.close_after) shutdown(p.fd, SHUT_WR);
        serve(p);
        EXPECT_EQ(alive(p), tc.stays_open);
        EXPECT_EQ(client_rows(p.id), tc.stays_open ? 1 : 0);
        if (tc.reply_code >= 0) {
            EXPECT_EQ(read_reply(p.fd).code, tc.reply_code);
        }
        unsigned char byte;
        // MSG_DONTWAIT keeps the check from blocking: EAGAIN means open and silent, 0 or
        // ECONNRESET means closed.
        ssize_t n = recv(p.fd, &byte, 1, MSG_DONTWAIT);
        if (tc.stays_open) {
            EXPECT_TRUE(n < 0 && errno == EAGAIN) << "unexpected bytes or close";
        } else {
            // Closed; with unread request bytes left behind the close is a reset.
            EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
                << "the session's socket should be closed";
        }
    }
}

TEST_F(SessionTest, PingReplyIsTheBareHeader) {
    Peer& p = connect();
    send_bytes(p, request(8));
    serve(p);
    Reply r = read_reply(p.fd);
    // Signature, a body length of 0, code 0 at offsets 8 and 9, byte 10 set to 1 and every other
    // byte zero.
    Bytes expected = {'S', 'Q', 'L', 'S', 0, 0, 0, 0, 0, 0, 1};
    expected.resize(32, 0);
    EXPECT_EQ(r.header, expected);
    EXPECT_TRUE(r.payload.empty());
}

TEST_F(SessionTest, WrongCommandCarriesItsMessage) {
    Peer& p = connect();
    send_bytes(p, request(5));
    serve(p);
    Reply r = read_reply(p.fd);
    EXPECT_EQ(r.code, 7016);
    EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), z("Wrong command."));
    // Offset 24 is zero in this reply, unlike the 12 the requests carry.
    EXPECT_EQ(wire_be32(r.header.data() + 24), 0u);
}

// A request that arrives in pieces is kept in the session between wake-ups
// and answered once whole; its pieces neither get a reply nor count as
// activity, so a stalled request ages like an idle session.
TEST_F(SessionTest, RequestInSeveralPiecesIsResumedAndAnsweredWhenWhole) {
    // Here the request is 48 bytes (32 of header, 8 of field sizes, 8 of field bytes); the cuts
    // stop inside the header (6, 19), exactly at its end (32), inside the size array (37) and at
    // the end (48).
    Peer& p = connect();
    const Bytes req = request(5, {"abc", "defgh"});
    const size_t cuts[] = {6, 19, 32, 37, req.size()};
    // last_activity is set far in the past so that any update made by a partial piece would show.
    Stmt stale(memdb_, "UPDATE Clients SET last_activity='2000-01-01 00:00:00' WHERE id=?1;");
    stale.bind(1, static_cast<int64_t>(p.id)).run();
    size_t at = 0;
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        send_bytes(
            p, Bytes(req.begin() + static_cast<long>(at), req.begin() + static_cast<long>(cut)));
        at = cut;
        serve(p);
        ASSERT_TRUE(alive(p));
        // The last piece is followed by the reply, so the silence checks apply only to earlier
        // pieces.
        if (cut == req.size()) break;
        unsigned char byte;
        EXPECT_EQ(recv(p.fd, &byte, 1, MSG_DONTWAIT), -1) << "a reply before the request was whole";
        EXPECT_EQ(last_activity(p.id), "2000-01-01 00:00:00");
    }
    Reply r = read_reply(p.fd);
    EXPECT_EQ(r.code, 7016);
    EXPECT_NE(last_activity(p.id), "2000-01-01 00:00:00");
    // The next request starts afresh.
    send_bytes(p, request(8));
    serve(p);
    EXPECT_EQ(read_reply(p.fd).code, 0);
}

// After login the body buffer follows the bytes that arrived, not the
// length the header announces.
TEST_F(SessionTest, BodyBufferGrowsWithTheBytesThatArrive) {
    Peer& p = connect();
    // Set directly to skip the handshake, because the body limits before login are smaller;
    // 4000000 is below the 4096001 refused after login.
    p.c->login_state = LOGIN_DONE;
    const uint32_t announced = 4000000;
    Bytes head = with_body_len(request(5), announced);
    send_bytes(p, head);
    serve(p);
    // After the header alone the buffer must stay small (16384 bytes at most), not 4 MB.
    EXPECT_LE(p.c->inbuf.size(), size_t{16384});
    size_t sent = 0;
    const Bytes piece(100000, 0);
    for (int i = 0; i < 5; ++i) {
        // A socket buffer cannot take 100000 bytes at once, so a thread writes while this thread
        // serves until the session has taken the piece in.
        std::thread writer([&] { send_bytes(p, piece); });
        // The peer's write may need several wake-ups to go through.
        while (p.c->inbuf_used < sent + piece.size()) serve(p);
        writer.join();
        sent += piece.size();
        // After 300000 bytes, for example, the buffer may be at most 616384 bytes.
        EXPECT_LE(p.c->inbuf.size(), 2 * sent + 16384) << sent;
    }
    // 3500000 bytes remain; a reader thread drains the reply while this thread serves until the
    // request is used up or the session ends.
    Bytes rest(announced - sent, 0);
    std::thread writer([&] { send_bytes(p, rest); });
    Reply r;
    std::thread reader([&] { r = read_reply(p.fd); });
    while (alive(p) && p.c->header_done) serve(p);
    writer.join();
    reader.join();
    EXPECT_EQ(r.code, 7016);
}

TEST_F(SessionTest, ClearLoginAcceptsOnlyTheRightResponse) {
    // Phase 1 (command 20) sends the hex SHA-1 of the name; the reply payload is a 20-byte
    // challenge.
    const std::string name_hash = sha1_hex("admin", 5);
    auto phase1 = [&](Peer& p) {
        send_bytes(p, request(20, {z(name_hash)}));
        serve(p);
        Reply r = read_reply(p.fd);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.payload.size(), 20u);
        return r.payload;
    };
    // The response is SHA-1 of the challenge followed by the decoded stored hash; the cases send
    // it whole, with its first bit flipped, or cut to 19 bytes.
    auto d = base64_decode(hash_password("secret"));
    ASSERT_TRUE(d);
    const struct {
        const char* name;
        bool right;
        size_t size;
        int code;
    } cases[] = {
        {"right response", true, 20, 0},
        {"wrong response", false, 20, 7056},
        {"19-byte response", true, 19, 7056},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Peer& p = connect();
        Bytes challenge = phase1(p);
        Bytes joined = challenge;
        joined.insert(joined.end(), d->begin(), d->end());
        Sha1Digest response = sha1_bytes(joined.data(), joined.size());
        std::string field(reinterpret_cast<const char*>(response.data()), tc.size);
        if (!tc.right) field[0] ^= 1;
        send_bytes(p, request(21, {field}));
        serve(p);
        EXPECT_EQ(read_reply(p.fd).code, tc.code);
        // A refused response ends the session; an accepted one keeps it and sets the user name.
        EXPECT_EQ(alive(p), tc.code == 0);
        if (tc.code == 0) {
            EXPECT_EQ(p.c->username, "admin");
        }
    }
}

TEST_F(SessionTest, DisabledHandshakeKindsAreRefused) {
    const std::string name_hash = z(sha1_hex("admin", 5));
    struct Case {
        const char* name;
        aint* setting;
        int32_t value;
        Bytes phase1;
    };
    const std::vector<Case> cases = {
        {"clear logins off", &settings.clear_connect_enabled, 0, request(20, {name_hash})},
        {"token logins only", &settings.token_connections_only, 1, request(20, {name_hash})},
        {"token logins off", &settings.token_connect_enabled, 0, request(40, {name_hash})},
        {"encrypted logins off", &settings.encrypt_connect_enabled, 0,
         request(1, {z("admin"), std::string(56, 'k')}, 3, 22)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // exchange saves the old value, which is restored right after serving, before any check,
        // so later cases start with the setting as it was.
        const int32_t saved = tc.setting->exchange(tc.value);
        Peer& p = connect();
        send_bytes(p, tc.phase1);
        serve(p);
        *tc.setting = saved;
        Reply r = read_reply(p.fd);
        EXPECT_EQ(r.code, 7057);
        EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()),
                  z("Current connection type is disabled."));
        EXPECT_FALSE(alive(p));
    }
}

TEST_F(SessionTest, TokenMustMatchTheSecretToken) {
    auto d = base64_decode(hash_password("secret"));
    ASSERT_TRUE(d);
    settings.secret_token.set("opensesame");
    const struct {
        const char* token;
        int code;
    } cases[] = {{"opensesame", 0}, {"opensesam", 7058}, {"opensesame!", 7058}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.token);
        Peer& p = connect();
        // Phase 1 of a token login is command 40; phase 2 (41) sends the 20-byte response and the
        // NUL-terminated token.
        send_bytes(p, request(40, {z(sha1_hex("admin", 5))}));
        serve(p);
        Reply challenge = read_reply(p.fd);
        ASSERT_EQ(challenge.code, 0);
        Bytes joined = challenge.payload;
        joined.insert(joined.end(), d->begin(), d->end());
        Sha1Digest response = sha1_bytes(joined.data(), joined.size());
        send_bytes(p, request(41, {std::string(reinterpret_cast<const char*>(response.data()), 20),
                                   z(tc.token)}));
        serve(p);
        EXPECT_EQ(read_reply(p.fd).code, tc.code);
        EXPECT_EQ(alive(p), tc.code == 0);
    }
    settings.secret_token.clear();
}

// An unknown user is answered like a known one at phase 1 and refused like
// a wrong password at phase 2, whatever response it sends.
TEST_F(SessionTest, UnknownUserFailsOnlyAtPhaseTwo) {
    // Version 3 sends the plain name in phase 1, version 4 its hex SHA-1; neither reveals at phase
    // 1 that no such user exists.
    const struct {
        const char* name;
        Bytes phase1;
    } cases[] = {
        {"2007 name", request(20, {z("nobody' OR '1'='1")}, 3)},
        {"2011 name hash", request(20, {z(sha1_hex("nobody", 6))}, 4)},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Peer& p = connect();
        send_bytes(p, tc.phase1);
        serve(p);
        Reply challenge = read_reply(p.fd);
        EXPECT_EQ(challenge.code, 0);
        EXPECT_EQ(challenge.payload.size(), 20u);
        ASSERT_TRUE(alive(p));
        // Any 20-byte response gets the same refusal as a wrong password, and the session ends.
        send_bytes(p, request(21, {std::string(20, 'r')}));
        serve(p);
        Reply refused = read_reply(p.fd);
        EXPECT_EQ(refused.code, 7056);
        EXPECT_EQ(std::string(refused.payload.begin(), refused.payload.end()),
                  z("Incorrect username or password."));
        EXPECT_FALSE(alive(p));
    }
}

TEST_F(SessionTest, PoolGrowsWhenEveryWorkerIsBusy) {
    // Two workers are made only when the pool has none yet, so start is 2 or whatever size an
    // earlier test left.
    if (threadpool_size() == 0) {
        ASSERT_EQ(threadpool_create(2), 2);
    }
    const int start = threadpool_size();
    // Each session holds a worker: its reply waits for room in a socket
    // whose buffers are full.
    std::vector<Peer*> busy;
    std::vector<size_t> filler;
    // start + 1 sessions are opened, one more than there are workers, so the last assignment finds
    // every worker busy.
    for (int i = 0; i <= start; ++i) {
        Peer& p = connect();
        busy.push_back(&p);
        const Bytes junk(4096, 'j');
        size_t n = 0;
        // Sending on the session's own socket without waiting fills the buffers toward our end
        // until send fails; n counts those bytes so exactly that many can be drained later.
        for (ssize_t k; (k = send(p.c->fd, junk.data(), junk.size(), MSG_DONTWAIT)) > 0;)
            n += static_cast<size_t>(k);
        filler.push_back(n);
    }
    for (Peer* p : busy) {
        send_bytes(*p, request(8));
        // Each worker blocks writing the ping reply into a full socket, so the last assignment
        // makes the pool grow by 20.
        ASSERT_EQ(threadpool_assign(p->c, p->id), 1);
    }
    EXPECT_EQ(threadpool_size(), start + 20);
    for (size_t i = 0; i < busy.size(); ++i) {
        // The filler bytes come before the reply in the stream and are drained first, which
        // unblocks the waiting worker.
        Bytes junk(filler[i]);
        ASSERT_TRUE(read_all(busy[i]->fd, junk.data(), junk.size()));
        EXPECT_EQ(read_reply(busy[i]->fd).code, 0);
    }
}

}  // namespace
