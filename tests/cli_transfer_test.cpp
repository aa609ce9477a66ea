// kestrix-cli \upload and \download: argument forms, the progress line, and
// a script that moves files and databases through a real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/cli_process.h"
#include "support/net_server.h"
#include "support/settings_db.h"
#include "transfer_cmds.h"

namespace {

using kestrix::cli::parse_transfer_command;
using kestrix::cli::progress_line;
using kestrix::cli::ProgressBar;

// Returns the whole file as bytes; a missing file gives an empty string, which the end-to-end
// checks rely on.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CliTransferArgs, FormsAndDefaults) {
    std::string error;
    // A file upload names the server file after the local path's last component unless a second
    // name is given.
    auto up = parse_transfer_command(true, "file /tmp/dir/a.txt", &error);
    ASSERT_TRUE(up);
    EXPECT_FALSE(up->database);
    EXPECT_EQ(up->local, "/tmp/dir/a.txt");
    EXPECT_EQ(up->name, "a.txt");
    EXPECT_FALSE(up->replace);
    up = parse_transfer_command(true, "file a.txt b.txt --replace", &error);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->name, "b.txt");
    EXPECT_TRUE(up->replace);
    // Uploading a database requires its server name; downloading one stores it locally under that
    // same name by default.
    auto db = parse_transfer_command(true, "database x.db shop", &error);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->database);
    EXPECT_EQ(db->name, "shop");
    auto down = parse_transfer_command(false, "database shop", &error);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->local, "shop");
    // Each bad form returns no result and sets an error starting with the upload usage text (rfind
    // at 0 is a prefix test). --replace is refused for database uploads and for downloads.
    const char* bad_uploads[] = {"",           "file",       "database x.db",
                                 "folder a b", "file a b c", "database x.db shop --replace"};
    for (const char* arg : bad_uploads) {
        EXPECT_FALSE(parse_transfer_command(true, arg, &error)) << arg;
        EXPECT_EQ(error.rfind("usage: \\upload", 0), 0u) << error;
    }
    EXPECT_FALSE(parse_transfer_command(false, "file", &error));
    EXPECT_FALSE(parse_transfer_command(false, "file a b --replace", &error));
}

TEST(CliTransferArgs, ProgressLine) {
    // MB is 10^6 bytes. 50000000 of 100000000 is 50%, shown as 5 of 10 bar cells, and over 2.0 s
    // that is 25.0 MB/s.
    EXPECT_EQ(progress_line("upload a", 50000000, 100000000, 2.0, 10),
              "upload a  50% [#####.....] 50.0 MB of 100.0 MB  25.0 MB/s");
    // A total of 0 drops the percentage and bar and shows only the amount and rate.
    EXPECT_EQ(progress_line("download d", 3000000, 0, 1.0), "download d 3.0 MB  3.0 MB/s");
    // Zero elapsed seconds gives 0.0 MB/s, and 10 bytes rounds to 0.0 MB.
    EXPECT_EQ(progress_line("x", 10, 10, 0.0, 4), "x 100% [####] 0.0 MB of 0.0 MB  0.0 MB/s");

    // A ProgressBar writes only when enabled. The 0 ms interval lets the first update print, and
    // leaving the block destroys both bars, which erases the shown line.
    std::ostringstream off, on;
    {
        ProgressBar quiet(off, "x", false, std::chrono::milliseconds(0));
        quiet.update(1, 2);
        ProgressBar shown(on, "y", true, std::chrono::milliseconds(0));
        shown.update(1000000, 2000000);
    }
    EXPECT_EQ(off.str(), "");
    EXPECT_NE(on.str().find("y  50% ["), std::string::npos) << on.str();
    EXPECT_TRUE(on.str().ends_with("\r\x1b[K")) << "the line is erased at the end";
}

// One piped script mixes successful transfers with a missing local file, a missing server file and
// a bad command. The script keeps going after each error and ends with status 1.
TEST(CliTransferEndToEnd, ScriptMovesFilesAndDatabases) {
    NetServer server;
    ASSERT_TRUE(server.started());
    TempDir work;
    std::ofstream(work.file("notes.txt")) << "some notes\n";
    sqlite3* db = open_with_key(work.file("shop.db"), nullptr);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(exec_ok(db, "CREATE TABLE items (name TEXT); INSERT INTO items VALUES ('pen')"));
    sqlite3_close_v2(db);
    const std::string script = "\\upload file " + work.file("notes.txt") + "\n" + "\\upload file " +
                               work.file("missing.txt") + "\n" + "\\download file notes.txt " +
                               work.file("back.txt") + "\n" + "\\upload database " +
                               work.file("shop.db") + " shop\n" + "\\download database shop " +
                               work.file("shop_back.db") + "\n" + "\\download file nothere.txt " +
                               work.file("x.txt") + "\n" + "\\upload nonsense\n" +
                               "SHOW FILE EXISTS notes.txt;\n";
    RunResult r =
        run_cli({"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", kAdminUser}, script,
                {{"KESTRIX_PASSWORD", kAdminPassword}});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    // An upload made without a database lands under upload/nodatabase in the server's directory.
    EXPECT_EQ(read_bytes(server.dir().file("upload/nodatabase/notes.txt")), "some notes\n");
    EXPECT_EQ(read_bytes(work.file("back.txt")), "some notes\n");
    EXPECT_TRUE(read_bytes(work.file("shop_back.db")) == read_bytes(work.file("shop.db")));
    EXPECT_NE(r.err.find("ERROR: cannot open " + work.file("missing.txt")), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR 7015: A file named \"nothere.txt\" does not exists."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("ERROR: usage: \\upload"), std::string::npos) << r.err;
    // The failed download leaves no partial ".part" file behind.
    EXPECT_FALSE(std::filesystem::exists(work.file("x.txt.part")));
    // stderr is a pipe, so no carriage-return progress line is drawn.
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar without a terminal";
    // 11 bytes is the length of "some notes\n".
    EXPECT_NE(r.out.find("11 bytes written to " + work.file("back.txt")), std::string::npos)
        << r.out;
}

}  // namespace
