// ENCRYPT and DECRYPT DATABASE cut short by SIGKILL: after a restart the
// database opens with the key the settings database holds, passes its
// integrity check and keeps every row, whichever moment the kill hit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/dbkeys.h"
#include "support/codec_util.h"
#include "support/net_server.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 40000;  // about 6 MB

// A server on a folder that outlives it, started again after each kill.
class CrashServer {
public:
    explicit CrashServer(const TempDir& dir) : dir_(dir) {}
    bool start(std::map<std::string, std::string> env = {}) {
        env["KESTRIX_ADMIN_PASSWORD"] = kAdminPassword;
        proc_ = std::make_unique<ServerProcess>(dir_, std::vector<std::string>{}, env);
        return proc_->start();
    }
    void kill_now() {
        proc_->send_signal(SIGKILL);
        proc_->wait_exit();
    }
    int wait_exit() { return proc_->wait_exit(); }
    void stop() { proc_->stop(); }
    Connection login() {
        Connection c = Connection::open("127.0.0.1", proc_->port());
        c.login(admin_login());
        return c;
    }
    std::string err() const { return proc_ ? proc_->err() : ""; }

private:
    const TempDir& dir_;
    std::unique_ptr<ServerProcess> proc_;
};

std::string settings_value(const TempDir& dir, const char* key) {
    sqlite3* s = open_settings_file(dir.file("kestrix.settings"));
    char* sql = sqlite3_mprintf(
        "SELECT value FROM DBPreferences WHERE databasename='big' AND key=%Q;", key);
    std::string value = s ? query_text(s, sql) : "<no settings>";
    sqlite3_free(sql);
    sqlite3_close_v2(s);
    return value;
}

// The key the settings database holds for "big" ("" for none).
std::string stored_key(const TempDir& dir) {
    std::string sealed = settings_value(dir, "KEY");
    return sealed.empty() ? "" : open_database_key(sealed).value_or("<unreadable>");
}

// After a restart: the database opens through the server, is whole, and the
// file opens with the stored key alone.
void expect_whole(CrashServer& server, const TempDir& dir) {
    Connection c = server.login();
    ASSERT_NO_THROW(c.execute("USE DATABASE big"));
    kestrix::Cursor check = c.select("PRAGMA integrity_check");
    ASSERT_FALSE(check.rows.empty());
    EXPECT_EQ(check.rows[0].back().value_or(""), "ok");
    kestrix::Cursor count = c.select("SELECT count(*) FROM t");
    EXPECT_EQ(count.rows[0].back().value_or(""), std::to_string(kRows));
    c.execute("CLEAR CURRENT DATABASE");
    EXPECT_EQ(settings_value(dir, "KEY_PENDING"), "");
    const std::string key = stored_key(dir);
    int rc = -1;
    codec_test::open_db(dir.file("db/big"), key, &rc);
    EXPECT_EQ(rc, SQLITE_OK) << "stored key '" << key << "'";
}

// Sends a command without waiting for its reply.
void send_command(Connection& c, const std::string& text) {
    kestrix::Request r;
    r.command = 3;
    r.fields = {kestrix::text_field(text)};
    c.send(r);
}

void build(CrashServer& server) {
    Connection c = server.login();
    c.execute("CREATE DATABASE big");
    c.execute("USE DATABASE big");
    c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
    c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
              std::to_string(kRows) + ") INSERT INTO t SELECT i, randomblob(140) FROM n");
    c.execute("COMMIT");
    c.execute("CLEAR CURRENT DATABASE");
}

TEST(KeysCrash, KilledRightAfterTheFileWasReKeyed) {
    TempDir dir;
    CrashServer server(dir);
    ASSERT_TRUE(server.start());
    build(server);
    server.stop();

    ASSERT_TRUE(server.start({{"KESTRIX_TEST_REKEY_HOOK", "kill"}}));
    {
        Connection c = server.login();
        EXPECT_NE(error_code_of([&] { c.execute("ENCRYPT DATABASE big WITH KEY fresh"); }), 0);
    }
    server.wait_exit();
    // The file has the new key; the settings database still holds the old
    // one and announces the new.
    EXPECT_EQ(stored_key(dir), "");
    EXPECT_NE(settings_value(dir, "KEY_PENDING"), "");

    ASSERT_TRUE(server.start());
    EXPECT_EQ(stored_key(dir), "fresh");
    expect_whole(server, dir);
    server.stop();
    EXPECT_EQ(server.err().find("AddressSanitizer"), std::string::npos) << server.err();
}

TEST(KeysCrash, KilledAtAnyMomentOfEncryptOrDecrypt) {
    TempDir dir;
    CrashServer server(dir);
    ASSERT_TRUE(server.start());
    build(server);

    // One uninterrupted run gives the scale of the kill delays.
    auto t0 = Clock::now();
    server.login().execute("ENCRYPT DATABASE big WITH KEY first");
    const auto full_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    ASSERT_EQ(stored_key(dir), "first");
    expect_whole(server, dir);

    std::mt19937 rng(std::random_device{}());
    int interrupted = 0;
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string text = run % 3 == 2
                                     ? "DECRYPT DATABASE big"
                                     : "ENCRYPT DATABASE big WITH KEY k" + std::to_string(run);
        Connection c = server.login();
        send_command(c, text);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (full_us + 1)));
        server.kill_now();
        interrupted += settings_value(dir, "KEY_PENDING").empty() ? 0 : 1;
        ASSERT_TRUE(server.start()) << server.err();
        expect_whole(server, dir);
    }
    EXPECT_GT(interrupted, 0);  // some kills came between announcing and settling
    server.stop();
}

}  // namespace
