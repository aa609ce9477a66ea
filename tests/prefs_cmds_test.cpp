// The preference commands against the real server: the checks of SET
// PREFERENCE in their order, values that take effect at once (and the ones
// that are only stored), DROP PREFERENCE with its fall-back to the default
// folder, what SHOW PREFERENCES lists, secrets kept out of the log, and
// changes that survive a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/info_support.h"

namespace {

using namespace info_test;

constexpr const char* kWrongValue =
    "An error occured while setting preference key (probably wrong value).";

class PrefsCommands : public ::testing::Test {
protected:
    explicit PrefsCommands(std::vector<std::string> options = {})
        : server({}, std::move(options)) {}
    void SetUp() override {
        ASSERT_TRUE(server.started()) << server.process().err();
        admin.emplace(server.login());
    }
    void TearDown() override {
        admin.reset();
        EXPECT_FALSE(server.stderr_has_reports()) << server.process().err();
    }
    void set(const std::string& key, const std::string& value) {
        ASSERT_EQ(exec_code(*admin, "SET PREFERENCE " + key + " TO '" + value + "'"), 0) << key;
    }
    // The value SHOW PREFERENCE gives for `key` (any case).
    std::optional<std::string> pref(const std::string& key) {
        Cursor c = admin->select("SHOW PREFERENCE " + key);
        std::vector<std::string> values = column_values(c, "value");
        if (values.empty()) return std::nullopt;
        EXPECT_EQ(values.size(), 1u) << key;
        return values[0];
    }
    std::string info(const std::string& key) {
        return value_of(admin->select("SHOW INFO FOR KEY " + key), key).value_or("<none>");
    }
    int login_code() {
        return error_code_of([&] { server.login(); });
    }

    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(PrefsCommands, SetPreferenceChecksInOrder) {
    const std::pair<int, std::string> no_path{7015, "Specified path doesn't exist on the server."};
    EXPECT_EQ(exec_failure(*admin, "SET PREFERENCE BACKUP_PATH TO '/no/such/folder'"), no_path);
    EXPECT_EQ(exec_failure(*admin, "SET PREFERENCE manual_backup_path TO /no/such"), no_path);
    EXPECT_EQ(pref("BACKUP_PATH"), server.dir().file("backups"));  // unchanged
    EXPECT_EQ(exec_failure(*admin, "SET PREFERENCE TOKEN_CONNECTIONS_ONLY TO 1"),
              std::make_pair(7015, std::string("TOKEN_CONNECTIONS_ONLY setting cannot be changed "
                                               "if SECRET_TOKEN is not set.")));
    // Refused values are not stored.
    for (const char* text :
         {"SET PREFERENCE MAX_TIMEOUT TO -2", "SET PREFERENCE DEBUG_FORMAT TO VERBOSE",
          "SET PREFERENCE LOG_FORMAT TO XML", "SET PREFERENCE SOME_NEW_KEY TO -7"}) {
        EXPECT_EQ(exec_failure(*admin, text), std::make_pair(7015, std::string(kWrongValue)))
            << text;
    }
    EXPECT_FALSE(pref("SOME_NEW_KEY"));
    EXPECT_FALSE(pref("MAX_TIMEOUT"));
    set("SOME_NEW_KEY", "free text");  // any other key is stored as it is
    EXPECT_EQ(pref("some_new_key"), "free text");

    // MAX_CONNECTIONS may only go down.
    set("MAX_CONNECTIONS", "50");
    EXPECT_EQ(exec_failure(*admin, "SET PREFERENCE MAX_CONNECTIONS TO 100").first, 7015);
    EXPECT_EQ(pref("MAX_CONNECTIONS"), "50");
    EXPECT_EQ(info("max_allowed_connections"), "50");
    set("MAX_CONNECTIONS", "10");
    EXPECT_EQ(info("max_allowed_connections"), "10");
}

TEST_F(PrefsCommands, ChangesTakeEffectAtOnceWhereTheKeyAllows) {
    set("MAX_MEMALLOC", "200000");
    EXPECT_EQ(info("max_memalloc"), "200000");
    set("MAX_COMMANDLEN", "50000");  // below its bound: stored, not applied
    EXPECT_EQ(pref("MAX_COMMANDLEN"), "50000");
    EXPECT_EQ(info("max_command_length"), "4096000");

    const std::string folder = server.dir().file("other_backups");
    std::filesystem::create_directory(folder);
    set("BACKUP_PATH", folder);
    EXPECT_EQ(info("backups_path"), folder);
    ASSERT_EQ(exec_code(*admin, "DROP PREFERENCE BACKUP_PATH"), 0);
    EXPECT_FALSE(pref("BACKUP_PATH"));
    EXPECT_EQ(info("backups_path"), server.dir().file("backups"));  // the default folder again

    // Fewer connections than are open (this one): new logins are refused at once.
    set("MAX_CONNECTIONS", "1");
    EXPECT_EQ(login_code(), 7020);
    ASSERT_EQ(exec_code(*admin, "DROP PREFERENCE MAX_CONNECTIONS"), 0);  // kept until a restart
    EXPECT_EQ(login_code(), 7020);
}

TEST_F(PrefsCommands, ShowPreferencesHidesWebKeysAndListsTheLimits) {
    Cursor all = admin->select("SHOW PREFERENCES");
    std::vector<std::string> keys;
    for (const auto& [k, v] : key_values(all)) keys.push_back(k);
    for (const std::string& k : keys) EXPECT_NE(k.rfind("HTTP_", 0), 0u) << k;
    EXPECT_EQ(pref("HTTP_PORT"), "8830");  // one key at a time still shows them
    EXPECT_EQ(value_of(all, "LOGIN_TIMEOUT"), "30");
    EXPECT_EQ(value_of(all, "IDLE_TRANSACTION_TIMEOUT"), "0");
    EXPECT_GT(std::stoll(value_of(all, "HEAP_LIMIT").value_or("0")), 0);
    set("LOGIN_TIMEOUT", "45");
    all = admin->select("SHOW PREFERENCES");
    keys = column_values(all, "key");
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "LOGIN_TIMEOUT"), 1);
    EXPECT_EQ(value_of(all, "LOGIN_TIMEOUT"), "45");
    EXPECT_EQ(pref("login_timeout"), "45");
    EXPECT_FALSE(pref("\"x' OR '1'='1\""));
}

class PrefsCommandsLogged : public PrefsCommands {
protected:
    PrefsCommandsLogged() : PrefsCommands({"-v", "SQL_COMMANDS"}) {}
};

// A token set through SET PREFERENCE works for logins and never reaches the log.
TEST_F(PrefsCommandsLogged, SecretValuesStayOutOfTheLog) {
    const std::string token = "S3cr3t-t0k3n-value";
    set("SECRET_TOKEN", token);
    set("TOKEN_CONNECTIONS_ONLY", "1");  // allowed now that a token is set
    EXPECT_EQ(error_code_of([&] { server.login(); }), 7057);
    Connection with_token = server.connect();
    with_token.login({kAdminUser, kAdminPassword, kestrix::KeyType::kNone, token});
    set("TOKEN_CONNECTIONS_ONLY", "0");

    Cursor log = admin->select("SHOW LAST 100 ROWS FROM LOG");
    bool seen_command = false;
    for (const std::string& d : column_values(log, "description")) {
        EXPECT_EQ(d.find(token), std::string::npos) << d;
        seen_command |= d.find("SET PREFERENCE SECRET_TOKEN TO") != std::string::npos;
    }
    EXPECT_TRUE(seen_command);
    EXPECT_EQ(read_text_file(server.dir().file("kestrix_log.sqlite")).find(token),
              std::string::npos);
}

TEST_F(PrefsCommands, ChangesSurviveARestart) {
    set("MAX_MEMALLOC", "300000");
    set("UPDATE_PERIOD_STATS", "120");
    ASSERT_EQ(exec_code(*admin, "DISABLE CONNECTION ENCRYPT"), 0);
    ASSERT_EQ(exec_code(*admin, "DROP PREFERENCE VERBOSE_LOG"), 0);
    admin.reset();
    ASSERT_EQ(server.process().stop(), 0);
    ASSERT_TRUE(server.process().start());
    admin.emplace(server.login());
    EXPECT_EQ(info("max_memalloc"), "300000");
    EXPECT_EQ(pref("UPDATE_PERIOD_STATS"), "120");
    EXPECT_EQ(pref("ENCRYPT_CONNECT_ENABLED"), "0");
    EXPECT_FALSE(pref("VERBOSE_LOG"));
    EXPECT_EQ(error_code_of([&] { server.login(kestrix::KeyType::kAes128); }), 7057);
}

}  // namespace
