// Query results through the real server compared with the same queries run
// in-process: positional ORDER BY and GROUP BY terms next to the hidden rowid
// column, REAL values that keep every bit on the wire, one error form for
// engine errors on every path, and statements sent with the other request
// kind than their nature.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/net_server.h"
#include "support/query_compare.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

// Fixture on a server shared by this class's tests, plus a private in-memory engine database per
// test that gets the same setup script, so each query can be run both ways and compared.
class QueryResults : public SharedServerTest<QueryResults> {
protected:
    void TearDown() override {
        // local_ stays null until open() runs, hence the check before closing it.
        if (local_) sqlite3_close(local_);
        // Anything the server reported on stderr during the test fails it, with that stderr text
        // shown.
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
    // A fresh database `name` on the server and in-process, both set up by `script`.
    Connection open(const std::string& name, const std::vector<std::string>& script) {
        Connection c = server_->login();
        c.execute("CREATE DATABASE " + name);
        c.execute("USE DATABASE " + name);
        c.execute("ENABLE AUTOCOMMIT");
        // The in-process twin is opened here, so each test calls open() once before it touches
        // local_.
        EXPECT_EQ(sqlite3_open(":memory:", &local_), SQLITE_OK);
        for (const std::string& sql : script) {
            c.execute(sql);
            // Every setup statement must succeed in both places, so the two databases start with
            // the same rows in the same rowid order.
            EXPECT_TRUE(exec_ok(local_, sql)) << sql;
        }
        return c;
    }
    // Path of the server's own file for database name, so a test can open it directly.
    std::string file(const std::string& name) const { return server_->dir().file("db/" + name); }
    sqlite3* local_ = nullptr;
};

// u shares the values 1 and 2 with t, only u holds 4 and only t holds 3, so UNION, EXCEPT,
// INTERSECT and the joins each meet rows that match and rows that do not.
const std::vector<std::string> kPositionalSchema = {
    "CREATE TABLE t (a, b TEXT)",
    // Inserted out of order, so that an unsorted answer shows.
    "INSERT INTO t VALUES (2, 'x'), (1, 'y'), (3, 'x'), (1, 'z')",
    "CREATE TABLE u (a, c)",
    "INSERT INTO u VALUES (1, 'one'), (2, 'two'), (4, 'four')",
    "CREATE VIEW v AS SELECT a, b FROM t",
    "CREATE VIEW vg AS SELECT b, count(*) AS n FROM t GROUP BY b",
};

// What a case expects of the hidden rowid column: kYes requires it, kNo forbids it, and kAny
// leaves it unchecked for grouped and aggregate results.
enum class Rowid { kYes, kNo, kAny };

TEST_F(QueryResults, PositionalTermsMeanWhatTheyMeanInTheEngine) {
    Connection c = open("positional", kPositionalSchema);
    const struct {
        const char* sql;
        Rowid rowid;
    } cases[] = {
        {"SELECT a FROM t ORDER BY 1", Rowid::kYes},
        {"SELECT a FROM t ORDER BY 1 DESC", Rowid::kYes},
        {"SELECT ALL a FROM t ORDER BY +1", Rowid::kYes},
        {"SELECT a, -a FROM t ORDER BY 2", Rowid::kYes},
        {"SELECT a, b FROM t ORDER BY 2 DESC, 1", Rowid::kYes},
        {"SELECT * FROM t ORDER BY 2, 1 DESC", Rowid::kYes},
        {"SELECT a AS rowid FROM t ORDER BY rowid", Rowid::kYes},
        {"SELECT a FROM t ORDER BY 1 LIMIT 2", Rowid::kYes},
        {"SELECT a FROM t ORDER BY 1 DESC LIMIT 2 OFFSET 1", Rowid::kYes},
        {"SELECT b, count(*) FROM t GROUP BY 1 ORDER BY 1", Rowid::kAny},
        {"SELECT b, count(*) FROM t GROUP BY 1 HAVING count(*) > 1", Rowid::kAny},
        {"SELECT a, count(*) FROM t GROUP BY 1 ORDER BY 2 DESC, 1", Rowid::kAny},
        {"SELECT count(*) FROM t WHERE a > 9", Rowid::kAny},
        {"SELECT DISTINCT b FROM t ORDER BY 1 DESC", Rowid::kNo},
        {"SELECT a FROM v ORDER BY 1 DESC", Rowid::kNo},
        {"SELECT * FROM vg ORDER BY 2 DESC, 1", Rowid::kNo},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 1 DESC", Rowid::kNo},
        {"SELECT a FROM t UNION ALL SELECT a FROM u ORDER BY 1 LIMIT 3", Rowid::kNo},
        {"SELECT a FROM t EXCEPT SELECT a FROM u ORDER BY 1", Rowid::kNo},
        {"SELECT a FROM t INTERSECT SELECT a FROM u ORDER BY 1", Rowid::kNo},
        {"SELECT t.a, u.c FROM t JOIN u ON t.a = u.a ORDER BY 2", Rowid::kNo},
        {"SELECT a, c FROM t LEFT JOIN u USING (a) ORDER BY 2 DESC, 1", Rowid::kNo},
        // Terms out of range are the engine's errors, with its message.
        {"SELECT a FROM t ORDER BY 2", Rowid::kNo},
        {"SELECT a FROM t ORDER BY 0", Rowid::kNo},
        {"SELECT a FROM t ORDER BY -1", Rowid::kNo},
        {"SELECT a, b FROM t ORDER BY 3", Rowid::kNo},
        {"SELECT a FROM t GROUP BY 2", Rowid::kNo},
        {"SELECT a FROM v ORDER BY 2", Rowid::kNo},
        {"SELECT a FROM t UNION SELECT a FROM u ORDER BY 2", Rowid::kNo},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.sql);
        // The same statement runs in-process and on the server, and the server's answer must match
        // the engine's, whether that is rows or an error.
        QueryOutcome local = run_in_process(local_, tc.sql);
        QueryOutcome remote = run_on_server(c, tc.sql);
        // Every case has an ORDER BY over all its columns, or one row at most.
        std::vector<size_t> all(local.names.size());
        for (size_t i = 0; i < all.size(); ++i) all[i] = i;
        EXPECT_EQ(compare_outcomes(local, remote, all), "");
        if (tc.rowid != Rowid::kAny) {
            EXPECT_EQ(remote.has_rowid, tc.rowid == Rowid::kYes);
        }
        // Only results that both carry a rowid column and were meant to are checked row by row
        // below.
        if (!remote.has_rowid || tc.rowid != Rowid::kYes) continue;
        // The rowid column carries each row's own rowid.
        for (size_t i = 0; i < remote.rows.size(); ++i) {
            // Every kYes case reads from t with t.a as its first result column, even the one that
            // aliases a as rowid, so looking up the reported rowid in t must give back that first
            // value.
            ASSERT_TRUE(remote.rowids[i].has_value());
            QueryOutcome row =
                run_in_process(local_, "SELECT a FROM t WHERE rowid = " + *remote.rowids[i]);
            ASSERT_EQ(row.rows.size(), 1u);
            EXPECT_EQ(row.rows[0][0], remote.rows[i][0]);
        }
    }
    // The rowid travels as column 0, named rowid.
    kestrix::Cursor raw = c.select("SELECT b FROM t ORDER BY 1");
    ASSERT_TRUE(raw.has_rowid);
    ASSERT_EQ(raw.columns.size(), 2u);
    EXPECT_EQ(raw.columns[0].name, "rowid");
    EXPECT_EQ(raw.columns[1].name, "b");
}

// Reinterprets a 64-bit pattern as a double through memcpy, the well-defined way to pun types in
// C++; bits_of(1) is the smallest positive subnormal.
double bits_of(uint64_t bits) {
    double v;
    memcpy(&v, &bits, sizeof(v));
    return v;
}

// Compares bit patterns rather than values, so -0.0 and 0.0 differ here although == calls them
// equal.
bool same_bits(double a, double b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST_F(QueryResults, RealsKeepEveryBitThereAndBack) {
    const struct {
        const char* expression;  // how the value is written into the table
        double value;
    } cases[] = {
        {"0.1 + 0.2", 0.1 + 0.2},
        {"1e-300", 1e-300},
        {"CAST(9007199254740993 AS REAL)", 9007199254740992.0},  // 2^53+1 as real
        {"-0.0", -0.0},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1234567890123.4567", 1234567890123.4567},
        {"total(9007199254740993)", 9007199254740992.0},
        {"2.0", 2.0},
        {"-1.5e-7", -1.5e-7},
        {"4.9406564584124654e-324", bits_of(1)},  // the smallest subnormal
        {"1e999", INFINITY},
        {"-1e999", -INFINITY},
    };
    // r holds the values the server computed, and back holds them again as written from the
    // client's text.
    Connection c = open("reals", {"CREATE TABLE r (id INTEGER PRIMARY KEY, x)",
                                  "CREATE TABLE back (id INTEGER PRIMARY KEY, x)"});
    for (size_t i = 0; i < std::size(cases); ++i)
        c.execute("INSERT INTO r SELECT " + std::to_string(i) + ", " + cases[i].expression);
    kestrix::Cursor got = c.select("SELECT id, x FROM r ORDER BY id");
    // ORDER BY id puts case i at row i, and x sits at index 2 because the rowid column comes
    // first.
    ASSERT_EQ(got.rows.size(), std::size(cases));
    // Infinities are written back as 1e999 or -1e999, because their text, Inf, would be an
    // identifier in SQL and not a number.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].expression);
        const std::string text = got.rows[i][2].value_or("NULL");
        EXPECT_TRUE(same_bits(strtod(text.c_str(), nullptr), cases[i].value)) << text;
        // Without '.', 'e' or 'I', the text would read back as an INTEGER and the round trip would
        // change the storage class.
        EXPECT_NE(text.find_first_of(".eI"), std::string::npos) << text << " reads as a REAL";
        // Written back as the client read it, the value is the same double.
        c.execute("INSERT INTO back VALUES (" + std::to_string(i) + ", " +
                  (std::isinf(cases[i].value) ? (cases[i].value < 0 ? "-1e999" : "1e999") : text) +
                  ")");
    }
    // Row 7 (2.0) must keep its ".0", row 3 must keep the sign of -0.0, and row 0 needs 17
    // significant digits to be exact.
    EXPECT_EQ(got.rows[7][2], "2.0");
    EXPECT_EQ(got.rows[3][2], "-0.0");
    EXPECT_EQ(got.rows[0][2], "0.30000000000000004");

    // The server's file is opened directly, so the check sees the stored doubles and not the
    // server's text.
    sqlite3* db = open_with_key(file("reals"), nullptr);
    ASSERT_NE(db, nullptr);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT r.x, back.x FROM r JOIN back USING (id) ORDER BY id",
                                 -1, &st, nullptr),
              SQLITE_OK);
    size_t n = 0;
    for (; sqlite3_step(st) == SQLITE_ROW; ++n) {
        SCOPED_TRACE(cases[n].expression);
        // back.x must be stored as FLOAT: the client's text was parsed as REAL, not kept as TEXT
        // or turned into INTEGER.
        EXPECT_EQ(sqlite3_column_type(st, 1), SQLITE_FLOAT);
        // Column 0 shows the server stored the expression's exact double; column 1 shows the trip
        // through text lost no bit.
        EXPECT_TRUE(same_bits(sqlite3_column_double(st, 0), cases[n].value));
        EXPECT_TRUE(same_bits(sqlite3_column_double(st, 1), cases[n].value));
    }
    // The join must pair every case, since a missing back row would leave n short.
    EXPECT_EQ(n, std::size(cases));
    sqlite3_finalize(st);
    sqlite3_close_v2(db);
}

// The error code a request kind gives for a statement (0: none).
int select_code(Connection& c, const std::string& sql, std::string* message = nullptr) {
    // On success this returns 0 and leaves *message untouched, so callers start with an empty
    // string; engine errors arrive as kestrix::Error carrying both code and text.
    try {
        c.select(sql);
    } catch (const kestrix::Error& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return 0;
}

int execute_code(Connection& c, const std::string& sql, std::string* message = nullptr) {
    // Same as select_code, but the statement goes as an EXECUTE request, so the two paths can be
    // compared on one statement.
    try {
        c.execute(sql);
    } catch (const kestrix::Error& e) {
        if (message) *message = e.what();
        return e.code();
    }
    return 0;
}

TEST_F(QueryResults, EngineErrorsHaveOneFormOnEveryPath) {
    Connection c = open("errors", {"CREATE TABLE k (id INTEGER PRIMARY KEY, v NOT NULL)",
                                   "INSERT INTO k VALUES (1, 'a')"});
    const struct {
        const char* sql;
        int code;
        const char* message;
    } cases[] = {
        {"SELECT * FROM nosuch", SQLITE_ERROR, "no such table: nosuch"},
        {"INSERT INTO nosuch VALUES (1)", SQLITE_ERROR, "no such table: nosuch"},
        {"SELECT nope FROM k", SQLITE_ERROR, "no such column: nope"},
        {"INSERT INTO k VALUES (1, 'b')", SQLITE_CONSTRAINT, "UNIQUE constraint failed: k.id"},
        {"INSERT INTO k VALUES (2, NULL) RETURNING id", SQLITE_CONSTRAINT,
         "NOT NULL constraint failed: k.v"},
        {"SELECT zeroblob(2000000000)", SQLITE_TOOBIG, "string or blob too big"},
    };
    // Every statement fails, so running it twice leaves k unchanged and the second run meets the
    // same error; zeroblob(2000000000) is over SQLite's default length limit of 1000000000, hence
    // SQLITE_TOOBIG.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.sql);
        std::string by_select, by_execute;
        EXPECT_EQ(select_code(c, tc.sql, &by_select), tc.code);
        EXPECT_EQ(by_select, tc.message);
        EXPECT_EQ(execute_code(c, tc.sql, &by_execute), tc.code);
        EXPECT_EQ(by_execute, tc.message);
        // The local run shows the expected code is the engine's own and not one the server made
        // up.
        EXPECT_EQ(run_in_process(local_, tc.sql).code, tc.code) << "the engine's own code";
    }
}

TEST_F(QueryResults, StatementsRunOnceWhicheverRequestCarriesThem) {
    Connection c = open("kinds", {"CREATE TABLE k (v)"});
    // A query sent as EXECUTE runs to its end; its rows are dropped.
    EXPECT_EQ(execute_code(c, "SELECT * FROM k"), 0);
    EXPECT_EQ(execute_code(c,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                           "WHERE i < 5000) SELECT count(*) FROM n"),
              0);
    EXPECT_EQ(execute_code(c, "VALUES (1), (2)"), 0);
    // Statements without result columns sent as SELECT run once and answer no columns.
    for (const char* sql :
         {"WITH x(v) AS (VALUES (1), (2)) INSERT INTO k SELECT v FROM x", "PRAGMA user_version = 7",
          "CREATE TABLE made (a)", "UPDATE k SET v = v * 10"}) {
        SCOPED_TRACE(sql);
        // Each of these must come back as an empty cursor, with no columns and no rows.
        kestrix::Cursor none = c.select(sql);
        EXPECT_TRUE(none.columns.empty());
        EXPECT_TRUE(none.rows.empty());
    }
    // The CTE inserted 1 and 2 and the UPDATE multiplied them by ten, giving 10 and 20; a second
    // INSERT would give four rows, and a second UPDATE would give 100 and 200.
    kestrix::Cursor rows = c.select("SELECT v FROM k ORDER BY v");
    ASSERT_EQ(rows.rows.size(), 2u);
    EXPECT_EQ(rows.rows[0][1], "10");
    EXPECT_EQ(rows.rows[1][1], "20");
    EXPECT_EQ(c.select("PRAGMA user_version").rows.at(0).at(0), "7");
    // back() picks count(*) whether or not a rowid column precedes it; 0 shows that made exists
    // and is empty.
    EXPECT_EQ(c.select("SELECT count(*) FROM made").rows.at(0).back(), "0");
    // RETURNING rows come back to a SELECT request.
    kestrix::Cursor returned = c.select("INSERT INTO k VALUES (3), (4) RETURNING v * 2 AS d");
    // The RETURNING result has only its own column d, with no rowid in front; 3 and 4 come back
    // doubled as 6 and 8.
    ASSERT_EQ(returned.columns.size(), 1u);
    EXPECT_EQ(returned.columns[0].name, "d");
    ASSERT_EQ(returned.rows.size(), 2u);
    EXPECT_EQ(returned.rows[1][0], "8");
    // Four rows in all, the two updated ones plus 3 and 4, so the INSERT ran once even though it
    // also returned rows.
    EXPECT_EQ(c.select("SELECT count(*) FROM k").rows.at(0).back(), "4");
}

TEST_F(QueryResults, TableInfoOfAMissingTableIsAnError) {
    Connection c = open("info", {"CREATE TABLE k (v)", "CREATE VIEW kv AS SELECT v FROM k"});
    EXPECT_EQ(c.select("SHOW TABLE INFO kv").rows.size(), 1u);
    std::string message;
    // A missing name gives SQLITE_ERROR with the engine's wording, the same form the error test
    // checks.
    EXPECT_EQ(select_code(c, "SHOW TABLE INFO nosuch", &message), SQLITE_ERROR);
    EXPECT_EQ(message, "no such table: nosuch");
}

}  // namespace

namespace {

// The rows of a one-reply SELECT sent with `flags`, and the reply flags.
kestrix::Cursor select_with_flags(Connection& c, const std::string& sql, uint8_t flags,
                                  uint8_t* reply_flags) {
    // The request is built by hand so the flags byte can be set freely.
    kestrix::Request r;
    r.command = kestrix::cmd::kSelect;
    r.flags = flags;
    r.fields = {kestrix::text_field(sql)};
    kestrix::Reply rep = c.call(r);
    *reply_flags = rep.header.flags;
    kestrix::Cursor out;
    // Only this one reply is decoded, marked as the first part, so the SQL must fit in one reply.
    kestrix::decode_cursor_part(rep.payload, rep.header.rows, rep.header.columns, rep.header.flags,
                                true, out);
    return out;
}

}  // namespace

TEST_F(QueryResults, TypedValuesNameEachValuesStorageClassOnlyWhenAskedFor) {
    Connection c = open("typed", {"CREATE TABLE t (v)",
                                  "INSERT INTO t VALUES (7), (1.5), ('1.5'), (x'00ff'), (NULL)"});
    const std::string sql = "SELECT DISTINCT v FROM t";
    uint8_t flags = 0;
    // Without the flag, the reply must not set 0x02, and values come back as bare text.
    kestrix::Cursor plain = select_with_flags(c, sql, 0, &flags);
    EXPECT_EQ(flags & 0x02, 0);
    ASSERT_EQ(plain.rows.size(), 5u);
    // The REAL 1.5 and the TEXT '1.5' look the same as plain text; DISTINCT keeps both, since the
    // engine does not count them equal, and, as in the positional cases, gives no rowid column.
    EXPECT_EQ(plain.rows[1][0].value_or("?"), "1.5");
    EXPECT_EQ(plain.rows[2][0].value_or("?"), "1.5");

    // With 0x02 asked for, the reply echoes it, and each non-NULL value gains one leading byte;
    // NULL stays absent.
    kestrix::Cursor typed = select_with_flags(c, sql, 0x02, &flags);
    EXPECT_EQ(flags & 0x02, 0x02);
    ASSERT_EQ(typed.rows.size(), 5u);
    // The two 1.5 values now differ only in their leading byte; the blob holds a zero byte, so its
    // string is built with an explicit length of 3.
    const std::vector<std::optional<std::string>> expected = {std::string("\x01"
                                                                          "7"),
                                                              std::string("\x02"
                                                                          "1.5"),
                                                              std::string("\x03"
                                                                          "1.5"),
                                                              std::string("\x04\x00\xff", 3),
                                                              std::nullopt};
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(typed.rows[i][0], expected[i]) << i;
}

namespace {

// One VM bind request with the request flags `flags`; its reply code.
int bind_with_flags(Connection& c, int index, uint8_t type, const std::string& value,
                    uint8_t flags) {
    kestrix::Request r;
    r.command = 51;  // VM bind
    r.bind_type = type;
    r.bind_index = static_cast<uint16_t>(index);
    r.flags = flags;
    r.fields = {value};
    // Returns the raw reply code, where 0 means the bind was accepted.
    return c.roundtrip(r).header.code;
}

}  // namespace

TEST_F(QueryResults, TypedBindsBindNumbersAsNumbersOnlyWhenAskedFor) {
    Connection c = open("typedbind", {"CREATE TABLE t (k INTEGER PRIMARY KEY, v)"});
    // 1/3 has no short exact decimal, so only a text carrying every bit can compare equal to it
    // later.
    const double third = 1.0 / 3.0;
    const struct {
        uint8_t flags;
        uint8_t type;
        std::string text;
        const char* typeof_v;
    } cases[] = {
        {0x02, 8, "9223372036854775807", "integer"},
        {0x02, 1, "-42", "integer"},
        {0x02, 2, kestrix::real_text(third), "real"},
        {0x02, 2, "1e3", "real"},
        {0x02, 1, "12abc", "text"},                 // not a number: the text as sent
        {0x02, 8, "99999999999999999999", "text"},  // beyond 64 bits
        {0x02, 2, "nan", "text"},
        {0x02, 3, "42", "text"},  // a text stays text
        {0x00, 8, "42", "text"},  // without the flag: the text, as before
        {0x00, 2, "2.5", "text"},
    };
    // k counts up, so each case gets its own primary key from 1 to 10, and ORDER BY k restores
    // case order.
    int k = 0;
    for (const auto& tc : cases) {
        kestrix::PreparedStatement st(
            c, "INSERT INTO t (k, v) VALUES (" + std::to_string(++k) + ", ?1)");
        // The raw bind request goes out while st is open, between preparing and executing it.
        ASSERT_EQ(bind_with_flags(c, 1, tc.type, tc.text, tc.flags), 0) << tc.text;
        st.execute();
        st.close();
    }
    // DISTINCT keeps the rowid column out, so index 1 is typeof(v) and index 2 is the equality
    // test against the exact text of 1/3.
    kestrix::Cursor rows = c.select(
        "SELECT DISTINCT k, typeof(v), v = " + kestrix::real_text(third) + " FROM t ORDER BY k");
    ASSERT_EQ(rows.rows.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rows.rows[i][1].value_or("?"), cases[i].typeof_v) << cases[i].text;
    // Row 2 is the REAL bind of 1/3; a result of 1 means the stored double equals the one its
    // exact literal parses to.
    EXPECT_EQ(rows.rows[2][2].value_or("?"), "1");  // the double arrived bit for bit
}
