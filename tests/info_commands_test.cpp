// The server information commands against the real server: SHOW INFO and
// SHOW MY INFO with their rows in order, SHOW CONNECTIONS, SHOW COMMANDS,
// CLOSE CONNECTION of another session (which ends it and gives its write
// ticket to the next writer), the login-kind switches, QUIT SERVER with its
// ordered shutdown, and who may run each of these commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "commands/engine.h"
#include "commands/handlers.h"
#include "commands/info.h"
#include "support/info_support.h"

namespace {

using namespace info_test;

// Used only as the template argument of SharedServerTest, which gives this fixture its own
// instantiation.
struct InfoTag {};
// Each test also checks that the shared server reported no sanitizer error.
class InfoCommands : public SharedServerTest<InfoTag> {
protected:
    void TearDown() override {
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
};

// The 32 keys in the exact order SHOW INFO must return them; SHOW DETAILED STATISTICS and SHOW
// REALTIME STATISTICS are expected to give the same list.
const std::vector<std::string> kServerKeys = {
    "server_version",
    "engine_version",
    "server_release",
    "ip_address",
    "server_port",
    "http_port",
    "os_version",
    "server_startup_datetime",
    "server_current_datetime",
    "server_hours_running",
    "current_connections",
    "total_connections",
    "max_connections",
    "max_allowed_connections",
    "bytes_sent",
    "bytes_received",
    "server_path",
    "databases_path",
    "backups_path",
    "restore_path",
    "query_count",
    "exec_count",
    "commands_count",
    "memory_usage",
    "max_memory_usage",
    "server_mode",
    "http_version",
    "max_command_length",
    "ext_ip_address",
    "ssl_version",
    "max_memalloc",
    "mvcc",
};

// Keys come in the cursor's row order, so comparing them with kServerKeys checks order as well as
// content.
std::vector<std::string> keys_of(const Cursor& c) {
    std::vector<std::string> keys;
    for (const auto& kv : key_values(c)) keys.push_back(kv.first);
    return keys;
}

// A missing key reads as -1 instead of throwing; a value that is not a number makes std::stoll
// throw and fails the test.
long long number(const Cursor& c, const std::string& key) {
    return std::stoll(value_of(c, key).value_or("-1"));
}

TEST_F(InfoCommands, ShowInfoRowsInOrderWithPlausibleValues) {
    Connection c = server_->login();
    Cursor first = c.select("SHOW INFO");
    EXPECT_EQ(keys_of(first), kServerKeys);
    EXPECT_EQ(value_of(first, "server_version"), "5.9.6");
    EXPECT_EQ(value_of(first, "server_release"), "5.9.6");
    EXPECT_EQ(number(first, "server_port"), server_->port());
    // Just after startup the figure is 1, since info_hours_running never reports less than one
    // hour.
    EXPECT_EQ(value_of(first, "server_hours_running"), "1");
    EXPECT_EQ(value_of(first, "server_mode"), "64bit");
    EXPECT_EQ(value_of(first, "max_allowed_connections"), "Unlimited");
    EXPECT_EQ(value_of(first, "mvcc"), "0");
    // The database folder is the db directory inside the server's folder.
    EXPECT_EQ(value_of(first, "databases_path"), server_->dir().file("db"));
    EXPECT_GE(number(first, "current_connections"), 1);  // this session counts
    EXPECT_GE(number(first, "total_connections"), number(first, "current_connections"));
    EXPECT_GE(number(first, "max_connections"), number(first, "current_connections"));
    EXPECT_GT(number(first, "memory_usage"), 0);
    EXPECT_GE(number(first, "max_memory_usage"), number(first, "memory_usage"));

    // A second session is counted, and traffic counters grow.
    Connection other = server_->login();
    // Taken after another login and the first select, so the session count, the traffic counters
    // and the command counter must all be higher.
    Cursor second = c.select("SHOW DETAILED STATISTICS");
    EXPECT_EQ(keys_of(second), kServerKeys);
    EXPECT_GE(number(second, "current_connections"), number(first, "current_connections") + 1);
    EXPECT_GT(number(second, "bytes_sent"), number(first, "bytes_sent"));
    EXPECT_GT(number(second, "bytes_received"), number(first, "bytes_received"));
    EXPECT_GT(number(second, "commands_count"), number(first, "commands_count"));
    EXPECT_EQ(keys_of(c.select("SHOW REALTIME STATISTICS")), kServerKeys);
}

// FOR KEY filters SHOW INFO down to the one named row; an unknown key gives an empty result, not
// an error.
TEST_F(InfoCommands, ShowInfoForKeyReturnsOneRowOrNone) {
    Connection c = server_->login();
    Cursor port = c.select("SHOW INFO FOR KEY server_port");
    ASSERT_EQ(port.rows.size(), 1u);
    EXPECT_EQ(value_of(port, "server_port"), std::to_string(server_->port()));
    EXPECT_TRUE(c.select("SHOW INFO FOR KEY no_such_key").rows.empty());
    // The key is a value, never SQL.
    EXPECT_TRUE(c.select("SHOW INFO FOR KEY \"x' OR '1'='1\"").rows.empty());
}

// Whole hours elapsed, rounded down, with a floor of one: 0 s and 7199 s give 1, 7200 s gives 2,
// and 50 h 59 s gives 50.
TEST(InfoHours, WholeHoursAtLeastOne) {
    const time_t start = 1000000;
    EXPECT_EQ(info_hours_running(start, start), 1);
    EXPECT_EQ(info_hours_running(start, start + 2 * 3600 - 1), 1);
    EXPECT_EQ(info_hours_running(start, start + 2 * 3600), 2);
    EXPECT_EQ(info_hours_running(start, start + 50 * 3600 + 59), 50);
}

// The nine base keys always come first. ip_address is there from the start, while lan and database
// appear only after a language and a database are set, giving lan, ip_address and database in that
// order.
TEST_F(InfoCommands, ShowMyInfoDescribesTheSession) {
    Connection c = server_->login();
    Cursor bare = c.select("SHOW MY INFO");
    std::vector<std::string> base = {"clientID",    "connectionID",  "transactionID",
                                     "userID",      "groupID",       "timeout",
                                     "pingTimeout", "clientVersion", "clientType"};
    std::vector<std::string> keys = keys_of(bare);
    ASSERT_GE(keys.size(), base.size());
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9), base);
    EXPECT_EQ(value_of(bare, "userID"), "1");
    EXPECT_EQ(value_of(bare, "transactionID"), "0");
    EXPECT_EQ(value_of(bare, "timeout"), "12");  // from the request header
    EXPECT_EQ(value_of(bare, "ip_address"), "127.0.0.1");
    EXPECT_FALSE(value_of(bare, "database"));
    EXPECT_FALSE(value_of(bare, "lan"));

    ASSERT_EQ(exec_code(c, "CREATE DATABASE myinfo_db"), 0);
    ASSERT_EQ(exec_code(c, "USE DATABASE myinfo_db"), 0);
    // The language is set as it and reported back as IT.
    ASSERT_EQ(exec_code(c, "SET LANGUAGE TO it"), 0);
    Cursor full = c.select("SHOW MY INFO");
    keys = keys_of(full);
    EXPECT_EQ(std::vector<std::string>(keys.begin() + 9, keys.end()),
              (std::vector<std::string>{"lan", "ip_address", "database"}));
    EXPECT_EQ(value_of(full, "database"), "myinfo_db");
    EXPECT_EQ(value_of(full, "lan"), "IT");

    // FOR KEY returns just that row, with the same id as the full listing.
    Cursor one = c.select("SHOW MY INFO FOR KEY clientID");
    ASSERT_EQ(one.rows.size(), 1u);
    EXPECT_EQ(value_of(one, "clientID"), value_of(bare, "clientID"));

    // An encrypted session tells its connection type.
    Connection enc = server_->login(kestrix::KeyType::kAes256);
    EXPECT_EQ(value_of(enc.select("SHOW MY INFO"), "connection_type"), "AES 256");
}

// Two sessions each read their own clientID, and both must then appear in the listing.
TEST_F(InfoCommands, ShowConnectionsListsEverySession) {
    Connection a = server_->login();
    Connection b = server_->login();
    const std::string id_a = *value_of(a.select("SHOW MY INFO"), "clientID");
    const std::string id_b = *value_of(b.select("SHOW MY INFO"), "clientID");
    Cursor list = a.select("SHOW CONNECTIONS");
    // rowid is dropped before comparing, so the check holds whether or not the cursor carries it.
    std::vector<std::string> names;
    for (const auto& col : list.columns) names.push_back(col.name);
    names.erase(std::remove(names.begin(), names.end(), "rowid"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"id", "address", "username", "connection_date",
                                               "last_activity", "database", "client_version",
                                               "client_type", "language", "connection_type"}));
    std::vector<std::string> ids = column_values(list, "id");
    EXPECT_NE(std::find(ids.begin(), ids.end(), id_a), ids.end());
    EXPECT_NE(std::find(ids.begin(), ids.end(), id_b), ids.end());
    // Ids are compared as numbers, since text order would put 10 before 9.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end(), [](const auto& x, const auto& y) {
        return std::stoll(x) < std::stoll(y);
    }));
}

// Zero, negative and non-numeric ids are refused with 7015, and so is the caller's own id, with
// its own message. Unknown ids, even huge ones, succeed without effect, and the closing ping shows
// the caller's session survived.
TEST_F(InfoCommands, CloseConnectionRefusesBadIdsAndItself) {
    Connection c = server_->login();
    const std::string me = *value_of(c.select("SHOW MY INFO"), "clientID");
    EXPECT_EQ(exec_failure(c, "CLOSE CONNECTION 0"),
              std::make_pair(7015, std::string("Invalid client ID.")));
    EXPECT_EQ(exec_failure(c, "CLOSE CONNECTION -5"),
              std::make_pair(7015, std::string("Invalid client ID.")));
    EXPECT_EQ(exec_failure(c, "CLOSE CONNECTION junk"),
              std::make_pair(7015, std::string("Invalid client ID.")));
    EXPECT_EQ(exec_failure(c, "CLOSE CONNECTION " + me),
              std::make_pair(7015, std::string("You can't disconnect yourself in this way!.")));
    EXPECT_EQ(exec_code(c, "CLOSE CONNECTION 999999"), 0);          // no such session
    EXPECT_EQ(exec_code(c, "CLOSE CONNECTION 99999999999999"), 0);  // beyond any id
    c.ping();
}

// The closed session ends; its open transaction is rolled back, its write
// ticket goes to the writer waiting behind it and its record locks are freed.
TEST_F(InfoCommands, CloseConnectionEndsTheSessionAndFreesItsWriteTicketAndLocks) {
    Connection admin = server_->login();
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE closing"), 0);
    Connection holder = server_->login();
    ASSERT_EQ(exec_code(holder, "USE DATABASE closing"), 0);
    ASSERT_EQ(exec_code(holder, "CREATE TABLE t (a)"), 0);
    ASSERT_EQ(exec_code(holder, "INSERT INTO t VALUES ('kept')"), 0);
    ASSERT_EQ(exec_code(holder, "COMMIT"), 0);
    // The lock on record 1 is confirmed through SHOW LOCKED RECORDS before the close, so its later
    // absence shows that the close freed it.
    ASSERT_EQ(exec_code(holder, "LOCK RECORD 1 ON TABLE t"), 0);
    ASSERT_EQ(column_values(admin.select("SHOW LOCKED RECORDS"), "recordid").size(), 1u);
    ASSERT_EQ(exec_code(holder, "INSERT INTO t VALUES ('uncommitted')"), 0);  // holds the ticket
    const std::string holder_id = *value_of(holder.select("SHOW MY INFO"), "clientID");

    kestrix::ConnectOptions patient;
    // A 60-second timeout keeps the waiter's blocked insert from giving up while the holder still
    // has the ticket.
    patient.timeout_s = 60;
    Connection waiter = server_->connect(patient);
    waiter.login(admin_login());
    ASSERT_EQ(exec_code(waiter, "USE DATABASE closing"), 0);
    ASSERT_EQ(exec_code(waiter, "ENABLE AUTOCOMMIT"), 0);
    // Runs on another thread because the insert blocks until the holder's ticket is released.
    auto write = std::async(std::launch::async,
                            [&] { return exec_code(waiter, "INSERT INTO t VALUES ('waiter')"); });
    // Both tickets are in the queue: the holder's and the waiter's.
    ASSERT_TRUE(eventually([&] {
        // Polls the write queue with a debug select until it holds two tickets, so the close
        // happens only once the waiter is queued behind the holder.
        Cursor q = admin.select("SHOW DEBUG_DBREF SELECT count(*) AS n FROM wqueue");
        return column_values(q, "n") == std::vector<std::string>{"2"};
    }));
    // Closing the holder must hand its ticket to the waiter; the blocked insert gets 30 seconds to
    // finish and must succeed.
    ASSERT_EQ(exec_code(admin, "CLOSE CONNECTION " + holder_id), 0);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(write.get(), 0);

    // The holder sees its connection closed within 10 seconds and is gone from SHOW CONNECTIONS.
    EXPECT_TRUE(holder.wait_closed(10000));
    std::vector<std::string> ids = column_values(admin.select("SHOW CONNECTIONS"), "id");
    EXPECT_EQ(std::find(ids.begin(), ids.end(), holder_id), ids.end());
    ASSERT_EQ(exec_code(admin, "USE DATABASE closing"), 0);
    // The holder's uncommitted row was rolled back, so only its committed row and the waiter's
    // autocommitted row remain, in rowid order.
    EXPECT_EQ(column_values(admin.select("SELECT a FROM t ORDER BY rowid"), "a"),
              (std::vector<std::string>{"kept", "waiter"}));
    // Its record lock went with it.
    EXPECT_TRUE(column_values(admin.select("SHOW LOCKED RECORDS"), "recordid").empty());
    // An update of the formerly locked record now goes through.
    EXPECT_EQ(exec_code(admin, "UPDATE t SET a = 'free' WHERE rowid = 1"), 0);
}

// Each switch applies to the very next login and is refused there with 7057 while the other kind
// still logs in. The clear switch is also stored as the CLEAR_CONNECT_ENABLED preference, 0 or 1.
TEST_F(InfoCommands, LoginKindsSwitchAtOnceAndAreStored) {
    Connection admin = server_->login();
    ASSERT_EQ(exec_code(admin, "DISABLE CONNECTION CLEAR"), 0);
    EXPECT_EQ(error_code_of([&] { server_->login(); }), 7057);
    Connection encrypted = server_->login(kestrix::KeyType::kAes128);  // other kinds still pass
    EXPECT_EQ(
        value_of(admin.select("SHOW PREFERENCE CLEAR_CONNECT_ENABLED"), "CLEAR_CONNECT_ENABLED"),
        "0");
    ASSERT_EQ(exec_code(admin, "ENABLE CONNECTION CLEAR"), 0);
    EXPECT_EQ(
        value_of(admin.select("SHOW PREFERENCE CLEAR_CONNECT_ENABLED"), "CLEAR_CONNECT_ENABLED"),
        "1");
    // A clear login works again after the switch is turned back on.
    server_->login();

    // The same holds for encrypted logins, here with an AES 256 key.
    ASSERT_EQ(exec_code(admin, "DISABLE CONNECTION ENCRYPT"), 0);
    EXPECT_EQ(error_code_of([&] { server_->login(kestrix::KeyType::kAes256); }), 7057);
    ASSERT_EQ(exec_code(admin, "ENABLE CONNECTION ENCRYPT"), 0);
    server_->login(kestrix::KeyType::kAes256);
}

TEST_F(InfoCommands, ShowCommandsListsEveryAcceptedCommandWithItsSyntax) {
    Connection c = server_->login();
    Cursor list = c.select("SHOW COMMANDS");
    // Three parallel columns, where the same index refers to one command's row.
    std::vector<std::string> commands = column_values(list, "command");
    std::vector<std::string> contexts = column_values(list, "context");
    std::vector<std::string> privileges = column_values(list, "privilege");
    // Commands are listed in sorted text order; row_of gives a command's index, or -1 when it is
    // absent.
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    auto row_of = [&](const std::string& text) {
        auto it = std::find(commands.begin(), commands.end(), text);
        return it == commands.end() ? -1 : static_cast<int>(it - commands.begin());
    };
    // Spot checks of the context and required privilege listed for sample commands.
    struct Expect {
        const char* command;
        const char* context;
        const char* privilege;
    } expected[] = {
        {"SHOW TABLES FOR DATABASE <database>", "SELECT", "NONE"},
        {"USE DATABASE <database>", "EXECUTE", "NONE"},
        {"SET PREFERENCE <key> TO <value>", "EXECUTE", "PREFERENCES"},
        {"QUIT SERVER", "EXECUTE", "ADMIN"},
        {"CLOSE CONNECTION <id>", "EXECUTE", "SERVER"},
        {"SHOW DEBUG_MEM <sql>", "SELECT", "ADMIN"},
        {"SHOW LAST <n> ROWS FROM LOG ORDER DESC", "SELECT", "SERVER"},
        {"GRANT <privilege> TO GROUP <group> FOR TABLE <table> IN DATABASE <database>", "EXECUTE",
         "PRIVILEGES"},
        {"COLLECT STATISTICS", "EXECUTE", "ADMIN"},  // also the commands the table does not list
        {"BEGIN IMMEDIATE TRANSACTION <name>", "EXECUTE", "NONE"},
    };
    for (const Expect& e : expected) {
        int row = row_of(e.command);
        ASSERT_GE(row, 0) << e.command;
        EXPECT_EQ(contexts[row], e.context) << e.command;
        EXPECT_EQ(privileges[row], e.privilege) << e.command;
    }
    // Every record of the table, except the ones that are only ever refused.
    size_t refused_only = 0;
    std::set<std::string> syntaxes;
    // Walks the whole sActions table. Entries whose handler is DoCommandNotSupported must be
    // missing from the listing, and every other entry must be present under its command_syntax
    // text.
    for (size_t i = 0; i < sActionsCount; ++i) {
        if (sActions[i].handler == DoCommandNotSupported) {
            ++refused_only;
            EXPECT_EQ(row_of(command_syntax(sActions[i])), -1) << command_syntax(sActions[i]);
        } else {
            EXPECT_GE(row_of(command_syntax(sActions[i])), 0) << command_syntax(sActions[i]);
        }
        syntaxes.insert(command_syntax(sActions[i]));
    }
    // Together with the checks above, this leaves the listing with exactly one row per supported
    // table entry and nothing more.
    EXPECT_EQ(commands.size(), sActionsCount - refused_only);
    EXPECT_EQ(syntaxes.size(), sActionsCount);  // no two commands read alike
}

// Who may run each command: the privilege of the table, nothing before a login.
TEST(InfoPrivileges, EveryCommandAsOrdinaryUserAndBeforeLogin) {
    // A separate server with two added users: nobody, with no privileges, and operator, with every
    // named privilege except ADMIN.
    NetServer server;
    ASSERT_TRUE(server.started());
    Connection admin = server.login();
    add_user(admin, "nobody");
    add_user(admin, "operator", {"SERVER", "PREFERENCES", "PRIVILEGES", "DATABASES", "BACKUP"});
    struct Case {
        const char* text;
        bool select;
        const char* privilege;  // "" none, "ADMIN", or the privilege that lets "operator" in
    } cases[] = {
        {"SHOW INFO", true, ""},
        {"SHOW INFO FOR KEY server_port", true, ""},
        {"SHOW REALTIME STATISTICS", true, ""},
        {"SHOW DETAILED STATISTICS", true, ""},
        {"SHOW MY INFO", true, ""},
        {"SHOW MY INFO FOR KEY clientID", true, ""},
        {"SHOW COMMANDS", true, ""},
        {"SHOW CONNECTIONS", true, "SERVER"},
        {"CLOSE CONNECTION 999999", false, "SERVER"},
        {"SHOW LOG FROM 2000-01-01 TO 2100-01-01", true, "SERVER"},
        {"SHOW LOG FROM 2000-01-01 TO 2100-01-01 ORDER DESC", true, "SERVER"},
        {"SHOW LAST 3 ROWS FROM LOG", true, "SERVER"},
        {"SHOW LAST 3 ROWS FROM LOG ORDER DESC", true, "SERVER"},
        {"SHOW PREFERENCES", true, "PREFERENCES"},
        {"SHOW PREFERENCE CHUNK_SIZE", true, "PREFERENCES"},
        {"SET PREFERENCE CHUNK_SIZE TO 307200", false, "PREFERENCES"},
        {"DROP PREFERENCE NO_SUCH_KEY", false, "PREFERENCES"},
        {"ENABLE CONNECTION JSON", false, "ADMIN"},
        {"ENABLE CONNECTION TOKEN", false, "ADMIN"},
        {"SHOW SERVER STATS", true, "ADMIN"},
        {"SHOW SERVER STATS FROM '2000-01-01' TO '2100-01-01'", true, "ADMIN"},
        {"SHOW DATABASE STATS x", true, "ADMIN"},
        {"SHOW DATABASE STATS x FROM '2000-01-01' TO '2100-01-01'", true, "ADMIN"},
        {"COLLECT STATS", false, "ADMIN"},
        {"COLLECT STATISTICS", false, "ADMIN"},
        {"SHOW DEBUG_MEM SELECT 1", true, "ADMIN"},
        {"SHOW DEBUG_PREF SELECT username FROM Users", true, "ADMIN"},
        {"SHOW DEBUG_DBREF SELECT 1", true, "ADMIN"},
        {"SHOW DEBUG_CLIENT_MEM SELECT 1", true, "ADMIN"},
        {"SHOW DEBUG_CLIENT_TEMP SELECT 1", true, "ADMIN"},
        {"SHOW DEBUG_LIST_DBREF", true, "ADMIN"},
        {"SHOW DEBUG_PATH BACKUP", true, "ADMIN"},
        {"SHOW DEBUG_PATH DATABASES DATABASE x", true, "ADMIN"},
        {"SHOW DEBUG_LOG", true, "ADMIN"},
        {"QUIT SERVER", false, "ADMIN"},
    };
    Connection nobody = login_as(server, "nobody");
    Connection op = login_as(server, "operator");
    // Connected but never logged in, so every command must be refused with 7056.
    Connection anonymous = server.connect();
    for (const Case& k : cases) {
        auto run = [&](Connection& c) {
            // Each case runs as a select or an execute, matching how its command is sent.
            return k.select ? select_code(c, k.text) : exec_code(c, k.text);
        };
        // For each case nobody gets 0 for commands that need no privilege and 7022 otherwise,
        // while operator gets 7022 only for ADMIN commands and 0 for the rest.
        const std::string needs = k.privilege;
        EXPECT_EQ(run(anonymous), 7056) << k.text;
        EXPECT_EQ(run(nobody), needs.empty() ? 0 : 7022) << k.text;
        if (needs == "ADMIN")
            EXPECT_EQ(run(op), 7022) << k.text;
        else
            EXPECT_EQ(run(op), 0) << k.text;
    }
    // QUIT SERVER was only ever run by users without ADMIN and was refused, so the server still
    // answers.
    EXPECT_EQ(exec_code(admin, "PING"), 0);  // the server is still there
    EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
}

// QUIT SERVER answers, then the server shuts down in order and exits with 0.
TEST(InfoQuit, QuitServerShutsDownInOrder) {
    NetServer server;
    ASSERT_TRUE(server.started());
    // The server writes a pid file at startup, and an orderly shutdown removes it.
    const std::string pid_file = server.dir().file("kestrix.pid");
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    Connection admin = server.login();
    Connection bystander = server.login();
    // The bystander commits a row in database q before the shutdown, so the restart can show that
    // the row was kept.
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE q"), 0);
    ASSERT_EQ(exec_code(bystander, "USE DATABASE q"), 0);
    ASSERT_EQ(exec_code(bystander, "CREATE TABLE t (a)"), 0);
    ASSERT_EQ(exec_code(bystander, "INSERT INTO t VALUES (1)"), 0);
    ASSERT_EQ(exec_code(bystander, "COMMIT"), 0);
    // The command's own answer arrives before the shutdown; the process must then exit with status
    // 0 within 20 seconds.
    EXPECT_EQ(exec_code(admin, "QUIT SERVER"), 0);
    EXPECT_EQ(server.process().wait_exit(20000), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
    // The other session is closed, and the port no longer accepts connections.
    EXPECT_TRUE(bystander.wait_closed(5000));
    EXPECT_FALSE(port_accepts(server.port()));
    EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();

    // The committed row survived, and the server starts again on its folder.
    ASSERT_TRUE(server.process().start());
    Connection again = server.login();
    ASSERT_EQ(exec_code(again, "USE DATABASE q"), 0);
    EXPECT_EQ(column_values(again.select("SELECT a FROM t"), "a"), std::vector<std::string>{"1"});
}

}  // namespace
