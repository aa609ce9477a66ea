// Cancelling a running statement from another connection: the key a session
// gets after login, the pre-login cancel request that carries it, the
// administrator's cancel by id, and what a wrong key, an ordinary user and an
// unauthenticated client can (not) do.
//
// The long statement counts to 10^9 under a request time-out of a few
// seconds: a cancel that works ends it with SQLITE_INTERRUPT (9); a cancel
// that must do nothing lets it run into the time-out (7001).
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/net_server.h"

namespace {

using kestrix::CancelKey;
using kestrix::Connection;

constexpr const char* kLong =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000000) "
    "SELECT count(*) FROM c";

struct CancelTag {};
using CancelTest = SharedServerTest<CancelTag>;

// Runs the long statement on `conn` in the background; the future holds its
// error code (0 when it ended normally).
std::future<int> start_long(Connection& conn) {
    error_code_of([&] { conn.execute("CREATE DATABASE counting"); });  // once per server
    conn.execute("USE DATABASE counting");
    conn.execute("SET TIMEOUT TO 4");
    conn.set_timeout(4);
    return std::async(std::launch::async,
                      [&conn] { return error_code_of([&] { conn.select(kLong); }); });
}

// Sends `key` as a cancel request until the statement has surely started.
void cancel_after_start(const NetServer& s, const CancelKey& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Connection::cancel("127.0.0.1", s.port(), key);
}

TEST_F(CancelTest, TheKeyHolderCancelsAndTheSessionStaysUsable) {
    Connection runner = server_->login();
    CancelKey key = runner.cancel_key();
    EXPECT_NE(key.id, 0u);
    Connection other = server_->login();
    EXPECT_NE(other.cancel_key().secret, key.secret);  // a fresh random secret per session
    auto result = start_long(runner);
    cancel_after_start(*server_, key);
    EXPECT_EQ(result.get(), 9);  // SQLITE_INTERRUPT: the server stopped the statement
    {
        auto c = runner.select("SELECT 40 + 2");
        ASSERT_EQ(c.rows.size(), 1u);
        EXPECT_EQ(c.rows[0].back(), "42");
    }
    // The key stays the session's for its next statements.
    EXPECT_EQ(runner.cancel_key().secret, key.secret);
}

TEST_F(CancelTest, AWrongKeyOrAnotherUsersRequestCancelsNothing) {
    Connection admin = server_->login();
    create_user_in_own_group(admin, "canceller");
    Connection victim = server_->login();
    CancelKey key = victim.cancel_key();
    Connection user = login_as(*server_, "canceller");
    auto result = start_long(victim);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Unauthenticated, with a wrong secret: no reply, the connection closes.
    {
        Connection probe = server_->connect();
        kestrix::Request r;
        r.command = kestrix::cmd::kCancel;
        r.fields = {std::string("\0\0\0", 3) + static_cast<char>(key.id), std::string(4, 'x')};
        probe.send(r);
        EXPECT_TRUE(probe.wait_closed(5000));
    }
    Connection::cancel("127.0.0.1", server_->port(), {key.id, key.secret ^ 1u});
    Connection::cancel("127.0.0.1", server_->port(), {key.id + 1000, key.secret});
    // An ordinary user's session naming the victim without its secret: answered
    // like any cancel, and nothing happens.
    kestrix::Request by_id;
    by_id.command = kestrix::cmd::kCancel;
    std::string id_field;
    for (int shift = 24; shift >= 0; shift -= 8) id_field += static_cast<char>(key.id >> shift);
    by_id.fields = {id_field, std::string(4, '\0')};
    EXPECT_EQ(user.roundtrip(by_id).header.code, 0);
    EXPECT_EQ(result.get(), 7001);  // ran into its time-out: nobody cancelled it
    EXPECT_EQ(error_code_of([&] { victim.select("SELECT 1"); }), 0);
}

TEST_F(CancelTest, AnAdministratorCancelsBySessionId) {
    Connection admin = server_->login();
    Connection victim = server_->login();
    CancelKey key = victim.cancel_key();
    auto result = start_long(victim);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kestrix::Request by_id;
    by_id.command = kestrix::cmd::kCancel;
    std::string id_field;
    for (int shift = 24; shift >= 0; shift -= 8) id_field += static_cast<char>(key.id >> shift);
    by_id.fields = {id_field, std::string(4, '\0')};
    EXPECT_EQ(admin.roundtrip(by_id).header.code, 0);
    EXPECT_EQ(result.get(), 9);
    // An id nobody holds is named as such to the administrator.
    by_id.fields[0] = std::string("\x7f\0\0\0", 4);
    EXPECT_NE(admin.roundtrip(by_id).header.code, 0);
}

TEST_F(CancelTest, TheKeyIsOnlyGivenAfterLogin) {
    Connection fresh = server_->connect();
    kestrix::Request r;
    r.command = kestrix::cmd::kCancelKey;
    EXPECT_EQ(fresh.roundtrip(r).header.code, 7056);
    // A malformed cancel before login ends the connection without a reply.
    Connection probe = server_->connect();
    kestrix::Request bad;
    bad.command = kestrix::cmd::kCancel;
    bad.fields = {"x"};
    probe.send(bad);
    EXPECT_TRUE(probe.wait_closed(5000));
    // The server goes on serving.
    EXPECT_EQ(error_code_of([&] { server_->login().execute("PING"); }), 0);
}

// With failed-login throttling on, wrong keys count against the peer
// address; once it is disabled even the right key cancels nothing, and the
// administrator sees the address among the disabled logins.
TEST(CancelThrottle, WrongKeysDisableThePeerAddress) {
    NetServer s(std::map<std::string, std::string>{{"DISABLED_LOGIN_ATTEMPTS", "2"},
                                                   {"DISABLED_LOGIN_HOURS", "1"}});
    ASSERT_TRUE(s.started());
    Connection victim = s.login();
    CancelKey key = victim.cancel_key();
    for (int i = 0; i < 2; ++i) Connection::cancel("127.0.0.1", s.port(), {key.id, ~key.secret});
    auto result = start_long(victim);
    cancel_after_start(s, key);
    EXPECT_EQ(result.get(), 7001);  // not cancelled: the address is disabled
    auto disabled = s.login().select("SHOW DISABLED LOGINS");
    bool listed = false;
    for (const auto& row : disabled.rows)
        for (const auto& v : row) listed = listed || (v && v->find("cancel request from") == 0);
    EXPECT_TRUE(listed);
}

}  // namespace
