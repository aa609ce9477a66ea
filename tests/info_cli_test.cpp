// kestrix-cli's \conninfo, \info and \stats: the texts built from the
// server's cursors, and the commands run against a real server as a person
// would, from a script on standard input and on a terminal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "info_cmds.h"
#include "support/cli_process.h"
#include "support/info_support.h"

namespace {

using namespace info_test;
using kestrix::Column;
using kestrix::Row;
using kestrix::cli::ConnectionInfo;
using kestrix::cli::conninfo_text;
using kestrix::cli::stats_chart;
using kestrix::cli::stats_samples_arg;

// A server_stats cursor of (datetime, nconnections, query_count, exec_count) rows.
Cursor stats_rows(const std::vector<std::tuple<std::string, int, int, int>>& rows) {
    // All nine server_stats columns are present, but only datetime, nconnections, query_count and
    // exec_count come from the tuples; id counts up from 1 and every other column is "0".
    Cursor c;
    for (const char* name : {"id", "datetime", "nconnections", "bytes_sent", "bytes_received",
                             "query_count", "exec_count", "commands_count", "memory_usage"})
        c.columns.push_back(Column{name, "", 1});
    int id = 0;
    for (const auto& [time, conn, queries, execs] : rows)
        c.rows.push_back(Row{std::to_string(++id), time, std::to_string(conn), "0", "0",
                             std::to_string(queries), std::to_string(execs), "0", "0"});
    return c;
}

// Splits on newlines. A trailing newline adds no empty line, and a last line without one is still
// kept, so "a\nb" and "a\nb\n" both give {"a", "b"}.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST(CliStatsChart, BarsScaleToTheLargestValueOfEachColumn) {
    Cursor c = stats_rows({{"2030-01-01 10:00:00", 9, 100, 0},
                           {"2030-01-01 10:10:00", 2, 150, 50},
                           {"2030-01-01 10:20:00", 4, 160, 65},
                           {"2030-01-01 10:30:00", 0, 5, 0}});  // a restart in between
    // Shows the last 3 of 4 samples, so the header, three sample lines and a footer make five
    // lines. The queries figure is the rise in query_count plus exec_count since the sample
    // before: (150+50) - (100+0) = 100.
    std::vector<std::string> lines = lines_of(stats_chart(c, 3, 10));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("connections"), std::string::npos);
    EXPECT_NE(lines[0].find("queries"), std::string::npos);
    // The oldest shown sample has one before it: 100 queries in its interval.
    EXPECT_EQ(lines[1], "2030-01-01 10:10:00       2 #####             100 ##########");
    // Bars scale to the largest shown value in each column: 4 connections fill ten marks and 2
    // fill five, while 25 of 100 queries gives 2.5 marks, drawn as three.
    EXPECT_EQ(lines[2], "2030-01-01 10:20:00       4 ##########         25 ###");
    // The counters fell from 225 to 5, so the raw 5 is shown instead of a negative rise, and 0
    // connections draw no bar.
    EXPECT_EQ(lines[3], "2030-01-01 10:30:00       0                     5 #");
    EXPECT_NE(lines[4].find("3 samples"), std::string::npos);

    // The very first sample has no interval before it.
    std::vector<std::string> all = lines_of(stats_chart(c, 12, 10));
    // Asking for 12 with only 4 stored shows all four, and the connections scale now includes 9,
    // which takes the full ten marks.
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[1], "2030-01-01 10:00:00       9 ##########          -");
    // An empty cursor gives a message instead of a chart.
    EXPECT_NE(stats_chart(stats_rows({}), 12).find("No statistics samples yet"), std::string::npos);
}

// Accepted counts run from 1 to 1000, with 12 when none is given. Zero, values over 1000,
// negatives, non-digits, two numbers and a value too large for 64 bits are all rejected.
TEST(CliStatsChart, SampleCountArgument) {
    EXPECT_EQ(stats_samples_arg(""), 12u);
    EXPECT_EQ(stats_samples_arg("1"), 1u);
    EXPECT_EQ(stats_samples_arg("1000"), 1000u);
    for (const char* bad : {"0", "1001", "-3", "x", "12 13", "99999999999999999999"})
        EXPECT_FALSE(stats_samples_arg(bad)) << bad;
}

TEST(CliConnInfo, BothEndsOfTheConnection) {
    ConnectionInfo info{
        "db.example", 4431, "carol", kestrix::KeyType::kAes192, kestrix::Protocol::v2007, false};
    Cursor mine;
    mine.columns = {Column{"key", "", 3}, Column{"value", "", 3}};
    mine.rows = {Row{"clientID", "17"}, Row{"connection_type", "AES 192"},
                 Row{"ip_address", "10.0.0.7"}, Row{"database", "shop"}};
    // With the server's key/value cursor, the text adds a session line built from its clientID,
    // ip_address, connection_type and database rows.
    std::string text = conninfo_text(info, &mine);
    EXPECT_NE(text.find("Connected to db.example port 4431 as user \"carol\"."), std::string::npos)
        << text;
    EXPECT_NE(text.find("protocol 2007"), std::string::npos) << text;
    EXPECT_NE(text.find("AES-192 session key"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS: no (plain TCP)"), std::string::npos) << text;
    EXPECT_NE(text.find("Server session: id 17, seen from 10.0.0.7, connection type AES 192, "
                        "database shop."),
              std::string::npos)
        << text;
    // Without a session key the handshake is reported as clear, and with no cursor the session
    // line is left out.
    info.key = kestrix::KeyType::kNone;
    text = conninfo_text(info, nullptr);
    EXPECT_NE(text.find("clear handshake"), std::string::npos) << text;
    EXPECT_EQ(text.find("Server session"), std::string::npos) << text;
}

class CliInfoCommands : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }
    // The password goes in through KESTRIX_PASSWORD so the CLI does not prompt, and the input is
    // fed on standard input.
    RunResult run(const std::string& user, const std::string& password, const std::string& input) {
        return run_cli({"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", user}, input,
                       {{"KESTRIX_PASSWORD", password}});
    }
    NetServer server;
};

TEST_F(CliInfoCommands, FromAScript) {
    {
        Connection admin = server.login();
        // These two collected samples are what the \stats output later reports as 2 samples.
        ASSERT_EQ(exec_code(admin, "COLLECT STATS"), 0);
        ASSERT_EQ(exec_code(admin, "COLLECT STATS"), 0);
    }
    // \stats 5 asks for more samples than exist and shows the two there are.
    RunResult r = run(kAdminUser, kAdminPassword, "\\conninfo\n\\info\n\\stats 5\n\\stats zero\n");
    EXPECT_EQ(r.exit_status, 1) << r.err;  // the bad count fails; the rest ran
    EXPECT_NE(r.out.find("as user \"admin\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Server session: id "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" server_port "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::to_string(server.port())), std::string::npos) << r.out;
    // \info prints one row per SHOW INFO key, 32 in all.
    EXPECT_NE(r.out.find("(32 rows)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(2 samples;"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("\\stats takes a count"), std::string::npos) << r.err;

    // Without the privilege the server's refusal is shown; \info needs none.
    Connection admin = server.login();
    add_user(admin, "plain");
    // The plain user lacks the privilege \stats needs, so the server answers 7022, while \info and
    // \conninfo still print.
    RunResult user = run("plain", "pw", "\\stats\n\\info\n\\conninfo\n");
    EXPECT_EQ(user.exit_status, 1);
    EXPECT_NE(user.err.find("ERROR 7022:"), std::string::npos) << user.err;
    EXPECT_NE(user.out.find("(32 rows)"), std::string::npos) << user.out;
    EXPECT_NE(user.out.find("as user \"plain\""), std::string::npos) << user.out;
}

TEST_F(CliInfoCommands, OnATerminal) {
    TempDir home;
    // A pseudo-terminal session with -e aes256 and no password in the environment, so the CLI
    // prompts for one. \conninfo then reports the AES 256 connection type, and \q exits with 0.
    CliTerminal t(
        {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-u", kAdminUser, "-e", "aes256"},
        home.path());
    ASSERT_TRUE(t.wait_for("Password for"));
    t.type(std::string(kAdminPassword) + "\n");
    ASSERT_TRUE(t.wait_for("kestrix> "));
    t.type("\\conninfo\n");
    EXPECT_TRUE(t.wait_for("connection type AES 256")) << t.transcript();
    t.type("\\help\n");
    EXPECT_TRUE(t.wait_for("\\stats [n]")) << t.transcript();
    t.type("\\q\n");
    EXPECT_EQ(t.wait_exit(), 0);
}

}  // namespace
