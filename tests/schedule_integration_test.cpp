// Schedules against the real server. The schedules are created in a first
// run; a second run of the same folder starts its backup clock (test hook)
// on Monday 2024-03-04 at 02:29:50 and runs it 60 times faster, so the
// minutes 02:30 to 02:38 pass in about nine seconds, each seen by the
// scheduler's minute check (a 10 ms cycle).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/backup_helpers.h"
#include "support/settings_db.h"

namespace {

using namespace backup_test;
namespace fs = std::filesystem;

// Returns an empty string while the file does not exist yet, so a polling predicate such as the
// wait for done.txt can run before the scheduler has written anything.
std::string read_lines(const std::string& path) {
    return fs::exists(path) ? read_text_file(path) : std::string();
}

// Each test owns one TempDir and at most one server process at a time; stop() must run before a
// second start() on the same folder, as DueSchedulesRunInTheirMinute does between its two runs.
class Schedules : public ::testing::Test {
protected:
    // env is taken by value and gets the admin password and a 10 ms scheduler cycle added, so
    // callers pass only the clock variables. startup.json is rewritten on every start with
    // MAX_BACKUPS "3", which sets how many db4 backups survive. A failed ASSERT here returns only
    // from this helper.
    void start(std::map<std::string, std::string> env) {
        env["KESTRIX_ADMIN_PASSWORD"] = kAdminPassword;
        env["KESTRIX_TEST_CYCLE_MS"] = "10";
        write_text_file(dir.file("startup.json"), "{\"MAX_BACKUPS\": \"3\"}");
        proc = std::make_unique<ServerProcess>(
            dir, std::vector<std::string>{"-c", dir.file("startup.json")}, env);
        ASSERT_TRUE(proc->start()) << proc->err();
    }
    void stop() {
        // The process must exit with status 0, and its stderr must hold no AddressSanitizer or
        // UndefinedBehaviorSanitizer report; stderr is printed with any failure.
        EXPECT_EQ(proc->stop(), 0);
        EXPECT_EQ(proc->err().find("AddressSanitizer"), std::string::npos) << proc->err();
        EXPECT_EQ(proc->err().find("runtime error:"), std::string::npos) << proc->err();
        // Resetting the pointer marks the server as stopped, so TearDown does not stop it a second
        // time.
        proc.reset();
    }
    void TearDown() override {
        if (proc) stop();
    }
    // Opens a new connection to the running process's port and logs in as admin, so it needs a
    // prior start().
    Connection login() {
        Connection c = Connection::open("127.0.0.1", proc->port());
        c.login(admin_login());
        return c;
    }
    // A statement run through this helper must return code 0; its text is printed on failure.
    void run(Connection& c, const std::string& text) { ASSERT_EQ(exec_code(c, text), 0) << text; }
    std::string backups() const { return dir.file("backups"); }
    std::string db_path(const std::string& name) const { return dir.file("db/" + name); }

    TempDir dir;
    std::unique_ptr<ServerProcess> proc;
};

TEST_F(Schedules, DueSchedulesRunInTheirMinute) {
    start({});
    const std::string out = dir.file("shell.txt"), out_none = dir.file("none.txt"),
                      done = dir.file("done.txt"), boot = dir.file("boot.txt"),
                      alt = dir.file("alt folder");
    fs::create_directory(alt);
    {
        Connection c = login();
        // The last database name carries a shell command substitution. The SHELL schedule later
        // passes its path to the shell, and the test checks that no file named injected appears.
        for (const char* db : {"db1", "db2", "db3", "db4", "db5", "x$(touch injected)"})
            run(c, std::string("CREATE DATABASE \"") + db + "\"");
        // Creates one enabled schedule and attaches it to each database in dbs in order; the SHELL
        // output is expected in this same order.
        auto create = [&](const std::string& name, const std::string& days, int h, int m, int weeks,
                          const std::string& type, const std::string& options,
                          std::vector<std::string> dbs) {
            run(c, "CREATE SCHEDULE " + name + " DAYS " + days + " HOURS " + std::to_string(h) +
                       " MINUTES " + std::to_string(m) + " WEEKS " + std::to_string(weeks) +
                       " TYPE " + type + " WITH OPTIONS '" + options + "' ENABLED 1");
            for (const auto& db : dbs)
                run(c, "ATTACH SCHEDULE " + name + " TO DATABASE \"" + db + "\"");
        };
        // The clock starts on a Monday, which is day 1 in the DAYS digits. So mwf (135) runs at
        // 02:30 and tts (246) does not.
        create("mwf", "135", 2, 30, 1, "BACKUP", "", {"db1"});
        create("tts", "246", 2, 30, 1, "BACKUP", "", {"db2"});
        // WEEKS 0 keeps noweeks from running even though every day digit is listed.
        create("noweeks", "0123456", 2, 30, 0, "BACKUP", "", {"db3"});
        // $1 is replaced with the full path of each attached database, one run per database, which
        // gives the two lines expected in shell.txt.
        create("shell", "1", 2, 31, 1, "SHELL", "echo $1 >> " + out, {"db1", "x$(touch injected)"});
        // A schedule with no attached database is expected never to run its command.
        create("lonely", "1", 2, 31, 1, "SHELL", "echo never >> " + out_none, {});
        // The alt folder name holds a space, so BACKUP_PATH is quoted; the 02:32 backup of db1
        // must land there and not in the backups folder.
        create("elsewhere", "1", 2, 32, 1, "BACKUP", "BACKUP_PATH=\"" + alt + "\"", {"db1"});
        // This gives four backups of db4, at 02:33 to 02:36, with MAX_BACKUPS 3. The one from
        // 02:33 is expected to be removed, leaving 0234, 0235 and 0236.
        for (int m = 33; m <= 36; ++m)
            create("keep" + std::to_string(m), "1", 2, m, 1, "BACKUP", "", {"db4"});
        // odd has an unknown type and shares its minute and database with after_odd; the test
        // expects no db5 backup at all from that minute.
        create("odd", "1", 2, 37, 1, "XYZ", "", {"db5"});
        create("after_odd", "1", 2, 37, 1, "BACKUP", "", {"db5"});
        // This is the last due minute; its line in done.txt tells the test that every earlier
        // minute has been handled.
        create("sentinel", "1", 2, 38, 1, "SHELL", "echo done >> " + done, {"db1"});
        // Only the upper-case STARTUP day value is expected to act as a start-up schedule;
        // boot_lower writes nothing.
        create("boot", "STARTUP", 0, 0, 1, "SHELL", "echo upper >> " + boot, {"db1"});
        create("boot_lower", "startup", 0, 0, 1, "SHELL", "echo lower >> " + boot, {"db1"});
        // The first schedule created gets id 1.
        EXPECT_EQ(rows_of(c, "SHOW ID FOR SCHEDULE mwf"), (Rows{{"1"}}));
    }
    stop();
    fs::remove(boot);  // the first run ran the start-up schedule already
    // The same folder is used, so the settings file holding the first run's schedules is loaded
    // again.
    start({{"KESTRIX_TEST_CLOCK", "2024-03-04 02:29:50"}, {"KESTRIX_TEST_CLOCK_RATE", "60"}});
    // Waits up to 60 s of real time for the sentinel line, far more than the simulated minutes
    // need at 60 times speed.
    ASSERT_TRUE(wait_until([&] { return read_lines(done) == "done\n"; }, 60000)) << proc->err();

    // Backup names carry the database, the date and the time to the minute, so db1_20240304_0230
    // is the 02:30 run of mwf.
    EXPECT_EQ(files_starting(backups(), "db1_20240304_0230").size(), 1u);
    EXPECT_TRUE(files_starting(backups(), "db2_").empty());  // Tuesday, Thursday, Saturday
    EXPECT_TRUE(files_starting(backups(), "db3_").empty());  // weeks 0
    // The file holds db1's path and then the path with the substitution written out verbatim, so
    // each name reached echo as one word.
    EXPECT_EQ(read_lines(out), db_path("db1") + "\n" + db_path("x$(touch injected)") + "\n");
    EXPECT_FALSE(fs::exists(out_none));
    // injected would exist in the server's folder if the shell had run $(touch injected).
    EXPECT_FALSE(fs::exists(proc->dir() + "/injected"));
    EXPECT_EQ(files_starting(alt, "db1_20240304_0232").size(), 1u);
    EXPECT_TRUE(files_starting(backups(), "db1_20240304_0232").empty());
    auto kept = files_starting(backups(), "db4_");
    // The checks on kept[0] and kept[2] expect files_starting to return names sorted, which with
    // the timestamp in the name is time order.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].substr(0, 17), "db4_20240304_0234");
    EXPECT_EQ(kept[2].substr(0, 17), "db4_20240304_0236");
    EXPECT_TRUE(files_starting(backups(), "db5_").empty());  // after an unknown type
    // Only upper remains because boot.txt from the first run was removed before the restart.
    EXPECT_EQ(read_lines(boot), "upper\n");

    sqlite3* s = open_settings_file(dir.file("kestrix.settings"));
    ASSERT_NE(s, nullptr);
    // schedlasttime is in minutes after midnight: 2 × 60 + 30 = 150 for the 02:30 run.
    // schedlastday 1 is the Monday it ran on.
    EXPECT_EQ(query_int(s, "SELECT schedlasttime FROM Schedules WHERE schedname='mwf'"), 150);
    EXPECT_EQ(query_int(s, "SELECT schedlastday FROM Schedules WHERE schedname='mwf'"), 1);
    // -1 is stored for a schedule that has never run.
    EXPECT_EQ(query_int(s, "SELECT schedlasttime FROM Schedules WHERE schedname='tts'"), -1);
    sqlite3_close_v2(s);
}

TEST_F(Schedules, CommandsCheckAndBindTheirValues) {
    start({});
    Connection c = login();
    run(c, "CREATE DATABASE d");
    const std::string create =
        "CREATE SCHEDULE s DAYS 135 HOURS 2 MINUTES 30 WEEKS 1 TYPE BACKUP "
        "WITH OPTIONS '' ENABLED 1";
    run(c, create);
    // A second schedule with an existing name is refused with this message.
    EXPECT_EQ(exec_message(c, create),
              "A schedule with the same name 's' has already been created.");
    // Each case changes one field of an otherwise valid schedule and names the expected message.
    // Days are a string of digits, so "137" fails on the 7. The SQL text placed in MINUTES is
    // refused by the minute range check.
    struct Case {
        const char* days;
        const char* hours;
        const char* minutes;
        const char* weeks;
        const char* message;
    } cases[] = {
        {"137", "2", "30", "1", "Days in a schedule must be specified with numbers >=0 and <=6."},
        {"1", "24", "30", "1", "Hours in a schedule must be a number >=0 and <=23."},
        {"1", "-1", "30", "1", "Hours in a schedule must be a number >=0 and <=23."},
        {"1", "2", "60", "1", "Minutes in a schedule must be a number >=0 and <=59."},
        {"1", "2", "3", "54", "Weeks in a schedule must be a number >=0 and <=53."},
        {"1", "2", "'1); DROP TABLE Schedules; --'", "1",
         "Minutes in a schedule must be a number >=0 and <=59."},
    };
    for (const auto& k : cases)
        EXPECT_EQ(exec_message(c, std::string("CREATE SCHEDULE bad DAYS ") + k.days + " HOURS " +
                                      k.hours + " MINUTES " + k.minutes + " WEEKS " + k.weeks +
                                      " TYPE BACKUP WITH OPTIONS '' ENABLED 1"),
                  k.message)
            << k.days << " " << k.hours << " " << k.minutes << " " << k.weeks;

    // The SET and AS forms of RESET both update named fields; the option value keeps its inner
    // quotes and its space.
    run(c, "RESET SCHEDULE s SET HOURS=3, MINUTES=45, OPTIONS='BACKUP_PATH=\"/tmp/x y\"'");
    run(c, "RESET SCHEDULE s AS DAYS = 24, ENABLED = 0");
    // The row reads name, days, hours, minutes, weeks, type, options and enabled, then one more
    // value.
    EXPECT_EQ(rows_of(c, "SHOW SCHEDULE s"),
              (Rows{{"s", "24", "3", "45", "1", "BACKUP", "BACKUP_PATH=\"/tmp/x y\"", "0", "1"}}));
    // Each is refused with 7015: out-of-range values, a settings column name used in place of a
    // field name, and a second statement after the assignment.
    for (const char* bad : {"RESET SCHEDULE s SET HOURS=99", "RESET SCHEDULE s SET DAYS=8",
                            "RESET SCHEDULE s SET schedhours=1",
                            "RESET SCHEDULE s SET HOURS=1; DROP TABLE Schedules"})
        EXPECT_EQ(exec_code(c, bad), 7015) << bad;
    sqlite3* s = open_settings_file(dir.file("kestrix.settings"));
    // schedtime holds minutes after midnight from the accepted RESET, 3 × 60 + 45 = 225; none of
    // the refused RESETs changed it.
    EXPECT_EQ(query_int(s, "SELECT schedtime FROM Schedules WHERE schedname='s'"), 225);
    sqlite3_close_v2(s);

    EXPECT_EQ(exec_message(c, "ATTACH SCHEDULE nope TO DATABASE d"), "Unknown schedule name.");
    run(c, "ATTACH SCHEDULE s TO DATABASE d");
    // Database names match case-insensitively, so D is the same database as d and the attachment
    // counts as a duplicate.
    EXPECT_EQ(exec_message(c, "ATTACH SCHEDULE s TO DATABASE D"),
              "Duplicated schedule not attached.");
    // A path-like database name is refused with 7015 and is not looked up.
    EXPECT_EQ(exec_code(c, "ATTACH SCHEDULE s TO DATABASE '../x'"), 7015);
    // The settings file itself can be the target of a schedule.
    run(c, "ATTACH SCHEDULE s TO DATABASE kestrix.settings");
    EXPECT_EQ(rows_of(c, "SHOW SCHEDULES"), (Rows{{"s", "1"}}));
    EXPECT_EQ(rows_of(c, "SHOW SCHEDULES FOR DATABASE d"), (Rows{{"s", "1"}}));
    EXPECT_EQ(rows_of(c, "SHOW DATABASES FOR SCHEDULE s"),
              (Rows{{"d", "d"}, {"kestrix.settings", "kestrix.settings"}}));
    run(c, "DETACH SCHEDULE s FROM DATABASE kestrix.settings");
    // Renaming keeps the schedule's id (1) and frees the old name.
    run(c, "RENAME SCHEDULE s TO t");
    EXPECT_EQ(rows_of(c, "SHOW ID FOR SCHEDULE t"), (Rows{{"1"}}));
    EXPECT_TRUE(rows_of(c, "SHOW SCHEDULE s").empty());
    run(c, "DROP DATABASE d");  // its attachments go with it
    EXPECT_TRUE(rows_of(c, "SHOW DATABASES FOR SCHEDULE t").empty());
    run(c, "DROP SCHEDULE t");
    // Dropping a second time reports the name as unknown.
    EXPECT_EQ(exec_message(c, "DROP SCHEDULE t"), "Unknown schedule name.");
}

TEST_F(Schedules, PrivilegesShellIsForAdministrators) {
    start({});
    Connection admin = login();
    run(admin, "CREATE DATABASE d");
    run(admin,
        "CREATE SCHEDULE sh DAYS 1 HOURS 1 MINUTES 1 WEEKS 1 TYPE SHELL WITH OPTIONS 'true' "
        "ENABLED 1");
    run(admin,
        "CREATE SCHEDULE bk DAYS 1 HOURS 1 MINUTES 1 WEEKS 1 TYPE BACKUP WITH OPTIONS '' "
        "ENABLED 1");
    // Each user gets a group of its own, and a grant is given only when one is named; plain gets
    // none.
    auto add = [&](const std::string& user, const std::string& grant) {
        run(admin, "CREATE USER " + user + " WITH PASSWORD pw");
        run(admin, "CREATE GROUP " + user + "_g");
        run(admin, "ADD USER " + user + " TO GROUP " + user + "_g");
        if (!grant.empty()) run(admin, "GRANT " + grant + " TO GROUP " + user + "_g");
    };
    add("plain", "");
    add("operator", "SERVER");
    // Logs in with the password set by add and with no key.
    auto as = [&](const std::string& user) {
        Connection c = Connection::open("127.0.0.1", proc->port());
        c.login({user, "pw", kestrix::KeyType::kNone, std::nullopt});
        return c;
    };
    const std::vector<std::string> execs = {
        "CREATE SCHEDULE x DAYS 1 HOURS 1 MINUTES 1 WEEKS 1 TYPE BACKUP WITH OPTIONS '' ENABLED 1",
        "RENAME SCHEDULE bk TO y",
        "RESET SCHEDULE bk SET HOURS=2",
        "RESET SCHEDULE bk AS HOURS=2",
        "DROP SCHEDULE bk",
        "ATTACH SCHEDULE bk TO DATABASE d",
        "DETACH SCHEDULE bk FROM DATABASE d"};
    const std::vector<std::string> selects = {
        "SHOW SCHEDULES", "SHOW SCHEDULE bk", "SHOW SCHEDULES FOR DATABASE d",
        "SHOW DATABASES FOR SCHEDULE bk", "SHOW ID FOR SCHEDULE bk"};
    Connection plain = as("plain");
    // A logged-in user without grants is refused with 7022 for every schedule command, both
    // changes and listings.
    for (const auto& t : execs) EXPECT_EQ(exec_code(plain, t), 7022) << t;
    for (const auto& t : selects) EXPECT_EQ(select_code(plain, t), 7022) << t;
    // A connection that never logged in is opened anew for each command; only a nonzero code is
    // required.
    for (const auto& t : execs) {
        Connection anon = Connection::open("127.0.0.1", proc->port());
        EXPECT_NE(exec_code(anon, t), 0) << t;
    }

    Connection op = as("operator");
    // The SERVER grant is enough to change a BACKUP schedule.
    EXPECT_EQ(exec_code(op, "RESET SCHEDULE bk SET HOURS=2"), 0);
    // The type is matched case-insensitively, so lower-case shell is refused to a
    // non-administrator too.
    EXPECT_EQ(exec_code(op,
                        "CREATE SCHEDULE s2 DAYS 1 HOURS 1 MINUTES 1 WEEKS 1 TYPE shell WITH "
                        "OPTIONS 'touch x' ENABLED 1"),
              7022);
    // An operator may not turn a BACKUP schedule into a SHELL one, change a SHELL schedule's
    // command, or drop it.
    EXPECT_EQ(exec_code(op, "RESET SCHEDULE bk SET TYPE=SHELL, OPTIONS='touch x'"), 7022);
    EXPECT_EQ(exec_code(op, "RESET SCHEDULE sh SET OPTIONS='touch x'"), 7022);
    EXPECT_EQ(exec_code(op, "DROP SCHEDULE sh"), 7022);
    // Fields 6 and 5 of SHOW SCHEDULE are options and type; they show that the refused statements
    // changed nothing.
    EXPECT_EQ(rows_of(admin, "SHOW SCHEDULE sh")[0][6], "true");
    EXPECT_EQ(rows_of(admin, "SHOW SCHEDULE bk")[0][5], "BACKUP");
}

}  // namespace
