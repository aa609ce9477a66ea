// pg_wire_test.cpp - the PostgreSQL protocol's pure functions: framing with
// its limits, bounded field reads, message building, statement splitting,
// literal adaptation, SQLSTATE codes, and a fuzz of the framing and readers
// with random and mutated messages.
#include "net/pg_wire.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// limit is the largest announced length accepted; startup selects the untyped start-up layout,
// whose length field comes first.
struct FrameCase {
    const char* name;
    std::string bytes;
    bool startup;
    size_t limit;
    PgFrameResult result;
};

TEST(PgWire, FramingChecksTheAnnouncedLengthFirst) {
    // Length 6 = 4 + a 2-byte body, so the whole message is 7 bytes. Length 10 with 2 body bytes
    // is MORE. "Q" + be32(1000) is refused as TOO_LARGE with no body sent, because the length is
    // checked before waiting for bytes. A start-up needs at least 8 bytes (length + code), so 7 is
    // BAD.
    const std::vector<FrameCase> cases = {
        {"typed, whole", "Q" + be32(6) + std::string("x\0", 2), false, 100, PG_FRAME_OK},
        {"typed, partial body", "Q" + be32(10) + "ab", false, 100, PG_FRAME_MORE},
        {"typed, partial header", "Q\0\0", false, 100, PG_FRAME_MORE},
        {"typed, over the limit", "Q" + be32(1000), false, 100, PG_FRAME_TOO_LARGE},
        {"typed, huge", "Q" + be32(0xffffffffu), false, 1u << 30, PG_FRAME_TOO_LARGE},
        {"typed, below 4", "Q" + be32(3), false, 100, PG_FRAME_BAD},
        {"start-up, whole", be32(8) + be32(PG_SSL_REQUEST), true, 100, PG_FRAME_OK},
        {"start-up, below 8", be32(7) + be32(0), true, 100, PG_FRAME_BAD},
        {"start-up, over the limit", be32(100000), true, PG_MAX_STARTUP, PG_FRAME_TOO_LARGE},
    };
    for (const FrameCase& c : cases) {
        PgFrame f;
        EXPECT_EQ(pg_frame(c.bytes, c.startup, c.limit, &f), c.result) << c.name;
    }
    PgFrame f;
    // Two messages back to back: pg_frame reports only the first, and total (1 type + 4 length + 2
    // body = 7) is what the caller removes before framing again.
    const std::string two = "Q" + be32(6) + std::string("x\0", 2) + "S" + be32(4);
    ASSERT_EQ(pg_frame(two, false, 100, &f), PG_FRAME_OK);
    EXPECT_EQ(f.type, 'Q');
    EXPECT_EQ(f.body, std::string_view("x\0", 2));
    EXPECT_EQ(f.total, 7u);
}

TEST(PgWire, ReaderNeverReadsPastTheBody) {
    // Body is "ab\0", int32 7 and one byte, 8 bytes in all; each read moves the cursor.
    const std::string body = std::string("ab\0", 3) + be32(7) + "\x01";
    PgReader r(body);
    EXPECT_EQ(r.cstr(), "ab");
    EXPECT_EQ(r.i32(), 7);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_TRUE(r.at_end());
    // Reading past the end yields 0 and clears ok() for good.
    EXPECT_EQ(r.i16(), 0);
    EXPECT_FALSE(r.ok());

    // A string with no NUL reads as empty and marks the reader failed.
    PgReader unterminated("abc");
    EXPECT_EQ(unterminated.cstr(), "");
    EXPECT_FALSE(unterminated.ok());
    PgReader big(be32(5));
    // A request of SIZE_MAX bytes must not wrap the bounds check: it returns nothing and fails the
    // reader.
    EXPECT_EQ(big.bytes(static_cast<size_t>(-1)).size(), 0u);
    EXPECT_FALSE(big.ok());
}

TEST(PgWire, BuiltMessagesCarryTheirLength) {
    std::string out;
    pg_put_command_complete(out, "SELECT 3");
    // Length 13 = 4 for itself + "SELECT 3" + its NUL (9).
    EXPECT_EQ(out, "C" + be32(13) + std::string("SELECT 3\0", 9));
    out.clear();
    pg_put_error(out, "ERROR", "42P01", "no such table: t");
    PgFrame f;
    ASSERT_EQ(pg_frame(out, false, 1000, &f), PG_FRAME_OK);
    EXPECT_EQ(f.total, out.size());
    // In an ErrorResponse the SQLSTATE is the field tagged 'C', NUL-terminated.
    EXPECT_NE(out.find(std::string("C42P01\0", 7)), std::string::npos);
}

TEST(PgWire, SplitsStatementsLikeTheEngine) {
    struct Case {
        std::string text;
        std::vector<std::string> statements;
    };
    // Semicolons inside string literals, quoted identifiers and comments do not split. Empty and
    // comment-only statements are dropped. Leading whitespace is trimmed and trailing whitespace
    // kept. A comment before a statement stays with it. A trigger body's BEGIN … END stays whole.
    const std::vector<Case> cases = {
        {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"SELECT ';' ; ", {"SELECT ';' "}},
        {"  ;; -- only a comment\n", {}},
        {"SELECT \"a;b\" FROM t; /* x; */ SELECT 3;",
         {"SELECT \"a;b\" FROM t", "/* x; */ SELECT 3"}},
        {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END; SELECT 4",
         {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END", "SELECT 4"}},
        {"SHOW DATABASES", {"SHOW DATABASES"}},
    };
    for (const Case& c : cases) EXPECT_EQ(pg_split_statements(c.text), c.statements) << c.text;
}

TEST(PgWire, AdaptsOnlyWholeByteaLiterals) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only a whole '\x…'::bytea literal with an even count of hex digits becomes X'…', and the
    // cast matches in any case. A longer name such as byteax, a comment and a double-quoted
    // identifier are left alone.
    const Case cases[] = {
        {"SELECT '\\x00ff'::bytea", "SELECT X'00ff'"},
        {"INSERT INTO t VALUES ('\\x0a'::BYTEA, 1)", "INSERT INTO t VALUES (X'0a', 1)"},
        {"SELECT '\\x0'::bytea", "SELECT '\\x0'::bytea"},                // odd digits: left alone
        {"SELECT 'it''s \\x00'::bytea", "SELECT 'it''s \\x00'::bytea"},  // not hex
        {"SELECT '\\x00'::byteax", "SELECT '\\x00'::byteax"},
        {"-- '\\x00'::bytea\nSELECT 1", "-- '\\x00'::bytea\nSELECT 1"},
        {"SELECT \"'\\x00'::bytea\"", "SELECT \"'\\x00'::bytea\""},
    };
    for (const Case& c : cases) EXPECT_EQ(pg_adapt_literals(c.in), c.out) << c.in;
    std::string bytes;
    // Decoding needs the \x prefix and an even number of hex digits in either case; pg_bytea_text
    // writes lowercase digits.
    EXPECT_TRUE(pg_bytea_decode("\\x00Ff", &bytes));
    EXPECT_EQ(bytes, std::string("\0\xff", 2));
    EXPECT_FALSE(pg_bytea_decode("\\x0", &bytes));
    EXPECT_FALSE(pg_bytea_decode("00ff", &bytes));
    EXPECT_EQ(pg_bytea_text(std::string("\0\xff", 2)), "\\x00ff");
}

TEST(PgWire, SqlStatesOfServerErrors) {
    struct Case {
        int code, extended;
        const char* message;
        const char* state;
    };
    // The state depends on the message as well as the codes: the same SQLITE_ERROR gives 42P01 for
    // a missing table and 42601 for a syntax error, and a constraint with extended code 0 is
    // matched by its FOREIGN KEY text. Unknown codes fall back to XX000.
    const Case cases[] = {
        {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a", "23505"},
        {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_PRIMARYKEY, "", "23505"},
        {SQLITE_CONSTRAINT, SQLITE_CONSTRAINT_NOTNULL, "", "23502"},
        {SQLITE_CONSTRAINT, 0, "FOREIGN KEY constraint failed", "23503"},
        {SQLITE_ERROR, SQLITE_ERROR, "no such table: x", "42P01"},
        {SQLITE_ERROR, SQLITE_ERROR, "near \"x\": syntax error", "42601"},
        {SQLITE_AUTH, SQLITE_AUTH, "not authorized", "42501"},
        {7022, 0, "Insufficient privileges", "42501"},
        {7055, 0, "locked for write operations", "55P03"},
        {SQLITE_BUSY, SQLITE_BUSY, "database is locked", "55P03"},
        {7001, 0, "time-out", "57014"},
        {7030, 0, "no database", "3D000"},
        {7056, 0, "", "28P01"},
        {12345, 0, "", "XX000"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(pg_sqlstate(c.code, c.extended, c.message), c.state) << c.code << c.message;
}

// Walks a message body the way the server reads each message type.
void read_like_the_server(char type, std::string_view body) {
    PgReader r(body);
    switch (type) {
        case 'P': {
            r.cstr();
            r.cstr();
            // Parse: name, query, then a count of 4-byte type OIDs; a negative count skips the
            // loop, and the loop stops at the first failed read.
            const int16_t n = r.i16();
            for (int i = 0; r.ok() && i < n; ++i) r.u32();
            break;
        }
        case 'B': {
            r.cstr();
            r.cstr();
            // Bind has two rounds of format codes. The first is followed by the parameters, each a
            // 4-byte length and its bytes; -1 (NULL) and 0 read nothing. The second round is the
            // result formats.
            for (int k = 0; k < 2; ++k) {
                const int16_t n = r.i16();
                for (int i = 0; r.ok() && i < n; ++i) r.i16();
                if (k == 0) {
                    const int16_t np = r.i16();
                    for (int i = 0; r.ok() && i < np; ++i) {
                        const int32_t len = r.i32();
                        if (len > 0) r.bytes(static_cast<size_t>(len));
                    }
                }
            }
            break;
        }
        default:
            // Other types are read generically: one byte, one string, one int32.
            r.u8();
            r.cstr();
            r.i32();
    }
    // However the reads went, what is left never exceeds the body, so the cursor never moved
    // outside it.
    EXPECT_LE(r.left(), body.size());
}

TEST(PgWire, FuzzedMessagesAreFramedAndReadWithinBounds) {
    std::mt19937 rng(4242);
    const std::vector<std::string> seeds = {
        "P" + be32(4 + 2 + 9 + 2 + 4) + std::string("s\0SELECT $1\0\0\1", 14) + be32(20),
        "B" + be32(4 + 2 + 6 + 2 + 4 + 2) + std::string("\0s\0\0\1\0\1\0\1", 10) + be32(2) + "ab" +
            std::string("\0\0", 2),
        "Q" + be32(13) + std::string("SELECT 1\0", 9),
        "D" + be32(7) + std::string("S\0", 2),
    };
    // A third of the rounds replace the message with up to 63 random bytes, possibly none. The
    // others overwrite 1 to 6 bytes of a seed.
    for (int round = 0; round < 20000; ++round) {
        std::string m = seeds[rng() % seeds.size()];
        if (round % 3 == 0) {
            m.resize(rng() % 64);
            for (char& ch : m) ch = static_cast<char>(rng());
        } else {
            const int flips = 1 + static_cast<int>(rng() % 6);
            for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<char>(rng());
        }
        std::string_view in(m);
        while (!in.empty()) {
            PgFrame f;
            // Every seventh round frames the bytes as a start-up packet. A 1 MiB limit lets most
            // lengths through, so the readers get exercised.
            const PgFrameResult r = pg_frame(in, round % 7 == 0, 1 << 20, &f);
            if (r != PG_FRAME_OK) break;
            // total within the input keeps remove_prefix in range for the next message.
            ASSERT_LE(f.total, in.size());
            read_like_the_server(f.type, f.body);
            in.remove_prefix(f.total);
        }
        // The same raw bytes also go through splitting and literal adaptation, which must cope
        // with any input.
        pg_split_statements(m);
        pg_adapt_literals(m);
    }
}

}  // namespace
