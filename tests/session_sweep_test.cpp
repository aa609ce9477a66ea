// The sweeper's side of the session protocol, over socket pairs: a claimed
// session keeps workers out until its release, a disconnect during a claim is
// completed by the release, decisions are taken on the state at that moment,
// and the end of a request records what the sweeps measure.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/dbhelpers.h"
#include "net/client.h"
#include "server/settings.h"

namespace {

class SessionSweep : public ::testing::Test {
protected:
    void SetUp() override {
        saved_memdb_ = settings.inmemorydb;
        ASSERT_EQ(sqlite3_open(":memory:", &memdb_), SQLITE_OK);
        kestrix_exec(memdb_,
                     "CREATE TABLE Clients (id INTEGER UNIQUE, address TEXT, username TEXT, "
                     "connection_date TEXT, connection_type TEXT DEFAULT '', last_activity TEXT, "
                     "database TEXT DEFAULT 'N/A', client_version TEXT, client_type TEXT, "
                     "language TEXT, connfd INTEGER, ptr TEXT, ping_timeout INTEGER);");
        settings.inmemorydb = memdb_;
        connections_before_ = settings.current_connections;
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c_ = client_init();
        c_->fd = sv[0];
        peer_fd_ = sv[1];
        increase_connections(c_);
        id_ = c_->id;
    }
    void TearDown() override {
        client_disconnect_id(id_, 0);
        close(peer_fd_);
        EXPECT_EQ(settings.current_connections, connections_before_);
        settings.inmemorydb = saved_memdb_;
        sqlite3_close(memdb_);
    }
    bool registered() const { return registry_find(id_) != nullptr; }

    static bool always(const client&) { return true; }

    client* c_ = nullptr;
    uint32_t id_ = 0;
    int peer_fd_ = -1;
    sqlite3* memdb_ = nullptr;
    sqlite3* saved_memdb_ = nullptr;
    int32_t connections_before_ = 0;
};

TEST_F(SessionSweep, WorkerWaitsForTheRelease) {
    ASSERT_EQ(client_claim_when(id_, always), c_);
    EXPECT_EQ(client_claim_when(id_, always), nullptr);  // one holder at a time
    auto worker = std::async(std::launch::async, [&] { return client_serve_begin(c_, id_); });
    EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    client_release(c_);
    ASSERT_EQ(worker.get(), c_);
    EXPECT_EQ(client_claim_when(id_, always), nullptr);  // now a worker serves it
    client_serve_end(c_);
}

TEST_F(SessionSweep, DisconnectDuringAClaimEndsAtTheRelease) {
    ASSERT_EQ(client_claim_when(id_, always), c_);
    auto worker = std::async(std::launch::async, [&] { return client_serve_begin(c_, id_); });
    client_disconnect_id(id_, 0);
    EXPECT_FALSE(registered());
    // The record lives on until the holder lets go.
    EXPECT_EQ(settings.current_connections, connections_before_ + 1);
    EXPECT_EQ(c_->is_disconnecting, 1);
    client_release(c_);
    EXPECT_EQ(worker.get(), nullptr);
    EXPECT_EQ(settings.current_connections, connections_before_);
}

TEST_F(SessionSweep, DecisionsAreTakenOnTheCurrentState) {
    EXPECT_FALSE(client_disconnect_when(id_, [](const client&) { return false; }));
    EXPECT_TRUE(registered());
    EXPECT_EQ(client_claim_when(id_, [](const client&) { return false; }), nullptr);
    // A session a worker serves cannot be claimed, but can be closed.
    ASSERT_EQ(client_serve_begin(c_, id_), c_);
    EXPECT_EQ(client_claim_when(id_, always), nullptr);
    EXPECT_TRUE(client_disconnect_when(id_, always));
    EXPECT_FALSE(client_disconnect_when(id_, always));  // once
    EXPECT_EQ(settings.current_connections, connections_before_ + 1);
    client_serve_end(c_);  // the worker completes the teardown
    EXPECT_EQ(settings.current_connections, connections_before_);
}

TEST_F(SessionSweep, EndOfARequestRecordsLoginAndIdleness) {
    const auto accepted = std::chrono::steady_clock::now();
    // Reads a field the way a sweep does: under the lock, deciding nothing.
    auto read = [&](auto field) {
        decltype(field(*c_)) value{};
        client_disconnect_when(id_, [&](const client& s) {
            value = field(s);
            return false;
        });
        return value;
    };
    auto login_done = [](const client& s) { return s.login_done; };
    auto wait_start = [](const client& s) { return s.login_wait_start; };
    auto idle_since = [](const client& s) { return s.idle_since; };
    EXPECT_EQ(read(login_done), 0);
    EXPECT_LE(read(wait_start), accepted);

    ASSERT_EQ(client_serve_begin(c_, id_), c_);
    c_->login_state = LOGIN_DONE;
    client_serve_end(c_);
    EXPECT_EQ(read(login_done), 1);
    EXPECT_GE(read(idle_since), accepted);

    // A new login on the session starts a new wait.
    const auto before_relogin = std::chrono::steady_clock::now();
    ASSERT_EQ(client_serve_begin(c_, id_), c_);
    c_->login_state = LOGIN_CLEAR_PHASE1;
    client_serve_end(c_);
    EXPECT_EQ(read(login_done), 0);
    EXPECT_GE(read(wait_start), before_relogin);
}

}  // namespace
