// The privilege check and the SQL authorizer in process: accepted codes,
// the answer cache and its reload, and what each kind of statement needs;
// and the row copy behind the account listings.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "commands/users_show.h"
#include "core/authorizer.h"
#include "core/dbhelpers.h"
#include "core/privileges.h"
#include "core/sqlite_raii.h"
#include "net/client.h"
#include "server/settings.h"

namespace {

// Each test gets a fresh rights database, installed as settings.settings_db, and a user database
// whose authorizer acts for bob; TearDown restores the previous settings handle.
class AuthorizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = settings.settings_db;
        ASSERT_EQ(sqlite3_open(":memory:", &rights_), SQLITE_OK);
        // boss is in group 1 ('Admin') and bob is in group 2 ('staff'); admin belongs to no group.
        // Privileges starts empty.
        ASSERT_EQ(kestrix_exec(rights_,
                               "CREATE TABLE Users (userid INTEGER PRIMARY KEY, username TEXT "
                               "UNIQUE COLLATE NOCASE, password TEXT);"
                               "CREATE TABLE Groups (groupid INTEGER PRIMARY KEY, groupname TEXT);"
                               "CREATE TABLE UserGroup (groupid INTEGER, userid INTEGER);"
                               "CREATE TABLE Privileges (groupid INTEGER, privilege INTEGER, "
                               "databasename TEXT, tablename TEXT);"
                               "INSERT INTO Users VALUES (1, 'admin', NULL), (2, 'boss', NULL), "
                               "(3, 'bob', NULL);"
                               "INSERT INTO Groups VALUES (1, 'Admin'), (2, 'staff');"
                               "INSERT INTO UserGroup VALUES (1, 2), (2, 3);"),
                  SQLITE_OK);
        settings.settings_db = rights_;
        ASSERT_EQ(sqlite3_open(":memory:", &user_db_), SQLITE_OK);
        ASSERT_EQ(kestrix_exec(user_db_,
                               "CREATE TABLE t (a); CREATE TABLE u (a);"
                               "CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT);"),
                  SQLITE_OK);
        bob_.username = "bob";
        // The client is the authorizer's user data, so every statement compiled on user_db_ is
        // checked as bob.
        sqlite3_set_authorizer(user_db_, kestrix_authorizer, &bob_);
        // Without this, answers cached by an earlier test could be reused, since the cache only
        // reloads once the generation moves.
        privileges_changed();
    }
    void TearDown() override {
        sqlite3_set_authorizer(user_db_, nullptr, nullptr);
        sqlite3_close(user_db_);
        settings.settings_db = saved_;
        sqlite3_close(rights_);
        // Also clears answers drawn from rights_, which has just been closed.
        privileges_changed();
    }
    // Every grant goes to group 2 for any database ('*'). privileges_changed is needed so that
    // cached answers do not hide the new row.
    void grant(int code, const char* table) {
        std::string sql = "INSERT INTO Privileges VALUES (2, " + std::to_string(code) + ", '*', '" +
                          table + "');";
        ASSERT_EQ(kestrix_exec(rights_, sql.c_str()), SQLITE_OK);
        privileges_changed();
    }
    // The result code of compiling `sql` as bob.
    int compile(const char* sql) {
        // The statement is finalized at once because only the result code matters; a denial by the
        // authorizer surfaces as SQLITE_AUTH.
        sqlite3_stmt* st = nullptr;
        int rc = authorizer_prepare(&bob_, user_db_, sql, &st, nullptr);
        sqlite3_finalize(st);
        return rc;
    }

    sqlite3* saved_ = nullptr;
    sqlite3* rights_ = nullptr;
    sqlite3* user_db_ = nullptr;
    client bob_;
};

// With Privileges gone, any privilege lookup would fail, so boss passing every code shows that
// membership of the Admin group decides the answer without a query.
TEST_F(AuthorizerTest, AdminGroupMembersPassWithoutAnyPrivilegeQuery) {
    ASSERT_EQ(kestrix_exec(rights_, "DROP TABLE Privileges;"), SQLITE_OK);  // a query would fail
    client boss;
    boss.username = "boss";
    for (int code : {PRIV_SELECT, PRIV_DROP, PRIV_PRAGMA, PRIV_SERVER})
        EXPECT_EQ(check_sql_authorization(&boss, code, "t"), AUTH_ALLOWED) << code;
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_DENIED);
}

// Each case clears the grants, grants `held` on t, and checks `asked` on t against `answer`.
TEST_F(AuthorizerTest, AcceptedCodesOfEachPrivilege) {
    struct Case {
        int held;
        int asked;
        int answer;
    } cases[] = {
        {PRIV_INSERT_UPDATE_DELETE, PRIV_INSERT, AUTH_ALLOWED},
        {PRIV_INSERT_UPDATE_DELETE, PRIV_UPDATE, AUTH_ALLOWED},
        {PRIV_INSERT_UPDATE_DELETE, PRIV_DELETE, AUTH_ALLOWED},
        {PRIV_INSERT_UPDATE_DELETE, PRIV_SELECT, AUTH_DENIED},
        {101, PRIV_SELECT, AUTH_ALLOWED},
        {101, PRIV_INSERT, AUTH_DENIED},
        {102, PRIV_SELECT, AUTH_ALLOWED},
        {102, PRIV_DELETE, AUTH_ALLOWED},
        {102, PRIV_CREATE, AUTH_DENIED},
        {PRIV_ADMIN, PRIV_PRAGMA, AUTH_ALLOWED},
        {PRIV_ADMIN, PRIV_DROP, AUTH_ALLOWED},
        {PRIV_SELECT, PRIV_INSERT, AUTH_DENIED},
        {PRIV_CREATE, PRIV_CREATE, AUTH_ALLOWED},
    };
    for (const auto& k : cases) {
        ASSERT_EQ(kestrix_exec(rights_, "DELETE FROM Privileges;"), SQLITE_OK);
        grant(k.held, "t");
        EXPECT_EQ(check_sql_authorization(&bob_, k.asked, "t"), k.answer)
            << "held " << k.held << " asked " << k.asked;
        // The grant names only t, so u stays denied whatever code is held.
        EXPECT_EQ(check_sql_authorization(&bob_, k.asked, "u"), AUTH_DENIED) << k.held;
    }
}

// Deleting the grant row alone does not change the answer; only privileges_changed makes the next
// check reload.
TEST_F(AuthorizerTest, AnswersAreCachedUntilTheGenerationMoves) {
    grant(PRIV_SELECT, "t");
    ASSERT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_ALLOWED);
    ASSERT_EQ(kestrix_exec(rights_, "DELETE FROM Privileges;"), SQLITE_OK);
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_ALLOWED);  // cached
    privileges_changed();
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_DENIED);
}

// The answer for t fills the first slot, and AUTH_CACHE_SIZE - 1 other tables fill the rest. The
// hit at the 869 check adds nothing, yet "one_more" still overwrites t's slot, so eviction is
// round robin, not by recent use, and the reload then denies.
TEST_F(AuthorizerTest, TheCacheHoldsFiftyAnswersRoundRobin) {
    grant(PRIV_SELECT, "t");
    ASSERT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_ALLOWED);
    ASSERT_EQ(kestrix_exec(rights_, "DELETE FROM Privileges;"), SQLITE_OK);
    for (int i = 0; i < AUTH_CACHE_SIZE - 1; ++i)
        check_sql_authorization(&bob_, PRIV_SELECT, ("other" + std::to_string(i)).c_str());
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_ALLOWED);  // 50th entry
    check_sql_authorization(&bob_, PRIV_SELECT, "one_more");  // overwrites the oldest
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_DENIED);
}

TEST_F(AuthorizerTest, WhatEachStatementNeeds) {
    grant(PRIV_INSERT, "t");
    grant(PRIV_DELETE, "u");
    struct Case {
        const char* sql;
        int rc;
    } cases[] = {
        {"INSERT INTO t VALUES (1)", SQLITE_OK},
        {"SELECT a FROM t", SQLITE_AUTH},
        {"UPDATE t SET a = 2", SQLITE_AUTH},
        {"CREATE INDEX ti ON t(a)", SQLITE_AUTH},
        {"CREATE TABLE n (a)", SQLITE_AUTH},
        {"DROP TABLE t", SQLITE_AUTH},
        {"CREATE VIEW v AS SELECT 1", SQLITE_AUTH},
        {"ALTER TABLE t ADD COLUMN b", SQLITE_AUTH},
        {"DELETE FROM u WHERE a = 1", SQLITE_OK},  // its WHERE reads u without SELECT
        {"DELETE FROM u WHERE a IN (SELECT a FROM t)", SQLITE_AUTH},
        {"DELETE FROM t", SQLITE_AUTH},
        {"PRAGMA table_info(t)", SQLITE_OK},
        {"PRAGMA TABLE_INFO(u)", SQLITE_OK},
        {"PRAGMA integrity_check", SQLITE_OK},
        {"PRAGMA cache_size = 100", SQLITE_AUTH},
        {"PRAGMA table_list", SQLITE_AUTH},
        {"SELECT * FROM sqlite_master", SQLITE_OK},
        {"SELECT * FROM SQLITE_SEQUENCE", SQLITE_OK},
        {"SELECT 1 + 1, abs(-1)", SQLITE_OK},
        {"BEGIN", SQLITE_OK},
    };
    for (const auto& k : cases) EXPECT_EQ(compile(k.sql), k.rc) << k.sql;
    grant(PRIV_PRAGMA, "*");
    EXPECT_EQ(compile("PRAGMA cache_size = 100"), SQLITE_OK);
    // Under ADMIN even DROP TABLE t and the DELETE whose subquery reads t compile.
    grant(PRIV_ADMIN, "*");
    for (const auto& k : cases) EXPECT_EQ(compile(k.sql), SQLITE_OK) << k.sql;
}

// bob may delete from u but not read it: the reads of a DELETE's own WHERE
// clause pass, nothing else of u does, in the same statement or the next.
TEST_F(AuthorizerTest, TheDeleteExemptionCoversItsOwnWhereClauseOnly) {
    // The exemption lets a DELETE's own WHERE read u, including a subquery on u, but it does not
    // cover RETURNING that reads u, EXPLAIN, or an INSERT that selects from u.
    grant(PRIV_DELETE, "u");
    grant(PRIV_INSERT, "t");
    struct Case {
        const char* sql;
        int rc;
    } cases[] = {
        {"DELETE FROM u WHERE a = 1", SQLITE_OK},
        {"SELECT a FROM u", SQLITE_AUTH},  // the previous DELETE left nothing open
        {"DELETE FROM u WHERE a = (SELECT max(a) FROM u)", SQLITE_OK},
        {"DELETE FROM u WHERE a = 1 RETURNING a", SQLITE_AUTH},
        {"DELETE FROM u RETURNING *", SQLITE_AUTH},
        {"DELETE FROM u WHERE a = (SELECT max(a) FROM u) RETURNING a", SQLITE_AUTH},
        {"DELETE FROM u RETURNING 1", SQLITE_OK},  // reads nothing of u
        {"EXPLAIN DELETE FROM u WHERE a = 1", SQLITE_AUTH},
        {"INSERT INTO t SELECT a FROM u", SQLITE_AUTH},
    };
    for (const auto& k : cases) EXPECT_EQ(compile(k.sql), k.rc) << k.sql;
    // Compiled one after another without a fresh start, as SQLite may do on
    // its own: the window still ends at the next statement's first callback.
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_DELETE, "u", nullptr, "main", nullptr), SQLITE_OK);
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_READ, "u", "a", "main", nullptr), SQLITE_OK);
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_SELECT, nullptr, nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_READ, "u", "a", "main", nullptr), SQLITE_DENY);
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_DELETE, "u", nullptr, "main", nullptr), SQLITE_OK);
    // With the window reopened, a read that carries a trigger name is still denied.
    EXPECT_EQ(kestrix_authorizer(&bob_, SQLITE_READ, "u", "a", "main", "a_trigger"), SQLITE_DENY);
}

// bob may read everything and may drop and delete from t. The owner, with no authorizer, fills
// sqlite_sequence by an AUTOINCREMENT insert and sqlite_stat1 by ANALYZE.
TEST_F(AuthorizerTest, EngineTablesAreWrittenWithAWriteGrantOrByTheEngineItself) {
    grant(PRIV_SELECT, "*");
    grant(PRIV_DROP, "t");
    grant(PRIV_DELETE, "t");
    sqlite3_set_authorizer(user_db_, nullptr, nullptr);  // the owner fills the engine tables
    ASSERT_EQ(kestrix_exec(user_db_, "INSERT INTO s DEFAULT VALUES; ANALYZE;"), SQLITE_OK);
    sqlite3_set_authorizer(user_db_, kestrix_authorizer, &bob_);
    for (const char* sql : {"UPDATE sqlite_sequence SET seq = 0", "DELETE FROM sqlite_sequence",
                            "INSERT INTO sqlite_sequence VALUES ('s', 1)",
                            "DELETE FROM sqlite_stat1", "PRAGMA cache_size = sqlite_x"})
        EXPECT_EQ(compile(sql), SQLITE_AUTH) << sql;
    // Reading an engine table needs no write grant.
    EXPECT_EQ(compile("SELECT seq FROM sqlite_sequence"), SQLITE_OK);
    // Dropping t passes even though SQLite deletes t's statistics rows itself.
    EXPECT_EQ(compile("DROP TABLE t"), SQLITE_OK);  // SQLite clears t's statistics itself
    // UPDATE on '*' is a write grant, which lets bob update sqlite_sequence.
    grant(PRIV_UPDATE, "*");
    EXPECT_EQ(compile("UPDATE sqlite_sequence SET seq = 0"), SQLITE_OK);
}

TEST_F(AuthorizerTest, TheDatabaseAdministratorOfTheCurrentDatabasePasses) {
    bob_.is_db_admin = 1;
    // Stamping the current generation marks bob's loaded privileges as current, so is_db_admin as
    // set here is what the check sees; a drop with no grant then passes both paths.
    bob_.privilege_stamp = settings.privilege_generation;  // loaded, current database set
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_DROP, "t"), AUTH_ALLOWED);
    EXPECT_EQ(compile("DROP TABLE u"), SQLITE_OK);
}

TEST_F(AuthorizerTest, AUserWithoutGroupsIsDeniedEverything) {
    // Once bob is out of staff, the ADMIN grant to staff no longer reaches him; sqlite_master is
    // still readable.
    ASSERT_EQ(kestrix_exec(rights_, "DELETE FROM UserGroup WHERE userid=3;"), SQLITE_OK);
    grant(PRIV_ADMIN, "*");
    EXPECT_EQ(check_sql_authorization(&bob_, PRIV_SELECT, "t"), AUTH_DENIED);
    EXPECT_EQ(compile("SELECT * FROM sqlite_master"), SQLITE_OK);
}

}  // namespace

// Listings copy the rows of a bound query into a scratch table before they are
// sent; the copy keeps names, declared types, NULLs and quotes.
namespace {

// copy_rows copies the rows of a prepared, bound statement into the scratch table "listing"; here
// it answers 1.
TEST(ListingRows, CopiedWithNamesTypesAndValues) {
    sqlite3* source = nullptr;
    sqlite3* scratch = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &source), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(":memory:", &scratch), SQLITE_OK);
    ASSERT_EQ(kestrix_exec(source,
                           "CREATE TABLE Users (userid INTEGER, username TEXT, password TEXT);"
                           "INSERT INTO Users VALUES (1, 'admin', 'h1'), (2, 'x'' OR ''1''=''1', "
                           "NULL), (3, 'carol', 'h3');"),
              SQLITE_OK);
    {
        // The quoted alias holds an embedded quote to show that column names survive the copy; the
        // block ends rows before the scratch table is read.
        Stmt rows(source,
                  "SELECT username, password AS \"pass\"\"word\", userid FROM Users WHERE userid "
                  ">= ?1 ORDER BY userid;");
        // Binding 2 keeps users 2 and 3, one with an injection-like name and one with a NULL
        // password.
        rows.bind(1, 2);
        ASSERT_EQ(copy_rows(scratch, "listing", rows.get()), 1);
    }
    Stmt check(scratch,
               "SELECT group_concat(quote(username) || '/' || quote(\"pass\"\"word\") || '/' || "
               "typeof(userid), ';') FROM listing;");
    ASSERT_EQ(check.step(), SQLITE_ROW);
    // quote() shows that the text keeps its doubled quotes, the NULL stays NULL and userid keeps
    // integer storage.
    EXPECT_EQ(check.text_at(0), "'x'' OR ''1''=''1'/NULL/integer;'carol'/'h3'/integer");
    Stmt types(scratch, "SELECT group_concat(type) FROM pragma_table_info('listing');");
    ASSERT_EQ(types.step(), SQLITE_ROW);
    // The declared types come from the source columns, including the aliased one.
    EXPECT_EQ(types.text_at(0), "TEXT,TEXT,INTEGER");
    sqlite3_close(scratch);
    sqlite3_close(source);
}

}  // namespace
