// Start-up and shutdown of the real server: command line and its exit
// statuses, first start, pid file and the claim on the data folder, signals,
// bind conflicts, settings files in other states, the listen address,
// relative paths and unwritable folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "core/digest.h"
#include "server/settings.h"
#include "support/server_process.h"
#include "support/settings_db.h"

namespace {

namespace fs = std::filesystem;

const char* const USAGE_HEAD =
    "usage: kestrix [options]\n"
    "Available options are:\n"
    "  -h                      print usage and exit\n";

// std::filesystem::is_empty throws rather than returning false when the path is missing, so a
// failure here can also mean the folder itself was removed. Every caller passes a TempDir path and
// expects the server to have left nothing in it.
bool folder_is_empty(const std::string& dir) {
    return fs::is_empty(dir);
}

// Closes the handle when the test scope ends, so an ASSERT that returns early from the test body
// after the open still releases the database file.
struct DbCloser {
    sqlite3* db;
    ~DbCloser() { sqlite3_close_v2(db); }
};

// Both spellings run against a fresh TempDir each, so files left by one run cannot hide what the
// other creates. The output must be exactly the version and a newline, the status 0, and neither
// the -x folder nor the -s settings file may appear.
TEST(CommandLine, VersionPrintsOnlyTheVersionAndCreatesNothing) {
    for (const char* option : {"-y", "--version"}) {
        TempDir dir;
        RunResult r =
            run_kestrix({option, "-x", dir.path(), "-s", dir.file("k.settings")}, dir.path());
        EXPECT_EQ(r.exit_status, 0) << option;
        EXPECT_EQ(r.out, "5.9.6\n") << option;
        EXPECT_TRUE(folder_is_empty(dir.path())) << option;
    }
}

TEST(CommandLine, HelpPrintsTheUsageTextAndIgnoresTheRest) {
    for (const char* option : {"-h", "--help"}) {
        TempDir dir;
        // The trailing -y would print the version if it were processed; the check that "5.9.6" is
        // absent from the output shows that help ends option handling.
        RunResult r = run_kestrix({option, "-p", "5000", "-x", dir.path(), "-y"}, dir.path());
        EXPECT_EQ(r.exit_status, 0);
        // rfind with position 0 can only match at the very start, so this is a starts-with test:
        // the usage head must be the first thing printed.
        ASSERT_EQ(r.out.rfind(USAGE_HEAD, 0), 0u) << r.out;
        // Matched byte for byte, including the space before the newline, so any change to the
        // usage wording breaks this test.
        EXPECT_NE(r.out.find("  -i ip_address           ip address used to bind \n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("  -a ca_root_certificate  full path to the SSL CA root certiticate "
                             "to enable client peer verification\n\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("  --version "), std::string::npos);
        EXPECT_EQ(r.out.find("5.9.6"), std::string::npos);
        EXPECT_TRUE(folder_is_empty(dir.path()));
    }
}

TEST(CommandLine, BadOptionsPrintTheUsageAndExitTwoBeforeTouchingAnything) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},    // unknown long option
        {"-Z"},         // unknown short option
        {"-p"},         // missing argument
        {"serve-now"},  // stray text
        {"--listen"},   // missing argument of a long option
    };
    for (const auto& extra : cases) {
        TempDir dir;
        // The folders come first: nothing may be created before the bad option is seen.
        std::vector<std::string> args = {"-x", dir.path(),    "-s", dir.file("k.settings"),
                                         "-d", dir.file("db")};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = run_kestrix(args, dir.path());
        // Status 2 separates a usage error from a failure at run time, which the later tests
        // expect to end with status 1. Standard output stays empty: the usage text goes only to
        // standard error.
        EXPECT_EQ(r.exit_status, 2) << extra[0];
        EXPECT_EQ(r.out, "") << extra[0];
        EXPECT_NE(r.err.find(USAGE_HEAD), std::string::npos) << extra[0] << ": " << r.err;
        EXPECT_TRUE(folder_is_empty(dir.path())) << extra[0];
    }
}

// gtest builds a new fixture for each TEST_F, so each test gets its own empty data folder.
class FirstStart : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FirstStart, CreatesFoldersSettingsAndPidFileAndStopsCleanly) {
    // The stored hash is later compared with hash_password of the same text, so the server must
    // hash the password from the environment the way that helper does.
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", "s3cret"}});
    ASSERT_TRUE(server.start()) << server.err();
    for (const char* folder : {"db", "backups", "restore", "www", "upload", "plugins", "cache",
                               "temp", "engines", "debug"}) {
        EXPECT_TRUE(fs::is_directory(dir.file(folder))) << folder;
    }
    // Compared exactly, so the pid file holds the number alone, with no newline after it.
    EXPECT_EQ(read_text_file(dir.file("kestrix.pid")), std::to_string(server.pid()));

    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(path_exists(dir.file("kestrix.pid")));

    // Read only after stop() returned, so the file shows what the server wrote over its whole run.
    sqlite3* db = open_settings_file(server.settings_path());
    ASSERT_NE(db, nullptr);
    DbCloser closer{db};
    EXPECT_EQ(query_text(db, "SELECT username FROM Users WHERE userid=1"), "admin");
    EXPECT_EQ(query_text(db, "SELECT groupname FROM Groups WHERE groupid=1"), "admin");
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM UserGroup WHERE userid=1 AND groupid=1"), 1);
    EXPECT_EQ(query_text(db, "SELECT password FROM Users WHERE userid=1"), hash_password("s3cret"));
    // SERVER_VERSION (checked below) must equal the text that -y prints.
    EXPECT_EQ(query_text(db, "SELECT value FROM Preferences WHERE key='PREF_VERS'"), "5");
    // The underscore is escaped because in LIKE it matches any single character: unescaped,
    // 'HTTP_%' would also count a key such as 'HTTPS'.
    EXPECT_GE(
        query_int(db, "SELECT count(*) FROM Preferences WHERE key LIKE 'HTTP\\_%' ESCAPE '\\'"),
        10);
    // These two only prove that the tables and columns exist; the tables may have no rows.
    EXPECT_TRUE(exec_ok(db, "SELECT databasename, key, value FROM DBPreferences"));
    EXPECT_TRUE(exec_ok(db, "SELECT groupid FROM EnginePreferences"));
    EXPECT_EQ(query_text(db, "SELECT value FROM Preferences WHERE key='SERVER_VERSION'"), "5.9.6");

    sqlite3* log = open_with_key(dir.file("kestrix_log.sqlite"), nullptr);
    ASSERT_NE(log, nullptr);
    DbCloser log_closer{log};
    // Exactly one entry, so a single stop records the shutdown message once.
    EXPECT_EQ(
        query_int(log,
                  "SELECT count(*) FROM LOG WHERE description='Kestrix Server is shutting down' "
                  "AND operation='SYSTEM'"),
        1);
}

// The second server has its own data folder and settings file and shares only the port, so only
// the bind can make it fail.
TEST_F(FirstStart, SecondServerOnTheSamePortReportsBindErrorNamingThePortAndExitsOne) {
    ServerProcess first(dir);
    ASSERT_TRUE(first.start()) << first.err();
    TempDir other;
    RunResult r = run_kestrix({"-x", other.path(), "-s", other.file("k.settings"), "-d",
                               other.file("db"), "-p", std::to_string(first.port())},
                              other.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(
        r.err.find(
            "Server bind error in kestrix_start (probably another kestrix instance is running)."),
        std::string::npos)
        << r.err;
    // With no -i the server binds every address, written in bracketed IPv6 form.
    EXPECT_NE(r.err.find("[::]:" + std::to_string(first.port())), std::string::npos) << r.err;
    EXPECT_FALSE(path_exists(other.file("kestrix.pid")));
    EXPECT_EQ(first.stop(), 0);
}

// The second server gets a free port, so only the claim on the data folder can refuse it.
TEST_F(FirstStart, SecondServerOnTheSameDataFolderIsRefusedBeforeItTouchesAnything) {
    ServerProcess first(dir);
    ASSERT_TRUE(first.start()) << first.err();
    const std::string pid = read_text_file(dir.file("kestrix.pid"));
    ASSERT_EQ(pid, std::to_string(first.pid()));
    // The second server would apply (and delete) this start-up file if it got
    // as far as the settings database.
    write_text_file(dir.file("second.json"), "{\"SERVER_NAME\": \"second\"}");
    RunResult r =
        run_kestrix({"-x", dir.path(), "-s", first.settings_path(), "-d", dir.file("db"), "-c",
                     dir.file("second.json"), "-p", std::to_string(free_tcp_port())},
                    dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("Another kestrix server (pid " + pid + ") is using the data folder " +
                         dir.path()),
              std::string::npos)
        << r.err;
    // The file is still there, so the refused server never got as far as applying it.
    EXPECT_TRUE(path_exists(dir.file("second.json")));
    // The refused server neither overwrites nor deletes the running server's pid file.
    EXPECT_EQ(read_text_file(dir.file("kestrix.pid")), pid);

    // The first server still serves and owns its pid file to the end.
    ServerProcess third(dir);
    EXPECT_FALSE(third.start());
    EXPECT_EQ(third.wait_exit(), 1);
    EXPECT_EQ(read_text_file(dir.file("kestrix.pid")), pid);
    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(path_exists(dir.file("kestrix.pid")));

    // Once it has stopped, the folder is free again.
    ServerProcess next(dir);
    ASSERT_TRUE(next.start()) << next.err();
    EXPECT_EQ(read_text_file(dir.file("kestrix.pid")), std::to_string(next.pid()));
    EXPECT_EQ(next.stop(), 0);
}

TEST_F(FirstStart, UnreadableSettingsFilesEndTheServerWithTheFatalMessage) {
    // A garbage file, and a real database written under another key.
    write_text_file(dir.file("garbage.settings"), std::string(4096, 'x'));
    // A real SQLite database that the server cannot read under its own key, unlike the garbage
    // file, which is no database at all; both must end the same way.
    sqlite3* other = open_with_key(dir.file("otherkey.settings"), "not the settings key");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(exec_ok(other, "CREATE TABLE Preferences (key TEXT, value TEXT)"));
    sqlite3_close_v2(other);
    for (const char* name : {"garbage.settings", "otherkey.settings"}) {
        RunResult r = run_kestrix(
            {"-x", dir.path(), "-s", dir.file(name), "-p", std::to_string(free_tcp_port())},
            dir.path());
        EXPECT_EQ(r.exit_status, 1) << name;
        EXPECT_NE(
            r.err.find("Unable to open/create settings database (probably wrong permission)."),
            std::string::npos)
            << name << ": " << r.err;
        EXPECT_NE(r.err.find(dir.file(name)), std::string::npos) << r.err;
        EXPECT_FALSE(path_exists(dir.file("kestrix.pid")));
    }
}

TEST_F(FirstStart, TerminatingSignalsAllShutDownInOrder) {
    // The same folder serves both signals, so the second start also shows that the first shutdown
    // gave back the claim.
    for (int sig : {SIGINT, SIGQUIT}) {
        ServerProcess server(dir);
        ASSERT_TRUE(server.start()) << server.err();
        server.send_signal(sig);
        EXPECT_EQ(server.wait_exit(), 0) << sig;
        EXPECT_FALSE(path_exists(dir.file("kestrix.pid")));
    }
}

TEST_F(FirstStart, ListeningLineNamesTheBoundAddress) {
    struct Case {
        std::vector<std::string> options;
        std::string address;  // as the line shows it
    };
    const Case cases[] = {
        {{}, "[::]"},                                     // all addresses by default
        {{"-i", "127.0.0.1"}, "127.0.0.1"},               // IPv4 text: loopback only
        {{"--listen", "::ffff:127.0.0.1"}, "127.0.0.1"},  // the mapped form of the same
        {{"-i", "::1"}, "[::1]"},                         // IPv6 loopback
    };
    for (const Case& c : cases) {
        ServerProcess server(dir, c.options);
        // A failed start is accepted only for the ::1 case; for any other case the expectation
        // fails and shows the server's standard error.
        if (!server.start()) {
            // A host without IPv6 loopback cannot bind ::1.
            EXPECT_EQ(c.address, "[::1]") << server.err();
            continue;
        }
        const std::string line =
            "listening on " + c.address + ":" + std::to_string(server.port()) + "\n";
        std::string out = server.out();
        EXPECT_NE(out.find(line), std::string::npos) << out;
        // The first and last occurrence are the same position, so the line appears once; both
        // would be npos if it were missing, which the check above already catches.
        EXPECT_EQ(out.find("listening on "), out.rfind("listening on ")) << "printed once";
        EXPECT_EQ(server.stop(), 0);
        sqlite3* log = open_with_key(dir.file("kestrix_log.sqlite"), nullptr);
        ASSERT_NE(log, nullptr);
        DbCloser closer{log};
        EXPECT_GE(query_int(log, "SELECT count(*) FROM LOG WHERE description='" +
                                     line.substr(0, line.size() - 1) + "'"),
                  1);
        EXPECT_EQ(
            query_int(log, "SELECT count(*) FROM LOG WHERE description LIKE 'Unable to bind%'"), 0);
    }
}

TEST(RelativePaths, AreTakenFromTheStartingDirectory) {
    TempDir dir;
    ServerProcess server(dir);
    // The paths are relative to the directory the server starts in; data/../dbs resolves to a dbs
    // folder beside data, not inside it.
    server.set_args(
        {"-x", "data", "-s", "data/k.settings", "-d", "data/../dbs", "-e", "data/my.log"});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(read_text_file(dir.file("data/kestrix.pid")), std::to_string(server.pid()));
    EXPECT_TRUE(fs::is_directory(dir.file("dbs")));
    EXPECT_TRUE(path_exists(dir.file("data/my.log")));
    EXPECT_EQ(server.stop(), 0);
    // After the stop the settings file stays and the pid file is gone.
    EXPECT_TRUE(path_exists(dir.file("data/k.settings")));
    EXPECT_FALSE(path_exists(dir.file("data/kestrix.pid")));
}

TEST_F(FirstStart, ExecutableNameNamesTheDataFiles) {
    std::string link = dir.file("mysrv");
    // The server is started through this link, so the file names below come from the name it was
    // invoked by, not from the real binary.
    ASSERT_EQ(symlink(KESTRIX_BINARY, link.c_str()), 0);
    TempDir data;
    ServerProcess server(dir);
    server.set_binary(link);
    // With -f TEXT the log is a text file, hence the .txt suffix expected below; with no -d the
    // test expects a databases folder inside the data folder.
    server.set_args({"-x", data.path(), "-s", data.file("a.settings"), "-f", "TEXT"});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(path_exists(data.file("mysrv_log.txt"))) << server.err() << server.out();
    EXPECT_TRUE(path_exists(data.file("mysrv.stats")));
    EXPECT_TRUE(fs::is_directory(data.file("databases")));
}

TEST(UnwritableDataFolder, EndsTheStartUpWithStatusOneNamingTheFolder) {
    TempDir dir;
    write_text_file(dir.file("plainfile"), "x");
    // Below a regular file nothing can be created, whoever runs the test.
    const std::string data = dir.file("plainfile/data");
    RunResult r = run_kestrix(
        {"-x", data, "-s", dir.file("k.settings"), "-p", std::to_string(free_tcp_port())},
        dir.path());
    // Status 1, and standard error names the folder that could not be created.
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(data), std::string::npos) << r.err;
    // Refused before the settings file was made.
    EXPECT_FALSE(path_exists(dir.file("k.settings")));
}

TEST(UnwritableLogFile, LogFallsBackToConsoleAndTheServerStillStarts) {
    TempDir dir;
    write_text_file(dir.file("plainfile"), "x");
    // -e points the log below a regular file, where it cannot be created.
    ServerProcess server(dir, {"-e", dir.file("plainfile/kestrix_log.sqlite")});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    std::string err = server.err();
    // Matched exactly as the server prints it.
    EXPECT_NE(err.find("An error occured while trying to create the sqlite 3 log file."),
              std::string::npos)
        << err;
    // In CONSOLE format system events reach standard error as text lines.
    EXPECT_NE(err.find("Kestrix Server is shutting down\tSYSTEM\t*\t*\t*\t*\t*"), std::string::npos)
        << err;
}

}  // namespace
