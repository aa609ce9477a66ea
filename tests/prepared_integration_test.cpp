// Prepared statements and binary parameters through the client library
// against the real server: repeated execution, every bind type compared
// value for value (a REAL bit for bit) with the same statement bound
// in-process, a select consuming the statement, malformed binds, the
// statement dropped by USE DATABASE, a 10 MB and a 3-byte blob in one
// binary execute, typed chunks, a failing end chunk, oversized values,
// prepared writes of many sessions through the write queue, and the rights
// of ordinary and unauthenticated clients.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/net_server.h"

namespace {

using kestrix::BinaryExecute;
using kestrix::BinaryValue;
using kestrix::BindType;
using kestrix::Connection;
using kestrix::PreparedStatement;
using kestrix::Reply;
using kestrix::Request;

// Expected when the server refuses a statement at prepare time or at a later run for lack of
// rights.
constexpr int kDenied = 23;  // SQLITE_AUTH

std::string text_of(const kestrix::Value& v) {
    // "<NULL>" cannot be mistaken for any text the tests store, so a NULL never compares equal to
    // a string.
    return v ? *v : "<NULL>";
}

// Bytes 0..255 repeated up to `n`.
std::string pattern(size_t n) {
    // i*7 runs through all 256 byte values in each block of 256, since 7 is odd, and i/256 shifts
    // each block by one. For example, byte 0 is 0, byte 1 is 7 and byte 256 is 1, so a block out
    // of place changes the content.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
}

class PreparedIntegration : public ::testing::Test {
protected:
    // Each test gets its own server, and an admin session with databases shop and other, where
    // shop is in use with autocommit.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        admin.emplace(server.login());
        admin->execute("CREATE DATABASE shop");
        admin->execute("CREATE DATABASE other");
        open(*admin);
    }
    // Static so that extra sessions (bob, b, w, the threads) open shop the same way as admin.
    static void open(Connection& c) {
        c.execute("USE DATABASE shop");
        c.execute("ENABLE AUTOCOMMIT");
    }
    // The database file is read directly with SQLite to see what the server actually wrote.
    std::string db_file(const std::string& name) const { return server.dir().file("db/" + name); }
    // One value of the server's answer to `sql`.
    std::string one(const std::string& sql) {
        kestrix::Cursor cur = admin->select(sql);
        EXPECT_EQ(cur.rows.size(), 1u) << sql;
        // Returning a marker instead of indexing into no rows keeps the test running after the
        // failed count check.
        if (cur.rows.empty()) return "<no row>";
        return text_of(cur.rows[0].back());
    }
    NetServer server;
    std::optional<Connection> admin;
};

TEST_F(PreparedIntegration, ExecuteRunsAgainWithNewBindings) {
    admin->execute("CREATE TABLE t (a INTEGER)");
    PreparedStatement st(*admin, "INSERT INTO t VALUES(?1)");
    for (const char* value : {"42", "43"}) {
        // The value goes over as text with the integer type, and typeof shows the server stored a
        // real integer.
        Reply r = st.bind_raw(1, static_cast<uint8_t>(BindType::kInteger), std::string(value));
        ASSERT_EQ(r.header.code, 0) << r.message();
        st.execute();
    }
    EXPECT_EQ(one("SELECT group_concat(a || ':' || typeof(a)) FROM t"), "42:integer,43:integer");
    // The bindings were cleared after each run: a run without binds inserts NULL.
    st.execute();
    EXPECT_EQ(one("SELECT count(*) FROM t WHERE a IS NULL"), "1");
}

// One row of every bind type, bound through the server and in-process.
struct BindCase {
    BindType type;
    std::optional<std::string> value;  // field 1; zero-blob size for kZeroBlob
};

void bind_in_process(sqlite3_stmt* st, int index, const BindCase& b) {
    // Types without a value (kNull) get an empty string. kZeroBlob always carries its size as
    // text.
    const std::string& v = b.value ? *b.value : std::string();
    switch (b.type) {
        case BindType::kBlob:
            sqlite3_bind_blob64(st, index, v.data(), v.size(), SQLITE_TRANSIENT);
            return;
        case BindType::kNull:
            sqlite3_bind_null(st, index);
            return;
        case BindType::kZeroBlob:
            sqlite3_bind_zeroblob64(st, index, std::stoull(v));
            return;
        // Every other type is bound as text, so the reference leaves the conversion to column
        // affinity. The server's typed binds must end up with the same types and bytes.
        default:
            sqlite3_bind_text64(st, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            return;
    }
}

// Every stored value of table v as typeof plus exact bytes (a REAL as its
// eight bytes), row by row.
std::vector<std::string> dump_values(sqlite3* db) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT * FROM v ORDER BY rowid", -1, &st, nullptr),
              SQLITE_OK);
    while (sqlite3_step(st) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            // The type number prefix keeps NULL, empty text and an empty blob apart.
            std::string cell = std::to_string(sqlite3_column_type(st, i)) + ":";
            if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
                const double d = sqlite3_column_double(st, i);
                // A REAL is compared as its eight raw bytes, so even a one-bit difference fails.
                cell.append(reinterpret_cast<const char*>(&d), sizeof(d));
            } else if (sqlite3_column_type(st, i) != SQLITE_NULL) {
                const void* p = sqlite3_column_blob(st, i);
                // SQLite may give a null pointer for a zero-length value; "" stands in so the
                // append of zero bytes stays valid.
                cell.append(static_cast<const char*>(p ? p : ""),
                            static_cast<size_t>(sqlite3_column_bytes(st, i)));
            }
            out.push_back(cell);
        }
    }
    sqlite3_finalize(st);
    return out;
}

TEST_F(PreparedIntegration, EveryBindTypeStoresWhatSqliteStores) {
    const char* create =
        "CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n, z BLOB, w INTEGER, any_col)";
    const char* insert = "INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    admin->execute(create);
    const std::string all_bytes = pattern(256);
    // The three rows cover the edges: the int64 extremes, the largest double and subnormals, text
    // with an embedded NUL, an empty blob next to empty text, a zeroblob of 0, and text that only
    // partly looks numeric.
    const std::vector<std::vector<BindCase>> rows = {
        {{BindType::kInteger, "42"},
         {BindType::kDouble, kestrix::real_text(0.1)},
         {BindType::kText, "héllo"},
         {BindType::kBlob, all_bytes},
         {BindType::kNull, std::nullopt},
         {BindType::kZeroBlob, "5"},
         {BindType::kInt64, "9223372036854775807"},
         {BindType::kDouble, kestrix::real_text(1.0 / 3.0)}},
        {{BindType::kInteger, "-9223372036854775808"},
         {BindType::kDouble, kestrix::real_text(1.7976931348623157e308)},
         {BindType::kText, std::string("a\0b", 3)},
         {BindType::kBlob, ""},
         {BindType::kText, ""},
         {BindType::kZeroBlob, "0"},
         {BindType::kInt64, "-1"},
         {BindType::kDouble, kestrix::real_text(4.9406564584124654e-324)}},
        {{BindType::kInteger, "12abc"},
         {BindType::kDouble, kestrix::real_text(-2.5e-310)},
         {BindType::kText, "3.0"},
         {BindType::kBlob, "\x01"},
         {BindType::kInteger, "7"},
         {BindType::kNull, std::nullopt},
         {BindType::kInt64, "1e3"},
         {BindType::kDouble, kestrix::real_text(3.141592653589793)}},
    };

    PreparedStatement st(*admin, insert);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            // A zeroblob has its own request carrying only the size, so it is not sent through
            // bind_raw.
            if (row[i].type == BindType::kZeroBlob)
                st.bind_zeroblob(index, static_cast<uint32_t>(std::stoul(*row[i].value)));
            else
                ASSERT_EQ(
                    st.bind_raw(index, static_cast<uint8_t>(row[i].type), row[i].value).header.code,
                    0);
        }
        st.execute();
    }
    // The statement is closed before the file is opened directly.
    st.close();

    sqlite3* ref = nullptr;
    // An in-memory database with the same table and statement gives what SQLite itself stores for
    // these binds.
    ASSERT_EQ(sqlite3_open(":memory:", &ref), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(ref, create, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* ins = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(ref, insert, -1, &ins, nullptr), SQLITE_OK);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i)
            bind_in_process(ins, static_cast<int>(i + 1), row[i]);
        ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
        // Reset and clear before the next row, as the server does between runs, so no value
        // carries over.
        sqlite3_reset(ins);
        sqlite3_clear_bindings(ins);
    }
    sqlite3_finalize(ins);
    const std::vector<std::string> expected = dump_values(ref);
    sqlite3_close(ref);

    sqlite3* stored = nullptr;
    // Read-only access to the server's file works because autocommit has already written each
    // insert.
    ASSERT_EQ(sqlite3_open_v2(db_file("shop").c_str(), &stored, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    const std::vector<std::string> got = dump_values(stored);
    // The doubles arrived bit for bit as the values they were sent as.
    sqlite3_stmt* reals = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(stored, "SELECT r FROM v ORDER BY rowid", -1, &reals, nullptr),
              SQLITE_OK);
    std::vector<double> stored_reals;
    while (sqlite3_step(reals) == SQLITE_ROW)
        stored_reals.push_back(sqlite3_column_double(reals, 0));
    sqlite3_finalize(reals);
    sqlite3_close(stored);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "cell " << i;
    // These are compared with the doubles themselves, not with their text, so a lossy text round
    // trip would fail even where the two dumps agree.
    const double sent[] = {0.1, 1.7976931348623157e308, -2.5e-310};
    ASSERT_EQ(stored_reals.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(memcmp(&stored_reals[i], &sent[i], sizeof(double)), 0) << "row " << i;
}

TEST_F(PreparedIntegration, TypedBindHelpersRoundTrip) {
    admin->execute("CREATE TABLE v (i INTEGER, r REAL, t TEXT, b BLOB, n)");
    const std::string blob = pattern(200000);  // above the size that needs the state first
    PreparedStatement st(*admin, "INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)");
    // The blob is bound before the lower indexes; bind order does not matter, only the index.
    st.bind_blob(4, blob);
    st.bind_int(1, std::numeric_limits<int64_t>::min());
    // nextafter(1.0, 2.0) is the double just above 1.0. It differs from 1.0 only in its last bit,
    // so `r = ?1` gives 1 only on an exact round trip.
    st.bind_double(2, std::nextafter(1.0, 2.0));
    st.bind_text(3, "x");
    st.bind_null(5);
    st.execute();
    PreparedStatement q(*admin, "SELECT i, r = ?1, t, b, n FROM v");
    q.bind_double(1, std::nextafter(1.0, 2.0));
    kestrix::Cursor cur = q.select();
    ASSERT_EQ(cur.rows.size(), 1u);
    const kestrix::Row& row = cur.rows[0];
    EXPECT_EQ(text_of(row[0]), "-9223372036854775808");
    EXPECT_EQ(text_of(row[1]), "1");
    EXPECT_EQ(text_of(row[2]), "x");
    EXPECT_EQ(row[3], blob);
    EXPECT_FALSE(row[4].has_value());
}

TEST_F(PreparedIntegration, SelectConsumesTheStatement) {
    admin->execute("CREATE TABLE t (a INTEGER)");
    admin->execute("INSERT INTO t VALUES (1), (2), (3)");
    PreparedStatement st(*admin, "SELECT a FROM t WHERE a >= ?1 ORDER BY a");
    st.bind_int(1, 2);
    kestrix::Cursor cur = st.select();
    ASSERT_EQ(cur.rows.size(), 2u);
    EXPECT_EQ(text_of(cur.rows[0][0]), "2");
    try {
        // A select runs the statement to its end and frees it, so a second select meets no
        // statement.
        st.select();
        FAIL() << "a second select ran";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), 7015);
        EXPECT_STREQ(e.what(), "Prepared statement is NULL.");
    }
    // A query run as an execute answers the row as a failure, code 100.
    PreparedStatement q(*admin, "SELECT a FROM t");
    EXPECT_EQ(error_code_of([&] { q.execute(); }), 100);
    // After a reset the statement runs from the start again.
    PreparedStatement ins(*admin, "INSERT INTO t VALUES (?1)");
    // The reset also clears the binding of 9, so the run inserts NULL, as the NULL count of 1
    // shows.
    ins.bind_int(1, 9);
    ins.reset();
    ins.execute();
    EXPECT_EQ(one("SELECT count(*) FROM t WHERE a IS NULL"), "1");
    ins.close();
    // After close, the server holds no statement and answers 7015.
    EXPECT_EQ(error_code_of([&] { ins.execute(); }), 7015);
}

TEST_F(PreparedIntegration, MalformedBindsGetTheirErrors) {
    admin->execute("CREATE TABLE t (a)");
    auto bind = [&](uint8_t type, int index, std::optional<std::string> value) {
        // Each call prepares a fresh statement, since a failed bind drops the statement and would
        // spoil the next check.
        return PreparedStatement(*admin, "INSERT INTO t VALUES (?1)")
            .bind_raw(index, type, value)
            .header.code;
    };
    EXPECT_EQ(bind(3, 1, "x"), 0);
    EXPECT_EQ(bind(3, 0, "x"), 25);  // SQLITE_RANGE
    EXPECT_EQ(bind(3, 2, "x"), 25);
    // Index 65535 is out of range even with an unknown type.
    EXPECT_EQ(bind(9, 65535, "x"), 25);
    // Types 3 and 4 with no field at all get 7005.
    EXPECT_EQ(bind(3, 1, std::nullopt), 7005);
    EXPECT_EQ(bind(4, 1, std::nullopt), 7005);
    EXPECT_EQ(bind(6, 1, std::nullopt), 0);  // unknown type: acknowledged, nothing bound
    EXPECT_EQ(bind(255, 1, "x"), 0);

    // A bind error drops the statement.
    PreparedStatement st(*admin, "INSERT INTO t VALUES (?1)");
    EXPECT_EQ(st.bind_raw(7, 3, std::string("x")).header.code, 25);
    EXPECT_EQ(error_code_of([&] { st.execute(); }), 7015);

    // A bind with no statement.
    Request bare;
    // A raw bind request with no statement prepared first.
    bare.command = kestrix::cmd::kVmBind;
    bare.bind_type = 3;
    bare.bind_index = 1;
    bare.fields = {"x"};
    Reply r = admin->roundtrip(bare);
    EXPECT_EQ(r.header.code, 7015);
    EXPECT_EQ(r.message(), "Prepared statement is NULL.");

    // A field-size array running past the body: 7005, the session goes on.
    PreparedStatement again(*admin, "INSERT INTO t VALUES (?1)");
    kestrix::RequestHeader h;
    h.command = kestrix::cmd::kVmBind;
    h.bind_type = 3;
    h.bind_index = 1;
    h.field_count = 1;
    // The header promises one field in a 6-byte body: four bytes of field size and then the bytes
    // present.
    h.body_length = 6;
    auto head = kestrix::encode_request_header(h);
    std::string packet(head.begin(), head.end());
    packet += std::string("\x00\x00\x01\x00xy", 6);  // field of 256 bytes, 2 present
    admin->send_bytes(packet);
    EXPECT_EQ(admin->receive().header.code, 7005);
    // The ping proves the session survived. The statement prepared before the bad packet still
    // binds and runs, and its "ok" is the only row.
    admin->ping();
    again.bind_text(1, "ok");
    again.execute();
    EXPECT_EQ(one("SELECT group_concat(a) FROM t"), "ok");
}

TEST_F(PreparedIntegration, UseDatabaseDropsTheStatement) {
    admin->execute("CREATE TABLE t (a)");
    PreparedStatement st(*admin, "INSERT INTO t VALUES (1)");
    // Switching databases drops the prepared statement, so its later execute writes neither to
    // other nor to shop.
    admin->execute("USE DATABASE other");
    admin->execute("CREATE TABLE t (a)");
    EXPECT_EQ(error_code_of([&] { st.execute(); }), 7015);
    EXPECT_EQ(one("SELECT count(*) FROM t"), "0");
    open(*admin);
    EXPECT_EQ(one("SELECT count(*) FROM t"), "0");
    // Closing the database ends a statement and a binary execute alike.
    for (const char* close : {"CLOSE DATABASE shop", "CLEAR CURRENT DATABASE"}) {
        SCOPED_TRACE(close);
        open(*admin);
        PreparedStatement again(*admin, "INSERT INTO t VALUES (2)");
        BinaryExecute x(*admin, "INSERT INTO t VALUES (3)");
        admin->execute(close);
        open(*admin);
        EXPECT_EQ(error_code_of([&] { again.execute(); }), 7015);
        // The count of 0 shows the statement did not run.
        EXPECT_EQ(one("SELECT count(*) FROM t"), "0");
    }
}

TEST_F(PreparedIntegration, BlobsOfTenMegabytesAndThreeBytesInOneExecute) {
    admin->execute("CREATE TABLE t (a BLOB, b BLOB)");
    const std::string big = pattern(10 * 1024 * 1024);
    const std::string small("\x00\xff\x7f", 3);
    // The flag announces binary parameters, so the server answers 0 and waits for chunks instead
    // of running the statement.
    Request announce;
    announce.command = kestrix::cmd::kExecute;
    announce.flags = kestrix::kReqBinaryParams;
    announce.fields = {kestrix::text_field("INSERT INTO t(a,b) VALUES(?,?)")};
    EXPECT_EQ(admin->roundtrip(announce).header.code, 0);
    // Each ordinary chunk carries one parameter as its raw body, in parameter order: the 10 MB
    // value first, then the 3 bytes.
    for (const std::string* value : {&big, &small}) {
        Request chunk;
        chunk.command = kestrix::cmd::kChunk;
        chunk.selector = kestrix::kChunkOrdinary;
        chunk.raw_body = *value;
        Reply r = admin->roundtrip(chunk);
        EXPECT_EQ(r.header.code, 0) << r.message();
    }
    Request end;
    end.command = kestrix::cmd::kChunkEnd;
    end.selector = kestrix::kChunkOrdinary;
    // The end chunk binds the collected values and runs the statement.
    Reply r = admin->roundtrip(end);
    EXPECT_EQ(r.header.code, 0) << r.message();
    kestrix::Cursor cur = admin->select("SELECT a, b, typeof(a) FROM t");
    ASSERT_EQ(cur.rows.size(), 1u);
    const kestrix::Row& row = cur.rows[0];
    // EXPECT_TRUE keeps the 10 MB value out of the failure message that EXPECT_EQ would print.
    EXPECT_TRUE(row[1] == big);
    EXPECT_EQ(row[2], small);
    EXPECT_EQ(text_of(row[3]), "blob");
}

TEST_F(PreparedIntegration, StreamedBlobAndEncryptedSession) {
    admin->execute("CREATE TABLE t (a BLOB, b)");
    const std::string big = pattern(3 * 1024 * 1024 + 17);
    // The same streamed insert runs in a plain session and in an AES-256 session.
    for (auto key : {kestrix::KeyType::kNone, kestrix::KeyType::kAes256}) {
        Connection c = server.login(key);
        open(c);
        BinaryExecute x(c, "INSERT INTO t VALUES (?, ?)");
        size_t pos = 0;
        // The total size is announced first. The callback then fills up to `cap` bytes per call
        // from `pos`, so the last call with these 3 MB + 17 bytes is short.
        x.add_blob_stream(big.size(), [&](char* out, size_t cap) {
            const size_t n = std::min(cap, big.size() - pos);
            memcpy(out, big.data() + pos, n);
            pos += n;
            return n;
        });
        // The second parameter records which session wrote the row and orders the rows.
        x.add(BinaryValue::integer(static_cast<int64_t>(key)));
        x.finish();
    }
    kestrix::Cursor cur = admin->select("SELECT b, length(a) FROM t ORDER BY b");
    ASSERT_EQ(cur.rows.size(), 2u);
    for (const auto& row : cur.rows) EXPECT_EQ(text_of(row.back()), std::to_string(big.size()));
    PreparedStatement q(*admin, "SELECT count(*) FROM t WHERE a = ?1");
    // Binding the same bytes as a prepared parameter finds both rows, so both stored blobs match
    // byte for byte.
    q.bind_blob(1, big);
    EXPECT_EQ(text_of(q.select().rows[0][0]), "2");
}

TEST_F(PreparedIntegration, TypedChunksGiveIntegerRealAndText) {
    admin->execute("CREATE TABLE t (a, b, c, d, e)");
    // Both ways of announcing a binary execute are tried: the flag on EXECUTE, and a chunk-bind
    // request.
    for (auto how : {BinaryExecute::Announce::kExecuteFlag, BinaryExecute::Announce::kChunkBind}) {
        BinaryExecute x(*admin, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", how);
        // Typed values travel as text and are converted by type, giving integer 42 and real 2.5.
        x.add({BinaryValue::Type::kInt64, "42"});
        x.add({BinaryValue::Type::kDouble, "2.5"});
        x.add({BinaryValue::Type::kText, "x"});
        x.add(BinaryValue::null());
        x.add(BinaryValue::blob(""));
        x.finish();
    }
    EXPECT_EQ(one("SELECT group_concat(typeof(a) || typeof(b) || typeof(c) || typeof(d) || "
                  "typeof(e) || a || b || c, ',') FROM t"),
              "integerrealtextnullblob422.5x,integerrealtextnullblob422.5x");
}

TEST_F(PreparedIntegration, FailingEndChunkAndAbort) {
    admin->execute("CREATE TABLE t (a)");
    {
        // The trailing text is accepted at announce time; the statement fails only when finish
        // runs it, with 7009.
        BinaryExecute x(*admin, "INSERT INTO t VALUES (?) garbage");
        x.add(BinaryValue::integer(1));
        EXPECT_EQ(error_code_of([&] { x.finish(); }), 7009);
    }
    // The session is idle again: a data chunk gets no reply at all.
    Request chunk;
    chunk.command = kestrix::cmd::kChunk;
    chunk.selector = kestrix::kChunkOrdinary;
    chunk.raw_body = "x";
    // Sent without waiting for a reply; readable(300) checks that none arrives within that wait.
    admin->send(chunk);
    EXPECT_FALSE(admin->readable(300));
    admin->ping();
    {
        BinaryExecute x(*admin, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::integer(5));
        Request abort;
        abort.command = kestrix::cmd::kChunk;
        abort.selector = kestrix::kChunkAbort;
        // An abort chunk is acknowledged with 0 and an empty payload.
        Reply r = admin->roundtrip(abort);
        EXPECT_EQ(r.header.code, 0);
        EXPECT_TRUE(r.payload.empty());
    }
    {
        BinaryExecute x(*admin, "INSERT INTO t VALUES (?)");
        x.add(BinaryValue::integer(6));
        x.abort();
    }
    // Neither aborted statement nor the failed one wrote a row.
    EXPECT_EQ(one("SELECT count(*) FROM t"), "0");
    execute_binary(*admin, "INSERT INTO t VALUES (?)", {BinaryValue::integer(7)});
    EXPECT_EQ(one("SELECT group_concat(a) FROM t"), "7");
    // A prepare in the middle of a binary execute ends the collection: a
    // typed chunk afterwards is refused and the announced statement never runs.
    {
        BinaryExecute x(*admin, "INSERT INTO t VALUES (?)");
        // Preparing a statement while values are being collected ends the collection.
        PreparedStatement other(*admin, "SELECT 1");
        EXPECT_EQ(error_code_of([&] { x.add(BinaryValue::integer(8)); }), 7015);
        EXPECT_EQ(error_code_of([&] { x.finish(); }), 7015);
    }
    EXPECT_EQ(one("SELECT group_concat(a) FROM t"), "7");
    // An unknown chunk-bind selector answers Wrong command.
    Request odd;
    odd.command = kestrix::cmd::kChunkBind;
    // Selector 30 is not a known chunk-bind selector.
    odd.selector = 30;
    EXPECT_EQ(admin->roundtrip(odd).header.code, 7016);
}

TEST_F(PreparedIntegration, ValueLargerThanTheServerHoldsIsRefused) {
    admin->execute("CREATE TABLE t (a)");
    const uint32_t limit = 12582912;  // MAX_MEMALLOC by default, above MAX_COMMANDLEN
    BinaryExecute x(*admin, "INSERT INTO t VALUES (?)");
    try {
        // One byte over the limit is enough for the refusal.
        x.add_blob(std::string(limit + 1, 'x'));
        FAIL() << "an oversized value was taken";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), 7003);
        EXPECT_NE(std::string(e.what()).find("MAX_MEMALLOC"), std::string::npos) << e.what();
    }
    // The session goes on, idle: the announced statement was dropped.
    admin->ping();
    // A fresh announce finished with no values runs with its parameter unbound, so one NULL row is
    // stored.
    EXPECT_EQ(error_code_of([&] { BinaryExecute(*admin, "INSERT INTO t VALUES (?)").finish(); }),
              0);
    EXPECT_EQ(one("SELECT count(*) || typeof(max(a)) FROM t"), "1null");
    // A bind of the same size is refused the same way.
    PreparedStatement st(*admin, "INSERT INTO t VALUES (?1)");
    EXPECT_EQ(error_code_of([&] { st.bind_blob(1, std::string(limit + 1, 'y')); }), 7003);
    admin->ping();
}

TEST_F(PreparedIntegration, OrdinaryUserGetsTheRightsOfTextStatements) {
    admin->execute("CREATE TABLE t (a INTEGER)");
    admin->execute("INSERT INTO t VALUES (1)");
    // bob may only select from t, so the writes below test the rights that text statements would
    // get.
    create_user_in_own_group(*admin, "bob", {{"SELECT", " FOR TABLE t IN DATABASE shop"}});
    Connection bob = login_as(server, "bob");
    open(bob);
    // Text-only rights are checked at prepare time: both writes are refused before any statement
    // exists.
    EXPECT_EQ(error_code_of([&] { PreparedStatement(bob, "INSERT INTO t VALUES (?1)"); }), kDenied);
    EXPECT_EQ(error_code_of([&] { PreparedStatement(bob, "DELETE FROM t"); }), kDenied);
    // Binary parameters are judged when the statement runs: 7009, nothing written.
    EXPECT_EQ(error_code_of([&] {
                  execute_binary(bob, "INSERT INTO t VALUES (?)", {BinaryValue::integer(2)});
              }),
              7009);
    PreparedStatement q(bob, "SELECT a FROM t WHERE a = ?1");
    q.bind_int(1, 1);
    EXPECT_EQ(q.select().rows.size(), 1u);

    // A right revoked after prepare holds at the next run.
    admin->execute("GRANT INSERT TO GROUP bob_g FOR TABLE t IN DATABASE shop");
    PreparedStatement ins(bob, "INSERT INTO t VALUES (?1)");
    ins.bind_int(1, 3);
    // The statement was compiled while the right was in force, yet the run after the revoke is
    // refused. Only 1 and 3 are in the table.
    ins.execute();
    admin->execute("REVOKE INSERT FROM GROUP bob_g FOR TABLE t IN DATABASE shop");
    ins.bind_int(1, 4);
    EXPECT_EQ(error_code_of([&] { ins.execute(); }), kDenied);
    EXPECT_EQ(one("SELECT group_concat(a) FROM t"), "1,3");
}

TEST_F(PreparedIntegration, RecordLocksStopPreparedAndBinaryWrites) {
    admin->execute("CREATE TABLE t (a TEXT)");
    admin->execute("INSERT INTO t VALUES ('v1'), ('v2')");
    Connection b = server.login();
    open(b);
    // Compiled before the lock exists: the lock's triggers still apply.
    PreparedStatement upd(b, "UPDATE t SET a = ?1 WHERE rowid = ?2");
    admin->execute("LOCK RECORD 2 ON TABLE t");
    upd.bind_text(1, "b2");
    upd.bind_int(2, 2);
    // Record 2 is locked, so the update fails on a constraint, while record 1 is free and updates.
    EXPECT_EQ(error_code_of([&] { upd.execute(); }), 19);  // SQLITE_CONSTRAINT
    upd.bind_text(1, "b1");
    upd.bind_int(2, 1);
    upd.execute();
    EXPECT_EQ(error_code_of([&] {
                  // The same locked write sent as a binary execute fails with 7009.
                  execute_binary(b, "UPDATE t SET a = ? WHERE rowid = ?",
                                 {BinaryValue::text("x"), BinaryValue::integer(2)});
              }),
              7009);
    EXPECT_EQ(one("SELECT group_concat(a) FROM t"), "b1,v2");
}

TEST_F(PreparedIntegration, RestoreJournalRecordsBoundValuesOfWritesThatRan) {
    admin->execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT)");
    admin->execute("INSERT INTO t VALUES (1, 'base')");
    // The database is set aside before ENABLE RESTORE, and w opens it again afterwards.
    admin->execute("CLEAR CURRENT DATABASE");
    admin->execute("ENABLE RESTORE ON DATABASE shop");
    Connection w = server.login();
    open(w);
    PreparedStatement ins(w, "INSERT INTO t VALUES (?1, ?2)");
    ins.bind_int(1, 2);
    ins.bind_text(2, "zz9");
    ins.execute();
    ins.bind_int(1, 1);
    ins.bind_text(2, "bad7");
    // Key 1 already exists, so this run fails on the constraint, and its value must not reach the
    // journal.
    EXPECT_EQ(error_code_of([&] { ins.execute(); }), 19);
    execute_binary(w, "INSERT INTO t VALUES (?, ?)",
                   {BinaryValue::integer(3), BinaryValue::text("yy8")});
    std::string journal;
    // Every cell is joined with "|", so a value is found whichever column holds it.
    for (const auto& row : admin->select("SHOW RESTORE LOG FOR DATABASE shop").rows)
        for (const auto& v : row) journal += text_of(v) + "|";
    EXPECT_NE(journal.find("zz9"), std::string::npos) << journal;
    EXPECT_NE(journal.find("yy8"), std::string::npos) << journal;
    EXPECT_EQ(journal.find("bad7"), std::string::npos) << journal;
}

// Prepared writes in autocommit queue as text ones do, and one session's
// prepared write may be run by another session's worker: each session must
// still get its own outcome (the refusal of its duplicate key with the
// engine's text), and every insert acknowledged must be in the file.
TEST_F(PreparedIntegration, PreparedWritesOfManySessionsEachGetTheirOwnOutcome) {
    admin->execute("CREATE TABLE u (k INTEGER UNIQUE, who INTEGER)");
    // Eight sessions each insert 60 rows on their own connection and prepared statement.
    constexpr int kSessions = 8, kEach = 60;
    std::vector<int> ok(kSessions), refused(kSessions), wrong(kSessions);
    std::vector<std::thread> threads;
    for (int t = 0; t < kSessions; ++t) {
        threads.emplace_back([&, t] {
            Connection c = server.login();
            open(c);
            PreparedStatement st(c, "INSERT INTO u VALUES (?1, ?2)");
            for (int i = 0; i < kEach; ++i) {
                // Keys are shared by pairs of sessions: one of each pair is refused.
                st.bind_int(1, (t / 2) * kEach + i);
                st.bind_int(2, t);
                try {
                    st.execute();
                    ++ok[t];
                } catch (const kestrix::Error& e) {
                    // Only the exact unique-key error with the engine's text counts as a refusal.
                    // Any other code or message, such as another session's outcome, counts as
                    // wrong.
                    const bool unique =
                        e.code() == 19 && std::string(e.what()) == "UNIQUE constraint failed: u.k";
                    ++(unique ? refused : wrong)[t];
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    int acknowledged = 0;
    for (int t = 0; t < kSessions; ++t) {
        EXPECT_EQ(wrong[t], 0) << t;
        EXPECT_EQ(ok[t] + refused[t], kEach) << t;
        acknowledged += ok[t];
    }
    // Each of the 240 keys (4 pairs × 60) is inserted exactly once, whichever session wins it.
    EXPECT_EQ(acknowledged, kSessions / 2 * kEach);
    EXPECT_EQ(one("SELECT count(*) FROM u"), std::to_string(acknowledged));
    // Each session's rows must match its own acknowledged count, so outcomes delivered to the
    // wrong session would show here.
    for (int t = 0; t < kSessions; ++t)
        EXPECT_EQ(one("SELECT count(*) FROM u WHERE who = " + std::to_string(t)),
                  std::to_string(ok[t]));
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
}

// A prepared write that answers a row is refused, as an execute runs only
// statements without rows, and its change is rolled back.
TEST_F(PreparedIntegration, PreparedWriteThatAnswersARowIsRefusedAndRolledBack) {
    admin->execute("CREATE TABLE r (a INTEGER)");
    PreparedStatement st(*admin, "INSERT INTO r VALUES (?1) RETURNING a");
    st.bind_int(1, 5);
    try {
        st.execute();
        // ADD_FAILURE rather than FAIL lets the test go on to check the rollback.
        ADD_FAILURE() << "a row was answered";
    } catch (const kestrix::Error& e) {
        EXPECT_EQ(e.code(), SQLITE_ROW);
        EXPECT_STREQ(e.what(), sqlite3_errstr(SQLITE_ROW));
    }
    // The row from the refused run is not in the table.
    EXPECT_EQ(one("SELECT count(*) FROM r"), "0");
    PreparedStatement plain(*admin, "INSERT INTO r VALUES (?1)");
    plain.bind_int(1, 6);
    plain.execute();
    EXPECT_EQ(one("SELECT group_concat(a) FROM r"), "6");
}

TEST_F(PreparedIntegration, UnauthenticatedClientIsRefused) {
    const struct {
        uint8_t command;
        uint8_t selector;
    } requests[] = {
        {kestrix::cmd::kVmPrepare, 0},  {kestrix::cmd::kVmBind, 0},
        {kestrix::cmd::kVmExecute, 0},  {kestrix::cmd::kVmSelect, 0},
        {kestrix::cmd::kVmReset, 0},    {kestrix::cmd::kChunkBind, 0},
        {kestrix::cmd::kChunkBind, 27}, {kestrix::cmd::kChunkBind, 28},
    };
    for (const auto& rq : requests) {
        // The trace label joins command and selector as command*100+selector.
        SCOPED_TRACE(static_cast<int>(rq.command) * 100 + rq.selector);
        // Each request uses a fresh connection that never logs in.
        Connection c = server.connect();
        Request r;
        r.command = rq.command;
        r.selector = rq.selector;
        // The type, index and statement text are filled in so that the refusal cannot come from a
        // malformed request.
        r.bind_type = 3;
        r.bind_index = 1;
        r.fields = {kestrix::text_field("INSERT INTO t VALUES (1)")};
        EXPECT_EQ(c.roundtrip(r).header.code, 7056);
    }
    // An announcement flag on EXECUTE is refused like the EXECUTE itself.
    Connection c = server.connect();
    Request r;
    r.command = kestrix::cmd::kExecute;
    r.flags = kestrix::kReqBinaryParams;
    r.fields = {kestrix::text_field("INSERT INTO t VALUES (?)")};
    EXPECT_EQ(c.roundtrip(r).header.code, 7056);
    // None of the refused requests left a report on the server's stderr.
    EXPECT_FALSE(server.stderr_has_reports());
}

}  // namespace
