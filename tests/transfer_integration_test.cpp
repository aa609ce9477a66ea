// File area and transfers against the real server: names and areas, the
// listing commands, uploads and downloads of files and databases through the
// client library and as raw CHUNK requests, the size limit, one transfer per
// session, aborts and disconnections, snapshots under concurrent writes,
// privileges and clients that did not log in.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/backup_helpers.h"
#include "support/settings_db.h"

namespace {

using namespace backup_test;
using kestrix::Reply;
using kestrix::Request;
namespace fs = std::filesystem;

// Reads the whole file as binary; a file that cannot be opened gives an empty string, so a missing
// file compares equal to an empty expected value.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line uploads or compares them.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Builds a request carrying `body` unparsed as its raw body, with `code` as the selector; tests
// pass 26 to abort an upload and otherwise keep the default 25.
Request chunk(uint8_t command, const std::string& body, uint8_t code = 25) {
    Request r;
    r.command = command;
    r.selector = code;
    r.raw_body = body;
    return r;
}

// Sends a statement as a plain EXECUTE request, so the test reads the server's replies itself
// instead of going through the client library's transfer loop.
Request execute_request(const std::string& text) {
    Request r;
    r.command = kestrix::cmd::kExecute;
    r.fields = {kestrix::text_field(text)};
    return r;
}

// A database file of about `mb` megabytes with a table t of random blobs.
void make_database(const std::string& path, int mb) {
    // Each `mb` gives mb*16 rows of 65000-byte blobs, about 1,040,000 bytes; 1 gives 16 rows, 30
    // gives 480 and 100 gives 1600, the counts checked later.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(exec_ok(db, "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB)"));
    ASSERT_TRUE(exec_ok(
        db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                std::to_string(mb * 16) + ") INSERT INTO t (b) SELECT randomblob(65000) FROM n"));
    sqlite3_close_v2(db);
}

// Every test gets its own server and an administrator session with autocommit on, so files and
// databases left by one test are never seen by another.
class Transfers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        // The session lives in an optional because it can only be made after SetUp has checked
        // that the server started.
        admin.emplace(server.login());
        ASSERT_EQ(exec_code(*admin, "ENABLE AUTOCOMMIT"), 0);
    }
    void TearDown() override {
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    // The upload area is split by database: `upload/nodatabase` while no database is in use,
    // `upload/<database>` after USE DATABASE.
    std::string area(const std::string& name) const { return server.dir().file("upload/" + name); }
    std::string db_file(const std::string& name) const { return server.dir().file("db/" + name); }
    // Paths in the server's directory but outside its areas, used as the client's side of each
    // transfer.
    std::string local(const std::string& name) const { return server.dir().file(name); }
    // Overwrites `src.bin` on every call, so only one upload source exists at a time.
    void upload_text(Connection& c, const std::string& name, const std::string& text) {
        write_bytes(local("src.bin"), text);
        kestrix::upload_file(c, local("src.bin"), name);
    }
    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(Transfers, FileNamesOutsideTheRulesAreRefused) {
    const std::vector<std::string> bad = {"a",  ".hidden", "a/b", "../x",
                                          "..", "x\\y",    "a$b", std::string(1026, 'n')};
    for (const auto& name : bad) {
        for (const std::string& text : {"FILE UPLOAD " + name, "FILE DOWNLOAD " + name,
                                        "FILE DELETE " + name, "FILE RENAME ok.txt TO " + name})
            EXPECT_EQ(exec_message(*admin, text), "Invalid file name") << text;
        // The listings go through a SELECT request and report the refusal only as the code 7059,
        // not as the message the EXECUTE commands give.
        EXPECT_EQ(select_code(*admin, "SHOW FILE INFO " + name), 7059) << name;
        EXPECT_EQ(select_code(*admin, "SHOW FILE EXISTS " + name), 7059) << name;
    }
    EXPECT_EQ(exec_code(*admin, "FILE UPLOAD " + std::string(1025, 'n')), 0);
    // The accepted 1025-character upload is left open, so it is aborted; the empty area then shows
    // that no file was created for it.
    EXPECT_EQ(exec_code(*admin, "ABORT CHUNK"), 0);
    EXPECT_EQ(files_in(area("nodatabase")), std::vector<std::string>{});
}

TEST_F(Transfers, AreasFollowTheCurrentDatabase) {
    upload_text(*admin, "n.txt", "no database");
    ASSERT_EQ(exec_code(*admin, "CREATE DATABASE sales.sqlite"), 0);
    ASSERT_EQ(exec_code(*admin, "USE DATABASE sales.sqlite"), 0);
    // After USE DATABASE the session looks only in `upload/sales`, so the file uploaded without a
    // database is no longer visible.
    EXPECT_EQ(rows_of(*admin, "SHOW FILE EXISTS n.txt"), (Rows{{"0"}}));
    upload_text(*admin, "s.txt", "sales");
    EXPECT_EQ(read_bytes(area("sales/s.txt")), "sales");
    EXPECT_EQ(read_bytes(area("nodatabase/n.txt")), "no database");
    EXPECT_EQ(rows_of(*admin, "SHOW FILES"), (Rows{{"s.txt", "5"}}));
    // The info rows are name, path and size; the path is compared after canonicalisation because
    // the server may report it in another form.
    const Rows info = rows_of(*admin, "SHOW FILE INFO s.txt");
    ASSERT_EQ(info.size(), 3u);
    EXPECT_EQ(info[0], (std::vector<std::string>{"name", "s.txt"}));
    EXPECT_EQ(fs::canonical(info[1][1]), fs::canonical(area("sales/s.txt")));
    EXPECT_EQ(info[2], (std::vector<std::string>{"size", "5"}));
    // A missing file still gets the three rows, with a size of "0".
    EXPECT_EQ(rows_of(*admin, "SHOW FILE INFO missing.txt")[2][1], "0");
}

TEST_F(Transfers, ListRenameDeleteAndRoundTrip) {
    std::string bytes(300000, '\0');
    // A fixed seed keeps the 300000 random bytes the same on every run.
    std::mt19937 rng(7);
    for (char& ch : bytes) ch = static_cast<char>(rng());
    write_bytes(local("src.bin"), bytes);
    kestrix::TransferOptions small;
    // 300000 bytes in 4096-byte pieces make 74 pieces, so the progress callback runs many times
    // and only its last call is kept.
    small.piece_size = 4096;  // many pieces
    uint64_t last = 0, total = 0;
    small.progress = [&](uint64_t done, uint64_t all) {
        last = done;
        total = all;
    };
    kestrix::upload_file(*admin, local("src.bin"), "a.bin", small);
    EXPECT_EQ(last, bytes.size());
    EXPECT_EQ(total, bytes.size());
    // A second upload under an existing name fails with 7028 unless the replace option is given.
    EXPECT_EQ(exec_code(*admin, "FILE UPLOAD a.bin"), 7028);
    upload_text(*admin, "b.txt", "bee");
    Rows listed = rows_of(*admin, "SHOW FILES");
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (Rows{{"a.bin", "300000"}, {"b.txt", "3"}}));

    EXPECT_EQ(kestrix::download_file(*admin, "a.bin", local("back.bin"), small), bytes.size());
    EXPECT_TRUE(read_bytes(local("back.bin")) == bytes);
    EXPECT_EQ(total, bytes.size());  // known in advance for a file

    ASSERT_EQ(exec_code(*admin, "FILE RENAME a.bin TO c.bin"), 0);
    EXPECT_EQ(rows_of(*admin, "SHOW FILE EXISTS a.bin"), (Rows{{"0"}}));
    EXPECT_EQ(rows_of(*admin, "SHOW FILE EXISTS c.bin"), (Rows{{"1"}}));
    // A rename of a missing file and a repeated delete both report success, so the later checks go
    // by the files that remain, not by the codes.
    EXPECT_EQ(exec_code(*admin, "FILE RENAME missing.bin TO d.bin"), 0);  // OK whatever happens
    ASSERT_EQ(exec_code(*admin, "FILE DELETE c.bin"), 0);
    EXPECT_EQ(exec_code(*admin, "FILE DELETE c.bin"), 0);
    EXPECT_EQ(exec_message(*admin, "FILE DOWNLOAD c.bin"),
              "A file named \"c.bin\" does not exists.");
    EXPECT_EQ(files_in(area("nodatabase")), (std::vector<std::string>{"b.txt"}));

    // WITH REPLACE replaces the file once the new one is whole.
    EXPECT_EQ(error_code_of([&] { upload_text(*admin, "b.txt", "old"); }), 7028);
    EXPECT_EQ(read_bytes(area("nodatabase/b.txt")), "bee");
    kestrix::TransferOptions replace;
    replace.replace = true;
    write_bytes(local("src.bin"), "new");
    // With the replace option the old content is swapped for the new one only after the new file
    // has arrived whole.
    kestrix::upload_file(*admin, local("src.bin"), "b.txt", replace);
    EXPECT_EQ(read_bytes(area("nodatabase/b.txt")), "new");
}

TEST_F(Transfers, SizeLimitFailsOnThePieceReachingIt) {
    // With a limit of 1000, a 999-byte piece passes and the next byte, which brings the total to
    // 1000, is refused; the total must stay below the limit.
    ASSERT_EQ(exec_code(*admin, "SET PREFERENCE MAX_UPLOAD_FILESIZE TO 1000"), 0);
    ASSERT_EQ(exec_code(*admin, "FILE UPLOAD f.bin"), 0);
    EXPECT_EQ(admin->roundtrip(chunk(kestrix::cmd::kChunk, std::string(999, 'x'))).header.code, 0);
    Reply over = admin->roundtrip(chunk(kestrix::cmd::kChunk, std::string(1, 'x')));
    EXPECT_EQ(over.header.code, 7060);
    EXPECT_EQ(over.message(), "Maximum upload file size limit reached.");
    // The refused upload leaves no partial file in the area.
    EXPECT_EQ(files_in(area("nodatabase")), std::vector<std::string>{});
    // The transfer is over: a new one starts, and a file under the limit passes.
    upload_text(*admin, "g.bin", std::string(999, 'y'));
    EXPECT_EQ(fs::file_size(area("nodatabase/g.bin")), 999u);
    // Database uploads have no limit.
    make_database(local("one.db"), 1);
    // The one-megabyte database is about 1,040,000 bytes, far above the file limit, yet it uploads
    // whole.
    kestrix::upload_database(*admin, local("one.db"), "one");
    EXPECT_TRUE(read_bytes(db_file("one")) == read_bytes(local("one.db")));
}

TEST_F(Transfers, EmptyFileDownloadsAsOkThenEnd) {
    upload_text(*admin, "empty.txt", "");
    ASSERT_EQ(fs::file_size(area("nodatabase/empty.txt")), 0u);
    Reply ok = admin->roundtrip(execute_request("FILE DOWNLOAD empty.txt"));
    // For an empty file the first reply is a plain success without the partial flag, followed by
    // an end-of-chunks reply with no payload.
    EXPECT_EQ(ok.header.code, 0);
    EXPECT_EQ(ok.header.flags & kestrix::kReplyPartial, 0);
    Reply end = admin->receive();
    EXPECT_EQ(end.header.code, kestrix::kEndOfChunks);
    EXPECT_TRUE(end.payload.empty());
    // Nothing is pending any more: a CHUNK gets no reply and the session goes on.
    admin->send(chunk(kestrix::cmd::kChunk, ""));
    EXPECT_FALSE(admin->readable(200));
    admin->ping();
}

TEST_F(Transfers, OneTransferPerSessionUntilAbortChunk) {
    upload_text(*admin, "have.txt", "x");
    ASSERT_EQ(exec_code(*admin, "FILE UPLOAD a.txt"), 0);
    // With one piece already sent the upload is in progress, and every other transfer command is
    // refused with the same message tail.
    ASSERT_EQ(admin->roundtrip(chunk(kestrix::cmd::kChunk, "part")).header.code, 0);
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"FILE UPLOAD b.txt", "Cannot upload file because"},
        {"FILE DOWNLOAD have.txt", "Cannot download file because"},
        {"UPLOAD DATABASE nd", "Cannot upload database because"},
        {"DOWNLOAD DATABASE nd", "Cannot download database because"}};
    for (const auto& [text, start] : refused) {
        const std::string msg = exec_message(*admin, text);
        EXPECT_EQ(msg, start + " another upload/download operation is in place.") << text;
    }
    // ABORT CHUNK drops the unfinished upload: only the earlier file remains.
    ASSERT_EQ(exec_code(*admin, "ABORT CHUNK"), 0);
    EXPECT_EQ(files_in(area("nodatabase")), (std::vector<std::string>{"have.txt"}));
    EXPECT_EQ(exec_code(*admin, "FILE UPLOAD b.txt"), 0);
    // The abort code of a CHUNK request ends an upload the same way.
    EXPECT_EQ(admin->roundtrip(chunk(kestrix::cmd::kChunk, "", 26)).header.code, 0);
    EXPECT_EQ(files_in(area("nodatabase")), (std::vector<std::string>{"have.txt"}));
    // A download aborted half way keeps its file.
    upload_text(*admin, "big.bin", std::string(400000, 'b'));
    Reply ok = admin->roundtrip(execute_request("FILE DOWNLOAD big.bin"));
    ASSERT_EQ(ok.header.code, 0);
    Reply first = admin->receive();
    // The first download piece is 131072 bytes, less than the 400000-byte file, so it carries the
    // partial flag and the download is still open when it is aborted.
    EXPECT_EQ(first.payload.size(), 131072u);
    EXPECT_NE(first.header.flags & kestrix::kReplyPartial, 0);
    EXPECT_EQ(exec_code(*admin, "ABORT CHUNK"), 0);
    EXPECT_EQ(fs::file_size(area("nodatabase/big.bin")), 400000u);
    // A new upload is accepted at once, showing that the abort freed the session's single
    // transfer.
    EXPECT_EQ(exec_code(*admin, "FILE UPLOAD c.txt"), 0);
    EXPECT_EQ(exec_code(*admin, "ABORT CHUNK"), 0);
}

TEST_F(Transfers, DisconnectMidUploadLeavesNoPartialFile) {
    {
        Connection c = server.login();
        ASSERT_EQ(exec_code(c, "FILE UPLOAD part.bin"), 0);
        ASSERT_EQ(c.roundtrip(chunk(kestrix::cmd::kChunk, std::string(70000, 'p'))).header.code, 0);
        // This piece is only sent, so the disconnection may reach the server before the piece or
        // after it.
        c.send(chunk(kestrix::cmd::kChunk, std::string(5000, 'q')));  // not waited for
    }
    {
        Connection c = server.login();
        ASSERT_EQ(exec_code(c, "UPLOAD DATABASE half"), 0);
        ASSERT_EQ(c.roundtrip(chunk(kestrix::cmd::kChunk, std::string(8192, 'd'))).header.code, 0);
    }
    // The server notices the closed sessions on its own, so the test polls until the area is empty
    // and the database directory holds no `kestrix_temp_` files.
    EXPECT_TRUE(wait_until([&] {
        return files_in(area("nodatabase")).empty() &&
               files_starting(server.dir().file("db"), "kestrix_temp_").empty();
    })) << ::testing::PrintToString(files_in(area("nodatabase")));
    EXPECT_FALSE(fs::exists(db_file("half")));
}

TEST_F(Transfers, UploadedDatabaseMustBeSQLiteAndNew) {
    // Neither 8192 bytes of filler nor the bare SQLite header text is accepted as a database; both
    // get 7015 and leave no temporary file behind.
    write_bytes(local("junk.db"), std::string(8192, 'j'));
    EXPECT_EQ(error_code_of([&] { kestrix::upload_database(*admin, local("junk.db"), "junk"); }),
              7015);
    EXPECT_FALSE(fs::exists(db_file("junk")));
    write_bytes(local("short.db"), "SQLite format 3");
    EXPECT_EQ(error_code_of([&] { kestrix::upload_database(*admin, local("short.db"), "junk"); }),
              7015);
    EXPECT_FALSE(fs::exists(db_file("junk")));
    EXPECT_TRUE(files_starting(server.dir().file("db"), "kestrix_temp_").empty());

    ASSERT_EQ(exec_code(*admin, "CREATE DATABASE here"), 0);
    make_database(local("one.db"), 1);
    // An existing database name is refused even with WITH REPLACE.
    for (const char* text : {"UPLOAD DATABASE here", "UPLOAD DATABASE here WITH REPLACE"})
        EXPECT_EQ(exec_message(*admin, text), "A database named \"here\" already exists.");
    // Names with the `kestrix_temp_` prefix, used for temporary upload files, are refused as
    // invalid.
    EXPECT_EQ(exec_message(*admin, "UPLOAD DATABASE kestrix_temp_1"),
              "Database \"kestrix_temp_1\" contains invalid characters.");
    EXPECT_EQ(exec_message(*admin, "DOWNLOAD DATABASE nothere"),
              "A database named \"nothere\" does not exists.");

    // An encrypted database of this server is accepted as it is.
    ASSERT_EQ(exec_code(*admin, "CREATE DATABASE sealed WITH KEY 'k3y'"), 0);
    ASSERT_EQ(exec_code(*admin, "USE DATABASE sealed"), 0);
    ASSERT_EQ(exec_code(*admin, "CREATE TABLE s (v TEXT)"), 0);
    ASSERT_EQ(exec_code(*admin, "INSERT INTO s VALUES ('secret')"), 0);
    ASSERT_EQ(exec_code(*admin, "CLEAR CURRENT DATABASE"), 0);
    // The downloaded bytes must not contain the stored text in the clear, showing that the file
    // travels encrypted as it is stored.
    kestrix::download_database(*admin, "sealed", local("sealed.db"));
    EXPECT_EQ(read_bytes(local("sealed.db")).find("secret"), std::string::npos);
    // The encrypted file is uploaded as it is and then opens with the same key under its new name.
    kestrix::upload_database(*admin, local("sealed.db"), "sealed2");
    sqlite3* db = open_with_key(db_file("sealed2"), "k3y");
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(query_text(db, "SELECT v FROM s"), "secret");
    sqlite3_close_v2(db);
}

TEST_F(Transfers, HundredMegabyteDatabaseRoundTrip) {
    make_database(local("big.db"), 100);
    kestrix::upload_database(*admin, local("big.db"), "big");
    EXPECT_TRUE(read_bytes(db_file("big")) == read_bytes(local("big.db")));
    kestrix::download_database(*admin, "big", local("back.db"));
    EXPECT_TRUE(read_bytes(local("back.db")) == read_bytes(local("big.db")));
    EXPECT_TRUE(files_starting(server.dir().file("db"), "kestrix_temp_").empty());
    ASSERT_EQ(exec_code(*admin, "USE DATABASE big"), 0);
    // 100 megabytes at 16 rows each make 1600 rows.
    EXPECT_EQ(rows_of(*admin, "SELECT count(*) FROM t"), (Rows{{"1600"}}));
}

TEST_F(Transfers, DownloadWhileAnotherSessionWritesIsASnapshot) {
    make_database(local("w.db"), 30);
    kestrix::upload_database(*admin, local("w.db"), "w");
    std::atomic<bool> stop{false};
    // Counts only the inserts that succeeded, so the wait below knows the writer is really
    // committing.
    std::atomic<int> written{0};
    std::thread writer([&] {
        Connection c = server.login();
        exec_code(c, "ENABLE AUTOCOMMIT");
        exec_code(c, "USE DATABASE w");
        while (!stop)
            if (exec_code(c, "INSERT INTO t (b) VALUES (randomblob(20000))") == 0) ++written;
    });
    // At least six inserts are committed before the download starts, so the snapshot must hold 480
    // rows plus at least 5.
    ASSERT_TRUE(wait_until([&] { return written > 5; }));
    kestrix::TransferOptions opts;
    opts.window = 1;
    kestrix::download_database(*admin, "w", local("snap.db"), opts);
    stop = true;
    writer.join();
    EXPECT_GT(written.load(), 5);
    sqlite3* db = open_with_key(local("snap.db"), nullptr);
    ASSERT_NE(db, nullptr);
    // A download taken while another session keeps inserting must still pass SQLite's integrity
    // check.
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    EXPECT_GE(query_int(db, "SELECT count(*) FROM t"), 480 + 5);
    sqlite3_close_v2(db);
}

TEST_F(Transfers, SymbolicLinksInTheAreaAreNotFollowed) {
    upload_text(*admin, "real.txt", "r");
    write_bytes(local("outside.txt"), "outside");
    // The link is made behind the server's back, pointing outside the area.
    fs::create_symlink(local("outside.txt"), area("nodatabase/link.txt"));
    // The link is hidden from the listing and from the existence check, and downloading it fails
    // with 7015.
    EXPECT_EQ(rows_of(*admin, "SHOW FILES"), (Rows{{"real.txt", "1"}}));
    EXPECT_EQ(rows_of(*admin, "SHOW FILE EXISTS link.txt"), (Rows{{"0"}}));
    EXPECT_EQ(exec_code(*admin, "FILE DOWNLOAD link.txt"), 7015);
    write_bytes(local("src.bin"), "replaced");
    kestrix::TransferOptions replace;
    replace.replace = true;
    // A replacing upload under the link's name replaces the link itself: the file outside keeps
    // its bytes and the name is no longer a link.
    kestrix::upload_file(*admin, local("src.bin"), "link.txt", replace);
    EXPECT_EQ(read_bytes(local("outside.txt")), "outside");
    EXPECT_FALSE(fs::is_symlink(area("nodatabase/link.txt")));
}

TEST_F(Transfers, PrivilegesAndAnonymousClients) {
    ASSERT_EQ(exec_code(*admin, "CREATE DATABASE d"), 0);
    ASSERT_EQ(exec_code(*admin, "CREATE DATABASE other"), 0);
    upload_text(*admin, "f.txt", "file");
    // plain can only read database d, so every transfer command is refused for it with 7022.
    add_user(*admin, "plain", {{"SELECT", " FOR DATABASE d"}});
    add_user(*admin, "mover",
             {{"UPLOAD_FILE", ""},
              {"DOWNLOAD_FILE", ""},
              {"DOWNLOAD", " FOR DATABASE d"},
              {"UPLOAD", " FOR DATABASE newdb"}});
    const std::vector<std::string> execs = {"FILE UPLOAD x.txt",
                                            "FILE UPLOAD x.txt WITH REPLACE",
                                            "FILE DELETE f.txt",
                                            "FILE RENAME f.txt TO g.txt",
                                            "FILE DOWNLOAD f.txt",
                                            "UPLOAD DATABASE n",
                                            "UPLOAD DATABASE n WITH REPLACE",
                                            "DOWNLOAD DATABASE d"};
    Connection plain = login_as(server, "plain");
    for (const auto& text : execs) EXPECT_EQ(exec_code(plain, text), 7022) << text;
    // Listing files and ABORT CHUNK need no privilege.
    EXPECT_EQ(rows_of(plain, "SHOW FILES"), (Rows{{"f.txt", "4"}}));  // no privilege needed
    EXPECT_EQ(exec_code(plain, "ABORT CHUNK"), 0);

    Connection mover = login_as(server, "mover");
    // The download returns the number of bytes received, here the 4 bytes of "file".
    EXPECT_EQ(kestrix::download_file(mover, "f.txt", local("f.txt")), 4u);
    kestrix::download_database(mover, "d", local("d.db"));
    // mover's database rights are scoped: DOWNLOAD only for d and UPLOAD only for newdb, so other
    // names are refused.
    EXPECT_EQ(exec_code(mover, "DOWNLOAD DATABASE other"), 7022);
    EXPECT_EQ(exec_code(mover, "UPLOAD DATABASE elsewhere"), 7022);
    make_database(local("n.db"), 1);
    kestrix::upload_database(mover, local("n.db"), "newdb");
    EXPECT_TRUE(fs::exists(db_file("newdb")));

    // Sessions that never logged in are refused for every transfer command, and the three listings
    // below give 7056.
    expect_refused_before_login(server, execs);
    for (const char* text : {"SHOW FILES", "SHOW FILE INFO f.txt", "ABORT CHUNK"}) {
        Connection c = server.connect();
        EXPECT_EQ(select_code(c, text), 7056) << text;
    }
    {  // CHUNK requests before a login reach no transfer.
        Connection c = server.connect();
        c.send(chunk(kestrix::cmd::kChunk, "data"));
        c.send(chunk(kestrix::cmd::kChunkEnd, ""));
        EXPECT_FALSE(c.readable(200));
    }
    EXPECT_EQ(files_in(area("nodatabase")), (std::vector<std::string>{"f.txt"}));
}

TEST_F(Transfers, EncryptedAndCompressedSessionsMoveTheSameBytes) {
    std::string bytes(200000, '\0');
    std::mt19937 rng(11);
    // Values 0 to 6 make the bytes highly compressible, so the compressed download really shrinks
    // what is sent.
    for (char& ch : bytes) ch = static_cast<char>(rng() % 7);  // compressible
    write_bytes(local("src.bin"), bytes);
    Connection sealed = server.login(kestrix::KeyType::kAes256);
    kestrix::TransferOptions small;
    // 5000 is not a multiple of AES's 16-byte block, so piece edges do not fall on block edges;
    // 200000 bytes make 40 such pieces.
    small.piece_size = 5000;  // pieces that are not whole cipher blocks
    kestrix::upload_file(sealed, local("src.bin"), "sealed.bin", small);
    EXPECT_TRUE(read_bytes(area("nodatabase/sealed.bin")) == bytes);
    EXPECT_EQ(kestrix::download_file(sealed, "sealed.bin", local("back1.bin")), bytes.size());
    EXPECT_TRUE(read_bytes(local("back1.bin")) == bytes);
    kestrix::TransferOptions packed;
    packed.compressed = true;
    // The file written through the encrypted session is read back over the administrator's plain
    // session with compression on, and both copies must match the source.
    EXPECT_EQ(kestrix::download_file(*admin, "sealed.bin", local("back2.bin"), packed),
              bytes.size());
    EXPECT_TRUE(read_bytes(local("back2.bin")) == bytes);
}

}  // namespace
