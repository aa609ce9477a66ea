// Result tables of kestrix-cli from hand-built cursors: alignment, NULL,
// empty results, wide and multi-byte values, blobs, the hidden rowid, the
// row count and the command-line options.
#include <gtest/gtest.h>

#include "args.h"
#include "render.h"

namespace {

using kestrix::ColumnType;
using kestrix::Cursor;
using kestrix::Row;
using kestrix::cli::render_table;

// Column types are stored as int32_t in a cursor, so the enum is cast for each column literal.
int32_t type(ColumnType t) {
    return static_cast<int32_t>(t);
}

Cursor people() {
    Cursor c;
    c.columns = {{"id", "", type(ColumnType::kInteger)},
                 {"name", "", type(ColumnType::kText)},
                 {"note", "", type(ColumnType::kText)}};
    // Row 2 holds a NULL and row 3 an empty name, so the null marker and an empty cell are both
    // rendered.
    c.rows = {Row{"1", "alice", "x"}, Row{"10", "bob", std::nullopt}, Row{"100", "", "long note"}};
    return c;
}

TEST(CliRender, AlignsColumnsNumbersRightAndShowsNull) {
    // Each column is as wide as its widest cell or header plus one space either side: id is 3 wide
    // from 100, so its dashes are 5 and integers are right-aligned; the last column is not padded,
    // and NULL shows as <null>.
    EXPECT_EQ(render_table(people()),
              " id  | name  | note\n"
              "-----+-------+-----------\n"
              "   1 | alice | x\n"
              "  10 | bob   | <null>\n"
              " 100 |       | long note\n"
              "(3 rows)\n");
}

TEST(CliRender, NullIsDimmedWithColorsAndDiffersFromText) {
    Cursor c;
    c.columns = {{"v", "", type(ColumnType::kText)}};
    c.rows = {Row{std::nullopt}, Row{"NULL"}};
    std::string plain = render_table(c);
    EXPECT_NE(plain.find(" <null>\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find(" NULL\n"), std::string::npos) << plain;
    // With color on, only a real NULL is wrapped in the dim and reset escape sequences.
    std::string colored = render_table(c, {.color = true});
    EXPECT_NE(colored.find("\x1b[2m<null>\x1b[0m"), std::string::npos) << colored;
    EXPECT_EQ(colored.find("\x1b[2mNULL"), std::string::npos) << colored;  // text stays plain
}

TEST(CliRender, EmptyResultsKeepTheHeader) {
    Cursor c = people();
    c.rows.clear();
    // With no rows the header names alone set the widths, 2 plus 2 dashes for id; a cursor without
    // columns prints only the count.
    EXPECT_EQ(render_table(c),
              " id | name | note\n"
              "----+------+------\n"
              "(0 rows)\n");
    EXPECT_EQ(render_table(Cursor{}), "(0 rows)\n");
}

TEST(CliRender, WideAndMultiByteValuesWidenTheirColumn) {
    Cursor c;
    c.columns = {{"k", "", type(ColumnType::kText)}, {"v", "", type(ColumnType::kText)}};
    std::string wide(120, 'w');
    c.rows = {Row{"é€", "1"}, Row{wide, "2"}, Row{"a\tb\nc", "3"}};
    std::string out = render_table(c);
    // The wide value sets the first column to 120, giving 122 dashes, and v keeps width 1, giving
    // 3.
    std::string sep = std::string(122, '-') + "+---\n";
    EXPECT_NE(out.find(sep), std::string::npos) << out;
    // Two characters, four bytes: padded to 120 characters.
    EXPECT_NE(out.find(" é€" + std::string(118, ' ') + " | 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" " + wide + " | 2\n"), std::string::npos);
    // Control characters are escaped so that a row stays on one line.
    EXPECT_NE(out.find(" a\\tb\\nc" + std::string(113, ' ') + " | 3\n"), std::string::npos);
    EXPECT_EQ(kestrix::cli::display_width("é€x"), 3u);
}

TEST(CliRender, BlobsAsHexAndRowidHidden) {
    Cursor c;
    c.has_rowid = true;
    c.columns = {{"rowid", "", type(ColumnType::kInteger)}, {"data", "", type(ColumnType::kBlob)}};
    c.rows = {Row{"7", std::string("\0\x01\xff", 3)}};
    // has_rowid hides the first column; the blob prints as X' plus lowercase hex, 9 characters, so
    // 11 dashes.
    EXPECT_EQ(render_table(c),
              " data\n"
              "-----------\n"
              " X'0001ff'\n"
              "(1 row)\n");
}

TEST(CliRender, RowCountAndTimingLines) {
    EXPECT_EQ(kestrix::cli::row_count_line(0), "(0 rows)");
    EXPECT_EQ(kestrix::cli::row_count_line(1), "(1 row)");
    EXPECT_EQ(kestrix::cli::row_count_line(2), "(2 rows)");
    // 1500 microseconds show as milliseconds with three decimals.
    EXPECT_EQ(kestrix::cli::timing_line(std::chrono::microseconds(1500)), "Time: 1.500 ms");
}

TEST(CliArgs, OptionsAndTheirErrors) {
    using kestrix::KeyType;
    using kestrix::cli::parse_args;
    auto ok = parse_args({"-h", "db.example", "-p", "5000", "-u", "ann", "-e", "aes192", "-c",
                          "SELECT 1", "-a", "-b"});
    ASSERT_EQ(ok.error, "");
    EXPECT_EQ(ok.options.host, "db.example");
    EXPECT_EQ(ok.options.port, 5000);
    EXPECT_EQ(ok.options.user, "ann");
    EXPECT_EQ(ok.options.key, KeyType::kAes192);
    EXPECT_EQ(ok.options.command, "SELECT 1");
    EXPECT_TRUE(ok.options.autocommit && ok.options.bail);
    // With only --file given in its = form, every other option keeps its default.
    auto defaults = parse_args({"--file=x.sql"});
    EXPECT_EQ(defaults.options.host, "127.0.0.1");
    EXPECT_EQ(defaults.options.port, 4430);
    EXPECT_EQ(defaults.options.user, "admin");
    EXPECT_EQ(defaults.options.key, KeyType::kNone);
    EXPECT_EQ(defaults.options.file, "x.sql");

    // Port 0, trailing non-digits and 70000 are refused, and a password is never read from the
    // arguments, with or without a value.
    struct Bad {
        std::vector<std::string> args;
        const char* error_part;
    } bad[] = {
        {{"-p", "0"}, "invalid port"},
        {{"-p", "44x"}, "invalid port"},
        {{"-p", "70000"}, "invalid port"},
        {{"-e", "des"}, "unknown cipher"},
        {{"-u"}, "needs a value"},
        {{"--password", "secret"}, "not taken from the command line"},
        {{"-P"}, "not taken from the command line"},
        {{"extra"}, "unknown argument"},
    };
    for (const auto& b : bad) {
        auto r = parse_args(b.args);
        EXPECT_NE(r.error.find(b.error_part), std::string::npos) << b.args[0] << ": " << r.error;
    }
}

}  // namespace

namespace {

using kestrix::Cursor;
using kestrix::Row;
using kestrix::cli::Format;
using kestrix::cli::render_table;

// Values that break naive CSV, JSON and table writers, in a column of each kind.
Cursor awkward() {
    // Column e has no declared type and holds bytes, a number and text, so each writer picks a
    // form per value.
    Cursor c;
    c.columns = {{"n", "", static_cast<int32_t>(kestrix::ColumnType::kInteger)},
                 {"t", "", static_cast<int32_t>(kestrix::ColumnType::kText)},
                 {"e", "", static_cast<int32_t>(kestrix::ColumnType::kNone)}};
    c.rows = {Row{"1", "a,b \"q\"", std::string("\x00\xff", 2)}, Row{std::nullopt, "", "2.5"},
              Row{"3", "line\nbreak\\", "text"}};
    return c;
}

TEST(CliRenderModes, CsvQuotesWhatNeedsItAndKeepsNullApartFromEmpty) {
    // A field with a comma, quote or line break is quoted with inner quotes doubled, an empty
    // string is written as two quotes while NULL is left empty, bytes become X'00ff', and no row
    // count follows.
    EXPECT_EQ(render_table(awkward(), {.format = Format::kCsv}),
              "n,t,e\n"
              "1,\"a,b \"\"q\"\"\",X'00ff'\n"
              ",\"\",2.5\n"
              "3,\"line\nbreak\\\",text\n");
}

TEST(CliRenderModes, JsonKeepsNumbersNullsAndEscapes) {
    // Integer cells and the number in the untyped column stay bare, NULL becomes null, quotes,
    // line breaks and backslashes are escaped, and no rows give [].
    EXPECT_EQ(render_table(awkward(), {.format = Format::kJson}),
              "[\n"
              "{\"n\":1,\"t\":\"a,b \\\"q\\\"\",\"e\":\"X'00ff'\"},\n"
              "{\"n\":null,\"t\":\"\",\"e\":2.5},\n"
              "{\"n\":3,\"t\":\"line\\nbreak\\\\\",\"e\":\"text\"}\n"
              "]\n");
    EXPECT_EQ(render_table(Cursor{awkward().columns, {}}, {.format = Format::kJson}), "[]\n");
}

TEST(CliRenderModes, UnalignedAndExpanded) {
    // null_text replaces <null> and field_separator the column gap; a line break becomes backslash
    // n while the trailing backslash stays single, and the row count is kept.
    EXPECT_EQ(
        render_table(awkward(),
                     {.format = Format::kUnaligned, .null_text = "NULL", .field_separator = "\t"}),
        "n\tt\te\n1\ta,b \"q\"\tX'00ff'\nNULL\t\t2.5\n3\tline\\nbreak\\\ttext\n(3 rows)\n");
    // Expanded mode prints a numbered RECORD line per row, then one name | value line per column.
    std::string x = render_table(awkward(), {.expanded = true});
    EXPECT_NE(x.find("-[ RECORD 2 ]-\nn | <null>\nt | \ne | 2.5\n"), std::string::npos) << x;
}

TEST(CliRenderModes, DisplayWidthCountsTerminalColumns) {
    using kestrix::cli::display_width;
    // Widths are terminal columns: wide East Asian characters and emoji take two, a combining
    // accent none, an invalid byte one.
    EXPECT_EQ(display_width("abc"), 3u);
    EXPECT_EQ(display_width("漢字"), 4u);     // East Asian wide
    EXPECT_EQ(display_width("🙂x"), 3u);    // emoji
    EXPECT_EQ(display_width("e\u0301"), 1u);  // combining accent
    EXPECT_EQ(display_width("\xff"), 1u);     // a broken byte still takes a column
}

}  // namespace
