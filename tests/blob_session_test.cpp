// Binary parameters through the whole request path of an in-process session
// whose temporary database the test can look into: a failing end chunk, an
// abort, a replaced announcement and closing the database leave no rows in
// blob_query or blob_chunk.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "core/dbhelpers.h"
#include "core/dbref.h"
#include "kestrix_client.h"
#include "net/client.h"
#include "query/blob.h"
#include "query/execute.h"
#include "server/paths.h"
#include "server/settings.h"
#include "support/settings_db.h"
#include "support/settings_fixture.h"

namespace {

using kestrix::BinaryExecute;
using kestrix::BinaryValue;

// Fixture serving one in-process session: the server-side client struct reads one end of a socket
// pair and the library Connection writes to the other, so client calls and serve_one run on
// separate threads through exchange.
class BlobSessionTest : public SettingsDbTest {
protected:
    void SetUp() override {
        SettingsDbTest::SetUp();
        open_settings();
        settings.log_verbosity = 0;
        settings.max_databases = 4;
        dbref_init();
        create_folder(settings.databases_path.get().c_str());
        get_path_to_database(path_, "sales");
        // Creates the sales database with table t for the INSERT statements below, and closes it
        // before the session opens the same file.
        sqlite3* db = open_with_key(path_, nullptr);
        ASSERT_TRUE(exec_ok(db, "CREATE TABLE t (a);"));
        sqlite3_close_v2(db);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c_ = client_init();
        ASSERT_NE(c_, nullptr);
        c_->fd = sv[0];
        // Puts the session straight into a logged-in administrator state with autocommit on, so
        // the tests send requests without a login exchange.
        c_->protocol_known = 1;
        c_->login_state = LOGIN_DONE;
        c_->username = "admin";
        c_->autocommit = 1;
        c_->dbref = dbref_get("sales", 1);
        ASSERT_GE(c_->dbref, 0);
        ASSERT_EQ(client_open_database(c_, "sales", path_), 1);
        conn_.emplace(kestrix::Connection::adopt(kestrix::Socket(sv[1])));
    }
    void TearDown() override {
        // The Connection goes first and closes its end of the pair; the reference table is
        // destroyed only after the client is freed.
        conn_.reset();
        client_close_database(c_);
        client_tempdb_close(c_);
        close(c_->fd);
        delete c_;
        dbref_destroy();
        SettingsDbTest::TearDown();
    }

    // Waits up to 10 s for input before each read, keeps reading while header_got or header_done
    // show a request under way, and stops once the session's fd is below zero.
    void serve_one() {
        do {
            pollfd p{c_->fd, POLLIN, 0};
            poll(&p, 1, 10000);
            socket_read(c_);
        } while ((c_->header_got > 0 || c_->header_done) && c_->fd >= 0);
    }
    // Runs `client_side` while the session serves `n` requests.
    template <typename F>
    void exchange(int n, F client_side) {
        // n must equal the number of requests client_side sends; the tests count an announcement,
        // each added value, and a finish or abort as one each, so announce, add, finish is
        // exchange(3, ...).
        std::thread server([this, n] {
            for (int i = 0; i < n; ++i) serve_one();
        });
        client_side();
        server.join();
    }
    int64_t rows(const char* table) {
        // With no temporary database there are no rows, so expect_empty still holds after
        // client_close_database.
        if (!c_->tempdb) return 0;
        std::string sql = std::string("SELECT count(*) FROM ") + table;
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(c_->tempdb, sql.c_str(), -1, &st, nullptr);
        sqlite3_step(st);
        const int64_t n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    void expect_empty() {
        EXPECT_EQ(rows("blob_query"), 0);
        EXPECT_EQ(rows("blob_chunk"), 0);
        EXPECT_EQ(c_->pending_op, PENDING_NONE);
        EXPECT_EQ(c_->blob_query_id, 0);
    }

    char path_[KESTRIX_PATH_MAX] = {};
    client* c_ = nullptr;
    // Optional so that TearDown can close the client end before the session is torn down.
    std::optional<kestrix::Connection> conn_;
};

TEST_F(BlobSessionTest, EndChunkWithSyntaxErrorLeavesNoRows) {
    // Optional so that the operation outlives the first exchange and stays pending on the session
    // between the two.
    std::optional<BinaryExecute> x;
    exchange(3, [&] {
        x.emplace(*conn_, "INSERT INTO t VALUES (?) oops");
        x->add(BinaryValue::blob("abc"));
        x->add(BinaryValue::integer(1));
    });
    EXPECT_EQ(rows("blob_query"), 1);
    // One query row for the announcement and one chunk row per added value, here the blob and the
    // integer.
    EXPECT_EQ(rows("blob_chunk"), 2);
    EXPECT_EQ(c_->pending_op, PENDING_BINARY_PARAMS);
    int code = 0;
    // finish sends the end chunk in one request; the statement text is invalid, the error comes
    // back as 7009, and the stored values must still be gone.
    exchange(1, [&] {
        try {
            x->finish();
        } catch (const kestrix::Error& e) {
            code = e.code();
        }
    });
    EXPECT_EQ(code, 7009);
    expect_empty();
}

TEST_F(BlobSessionTest, EveryWayOutDropsTheValues) {
    // Success.
    exchange(3, [&] {
        BinaryExecute x(*conn_, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::text("kept"));
        x.finish();
    });
    expect_empty();
    // Abort.
    exchange(3, [&] {
        BinaryExecute x(*conn_, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::text("dropped"));
        x.abort();
    });
    expect_empty();
    // A second announcement replaces the first.
    exchange(3, [&] {
        BinaryExecute x(*conn_, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::text("dropped"));
        BinaryExecute y(*conn_, "INSERT INTO t VALUES (?)");
    });
    // The row left is y's announcement; x's value went with the replaced query.
    EXPECT_EQ(rows("blob_query"), 1);
    EXPECT_EQ(rows("blob_chunk"), 0);
    // Closing the database ends the operation with its temporary database.
    client_close_database(c_);
    EXPECT_EQ(c_->tempdb, nullptr);
    expect_empty();
}

TEST_F(BlobSessionTest, ChunkAbortDropsPendingValues) {
    exchange(2, [&] {
        BinaryExecute x(*conn_, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::text("dropped"));
    });
    EXPECT_EQ(rows("blob_chunk"), 1);
    // Called on the session directly, without a request over the socket.
    command_chunk_abort(c_);
    expect_empty();
}

}  // namespace
