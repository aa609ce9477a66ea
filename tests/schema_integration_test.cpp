// Schema inspection through the real server: tables and indexes of the
// current or a named database, column descriptions in both forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/net_server.h"

namespace {

using kestrix::Connection;
using V = std::vector<std::string>;

// SchemaTag is only declared; it serves as the template argument that names this fixture.
struct SchemaTag;
using Schema = SharedServerTest<SchemaTag>;

// Returns column i of every row, counting past the leading rowid column when the cursor has one;
// NULL values become "<null>".
V column(const kestrix::Cursor& cur, size_t i) {
    V out;
    size_t base = cur.has_rowid ? 1 : 0;
    for (const auto& row : cur.rows) out.push_back(row[base + i].value_or("<null>"));
    return out;
}

// Builds a database with several declared column types, an index and a kestrix_temp_ table. It
// also adds an AUTOINCREMENT table, which makes SQLite add sqlite_sequence. Everything is
// committed before other connections inspect it.
Connection prepared(NetServer& server, const std::string& db) {
    Connection c = server.login();
    c.execute("CREATE DATABASE " + db);
    c.execute("USE DATABASE " + db);
    c.execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(30) NOT NULL, note TEXT, raw, price "
        "REAL)");
    c.execute("CREATE INDEX t_name ON t(name)");
    c.execute("CREATE TABLE kestrix_temp_1 (a)");
    c.execute("CREATE TABLE other (x INTEGER PRIMARY KEY AUTOINCREMENT)");  // makes sqlite_sequence
    c.execute("COMMIT");
    return c;
}

TEST_F(Schema, TablesAndIndexes) {
    Connection c = prepared(*server_, "s1");
    // Only user tables are listed; kestrix_temp_1 and sqlite_sequence are left out.
    EXPECT_EQ(column(c.select("SHOW TABLES"), 0), (V{"t", "other"}));
    // Column 1 of the index listing holds the index name.
    EXPECT_EQ(column(c.select("SHOW INDEXES FOR TABLE t"), 1), (V{"t_name"}));
    EXPECT_EQ(column(c.select("SHOW TABLES FOR DATABASE *"), 0), (V{"t", "other"}));
    EXPECT_EQ(column(c.select("SHOW INDEXES FOR DATABASE s1"), 0), (V{"t_name"}));

    Connection fresh = server_->login();
    // * means the current database, so a connection that has not chosen one gets 7015.
    EXPECT_EQ(error_code_of([&] { fresh.select("SHOW TABLES FOR DATABASE *"); }), 7015);
    EXPECT_EQ(column(fresh.select("SHOW TABLES FOR DATABASE s1"), 0), (V{"t", "other"}));
    // An unknown database is reported with 7007, and no file is created for it.
    EXPECT_EQ(error_code_of([&] { fresh.select("SHOW TABLES FOR DATABASE nothing"); }), 7007);
    EXPECT_EQ(error_code_of([&] { fresh.select("SHOW TABLES FOR DATABASE 'x'' OR ''1'"); }), 7015);
    EXPECT_FALSE(std::filesystem::exists(server_->dir().file("db/nothing")));
}

TEST_F(Schema, ColumnDescriptions) {
    Connection c = prepared(*server_, "s2");
    kestrix::Cursor info = c.select("SHOW TABLE INFO t");
    EXPECT_EQ(column(info, 1), (V{"id", "name", "note", "raw", "price"}));
    for (const char* missing : {"SHOW TABLE INFO missing", "SHOW TABLE INFO TARNIC missing"}) {
        SCOPED_TRACE(missing);
        try {
            c.select(missing);
            ADD_FAILURE() << "a missing table was described";
        } catch (const kestrix::Error& e) {
            // A missing table gives SQLite's error code 1 and its message in both forms.
            EXPECT_EQ(e.code(), 1);
            EXPECT_STREQ(e.what(), "no such table: missing");
        }
    }

    // The TARNIC form lists one row per column, with the column name first.
    kestrix::Cursor tarnic = c.select("SHOW TABLE INFO TARNIC t");
    EXPECT_EQ(column(tarnic, 0), (V{"id", "name", "note", "raw", "price"}));
    EXPECT_EQ(column(tarnic, 1), (V{"3", "5", "5", "5", "7"}));  // FieldType
    EXPECT_EQ(column(tarnic, 2), (V{"1", "0", "0", "0", "0"}));  // IsPrimary
    EXPECT_EQ(column(tarnic, 3), (V{"0", "1", "0", "0", "0"}));  // NotNULL
    // No length is reported, not even 30 for name VARCHAR(30).
    EXPECT_EQ(column(tarnic, 4), (V{"0", "0", "0", "0", "0"}));  // Length
}

}  // namespace
