// Generated queries through the real server and in-process, compared: for a
// few seeds, a small random schema (typed and untyped columns, an index, a
// table without rowid, views with and without GROUP BY) and a few hundred
// queries over it - expressions with NULLs and every storage class, WHERE,
// DISTINCT, ORDER BY and GROUP BY by name and by position, HAVING,
// LIMIT/OFFSET, joins, compound selects, aggregates and some that must fail.
// Each must give the same rows (in the order an ORDER BY fixes), column names
// and types, and errors as the engine run in-process. A failure names its seed
// and query.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/net_server.h"
#include "support/query_compare.h"
#include "support/settings_db.h"

namespace {

using kestrix::Connection;

// One generated statement and, when it ends in an ORDER BY, the zero-based indices of the output
// columns it sorts by, in sort priority; order stays empty when no ORDER BY was emitted, including
// every failing() query.
struct GeneratedQuery {
    std::string sql;
    // These are zero-based indices into the select list, while the SQL text names positions from
    // 1, so index 0 appears as "ORDER BY 1".
    std::optional<std::vector<size_t>> order;  // output columns an ORDER BY sorts by
};

// A table or view the queries read, with its columns.
struct Source {
    std::string name;
    std::vector<std::string> columns;
    // Only the view v1 sets this false, because it has no i, so aggregates over it sum k instead.
    bool has_i = false;  // the integer-only column i, for sums
};

// One output column of a SELECT: its expression and the name to order by.
struct Output {
    std::string expr;
    std::string name;  // alias, or "" when only its position can name it
};

// Every choice comes from the single seeded rng_, so a seed always reproduces the same schema and
// query sequence. schema() must run before next(), since the query builders draw from tables_ and
// sources_, which only schema() fills.
class QueryGenerator {
public:
    explicit QueryGenerator(uint32_t seed) : rng_(seed) {}

    std::vector<std::string> schema();
    GeneratedQuery next();

private:
    // Returns a value in [0, n) by taking the generator output modulo n, so n must be nonzero;
    // pick(3) gives 0, 1 or 2.
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    // True when the draw modulo 100 falls below percent, so chance(30) holds for residues 0 to 29,
    // about 30% of draws.
    bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
    template <typename T>
    const T& any(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    std::string literal();
    std::string value_for(const std::string& column, size_t row, bool keyed);
    std::string expr(const std::vector<std::string>& cols, int depth);
    std::string condition(const std::vector<std::string>& cols);
    std::vector<Output> outputs(const std::vector<std::string>& cols, size_t n);
    std::string select_list(const std::vector<Output>& outs);
    std::string order_by(const std::vector<Output>& outs, bool all, GeneratedQuery* q);
    std::string limit(bool ordered_fully);

    GeneratedQuery simple();
    GeneratedQuery aggregate();
    GeneratedQuery join();
    GeneratedQuery compound();
    GeneratedQuery failing();

    // Each helper consumes draws from this one engine in call order, so inserting or removing a
    // draw anywhere shifts every later schema and query for that seed.
    std::mt19937 rng_;
    std::vector<Source> tables_;
    std::vector<Source> sources_;  // tables and views
};

// No integer equals a real of the pool, so that which of two equal values an
// operation keeps never shows.
const std::vector<std::string> kPool = {
    "NULL",
    "NULL",
    "0",
    "1",
    "-1",
    "2",
    "7",
    "42",
    "9007199254740993",
    "-9223372036854775808",
    "0.5",
    "-2.25",
    "0.1",
    "1e-300",
    "1.5e300",
    "0.30000000000000004",
    "1e15",
    "123456.789",
    "'a'",
    "'B'",
    "''",
    "'abc'",
    "'10'",
    "' 5'",
    "x'00ff'",
    "x''",
};
// The empty entry yields a column with no declared type, giving the untyped columns alongside the
// various declared affinities.
const std::vector<std::string> kTypes = {"",        "INTEGER", "REAL",        "TEXT",
                                         "BLOB",    "NUMERIC", "VARCHAR(10)", "DOUBLE",
                                         "BOOLEAN", "DATE",    "FLOAT"};

std::string QueryGenerator::literal() {
    return any(kPool);
}

std::string QueryGenerator::value_for(const std::string& column, size_t row, bool keyed) {
    // In the keyed table k is the row number, so the primary key stays unique. Elsewhere k is 0 to
    // 4 or NULL, which gives duplicates for joins on k and for GROUP BY k.
    if (column == "k")
        return keyed ? std::to_string(row) : chance(15) ? "NULL" : std::to_string(pick(5));
    if (column == "i") {
        if (chance(15)) return "NULL";
        // Usually an integer from -5 to 5, since pick(11) - 5 maps 0 to -5 and 10 to 5;
        // occasionally plus or minus 1099511627776, with NULL 15% of the time.
        return chance(10) ? (chance(50) ? "1099511627776" : "-1099511627776")
                          : std::to_string(static_cast<int>(pick(11)) - 5);
    }
    return literal();
}

std::vector<std::string> QueryGenerator::schema() {
    std::vector<std::string> sql;
    // Two or three tables; t2 exists only when ntables is 3, and only t2 can be keyed.
    const size_t ntables = 2 + pick(2);
    for (size_t t = 0; t < ntables; ++t) {
        Source s{"t" + std::to_string(t), {"k", "i"}, true};
        const bool keyed = t == 2 && chance(60);  // WITHOUT ROWID needs a key
        std::string ddl = "CREATE TABLE " + s.name + " (k INTEGER" + (keyed ? " PRIMARY KEY" : "") +
                          ", i INTEGER";
        // Adds one to three extra columns c1..cn, each with a random declared type. c1 always
        // exists, which the index and view v0 rely on.
        for (size_t c = 1, n = 1 + pick(3); c <= n; ++c) {
            s.columns.push_back("c" + std::to_string(c));
            ddl += ", " + s.columns.back() + " " + any(kTypes);
        }
        sql.push_back(ddl + ")" + (keyed ? " WITHOUT ROWID" : ""));
        // Zero to ten rows. A table that gets zero rows gets no INSERT at all, because a VALUES
        // list needs at least one row.
        if (const size_t rows = pick(11); rows > 0) {
            std::string insert = "INSERT INTO " + s.name + " VALUES ";
            for (size_t r = 0; r < rows; ++r) {
                insert += r ? ", (" : "(";
                for (size_t c = 0; c < s.columns.size(); ++c)
                    insert += (c ? ", " : "") + value_for(s.columns[c], r, keyed);
                insert += ")";
            }
            sql.push_back(insert);
        }
        if (chance(50)) sql.push_back("CREATE INDEX " + s.name + "_c1 ON " + s.name + " (c1)");
        tables_.push_back(s);
    }
    // Both views read t0 and t1, which always exist because ntables is at least 2.
    sql.push_back("CREATE VIEW v0 AS SELECT k, i, c1 FROM t0 WHERE i IS NOT NULL");
    sql.push_back("CREATE VIEW v1 AS SELECT k, count(*) AS n, total(i) AS s FROM t1 GROUP BY k");
    sources_ = tables_;
    sources_.push_back({"v0", {"k", "i", "c1"}, true});
    // v1 lists its aggregate aliases n and s as columns, so queries can select, filter and group
    // on them like ordinary columns.
    sources_.push_back({"v1", {"k", "n", "s"}, false});
    return sql;
}

std::string QueryGenerator::expr(const std::vector<std::string>& cols, int depth) {
    // depth caps the nesting. A leaf is produced at depth 0 or 30% of the time, and a leaf is a
    // column 75% of the time and otherwise a pool literal.
    if (depth <= 0 || chance(30)) return chance(75) ? any(cols) : literal();
    // Both operands are generated before the switch, so unary forms still consume the draws for b
    // and the sequence stays the same whatever case follows.
    const std::string a = expr(cols, depth - 1);
    const std::string b = expr(cols, depth - 1);
    static const std::vector<std::string> kBinary = {
        "+", "-", "*", "/", "%", "||", "<", "<=", "=", "<>", ">", "AND", "OR", "IS", "IS NOT"};
    // Cases 0 to 10 are fixed forms, and the default, reached only by 11, applies one of the
    // binary operators to a and b.
    switch (pick(12)) {
        case 0:
            return "(- " + a + ")";
        case 1:
            return "(NOT " + a + ")";
        case 2:
            return "CASE WHEN " + a + " THEN " + b + " ELSE " + literal() + " END";
        case 3:
            return "coalesce(" + a + ", " + b + ")";
        case 4:
            return any(std::vector<std::string>{"length", "typeof", "upper", "abs", "quote"}) +
                   "(" + a + ")";
        case 5:
            return "substr(" + a + ", 1, 2)";
        case 6:
            // Rounds to 0, 1 or 2 digits.
            return "round(" + a + ", " + std::to_string(pick(3)) + ")";
        case 7:
            return "CAST(" + a + " AS " +
                   any(std::vector<std::string>{"INTEGER", "REAL", "TEXT", "NUMERIC"}) + ")";
        case 8:
            return "(" + a + " BETWEEN " + b + " AND " + literal() + ")";
        case 9:
            return "(" + a + " IN (" + literal() + ", " + literal() + "))";
        case 10:
            return "(" + a + " IS NULL)";
        default:
            return "(" + a + " " + any(kBinary) + " " + b + ")";
    }
}

std::string QueryGenerator::condition(const std::vector<std::string>& cols) {
    // The condition is an arbitrary depth-2 expression, so it can be NULL, text or a blob as well
    // as an integer.
    return " WHERE " + expr(cols, 2);
}

std::vector<Output> QueryGenerator::outputs(const std::vector<std::string>& cols, size_t n) {
    std::vector<Output> outs;
    for (size_t j = 0; j < n; ++j) {
        // Half the outputs are bare columns and half depth-2 expressions.
        const std::string e = chance(50) ? any(cols) : expr(cols, 2);
        // About 70% get the alias oN. An empty name marks an output that ORDER BY and GROUP BY can
        // reach only by position.
        outs.push_back({e, chance(70) ? "o" + std::to_string(j) : ""});
    }
    return outs;
}

std::string QueryGenerator::select_list(const std::vector<Output>& outs) {
    std::string list;
    for (size_t j = 0; j < outs.size(); ++j) {
        list += (j ? ", " : "") + outs[j].expr;
        if (!outs[j].name.empty()) list += " AS " + outs[j].name;
    }
    return list;
}

// ORDER BY over some (or, with `all`, every) output column, each named by its
// position or its alias.
std::string QueryGenerator::order_by(const std::vector<Output>& outs, bool all, GeneratedQuery* q) {
    std::vector<size_t> cols(outs.size());
    for (size_t j = 0; j < cols.size(); ++j) cols[j] = j;
    // A random permutation of the output indices sets which columns sort and in what priority.
    std::shuffle(cols.begin(), cols.end(), rng_);
    // Without all, only a prefix of 1 to size entries is kept. For example, with three outputs and
    // pick(3) = 1, the first two shuffled columns remain.
    if (!all) cols.resize(1 + pick(cols.size()));
    std::string text = " ORDER BY ";
    for (size_t n = 0; n < cols.size(); ++n) {
        const Output& o = outs[cols[n]];
        text +=
            (n ? ", " : "") + (o.name.empty() || chance(50) ? std::to_string(cols[n] + 1) : o.name);
        text += any(
            std::vector<std::string>{"", "", " DESC", " ASC", " DESC NULLS FIRST", " NULLS LAST"});
    }
    // Records the sorted columns in the same order as the ORDER BY terms, which is what tells the
    // comparison which row order is fixed.
    q->order = cols;
    return text;
}

// LIMIT/OFFSET only where an ORDER BY over every column decides which rows remain.
std::string QueryGenerator::limit(bool ordered_fully) {
    if (!ordered_fully || !chance(40)) return "";
    std::string text = " LIMIT " + std::to_string(pick(6));
    if (chance(50)) text += " OFFSET " + std::to_string(pick(4));
    return text;
}

// The select list reads a single table or view. DISTINCT is chosen 15% of the time, and ALL is
// chosen in 10% of the remaining cases.
GeneratedQuery QueryGenerator::simple() {
    GeneratedQuery q;
    const Source& src = any(sources_);
    const std::vector<Output> outs = outputs(src.columns, 1 + pick(3));
    q.sql = std::string("SELECT ") +
            (chance(15)   ? "DISTINCT "
             : chance(10) ? "ALL "
                          : "") +
            select_list(outs) + " FROM " + src.name;
    if (chance(50)) q.sql += condition(src.columns);
    const bool all = chance(50);
    // all is drawn even when no ORDER BY follows, and limit() is appended only together with
    // order_by(), so LIMIT never appears without an ORDER BY.
    if (chance(65)) q.sql += order_by(outs, all, &q) + limit(all);
    return q;
}

GeneratedQuery QueryGenerator::aggregate() {
    GeneratedQuery q;
    const Source& src = any(sources_);
    std::vector<Output> outs;
    // Zero to two grouping columns come first in outs, so GROUP BY positions 1..groups refer to
    // exactly those.
    const size_t groups = pick(3);
    for (size_t j = 0; j < groups; ++j)
        outs.push_back({any(src.columns), chance(60) ? "g" + std::to_string(j) : ""});
    // Falls back to k on v1, which has no i.
    const std::string summed = src.has_i ? "i" : "k";
    const std::vector<std::string> aggs = {"count(*)",
                                           "count(" + any(src.columns) + ")",
                                           "min(" + any(src.columns) + ")",
                                           "max(" + any(src.columns) + ")",
                                           "sum(" + summed + ")",
                                           "total(" + summed + ")",
                                           "avg(" + summed + ")"};
    for (size_t j = 0, n = 1 + pick(2); j < n; ++j)
        outs.push_back({any(aggs), chance(60) ? "a" + std::to_string(j) : ""});
    q.sql = "SELECT " + select_list(outs) + " FROM " + src.name;
    if (chance(40)) q.sql += condition(src.columns);
    if (groups > 0) {
        q.sql += " GROUP BY ";
        for (size_t j = 0; j < groups; ++j) {
            // Each grouping term is its position, its alias, or, when unnamed, the column text
            // itself, with the position chosen half the time.
            const std::string by = chance(50)             ? std::to_string(j + 1)
                                   : outs[j].name.empty() ? outs[j].expr
                                                          : outs[j].name;
            q.sql += (j ? ", " : "") + by;
        }
        // HAVING is added only under GROUP BY, with a threshold of 1 or 2 rows.
        if (chance(30)) q.sql += " HAVING count(*) >= " + std::to_string(1 + pick(2));
    }
    // Aggregate queries that sort always sort by every output column, so any LIMIT/OFFSET keeps a
    // well-defined set of rows.
    if (chance(70)) q.sql += order_by(outs, true, &q) + limit(true);
    return q;
}

GeneratedQuery QueryGenerator::join() {
    GeneratedQuery q;
    // The left side is always a base table, while the right may be a view. Columns are qualified
    // with the aliases x and y, so names shared by both sides stay distinct.
    const Source& a = any(tables_);
    const Source& b = any(sources_);
    std::vector<std::string> cols;
    for (const std::string& c : a.columns) cols.push_back("x." + c);
    for (const std::string& c : b.columns) cols.push_back("y." + c);
    std::vector<Output> outs = outputs(cols, 1 + pick(3));
    // Every join output is renamed oN, overriding the unnamed choice made in outputs().
    for (size_t j = 0; j < outs.size(); ++j) outs[j].name = "o" + std::to_string(j);
    q.sql = "SELECT " + select_list(outs) + " FROM " + a.name + " AS x " +
            (chance(50) ? "LEFT JOIN " : "JOIN ") + b.name + " AS y ON x.k = y.k";
    if (chance(40)) q.sql += condition(cols);
    const bool all = chance(50);
    if (chance(60)) q.sql += order_by(outs, all, &q) + limit(all);
    return q;
}

GeneratedQuery QueryGenerator::compound() {
    GeneratedQuery q;
    // Both arms get the same count n of columns, so the compound lines up column for column.
    const size_t n = 1 + pick(2);
    const Source& left = any(sources_);
    const Source& right = any(sources_);
    std::vector<Output> outs = outputs(left.columns, n);
    // The left arm's aliases name the compound's columns, and they are what order_by() can refer
    // to by name.
    for (size_t j = 0; j < n; ++j) outs[j].name = "o" + std::to_string(j);
    q.sql = "SELECT " + select_list(outs) + " FROM " + left.name;
    if (chance(30)) q.sql += condition(left.columns);
    q.sql += " " + any(std::vector<std::string>{"UNION", "UNION ALL", "INTERSECT", "EXCEPT"}) +
             " SELECT " + select_list(outputs(right.columns, n)) + " FROM " + right.name;
    if (chance(30)) q.sql += condition(right.columns);
    const bool all = chance(60);
    if (chance(60)) q.sql += order_by(outs, all, &q) + limit(all);
    return q;
}

// Queries the engine refuses, at compile time or while stepping.
GeneratedQuery QueryGenerator::failing() {
    const Source& src = any(sources_);
    const std::string col = any(src.columns);
    const std::vector<std::string> texts = {
        "SELECT " + col + " FROM " + src.name + " ORDER BY 2",
        "SELECT " + col + ", k FROM " + src.name + " ORDER BY 1, 3 DESC",
        "SELECT " + col + " FROM " + src.name + " ORDER BY 0",
        "SELECT " + col + " FROM " + src.name + " GROUP BY 2",
        "SELECT nosuch FROM " + src.name,
        "SELECT " + col + " FROM nosuch",
        "SELECT " + col + " FROM " + src.name + " UNION SELECT k, i FROM t0",
        "SELECT x.k FROM t0 AS x JOIN t1 AS y ON k = y.k",  // ambiguous
        "SELECT sum(9223372036854775807) FROM t0, t1",      // overflow while stepping
        "SELECT abs(-9223372036854775807 - 1 + " + std::to_string(pick(2)) + ") FROM " + src.name,
    };
    // Failing queries carry no order, since a rejected statement produces no rows to arrange.
    return {any(texts), std::nullopt};
}

GeneratedQuery QueryGenerator::next() {
    // Out of 20 draws, 2 give failing queries (10%), 3 joins, 3 compounds, 4 aggregates, and the
    // remaining 8 (40%) simple selects.
    switch (pick(20)) {
        case 0:
        case 1:
            return failing();
        case 2:
        case 3:
        case 4:
            return join();
        case 5:
        case 6:
        case 7:
            return compound();
        case 8:
        case 9:
        case 10:
        case 11:
            return aggregate();
        default:
            return simple();
    }
}

class QueryDifferential : public SharedServerTest<QueryDifferential> {
protected:
    void TearDown() override {
        // After each test, any reports on the server's stderr fail it, and the server's captured
        // error output is printed alongside.
        EXPECT_FALSE(server_->stderr_has_reports()) << server_->process().err();
    }
};

TEST_F(QueryDifferential, GeneratedQueriesGiveTheEnginesAnswers) {
    constexpr size_t kQueriesPerSeed = 250;
    size_t compared = 0, failures = 0, with_rowid = 0;
    // Fixed seeds keep every run reproducible. A failure message gives the seed and query index
    // needed to regenerate it.
    for (uint32_t seed : {11u, 23u, 42u, 77u, 1234u, 9001u}) {
        QueryGenerator gen(seed);
        Connection c = server_->login();
        // Each seed gets its own database, so the t0..t2 and view names from different seeds never
        // meet on the server.
        const std::string db = "diff" + std::to_string(seed);
        c.execute("CREATE DATABASE " + db);
        c.execute("USE DATABASE " + db);
        c.execute("ENABLE AUTOCOMMIT");
        sqlite3* local = nullptr;
        ASSERT_EQ(sqlite3_open(":memory:", &local), SQLITE_OK);
        // The same statements, in the same order, go to the server and to the in-memory engine, so
        // both start from identical data.
        for (const std::string& sql : gen.schema()) {
            c.execute(sql);
            ASSERT_TRUE(exec_ok(local, sql)) << sql;
        }
        for (size_t n = 0; n < kQueriesPerSeed; ++n) {
            const GeneratedQuery q = gen.next();
            const QueryOutcome expected = run_in_process(local, q.sql);
            // A code of -1 from the in-process run ends the test at once, printing its message and
            // the query, rather than being compared.
            ASSERT_NE(expected.code, -1) << expected.message << ": " << q.sql;
            const QueryOutcome got = run_on_server(c, q.sql);
            // compare_outcomes returns an empty string on agreement and a description otherwise;
            // the order passed in limits which row order it may insist on.
            EXPECT_EQ(compare_outcomes(expected, got, q.order), "")
                << "seed " << seed << ", query " << n << ": " << q.sql;
            ++compared;
            if (expected.failed) ++failures;
            if (got.has_rowid) ++with_rowid;
        }
        sqlite3_close(local);
        // The database is cleared as the current one before it is dropped.
        c.execute("CLEAR CURRENT DATABASE");
        c.execute("DROP DATABASE " + db);
    }
    // The mix covers both outcomes and both cursor shapes.
    EXPECT_GT(failures, compared / 40);
    EXPECT_LT(failures, compared / 4);
    EXPECT_GT(with_rowid, compared / 10);
}

}  // namespace
