// Plug-ins through the real server: loading bare objects and packages,
// disable marks, the commands, the service table as a plug-in sees it, the
// login hooks, and what a faulty plug-in does to the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>

#include "plugin_server.h"

namespace {

using kestrix::Connection;
using plugin_test::exec_code;
using plugin_test::exec_message;
using plugin_test::ExtServer;
using plugin_test::first_value;
using plugin_test::make_package;
using plugin_test::module_path;
namespace fs = std::filesystem;

// SHOW PLUGINS as exename -> "name|version|copyright|description".
std::map<std::string, std::string> plugins_by_exename(Connection& c) {
    kestrix::Cursor cur = c.select("SHOW PLUGINS");
    std::map<std::string, std::string> out;
    const size_t base = cur.has_rowid ? 1 : 0;
    for (const auto& row : cur.rows) {
        auto v = [&](size_t i) { return row[base + i] ? *row[base + i] : "<NULL>"; };
        out[v(4)] = v(0) + "|" + v(1) + "|" + v(2) + "|" + v(3);
    }
    return out;
}

// A user in the group "users" (created with the first user).
void create_user(Connection& admin, const std::string& name, const std::string& password) {
    // The result is ignored because the group already exists when a test creates a second user.
    exec_code(admin, "CREATE GROUP users");
    // A failed ASSERT returns only from this helper, so the calling test goes on running.
    ASSERT_EQ(exec_code(admin, "CREATE USER " + name + " WITH PASSWORD " + password), 0);
    ASSERT_EQ(exec_code(admin, "ADD USER " + name + " TO GROUP users"), 0);
}

std::string cell(const kestrix::Cursor& cur, size_t row, size_t col) {
    // at() throws on a missing row or column instead of reading past the cursor.
    const auto& v = cur.rows.at(row).at(col + (cur.has_rowid ? 1 : 0));
    return v ? *v : "<NULL>";
}

TEST(PluginLoading, ObjectsAndPackagesAreLoadedListedAndUsable) {
    ExtServer s;
    // The exename is taken from the installed file name, not the module: gatekeeper.so copied as
    // audit.so is listed as audit.
    s.install("rot13.so", "rot13.so");
    s.install("gatekeeper.so", "gatekeeper.so");
    s.install("noinfo.so", "noinfo.so");  // main and init but no info: refused
    // A package file is listed under its own file name, textfun, while its name column shows
    // rot13.so.
    s.install("rot13.kestrixplugin", "textfun.kestrixplugin");
    // The same object without kestrix_plugin_info, refused above as a bare object, loads here
    // inside a package of type server.
    make_package(s.dir().file("plugins/bare_server.kestrixplugin"), "Bare Server", "server",
                 {{"noinfo.so", module_path("noinfo.so")}});
    // A file with neither a module nor a package extension is skipped, which keeps the count below
    // at four.
    write_text_file(s.dir().file("plugins/readme.txt"), "not a plug-in");
    ASSERT_TRUE(s.start()) << s.process().err();
    Connection admin = s.login();
    auto listed = plugins_by_exename(admin);
    EXPECT_EQ(listed["rot13"], "rot13.so|N/A|N/A|N/A");
    EXPECT_EQ(listed["gatekeeper"],
              "gatekeeper|1.0|Kestrix examples|Login and database rules per user");
    EXPECT_EQ(listed["textfun"],
              "rot13.so|1.0|Kestrix examples|rot13 of a text, in every database");
    // A SERVER package without info still loads; main and init ran.
    EXPECT_EQ(listed["bare_server"], "noinfo.so|<NULL>|<NULL>|<NULL>");
    EXPECT_EQ(listed.count("noinfo"), 0u);
    // Four entries: rot13, gatekeeper, textfun and bare_server; noinfo and readme.txt are absent.
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_NE(s.log().find("Unable to load plugin noinfo ("), std::string::npos) << s.log();
    EXPECT_NE(s.log().find("Plugin gatekeeper succesfully loaded"), std::string::npos);

    // Unpacked objects stay inside the cache, readable by the server only.
    struct stat st {};
    ASSERT_EQ(stat(s.dir().file("cache/rot13_text").c_str(), &st), 0);
    // Only the owner's read and write bits may be set on an object unpacked into the cache.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The extension and the plug-in's SQL function work in every database.
    for (const char* db : {"one", "two"}) {
        ASSERT_EQ(exec_code(admin, std::string("CREATE DATABASE ") + db), 0);
        ASSERT_EQ(exec_code(admin, std::string("USE DATABASE ") + db), 0);
        EXPECT_EQ(first_value(admin, "SELECT rot13('Kestrix')"), "Xrfgevk") << db;
        EXPECT_EQ(first_value(admin, "SELECT gatekeeper_mask('secret')"), "s****t") << db;
    }
    // Clients still cannot load objects themselves.
    EXPECT_NE(exec_code(admin, "SELECT load_extension('" + module_path("rot13.so") + "')"), 0);

    // An ordinary user sees the list and uses the functions too.
    create_user(admin, "olga", "olga-pw");
    // Olga needs SELECT on database two before she can use it below.
    ASSERT_EQ(exec_code(admin, "GRANT SELECT TO GROUP users FOR DATABASE two"), 0);
    Connection olga = s.login("olga", "olga-pw");
    EXPECT_EQ(plugins_by_exename(olga).size(), 4u);
    ASSERT_EQ(exec_code(olga, "USE DATABASE two"), 0);
    EXPECT_EQ(first_value(olga, "SELECT rot13('abc')"), "nop");
    EXPECT_EQ(first_value(olga, "SELECT gatekeeper_mask('abc')"), "a*c");
    // Without the PLUGIN privilege all three plug-in commands give 7022.
    EXPECT_EQ(exec_code(olga, "UPLOAD PLUGIN x.so"), 7022);
    EXPECT_EQ(exec_code(olga, "DISABLE PLUGIN rot13"), 7022);
    EXPECT_EQ(exec_code(olga, "ENABLE PLUGIN rot13"), 7022);
    // The PLUGIN privilege marks plug-ins; uploading stays refused.
    ASSERT_EQ(exec_code(admin, "GRANT PLUGIN TO GROUP users"), 0);
    // With PLUGIN granted, marking a name that matches no plug-in still succeeds.
    EXPECT_EQ(exec_code(olga, "DISABLE PLUGIN nothing"), 0);
    EXPECT_EQ(exec_code(olga, "ENABLE PLUGIN nothing"), 0);
    EXPECT_EQ(exec_code(olga, "UPLOAD PLUGIN x.so"), 7022);
    // Before a login nothing is answered but the login.
    Connection anonymous = s.connect();
    // A connection that never logged in gets 7056 even for the read-only listing.
    EXPECT_EQ(error_code_of([&] { anonymous.select("SHOW PLUGINS"); }), 7056);
    for (const char* command : {"DISABLE PLUGIN rot13", "ENABLE PLUGIN rot13", "UPLOAD PLUGIN x"}) {
        // Each command runs on a new connection that has never logged in, so each refusal is
        // checked by itself.
        Connection fresh = s.connect();
        EXPECT_EQ(exec_code(fresh, command), 7056) << command;
    }
}

TEST(PluginLoading, DisableMarksApplyAtTheNextStart) {
    ExtServer s;
    s.install("gatekeeper.so", "audit.so");
    ASSERT_TRUE(s.start()) << s.process().err();
    {
        Connection admin = s.login();
        EXPECT_EQ(plugins_by_exename(admin).count("audit"), 1u);
        EXPECT_EQ(exec_code(admin, "DISABLE PLUGIN audit"), 0);
        // The mark only changes the next start; the plug-in stays listed until then.
        EXPECT_EQ(plugins_by_exename(admin).count("audit"), 1u);  // still loaded until restart
        // UPLOAD PLUGIN accepts nothing, not even from an administrator.
        EXPECT_EQ(exec_code(admin, "UPLOAD PLUGIN evil.so"), 0);
    }
    EXPECT_EQ(fs::exists(s.dir().file("plugins/evil.so")), false);
    ASSERT_TRUE(s.restart()) << s.process().err();
    {
        Connection admin = s.login();
        EXPECT_EQ(plugins_by_exename(admin).count("audit"), 0u);
        // Its command is gone: the text runs as SQL.
        EXPECT_EQ(exec_code(admin, "GATEKEEPER DENY USER x"), 7030);
        // Clearing the mark takes effect at the following restart, where audit is listed again.
        EXPECT_EQ(exec_code(admin, "ENABLE PLUGIN audit"), 0);
    }
    ASSERT_TRUE(s.restart()) << s.process().err();
    Connection admin = s.login();
    EXPECT_EQ(plugins_by_exename(admin).count("audit"), 1u);
}

TEST(PluginLoading, GatekeeperCommandsAndHooks) {
    ExtServer s;
    s.install("gatekeeper.so", "gatekeeper.so");
    ASSERT_TRUE(s.start()) << s.process().err();
    Connection admin = s.login();
    create_user(admin, "mallory", "m-pw");
    create_user(admin, "dana", "d-pw");
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE vault"), 0);
    ASSERT_EQ(exec_code(admin, "GRANT SELECT TO GROUP users FOR DATABASE vault"), 0);
    // Two rules follow: mallory at login and dana for vault; a quoted user name is accepted.
    EXPECT_EQ(exec_code(admin, "GATEKEEPER DENY USER mallory"), 0);
    EXPECT_EQ(exec_code(admin, "GATEKEEPER DENY USER 'dana' DATABASE vault"), 0);
    kestrix::Cursor rules = admin.select("SHOW GATEKEEPER RULES");
    EXPECT_EQ(rules.rows.size(), 2u);

    // The connect hook refuses mallory during login itself with 7058.
    EXPECT_EQ(error_code_of([&] { s.login("mallory", "m-pw"); }), 7058);
    Connection dana = s.login("dana", "d-pw");
    EXPECT_EQ(exec_code(dana, "USE DATABASE vault"), 7015);
    // The database hook lets dana log in and refuses only the switch to vault, with this message.
    EXPECT_EQ(exec_message(dana, "USE DATABASE vault"), "auth plugin failed in DoUseDatabase.");
    // The commands are administrators' only.
    EXPECT_EQ(exec_code(dana, "GATEKEEPER ALLOW USER dana"), 7022);
    EXPECT_EQ(error_code_of([&] { dana.select("SHOW GATEKEEPER RULES"); }), 7022);

    EXPECT_EQ(exec_code(admin, "GATEKEEPER ALLOW USER dana"), 0);
    EXPECT_EQ(exec_code(dana, "USE DATABASE vault"), 0);
    // A quote in a name reaches the plug-in's database as data.
    EXPECT_EQ(exec_code(admin, "GATEKEEPER DENY USER \"o'hara\""), 0);
    EXPECT_EQ(admin.select("SHOW GATEKEEPER RULES").rows.size(), 2u);
    EXPECT_NE(s.log().find("gatekeeper: login of mallory"), std::string::npos);

    // The rules live in the plug-in's private database and survive a restart.
    ASSERT_TRUE(s.restart());
    // The rule for mallory still refuses her after the restart.
    EXPECT_EQ(error_code_of([&] { s.login("mallory", "m-pw"); }), 7058);
    // Private databases are no user databases.
    Connection again = s.login();
    // No cell of SHOW DATABASES may contain kestrix_plugin_, the prefix under which plug-in
    // databases are stored in db/.
    kestrix::Cursor dbs = again.select("SHOW DATABASES");
    for (const auto& row : dbs.rows)
        for (const auto& v : row)
            EXPECT_EQ(v && v->find("kestrix_plugin_") != std::string::npos, false);
}

TEST(PluginLoading, LaterHooksReplaceEarlierOnes) {
    ExtServer s;
    // Both hook objects load, but only the later hook set is in force, so alice logs in and
    // reaches forbidden_alice while bob is refused at login and forbidden_bob at USE.
    s.install("hook_alice.so", "hook_alice.so");  // refuses alice; loads first
    s.install("hook_bob.so", "hook_bob.so");      // refuses bob; loads later and wins
    ASSERT_TRUE(s.start()) << s.process().err();
    Connection admin = s.login();
    create_user(admin, "alice", "a-pw");
    create_user(admin, "bob", "b-pw");
    for (const char* db : {"forbidden_alice", "forbidden_bob"}) {
        ASSERT_EQ(exec_code(admin, std::string("CREATE DATABASE ") + db), 0);
        ASSERT_EQ(exec_code(admin, std::string("GRANT SELECT TO GROUP users FOR DATABASE ") + db),
                  0);
    }
    Connection alice = s.login("alice", "a-pw");
    EXPECT_EQ(error_code_of([&] { s.login("bob", "b-pw"); }), 7058);
    EXPECT_EQ(exec_code(alice, "USE DATABASE forbidden_alice"), 0);
    EXPECT_EQ(exec_code(alice, "USE DATABASE forbidden_bob"), 7015);
    EXPECT_NE(s.log().find("auth plugin failed in clear connect phase2 for username bob."),
              std::string::npos);
}

TEST(PluginServices, WhatAPlugInSees) {
    ExtServer s;
    s.install("probe.so", "probe.so");
    ASSERT_TRUE(s.start()) << s.process().err();
    Connection admin = s.login();
    ASSERT_EQ(exec_code(admin, "CREATE DATABASE p"), 0);
    // fixture_results is registered through kestrix_plugin_register, so it is queried inside a
    // user database.
    ASSERT_EQ(exec_code(admin, "USE DATABASE p"), 0);
    // SQL registration does nothing during loading; command registration
    // refuses more than 20 words and does nothing after start-up.
    EXPECT_EQ(first_value(admin, "SELECT fixture_results()"),
              "main_sql=0 init_cmd=-2 late_cmd=0 null_calls=1 read10=none read11=buffer "
              "delete=0 server_pref_kept=1 missing=none flag=0 created=db created_flag=0 "
              "escape=none");
    // Registration after start-up returned 0 yet added nothing: the text is parsed as SQL and
    // fails with 1.
    EXPECT_EQ(exec_code(admin, "FIXTURE LATE"), 1);  // no such command: SQL syntax error
    EXPECT_EQ(exec_code(admin, "FIXTURE A B C D E F G H I J K L M N O P Q R S T U"), 1);

    create_user(admin, "pia", "p-pw");
    Connection pia = s.login("pia", "p-pw");
    // Columns are username, userid, groups, address and group1, in the order of the SELECT that
    // handle builds.
    kestrix::Cursor who = pia.select("FIXTURE WHOAMI");
    ASSERT_EQ(who.rows.size(), 1u);
    EXPECT_EQ(cell(who, 0, 0), "pia");
    EXPECT_NE(cell(who, 0, 1), "0");
    EXPECT_NE(cell(who, 0, 2), "");
    EXPECT_EQ(cell(who, 0, 3), "127.0.0.1");
    EXPECT_EQ(cell(who, 0, 4), "admin");
    EXPECT_EQ(exec_message(pia, "FIXTURE FAIL"), "fixture failure");
    EXPECT_EQ(exec_message(pia, "FIXTURE ECHO 'any text'"), "any text");
    // A handler that answers nonsense still gives exactly one reply.
    EXPECT_EQ(exec_code(pia, "FIXTURE BAD RESULT"), 7015);
    // The ping would fail if the bad result had left a second reply or none on the connection.
    pia.ping();
    // The crash command needs administrator rights, so pia never reaches the fault.
    EXPECT_EQ(exec_code(pia, "FIXTURE CRASH"), 7022);  // administrators' only
    EXPECT_EQ(fs::exists(s.dir().file("db/kestrix_plugin_fixture_created")), true);
    EXPECT_EQ(fs::exists(s.dir().file("escape")), false);
}

TEST(PluginServices, AFaultInAPlugInIsNeverSilent) {
    ExtServer s;
    // The fault is intended here, so the destructor must not treat the crash report on stderr as a
    // failure.
    s.expect_clean_stderr = false;
    s.install("probe.so", "probe.so");
    ASSERT_TRUE(s.start()) << s.process().err();
    // Logged in before the fault so that its failing ping shows the whole server stopped, not only
    // the faulting connection.
    Connection bystander = s.login();
    Connection admin = s.login();
    EXPECT_NE(exec_code(admin, "FIXTURE CRASH"), 0);
    s.process().wait_exit(20000);
    // The report must name the signal, the plug-in and that it happened in a command handler.
    EXPECT_NE(s.process().err().find("fatal signal 11 in plug-in probe (command handler)"),
              std::string::npos)
        << s.process().err();
    EXPECT_NE(error_code_of([&] { bystander.ping(); }), 0);
    s.stop();
}

TEST(PluginPackages, NothingIsWrittenOutsideTheCache) {
    ExtServer s;
    // Package names that climb out of the cache or are absolute; both packages still load under
    // cleaned cache names.
    make_package(s.dir().file("plugins/climb.kestrixplugin"), "../../escaped", "SQLITE",
                 {{"rot13.so", module_path("rot13.so")}});
    make_package(s.dir().file("plugins/absolute.kestrixplugin"), "/tmp/kestrix-abs", "SQLITE",
                 {{"rot13.so", module_path("rot13.so")}});
    // An Executables row with a zero-length object: the package is not listed and the log names
    // the empty object.
    make_package(s.dir().file("plugins/empty.kestrixplugin"), "empty", "SQLITE",
                 {{"nothing.so", ""}});
    make_package(s.dir().file("plugins/linked.kestrixplugin"), "linked", "SQLITE",
                 {{"rot13.so", module_path("rot13.so")}});
    fs::create_directories(s.dir().file("cache"));
    write_text_file(s.dir().file("victim"), "untouched");
    // A cache entry under the name the linked package would use, pointing outside; after start it
    // must no longer be a symlink and the target must be unchanged.
    fs::create_symlink(s.dir().file("victim"), s.dir().file("cache/linked"));
    // Not a database at all, so the package is not listed.
    write_text_file(s.dir().file("plugins/garbage.kestrixplugin"), "not a database");
    ASSERT_TRUE(s.start()) << s.process().err();
    Connection admin = s.login();
    auto listed = plugins_by_exename(admin);
    EXPECT_EQ(listed.count("climb"), 1u);
    EXPECT_EQ(listed.count("absolute"), 1u);
    EXPECT_EQ(listed.count("linked"), 1u);
    EXPECT_EQ(listed.count("empty"), 0u);
    EXPECT_EQ(listed.count("garbage"), 0u);
    EXPECT_EQ(read_text_file(s.dir().file("victim")), "untouched");
    EXPECT_EQ(fs::is_symlink(s.dir().file("cache/linked")), false);
    EXPECT_EQ(fs::exists(s.dir().file("escaped")), false);
    EXPECT_EQ(fs::exists("/tmp/kestrix-abs"), false);
    // No entry whose name starts with a dot may remain in the cache after start-up.
    for (const auto& entry : fs::directory_iterator(s.dir().file("cache")))
        EXPECT_EQ(entry.path().filename().string()[0] != '.', true) << entry.path();
    EXPECT_NE(s.log().find("An error occured while processing plugin nothing.so (length is 0)"),
              std::string::npos);
}

}  // namespace
