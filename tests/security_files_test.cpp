// What the server leaves on disk: the first administrator's password, keys
// and passwords in the log, the debug output and every other file of the
// data folder, the modes of files and folders, core dumps and database names
// whose derived file names must fit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/digest.h"
#include "server/log.h"
#include "support/net_server.h"
#include "support/server_process.h"
#include "support/settings_db.h"

using namespace kestrix;

namespace {

namespace fs = std::filesystem;

// The digest of a password that anyone who has read about the server knows.
const char* const PUBLIC_ADMIN_DIGEST = "Lr4wTqn8vXb0HmDk2ZsyGf7Jc1Y=";
const char* const PASSWORD_FILE = "kestrix_admin_password.txt";

struct DbCloser {
    sqlite3* db;
    ~DbCloser() { sqlite3_close_v2(db); }
};

std::string admin_digest(const std::string& settings_path) {
    sqlite3* db = open_settings_file(settings_path);
    if (!db) return "";
    DbCloser closer{db};
    return query_text(db, "SELECT password FROM Users WHERE userid=1");
}

int login_code(int port, const std::string& user, const std::string& password) {
    return error_code_of([&] {
        Connection c = Connection::open("127.0.0.1", port);
        c.login({user, password, KeyType::kNone, std::nullopt});
    });
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// ---- The first administrator ----

TEST(DefaultAdmin, NewSettingsFileGetsARandomPasswordInAFileOnlyTheOwnerReads) {
    TempDir dir;
    const std::string file = dir.file(PASSWORD_FILE);
    ServerProcess server(dir);
    ASSERT_TRUE(server.start()) << server.err();
    const std::string password_line = "The password of the new admin user is in " + file;
    EXPECT_NE(server.out().find(password_line), std::string::npos) << server.out();

    ASSERT_TRUE(path_exists(file));
    EXPECT_EQ(mode_of(file), 0600u);
    const std::string text = read_text_file(file);
    ASSERT_TRUE(std::regex_match(text, std::regex("[A-Za-z0-9]{24}\n"))) << text;
    const std::string password = text.substr(0, text.size() - 1);
    EXPECT_EQ(login_code(server.port(), "admin", password), 0);
    // Neither the old default password nor the public digest opens the account.
    EXPECT_EQ(login_code(server.port(), "admin", "admin"), 7056);
    EXPECT_EQ(server.stop(), 0);
    const std::string digest = admin_digest(server.settings_path());
    EXPECT_EQ(digest, hash_password(password));
    EXPECT_NE(digest, PUBLIC_ADMIN_DIGEST);

    // The file is written once, for the new settings file only.
    ServerProcess again(dir);
    ASSERT_TRUE(again.start()) << again.err();
    EXPECT_EQ(again.out().find(PASSWORD_FILE), std::string::npos) << again.out();
    EXPECT_EQ(login_code(again.port(), "admin", password), 0);
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(read_text_file(file), text);

    // Another new settings file gets another password.
    TempDir other;
    ServerProcess second(other);
    ASSERT_TRUE(second.start()) << second.err();
    EXPECT_EQ(second.stop(), 0);
    EXPECT_NE(read_text_file(other.file(PASSWORD_FILE)), text);
}

TEST(DefaultAdmin, ChosenPasswordWritesNoFileAndRemovesAStaleOne) {
    TempDir dir;
    write_text_file(dir.file(PASSWORD_FILE), "left from an earlier settings file\n");
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", "Chosen-pw-1"}});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(login_code(server.port(), "admin", "Chosen-pw-1"), 0);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(path_exists(dir.file(PASSWORD_FILE)));
    EXPECT_EQ(server.out().find(PASSWORD_FILE), std::string::npos);
    EXPECT_EQ(admin_digest(server.settings_path()), hash_password("Chosen-pw-1"));
}

TEST(DefaultAdmin, UnwritablePasswordFileLeavesNoSettingsFileBehind) {
    TempDir dir;
    // A folder in the password file's place: it cannot be written.
    fs::create_directory(dir.file(PASSWORD_FILE));
    write_text_file(dir.file(std::string(PASSWORD_FILE) + "/x"), "x");
    RunResult r = run_kestrix(
        {"-x", dir.path(), "-s", dir.file("k.settings"), "-p", std::to_string(free_tcp_port())},
        dir.path());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(dir.file(PASSWORD_FILE)), std::string::npos) << r.err;
    // A later start (with the obstacle gone) still creates an administrator.
    EXPECT_FALSE(path_exists(dir.file("k.settings")));
}

TEST(DefaultAdmin, AnOlderFileWithThePublicDigestIsReportedAtEveryStart) {
    TempDir dir;
    ServerProcess server(dir, {}, {{"KESTRIX_ADMIN_PASSWORD", "Chosen-pw-2"}});
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.err().find("well-known"), std::string::npos) << server.err();
    {
        sqlite3* db = open_settings_file(server.settings_path());
        ASSERT_NE(db, nullptr);
        DbCloser closer{db};
        ASSERT_TRUE(exec_ok(db, std::string("UPDATE Users SET password='") + PUBLIC_ADMIN_DIGEST +
                                    "' WHERE userid=1"));
    }
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.err().find("Warning: user admin has the well-known default password"),
              std::string::npos)
        << server.err();
}

// ---- Secrets in the files of the data folder ----

// Texts that must never be written anywhere: each appears in exactly one
// command below.
const std::vector<std::string> SECRETS = {
    "k3yAlpha1", "k3yBravo2", "k3yCharlie3", "k3yDelta4", "k3yEcho5", "pwFoxtrot6", "pwGolf7",
    "pwHotel8",  "pwIndia9",  "k3yJuliet10", "k3yKilo11", "pwLima12", "k3yMike13",  "pwNovember14",
};

// Runs a command as `c`, whatever its outcome.
void send_command(Connection& c, const std::string& text) {
    error_code_of([&] { c.execute(text); });
}

void send_secret_commands(NetServer& s) {
    Connection admin = s.login();
    // Accepted commands, in the spellings the command engine takes.
    send_command(admin, "CREATE DATABASE sec1 WITH KEY 'k3yAlpha1'");
    send_command(admin, "create database sec2 with key \"k3yBravo2\"");
    send_command(admin, "CREATE USER bob WITH PASSWORD pwFoxtrot6");
    send_command(admin, "SET PASSWORD 'pwGolf7' FOR USER bob");
    send_command(admin, "CREATE USER carol WITH HASH \"PASSWORD\" pwLima12");
    // Commands the server refuses with their own text.
    send_command(admin, "SET KEY k3yDelta4 FOR DATABASE sec1");
    send_command(admin, "ENCRYPT DATABASE sec1 WITH KEY (k3yEcho5)");
    // Mistyped commands, logged as syntax errors at every verbosity.
    send_command(admin, "CREATE DATABASE sec3 WITH KEY k3yCharlie3 IF EXISTS");
    send_command(admin, "CREATE USER dave WITH PASSWORD pwIndia9 now");
    send_command(admin, "SET KEY = k3yMike13 FOR DATABASE sec1");
    // SQL carrying a key in a file URI.
    send_command(admin, "USE DATABASE sec2");
    send_command(admin, "ATTACH DATABASE 'file:/nonexistent/x.db?key=k3yJuliet10&mode=ro' AS j");
    send_command(admin, "SELECT 'file:y.db?hexkey=k3yKilo11'");
    // A user's own password change.
    Connection bob = s.connect();
    bob.login({"bob", "pwGolf7", KeyType::kNone, std::nullopt});
    send_command(bob, "SET MY PASSWORD TO 'pwHotel8'");
    send_command(bob, "set my password to pwNovember14");
}

// Every file below `root` with its content.
std::vector<std::pair<std::string, std::string>> all_files(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) files.emplace_back(e.path().string(), read_text_file(e.path()));
    }
    return files;
}

struct LogSetup {
    const char* name;
    std::vector<std::string> options;
};

void PrintTo(const LogSetup& setup, std::ostream* os) {
    *os << setup.name;
}

class SecretsInFiles : public ::testing::TestWithParam<LogSetup> {};

TEST_P(SecretsInFiles, NeverReachAnyFileOfTheDataFolder) {
    NetServer s({}, GetParam().options);
    ASSERT_TRUE(s.started()) << s.process().err();
    send_secret_commands(s);
    EXPECT_EQ(s.process().stop(), 0);

    std::string logged;  // what the log and debug files hold
    for (const auto& [path, content] : all_files(s.dir().path())) {
        for (const std::string& secret : SECRETS)
            EXPECT_EQ(content.find(secret), std::string::npos) << secret << " in " << path;
        std::string name = fs::path(path).filename().string();
        if (name.find("_log") != std::string::npos || name.find("_debug") != std::string::npos)
            logged += content;
    }
    // The masked texts are there: the log still says what was done.
    EXPECT_NE(logged.find("CREATE DATABASE sec3 WITH KEY *** IF EXISTS"), std::string::npos)
        << logged;
    EXPECT_NE(logged.find("CREATE USER dave WITH PASSWORD *** ***"), std::string::npos);
    EXPECT_NE(logged.find("SET KEY *** *** FOR DATABASE sec1"), std::string::npos);
}

// The log database is SQLite (texts inside its pages); the text log and the
// debug file are plain lines. SQL_COMMANDS logs every request text.
INSTANTIATE_TEST_SUITE_P(
    Logs, SecretsInFiles,
    ::testing::Values(LogSetup{"DefaultVerbosity", {}},
                      LogSetup{"SqlCommandsTextLogAndDebugFile",
                               {"-v", "SQL_COMMANDS", "-f", "TEXT", "-g", "FILE"}},
                      LogSetup{"SqlCommandsSqliteLog", {"-v", "SQL_COMMANDS"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SecretsInFiles, SqlCommandsLogStillShowsTheStatements) {
    NetServer s({}, {"-v", "SQL_COMMANDS", "-f", "TEXT"});
    ASSERT_TRUE(s.started()) << s.process().err();
    send_secret_commands(s);
    EXPECT_EQ(s.process().stop(), 0);
    const std::string log = read_text_file(s.dir().file("kestrix_log.txt"));
    for (const char* text : {
             "CREATE DATABASE sec1 WITH KEY ***",
             "create database sec2 with key ***",
             "CREATE USER bob WITH PASSWORD ***",
             "SET PASSWORD *** FOR USER bob",
             "CREATE USER carol WITH HASH \"PASSWORD\" ***",
             "ENCRYPT DATABASE sec1 WITH KEY ***",
             "ATTACH DATABASE 'file:/nonexistent/x.db?key=***&mode=ro' AS j",
             "SELECT 'file:y.db?hexkey=***'",
             "SET MY PASSWORD TO ***",
             "set my password to ***",
         }) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
}

// The masking rules one by one.
TEST(LogMask, HidesKeyAndPasswordValuesOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"SELECT 1", "SELECT 1"},
        {"CREATE DATABASE d WITH KEY 'a b' IF NOT EXISTS",
         "CREATE DATABASE d WITH KEY *** IF NOT EXISTS"},
        {"create database d with Key 'it''s'", "create database d with Key ***"},
        {"SET \"KEY\" x FOR DATABASE d", "SET \"KEY\" *** FOR DATABASE d"},
        {"SET (password) x FOR USER u", "SET (password) *** FOR USER u"},
        {"SET KEY FOR FOR DATABASE d", "SET KEY *** FOR DATABASE d"},
        {"Admin privileges are required in order to change password for an user.",
         "Admin privileges are required in order to change password for an user."},
        {"SET MY PASSWORD TO   secret", "SET MY PASSWORD TO   ***"},
        {"SET MY HASH PASSWORD TO x;", "SET MY HASH PASSWORD TO ***"},
        {"CREATE USER u WITH PASSWORD", "CREATE USER u WITH PASSWORD"},
        {"CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT)",
         "CREATE TABLE t (id INTEGER PRIMARY KEY, k TEXT)"},
        {"CREATE TABLE t (a, b, PRIMARY KEY (a), FOREIGN KEY (b) REFERENCES u)",
         "CREATE TABLE t (a, b, PRIMARY KEY (a), FOREIGN KEY (b) REFERENCES u)"},
        {"ATTACH 'file:a.db?mode=rw&HexKey=00ff&x=1' AS a",
         "ATTACH 'file:a.db?mode=rw&HexKey=***&x=1' AS a"},
        {"file:a.db?textkey=abc", "file:a.db?textkey=***"},
        {"{\"USER\":\"u\",\"Password\": \"p\\\"w\", \"key\":12}",
         "{\"USER\":\"u\",\"Password\": ***, \"key\":***}"},
        {"Command \"SET KEY abc FOR DATABASE d\" not supported in this version.",
         "Command \"SET KEY *** FOR DATABASE d\" not supported in this version."},
        {"Command \"ENCRYPT DATABASE d WITH KEY (abc)\" not supported",
         "Command \"ENCRYPT DATABASE d WITH KEY ***\" not supported"},
        {"Custom command syntax error: SET KEY a b FOR DATABSE d (token count: 7)",
         "Custom command syntax error: SET KEY *** *** FOR DATABSE d (token count: 7)"},
        {"SET PREFERENCE SECRET_TOKEN TO 't0k3n'", "SET PREFERENCE SECRET_TOKEN TO ***"},
        {"set preference 'my_api_key' to abc def", "set preference 'my_api_key' to *** ***"},
        {"SET PREFERENCE MAX_TIMEOUT TO 60", "SET PREFERENCE MAX_TIMEOUT TO 60"},
        {"SHOW PREFERENCE SECRET_TOKEN", "SHOW PREFERENCE SECRET_TOKEN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_mask_secrets(c.in), c.out) << c.in;
        // Masking twice changes nothing more.
        EXPECT_EQ(log_mask_secrets(log_mask_secrets(c.in)), c.out) << c.in;
    }
}

// ---- Modes of what the server creates ----

TEST(FileModes, EveryFileIsTheOwnersAndEveryFolderPrivate) {
    TempDir dir;
    // Folders the server makes itself, the data folder among them.
    const std::string data = dir.file("data");
    NetServer s({}, {"-x", data, "-s", data + "/k.settings", "-d", data + "/db", "-g", "FILE", "-f",
                     "TEXT"});
    ASSERT_TRUE(s.started()) << s.process().err();
    {
        Connection admin = s.login();
        send_command(admin, "CREATE DATABASE plain");
        send_command(admin, "CREATE DATABASE locked WITH KEY 'k'");
        send_command(admin, "USE DATABASE plain");
        send_command(admin, "CREATE TABLE t (x)");
        send_command(admin, "COMMIT");
    }
    EXPECT_EQ(s.process().stop(), 0);
    EXPECT_EQ(mode_of(data), 0700u);
    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const std::string path = e.path().string();
        if (e.is_directory()) {
            EXPECT_EQ(mode_of(path), 0700u) << path;
        } else {
            EXPECT_EQ(mode_of(path) & 077, 0u) << path;
            ++files;
        }
    }
    // Settings, log, debug file, statistics and both databases at least.
    EXPECT_GE(files, 6);
}

// ---- Core dumps ----

// "Max core file size" soft and hard limits of a process, as /proc shows them.
std::string core_limits(pid_t pid) {
    std::istringstream in(read_text_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Max core file size", 0) == 0) return line;
    return "";
}

TEST(CoreDumps, AreOffUnlessAskedFor) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.start()) << server.err();
    EXPECT_TRUE(std::regex_search(core_limits(server.pid()), std::regex("\\s0\\s+0\\s")))
        << core_limits(server.pid());
    EXPECT_EQ(server.stop(), 0);

    ServerProcess kept(dir, {"--keep-core-dumps"});
    ASSERT_TRUE(kept.start()) << kept.err();
    EXPECT_EQ(core_limits(kept.pid()), core_limits(getpid()));
    EXPECT_EQ(kept.stop(), 0);
}

// ---- Database names and the files named after them ----

TEST(DatabaseNames, TheLongestNameStillOpensAndLongerOnesAreRefused) {
    NetServer s;
    ASSERT_TRUE(s.started()) << s.process().err();
    Connection admin = s.login();
    const std::string longest(231, 'n');
    admin.execute("CREATE DATABASE " + longest);
    admin.execute("USE DATABASE " + longest);
    admin.execute("CREATE TABLE t (x)");
    admin.execute("INSERT INTO t VALUES (1)");
    admin.execute("COMMIT");
    Cursor rows = admin.select("SELECT x FROM t");
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0].back(), "1");
    for (size_t length : {232, 248, 250}) {
        const std::string name(length, 'n');
        EXPECT_EQ(error_code_of([&] { admin.execute("CREATE DATABASE " + name); }), 7015) << length;
        EXPECT_FALSE(path_exists(s.dir().file("db/" + name))) << length;
    }
}

}  // namespace
