// Backup commands against the real server: BACKUP NOW / ASYNC, SHOW, DROP,
// RESTORE BACKUP, DOWNLOAD BACKUP, BACKUP SETTINGS, renames, keyed
// databases, privileges. The backup clock is frozen (test hook), so backups
// taken one after the other share their timestamp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/backup_helpers.h"
#include "support/settings_db.h"

namespace {

using namespace backup_test;
namespace fs = std::filesystem;

// Because the fixture freezes the server clock, every backup name in these tests carries this
// timestamp.
constexpr const char* STAMP = "20240304_100000";

class Backups : public ::testing::Test {
protected:
    // Manual backups get the suffix "_m"; the clock variables pin server time to STAMP, and a rate
    // of 0 keeps it from advancing.
    Backups()
        : server(
              {{"MANUAL_BACKUP_SUFFIX", "_m"}}, {},
              {{"KESTRIX_TEST_CLOCK", "2024-03-04 10:00:00"}, {"KESTRIX_TEST_CLOCK_RATE", "0"}}) {}
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
        ASSERT_EQ(exec_code(*admin, "ENABLE AUTOCOMMIT"), 0);
    }
    void TearDown() override {
        // Any report on the server's stderr fails the test.
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    std::string backups() const { return server.dir().file("backups"); }
    std::string db_file(const std::string& name) const { return server.dir().file("db/" + name); }
    // with is appended verbatim to CREATE DATABASE, for example a key clause. Each database gets
    // table t with two rows, and the admin then detaches so later restores are not refused on its
    // account.
    void make_db(const std::string& name, const std::string& with = "") {
        Connection& a = *admin;
        ASSERT_EQ(exec_code(a, "CREATE DATABASE " + name + with), 0);
        ASSERT_EQ(exec_code(a, "USE DATABASE " + name), 0);
        ASSERT_EQ(exec_code(a, "CREATE TABLE t (a INTEGER, b TEXT)"), 0);
        ASSERT_EQ(exec_code(a, "INSERT INTO t VALUES (1, 'one'), (2, 'two')"), 0);
        ASSERT_EQ(exec_code(a, "CLEAR CURRENT DATABASE"), 0);
    }
    // A fresh session attaches, queries and detaches, so it never blocks a restore.
    Rows rows_in(const std::string& db, const std::string& sql) {
        Connection c = server.login();
        EXPECT_EQ(exec_code(c, "USE DATABASE " + db), 0);
        Rows r = rows_of(c, sql);
        EXPECT_EQ(exec_code(c, "CLEAR CURRENT DATABASE"), 0);
        return r;
    }
    // Fabricates backup files by copying a real one under another name; fs::copy_file throws if
    // the target exists.
    void copy_backup(const std::string& from, const std::string& to) {
        fs::copy_file(backups() + "/" + from, backups() + "/" + to);
    }
    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(Backups, TwoBackupNowInOneSecondAndTheSuffixedName) {
    make_db("d");
    EXPECT_EQ(exec_code(*admin, "BACKUP NOW d"), 0);
    EXPECT_EQ(files_in(backups()), std::vector<std::string>{"d_" + std::string(STAMP) + "_m"});
    // A second backup in the same second collides with the existing name and is refused.
    EXPECT_EQ(exec_message(*admin, "BACKUP NOW d"),
              "Backup for database 'd' alread exists with the same timestamp.");
    EXPECT_EQ(exec_code(*admin, "BACKUP NOW d"), 7015);
    // The first copy is whole and was not touched by the refused ones.
    sqlite3* copy = open_with_key(backups() + "/d_" + STAMP + "_m", nullptr);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(query_text(copy, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(copy, "SELECT count(*) FROM t"), 2);
    sqlite3_close_v2(copy);
    // An unknown database name and names containing path separators are all refused with the same
    // code.
    for (const char* bad : {"BACKUP NOW missing", "BACKUP NOW 'a/b'", "BACKUP NOW '../db/d'"})
        EXPECT_EQ(exec_code(*admin, bad), 7028) << bad;
}

TEST_F(Backups, ListingShowsSuffixedAndPlainNewestFirst) {
    make_db("d");
    make_db("d_x");
    ASSERT_EQ(exec_code(*admin, "BACKUP NOW d"), 0);
    const std::string first = "d_" + std::string(STAMP) + "_m";
    copy_backup(first, "d_20240101_000000");      // a scheduled one: no suffix
    copy_backup(first, "d_20240201_000000_m");    // another manual one
    copy_backup(first, "d_20231201_000000_old");  // an older suffix: not a backup any more
    copy_backup(first, "d_x_20240101_000000");    // another database's
    copy_backup(first, "d_notatimestamp_xx");     // not a backup at all
    // The upper-case D still finds d's backups.
    Rows listed = rows_of(*admin, "SHOW BACKUPS FOR DATABASE D");
    // Newest first, counting only names with no suffix or "_m". The "_old" copy, d_x's backup and
    // the non-timestamp name are not listed for d.
    Rows expected = {{"d", STAMP}, {"d", "20240201_000000"}, {"d", "20240101_000000"}};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(rows_of(*admin, "SHOW BACKUPS FOR DATABASE d_x"), (Rows{{"d_x", "20240101_000000"}}));
    EXPECT_TRUE(rows_of(*admin, "SHOW BACKUPS FOR DATABASE nothing").empty());

    // The old suffix is found by neither look-up.
    EXPECT_EQ(exec_code(*admin, "RESTORE BACKUP FOR DATABASE d WITH TIMESTAMP 20231201_000000"),
              7028);
    // Restore and drop of the old-suffix name are refused with different codes.
    EXPECT_EQ(exec_code(*admin, "DROP BACKUP FOR DATABASE d WITH TIMESTAMP 20231201_000000"), 7015);
    // One backup by timestamp, then every backup of d; d_x keeps its own.
    EXPECT_EQ(exec_code(*admin, "DROP BACKUP FOR DATABASE d WITH TIMESTAMP 20240201_000000"), 0);
    EXPECT_FALSE(fs::exists(backups() + "/d_20240201_000000_m"));
    EXPECT_EQ(exec_code(*admin, "DROP BACKUP FOR DATABASE d"), 0);
    // DROP without a timestamp removed d's plain and suffixed backups, leaving the old-suffix
    // file, the non-backup file and d_x's backup.
    EXPECT_EQ(files_in(backups()),
              (std::vector<std::string>{"d_20231201_000000_old", "d_notatimestamp_xx",
                                        "d_x_20240101_000000"}));
}

TEST_F(Backups, RestoreBackupRefusedWhileOpenThenBringsTheCopyBack) {
    make_db("d");
    ASSERT_EQ(exec_code(*admin, "BACKUP NOW d"), 0);
    Connection user = server.login();
    ASSERT_EQ(exec_code(user, "USE DATABASE d"), 0);
    ASSERT_EQ(exec_code(user, "ENABLE AUTOCOMMIT"), 0);
    ASSERT_EQ(exec_code(user, "INSERT INTO t VALUES (3, 'three')"), 0);
    // The file's write time and the folder listing are recorded to show that the refused restore
    // changes nothing.
    const auto before = fs::last_write_time(db_file("d"));
    const auto files_before = files_in(server.dir().file("db"));
    const std::string restore =
        "RESTORE BACKUP FOR DATABASE d WITH TIMESTAMP " + std::string(STAMP);
    EXPECT_EQ(exec_message(*admin, restore),
              "Unable to start the RESTORE process for the database \"d\" because there are "
              "clients actively connected to it!");
    EXPECT_EQ(fs::last_write_time(db_file("d")), before);
    EXPECT_EQ(files_in(server.dir().file("db")), files_before);
    // Its own session counts too.
    ASSERT_EQ(exec_code(user, "CLEAR CURRENT DATABASE"), 0);
    ASSERT_EQ(exec_code(*admin, "USE DATABASE d"), 0);
    // Once the user detaches, the admin's own USE DATABASE is enough to refuse the restore.
    EXPECT_EQ(exec_code(*admin, restore), 7015);
    ASSERT_EQ(exec_code(*admin, "CLEAR CURRENT DATABASE"), 0);
    // A path, a short time part, a dash separator and a word are all refused as timestamps.
    for (const char* bad : {"../db/d", "20240304_10000", "20240304-100000", "x"})
        EXPECT_EQ(exec_code(*admin, std::string("RESTORE BACKUP FOR DATABASE d WITH TIMESTAMP ") +
                                        "'" + bad + "'"),
                  7028)
            << bad;
    // A file that is no database of this key never replaces the database.
    write_text_file(backups() + "/d_20200101_000000", std::string(8192, 'x'));
    // The 8192-byte file of 'x' is named like a backup but is no database; the restore is refused
    // and the database file keeps its write time.
    const auto unchanged = fs::last_write_time(db_file("d"));
    EXPECT_EQ(exec_code(*admin, "RESTORE BACKUP FOR DATABASE d WITH TIMESTAMP 20200101_000000"),
              7015);
    EXPECT_EQ(fs::last_write_time(db_file("d")), unchanged);
    // The real restore succeeds, and the row inserted after the backup is gone.
    EXPECT_EQ(exec_code(*admin, restore), 0);
    EXPECT_EQ(rows_in("d", "SELECT a, b FROM t ORDER BY a"), (Rows{{"1", "one"}, {"2", "two"}}));
    // No temporary file is left in the databases folder.
    for (const auto& n : files_in(server.dir().file("db")))
        EXPECT_EQ(n.find("_temp_"), std::string::npos) << n;
}

TEST_F(Backups, KeyedDatabaseIsBackedUpEncryptedAndRestores) {
    make_db("e", " WITH KEY 's3cret'");
    ASSERT_EQ(exec_code(*admin, "BACKUP NOW e"), 0);
    const std::string file = backups() + "/e_" + STAMP + "_m";
    // The file does not start with the plain SQLite header, and the next check finds no readable
    // row text.
    EXPECT_NE(read_text_file(file).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(read_text_file(file).find("two"), std::string::npos);
    EXPECT_EQ(open_with_key(file, nullptr) == nullptr ||
                  query_int(open_with_key(file, nullptr), "SELECT count(*) FROM t") == -999,
              true);
    // With the database's key the copy opens and shows both rows.
    sqlite3* copy = open_with_key(file, "s3cret");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(query_int(copy, "SELECT count(*) FROM t"), 2);
    sqlite3_close_v2(copy);
    {
        Connection c = server.login();
        ASSERT_EQ(exec_code(c, "USE DATABASE e"), 0);
        ASSERT_EQ(exec_code(c, "ENABLE AUTOCOMMIT"), 0);
        ASSERT_EQ(exec_code(c, "DELETE FROM t"), 0);
        ASSERT_EQ(exec_code(c, "CLEAR CURRENT DATABASE"), 0);  // closed before the reply
    }
    ASSERT_EQ(
        exec_code(*admin, "RESTORE BACKUP FOR DATABASE e WITH TIMESTAMP " + std::string(STAMP)), 0);
    // The rows deleted after the backup are back.
    EXPECT_EQ(rows_in("e", "SELECT count(*) FROM t"), (Rows{{"2"}}));
}

TEST_F(Backups, AsyncSettingsAndDownload) {
    make_db("d");
    // The command returns before the copy is complete, so the test polls until the file exists,
    // its journal is gone and it holds both rows.
    ASSERT_EQ(exec_code(*admin, "BACKUP ASYNC d"), 0);
    const std::string file = backups() + "/d_" + STAMP + "_m";
    EXPECT_TRUE(wait_until([&] {
        return fs::exists(file) && !fs::exists(file + "-journal") &&
               query_int(open_with_key(file, nullptr), "SELECT count(*) FROM t") == 2;
    }));
    // The settings copy is named with the same timestamp; user id 1 in it is admin.
    ASSERT_EQ(exec_code(*admin, "BACKUP SETTINGS"), 0);
    const std::string settings_copy = backups() + "/kestrix.settings_" + STAMP;
    sqlite3* s = open_settings_file(settings_copy);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(query_text(s, "SELECT username FROM Users WHERE userid=1"), "admin");
    sqlite3_close_v2(s);
    EXPECT_EQ(exec_code(*admin, "BACKUP SETTINGS"), 7009);  // same second: the name exists

    // The message names the missing file as database, underscore, timestamp.
    EXPECT_EQ(exec_message(*admin, "DOWNLOAD BACKUP DATABASE d WITH TIMESTAMP 20200101_000000"),
              "Backup database 'd_20200101_000000' does not exist.");
    EXPECT_EQ(exec_code(*admin, "DOWNLOAD BACKUP DATABASE d WITH TIMESTAMP '../backups/d'"), 7015);
    // The backup streams through the download loop and stays in place.
    std::string got;
    // The stream's byte count and its chunks must match the backup file exactly, and the file must
    // remain after the download.
    const uint64_t n = kestrix::download_stream(
        *admin, "DOWNLOAD BACKUP DATABASE d WITH TIMESTAMP " + std::string(STAMP),
        [&](std::string_view bytes) { got.append(bytes); });
    std::ifstream in(file, std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(n, expected.size());
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(Backups, RenameMovesOnlyThatDatabasesBackups) {
    make_db("a");
    make_db("ab");
    make_db("a_b");
    for (const char* db : {"a", "ab", "a_b"})
        ASSERT_EQ(exec_code(*admin, std::string("BACKUP NOW ") + db), 0);
    // Only a's backup is renamed. ab's and a_b's backups share the leading "a" but keep their
    // names.
    ASSERT_EQ(exec_code(*admin, "RENAME DATABASE a TO z"), 0);
    const std::string s = STAMP;
    EXPECT_EQ(files_in(backups()),
              (std::vector<std::string>{"a_b_" + s + "_m", "ab_" + s + "_m", "z_" + s + "_m"}));
    EXPECT_EQ(rows_of(*admin, "SHOW BACKUPS FOR DATABASE z"), (Rows{{"z", STAMP}}));
}

TEST_F(Backups, PrivilegesAndAnonymousClients) {
    make_db("d");
    make_db("other");
    ASSERT_EQ(exec_code(*admin, "BACKUP NOW other"), 0);
    // plain may only SELECT on d; keeper holds BACKUP on d only.
    add_user(*admin, "plain", {{"SELECT", " FOR DATABASE d"}});
    add_user(*admin, "keeper", {{"BACKUP", " FOR DATABASE d"}});
    const std::string s = STAMP;
    const std::vector<std::string> execs = {"BACKUP NOW d",
                                            "BACKUP ASYNC d",
                                            "DROP BACKUP FOR DATABASE other",
                                            "DROP BACKUP FOR DATABASE other WITH TIMESTAMP " + s,
                                            "RESTORE BACKUP FOR DATABASE other WITH TIMESTAMP " + s,
                                            "DOWNLOAD BACKUP DATABASE other WITH TIMESTAMP " + s,
                                            "BACKUP SETTINGS"};
    Connection plain = login_as(server, "plain");
    // Every backup statement is refused for plain, and so is listing another database's backups.
    for (const auto& text : execs) EXPECT_EQ(exec_code(plain, text), 7022) << text;
    EXPECT_EQ(select_code(plain, "SHOW BACKUPS FOR DATABASE other"), 7022);

    Connection keeper = login_as(server, "keeper");
    // keeper may back up d, but not another database, the settings or a download, even of d.
    EXPECT_EQ(exec_code(keeper, "BACKUP NOW d"), 0);
    EXPECT_EQ(exec_code(keeper, "BACKUP NOW other"), 7022);
    EXPECT_EQ(select_code(keeper, "SHOW BACKUPS FOR DATABASE other"), 7022);
    EXPECT_EQ(exec_code(keeper, "DROP BACKUP FOR DATABASE other"), 7022);
    EXPECT_EQ(exec_code(keeper, "BACKUP SETTINGS"), 7022);
    EXPECT_EQ(exec_code(keeper, "DOWNLOAD BACKUP DATABASE d WITH TIMESTAMP " + s), 7022);

    // The same statements are also refused from a client that has not logged in.
    expect_refused_before_login(server, execs);
    // Only the two successful backups exist; none of the refused attempts left a file.
    EXPECT_EQ(files_in(backups()),
              (std::vector<std::string>{"d_" + s + "_m", "other_" + s + "_m"}));
}

}  // namespace
