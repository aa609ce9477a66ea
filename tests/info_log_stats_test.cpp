// Reading the log and the statistics through the server's commands: SHOW LOG
// and SHOW LAST n ROWS FROM LOG in both log formats (and the switch between
// them at run time), SHOW SERVER/DATABASE STATS, COLLECT STATS, and the
// cadence of the scheduler's samples on a shortened clock.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "server/stats.h"
#include "support/info_support.h"

namespace {

using namespace info_test;

// Reply expected for a row count that is zero, negative or not a number.
const std::pair<int, std::string> kBadCount{
    7026, "Wrong parameter (index can't be 0 or a negative number)."};
// Reply to SHOW LOG FROM ... TO on any non-SQLite log; the CONSOLE test expects this same TEXT
// wording.
const std::pair<int, std::string> kTextLog{
    7026, "This custom command cannot be used with a TEXT based log file."};

// Today's local date as YYYY-MM-DD, the form SHOW LOG FROM takes; localtime_r is the reentrant
// form, and 16 bytes hold the 10 characters plus the NUL.
std::string today() {
    char text[16];
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(text, sizeof(text), "%Y-%m-%d", &local);
    return text;
}

std::vector<std::string> descriptions(Connection& c, const std::string& query) {
    return column_values(c.select(query), "description");
}

// The markers are pasted unescaped between single quotes, so a marker must hold no quote; a failed
// ASSERT returns only from this helper, not from the test.
void add_markers(Connection& c, const std::vector<std::string>& markers) {
    for (const std::string& m : markers) ASSERT_EQ(exec_code(c, "ADD LOG ENTRY '" + m + "'"), 0);
}

using Strings = std::vector<std::string>;

// The log queries on a log of either format, which must hold only what the
// test adds after `add_markers` (the default verbosity logs failures only).
void check_last_rows(Connection& c) {
    add_markers(c, {"marker one", "marker\ttwo", "marker three"});
    // A TAB is a blank in a text log and kept in an SQLite one.
    Strings last = descriptions(c, "SHOW LAST 3 ROWS FROM LOG");
    ASSERT_EQ(last.size(), 3u);
    EXPECT_EQ(last[0], "marker one");
    // Either form is accepted so that the same helper serves both log formats.
    EXPECT_TRUE(last[1] == "marker\ttwo" || last[1] == "marker two") << last[1];
    EXPECT_EQ(last[2], "marker three");
    // ORDER DESC gives the same three entries, newest first.
    Strings desc = descriptions(c, "SHOW LAST 3 ROWS FROM LOG ORDER DESC");
    EXPECT_EQ(desc, (Strings{last[2], last[1], last[0]}));
    EXPECT_EQ(descriptions(c, "SHOW LAST 1 ROWS FROM LOG"), Strings{"marker three"});
    // A count beyond any row total, and beyond 32 bits, returns every row, so at least the three
    // markers.
    EXPECT_GE(descriptions(c, "SHOW LAST 99999999999 ROWS FROM LOG").size(), 3u);
    // The column names and their order are fixed, whichever format the log has.
    Cursor rows = c.select("SHOW LAST 1 ROWS FROM LOG");
    std::vector<std::string> names;
    for (const auto& col : rows.columns) names.push_back(col.name);
    EXPECT_EQ(names,
              (Strings{"datetime", "description", "operation", "address", "username", "database"}));
    // ADD LOG ENTRY rows are logged as a COMMAND by the logged-in admin.
    EXPECT_EQ(column_values(rows, "operation"), Strings{"COMMAND"});
    EXPECT_EQ(column_values(rows, "username"), Strings{"admin"});
}

// Failed requests are logged: run last.
void check_bad_counts(Connection& c) {
    // Each bad count fails the same way and is itself logged, which is why these checks must
    // follow the marker checks.
    for (const char* bad : {"SHOW LAST 0 ROWS FROM LOG", "SHOW LAST -4 ROWS FROM LOG ORDER DESC",
                            "SHOW LAST many ROWS FROM LOG"})
        EXPECT_EQ(select_failure(c, bad), kBadCount) << bad;
    // The newest entry is the message of the last refusal, showing that failures reach the log.
    EXPECT_EQ(descriptions(c, "SHOW LAST 1 ROWS FROM LOG"), Strings{kBadCount.second});
}

TEST(InfoLog, SqliteLogQueries) {
    NetServer server;
    ASSERT_TRUE(server.started());
    Connection c = server.login();
    check_last_rows(c);
    const std::string day = today();
    // FROM and TO on the same day cover all of today; the last row is the newest marker, so the
    // default order is ascending.
    Strings all = descriptions(c, "SHOW LOG FROM " + day + " TO " + day);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.back(), "marker three");
    Strings desc = descriptions(c, "SHOW LOG FROM " + day + " TO " + day + " ORDER DESC");
    EXPECT_EQ(desc, Strings(all.rbegin(), all.rend()));
    // A range in the past holds no entries.
    EXPECT_TRUE(descriptions(c, "SHOW LOG FROM 2000-01-01 TO 2000-01-02").empty());
    // Bounds holding quotes and an OR clause are taken as text, not SQL, so nothing matches.
    EXPECT_TRUE(descriptions(c, "SHOW LOG FROM \"x' OR '1'='1\" TO \"y' OR '1'='1\"").empty());
    check_bad_counts(c);
    EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
}

TEST(InfoLog, TextLogQueries) {
    // The second argument passes command-line flags; -f TEXT starts the server with a text log.
    NetServer server({}, {"-f", "TEXT"});
    ASSERT_TRUE(server.started());
    Connection c = server.login();
    check_last_rows(c);
    EXPECT_EQ(select_failure(c, "SHOW LOG FROM 2000-01-01 TO 2100-01-01"), kTextLog);
    EXPECT_EQ(select_failure(c, "SHOW LOG FROM 2000-01-01 TO 2100-01-01 ORDER DESC"), kTextLog);
    check_bad_counts(c);
}

TEST(InfoLog, ConsoleLogHasNothingToRead) {
    // A console log has no file, so SHOW LAST is refused outright, while SHOW LOG still gets the
    // TEXT message.
    NetServer server({}, {"-f", "CONSOLE"});
    ASSERT_TRUE(server.started());
    Connection c = server.login();
    EXPECT_EQ(select_failure(c, "SHOW LAST 5 ROWS FROM LOG"),
              std::make_pair(7026, std::string("A file based log format is required in order to "
                                               "perform the command.")));
    EXPECT_EQ(select_failure(c, "SHOW LOG FROM 2000-01-01 TO 2100-01-01"), kTextLog);
}

TEST(InfoLog, FormatSwitchesAtOnce) {
    NetServer server;
    ASSERT_TRUE(server.started());
    Connection c = server.login();
    // The format change applies to the very next command, with no restart.
    ASSERT_EQ(exec_code(c, "SET PREFERENCE LOG_FORMAT TO TEXT"), 0);
    EXPECT_EQ(select_failure(c, "SHOW LOG FROM 2000-01-01 TO 2100-01-01"), kTextLog);
    add_markers(c, {"into the text log"});
    EXPECT_EQ(descriptions(c, "SHOW LAST 1 ROWS FROM LOG"), Strings{"into the text log"});
    // The entry also lands in the text file in the server's folder.
    EXPECT_NE(read_text_file(server.dir().file("kestrix_log.txt")).find("into the text log"),
              std::string::npos);
    ASSERT_EQ(exec_code(c, "SET PREFERENCE LOG_FORMAT TO SQLITE"), 0);
    add_markers(c, {"back in sqlite"});
    EXPECT_EQ(descriptions(c, "SHOW LAST 1 ROWS FROM LOG"), Strings{"back in sqlite"});
    // Back on SQLite, the date-range query works again.
    EXPECT_EQ(select_code(c, "SHOW LOG FROM 2000-01-01 TO 2100-01-01"), 0);
}

// ---- Statistics ----

// The scheduler looks at the interval on every tenth 3-second cycle.
TEST(StatsInterval, TwoSamplesInTwentyFiveMinutesOfTenMinutePeriods) {
    // period is in seconds, minutes is the simulated span and samples the count expected.
    struct Case {
        int period;
        int minutes;
        int samples;
    } cases[] = {{600, 25, 2}, {600, 9, 0}, {600, 10, 1}, {60, 10, 10}, {90, 3, 2}};
    for (const Case& k : cases) {
        StatsInterval t;
        stats_interval_start(&t, 0);
        int samples = 0;
        // cycle counts 3-second cycles, and the <= bound includes the last instant, e.g. 10
        // minutes ends on cycle 200 at 600 s.
        for (int cycle = 0; cycle * 3 <= k.minutes * 60; ++cycle)
            if (cycle % 10 == 0 && stats_interval_due(&t, cycle * 3.0, k.period)) ++samples;
        EXPECT_EQ(samples, k.samples) << k.period << " s for " << k.minutes << " min";
    }
}

// Each SHOW SERVER STATS row is one sample, so the row count is the number of samples taken so
// far.
size_t server_samples(Connection& c) {
    return c.select("SHOW SERVER STATS").rows.size();
}

// With the cycle shortened to 10 ms the scheduler's clock runs 300 times
// faster: a 600-second period passes every 2 real seconds. A period of 30
// seconds is stored but not applied, so samples never come faster than that.
TEST(StatsCadence, SamplesEveryPeriodOnTheSchedulersClock) {
    // Taken before the server starts, so the bound covers all of the server's running time.
    const auto before_start = std::chrono::steady_clock::now();
    // The third argument sets the server's environment; this variable shortens each scheduler
    // cycle to 10 ms.
    NetServer server({}, {}, {{"KESTRIX_TEST_CYCLE_MS", "10"}});
    ASSERT_TRUE(server.started());
    Connection c = server.login();
    ASSERT_EQ(exec_code(c, "SET PREFERENCE UPDATE_PERIOD_STATS TO 30"), 0);
    // Real seconds × 300 gives scheduler seconds, divided by the 600-second period; e.g. after 4.5
    // real seconds, 4.5 × 300 / 600 = 2.25, so at most 2 samples.
    auto most_possible = [&] {
        const double real =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - before_start).count();
        return static_cast<size_t>(real * 300 / 600);
    };
    size_t seen = 0;
    // Each poll checks that the samples never outrun the bound, and polling stops once two have
    // been taken.
    ASSERT_TRUE(eventually([&] {
        const size_t bound = most_possible();
        seen = server_samples(c);
        EXPECT_LE(seen, bound);
        return seen >= 2;
    }));
    EXPECT_EQ(seen, 2u);
    Cursor rows = c.select("SHOW SERVER STATS");
    // Samples are numbered from 1 in the order taken.
    EXPECT_EQ(column_values(rows, "id"), (Strings{"1", "2"}));
}

TEST(StatsCommands, CollectTakesOneServerRowAndOneRowPerDatabaseInUse) {
    NetServer server;
    ASSERT_TRUE(server.started());
    Connection admin = server.login();
    Connection a = server.login();
    Connection b = server.login();
    // Sessions a and b each use their own database and, under autocommit, write twice (CREATE and
    // INSERT) and read once.
    for (auto [c, db] : {std::pair<Connection*, const char*>{&a, "stats_a"}, {&b, "stats_b"}}) {
        ASSERT_EQ(exec_code(admin, std::string("CREATE DATABASE ") + db), 0);
        ASSERT_EQ(exec_code(*c, std::string("USE DATABASE ") + db), 0);
        ASSERT_EQ(exec_code(*c, "ENABLE AUTOCOMMIT"), 0);
        ASSERT_EQ(exec_code(*c, "CREATE TABLE t (x)"), 0);
        ASSERT_EQ(exec_code(*c, "INSERT INTO t VALUES (1)"), 0);
        ASSERT_EQ(select_code(*c, "SELECT * FROM t"), 0);
    }
    // A baseline, since the scheduler may already have taken samples.
    const size_t before = server_samples(admin);
    // Both spellings are accepted, and each adds exactly one server row.
    ASSERT_EQ(exec_code(admin, "COLLECT STATS"), 0);
    EXPECT_EQ(server_samples(admin), before + 1);
    ASSERT_EQ(exec_code(admin, "COLLECT STATISTICS"), 0);
    EXPECT_EQ(server_samples(admin), before + 2);

    Cursor server_rows = admin.select("SHOW SERVER STATS");
    // The newest server row counts at least the three open sessions.
    EXPECT_GE(std::stoll(column_values(server_rows, "nconnections").back()), 3);
    for (const char* db : {"stats_a", "stats_b"}) {
        Cursor rows = admin.select(std::string("SHOW DATABASE STATS ") + db);
        // Two collections give two rows per database, and each database has exactly one
        // connection, a or b.
        ASSERT_EQ(rows.rows.size(), 2u) << db;
        EXPECT_EQ(column_values(rows, "databasename"), (Strings{db, db}));
        EXPECT_EQ(column_values(rows, "nconnections"), (Strings{"1", "1"}));
        // The first row counts at least the CREATE and INSERT as writes and the SELECT as a read.
        EXPECT_GE(std::stoll(column_values(rows, "nwrite")[0]), 2) << db;
        EXPECT_GE(std::stoll(column_values(rows, "nread")[0]), 1) << db;
    }
    // An unknown name and a name holding an OR clause both match no rows.
    EXPECT_TRUE(admin.select("SHOW DATABASE STATS nothing_here").rows.empty());
    EXPECT_TRUE(admin.select("SHOW DATABASE STATS \"x' OR '1'='1\"").rows.empty());

    // A range spanning all the samples returns every server row, and a future range returns none.
    EXPECT_EQ(admin.select("SHOW SERVER STATS FROM '2000-01-01' TO '2100-01-01'").rows.size(),
              before + 2);
    EXPECT_TRUE(admin.select("SHOW SERVER STATS FROM '2100-01-01' TO '2100-12-31'").rows.empty());
    EXPECT_EQ(
        admin.select("SHOW DATABASE STATS stats_a FROM '2000-01-01' TO '2100-01-01'").rows.size(),
        2u);
    EXPECT_TRUE(
        admin.select("SHOW DATABASE STATS stats_a FROM '2100-01-01' TO '2100-12-31'").rows.empty());
    EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
}

}  // namespace
