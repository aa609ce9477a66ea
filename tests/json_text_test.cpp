// json_text_test.cpp - the pieces of the JSON protocol that are pure text
// work: unescaping request SQL, escaping reply texts, the framing scan of a
// request object, and the tokenizer under hostile input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "net/json.h"
#include "server/log.h"

namespace {

// Pairs an input with its expected output; the escape test reuses it with raw text as `in` and the
// escaped form as `out`.
struct DecodeCase {
    std::string in;
    std::string out;
};

TEST(JsonDecode, EscapesGiveTheirBytes) {
    const std::vector<DecodeCase> cases = {
        {"plain", "plain"},
        {R"(a\tb)", "a\tb"},
        {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v"},
        {R"(\"q\" \\ \/)", "\"q\" \\ /"},
        {R"(\x41\x4a)", "AJ"},
        {R"(\xe9)", "\xC3\xA9"},  // a code point, written in UTF-8
        {R"(\u00e9)", "\xC3\xA9"},
        {R"(\u20ac)", "\xE2\x82\xAC"},
        {R"(\U0001F600)", "\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},  // a surrogate pair is one code point
        {R"(\101\60)", "A0"},                     // octal bytes
        {R"(\0)", std::string(1, '\0')},
        {R"(\x)", "x"},
        {R"(\u)", "u"},
        {R"(\Uzz)", "Uzz"},
        {R"(\q)", "q"},
        {R"(\u41z)", "Az"},
        {R"(\U7FFFFFFF)", "\xEF\xBF\xBD"},  // beyond Unicode
        {"trailing\\", "trailing\\"},
    };
    // Streaming the input into the failure message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(kestrix_json_decode(c.in), c.out) << c.in;
}

TEST(JsonEscape, RepliesAreValidJsonStrings) {
    const std::vector<DecodeCase> cases = {
        {"a\tb", R"(a\tb)"},
        {"\b\f\n\r\"/\\", R"(\b\f\n\r\"\/\\)"},
        {std::string("x\0y", 3), R"(x\u0000y)"},
        {"\x01\x1f\x7f", "\\u0001\\u001f\x7f"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const auto& c : cases) {
        // `out` is declared inside the loop because fast_strncat_json appends to it, so each case
        // starts from an empty string.
        std::string out;
        fast_strncat_json(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

// Double quotes turn alternately into '<' and '>', so an odd last quote leaves a lone '<'.
// Backslash and tab are still JSON-escaped.
TEST(JsonEscape, MessageQuotesBecomeAngleBracketsInTurn) {
    std::string out;
    json_append_message(out, R"(no such table: "a" near "b" and "c)");
    EXPECT_EQ(out, "no such table: <a> near <b> and <c");
    out.clear();
    json_append_message(out, "back\\slash\ttab");
    EXPECT_EQ(out, R"(back\\slash\ttab)");
}

struct ScanCase {
    std::string text;
    JsonScanResult result;
    size_t end;
};

// `end` is the offset just past the closing brace. For the second case, two spaces plus the 9-byte
// object `{"a":"}"}` give 11. Braces and escaped quotes inside strings are not counted, and
// anything after the first object is left alone. Outside strings, a leading non-space, an array, a
// NUL or a 0x80 byte is INVALID, while inside a string any byte is accepted.
TEST(JsonScan, FindsTheEndOfTheFirstObject) {
    const std::vector<ScanCase> cases = {
        {R"({"a":1})", JSON_SCAN_DONE, 7},
        {R"(  {"a":"}"} rest)", JSON_SCAN_DONE, 11},
        {R"({"a":"\"}"})", JSON_SCAN_DONE, 11},
        {R"({"a":[{"b":[]}]}{"c":2})", JSON_SCAN_DONE, 16},
        {R"({"a":"unterminated)", JSON_SCAN_MORE, 0},
        {R"({"a":{"b":1})", JSON_SCAN_MORE, 0},
        {"   ", JSON_SCAN_MORE, 0},
        {R"(["a"])", JSON_SCAN_INVALID, 0},
        {R"(x{"a":1})", JSON_SCAN_INVALID, 0},
        {std::string("{\"a\":1,\0}", 9), JSON_SCAN_INVALID, 0},
        {"{\"a\":\x80}", JSON_SCAN_INVALID, 0},
        {"{\"a\":\"\x80\xff\"}", JSON_SCAN_DONE, 10},  // any byte inside a string
    };
    for (const auto& c : cases) {
        // A fresh JsonScan for each case, because the scanner keeps state between calls.
        JsonScan scan;
        size_t end = 0;
        EXPECT_EQ(json_scan_object(&scan, c.text.data(), c.text.size(), &end), c.result) << c.text;
        if (c.result == JSON_SCAN_DONE) {
            EXPECT_EQ(end, c.end) << c.text;
        }
    }
}

// One JsonScan is fed ever-longer prefixes of the same buffer. Each prefix short of the full text
// must answer MORE, and the full text must end at its last byte. The SQL holds a brace and an
// escaped quote inside a string, so the carried state must remember both being in a string and
// following a backslash.
TEST(JsonScan, ResumesWhereItStoppedByteByByte) {
    const std::string text = R"({"COMMAND":"SELECT","SQL":"SELECT '{\"}'"})";
    JsonScan scan;
    size_t end = 0;
    for (size_t n = 1; n < text.size(); ++n)
        ASSERT_EQ(json_scan_object(&scan, text.data(), n, &end), JSON_SCAN_MORE) << n;
    EXPECT_EQ(json_scan_object(&scan, text.data(), text.size(), &end), JSON_SCAN_DONE);
    EXPECT_EQ(end, text.size());
}

// A million unclosed '[' after `{"a":` must be held without failure. The answer is MORE because
// nothing is closed.
TEST(JsonScan, DeepNestingIsOnlyACounter) {
    const std::string text = std::string(1000000, '[');
    JsonScan scan;
    size_t end = 0;
    std::string object = "{\"a\":" + text;
    EXPECT_EQ(json_scan_object(&scan, object.data(), object.size(), &end), JSON_SCAN_MORE);
}

// Refills the vector with `ntokens` value-initialized tokens on each call, so no tokens linger
// from an earlier parse, and returns jsmn_parse's code.
int tokenize(const std::string& text, unsigned int ntokens, std::vector<jsmntok_t>* tokens) {
    tokens->assign(ntokens, jsmntok_t{});
    jsmn_parser p;
    jsmn_init_parser(&p, tokens->data(), ntokens);
    return jsmn_parse(&p, text.data(), text.size());
}

// With 10 tokens, the object takes one and each pair takes two. Four pairs need 9 and fit, but
// five need 11 and give NOMEM.
TEST(JsonTokenizer, RequestsOfMoreThanFourPairsRunOutOfTokens) {
    std::vector<jsmntok_t> t;
    EXPECT_EQ(tokenize(R"({"A":1,"B":2,"C":3,"D":4})", 10, &t), JSMN_SUCCESS);
    EXPECT_EQ(tokenize(R"({"A":1,"B":2,"C":3,"D":4,"E":5})", 10, &t), JSMN_ERROR_NOMEM);
    EXPECT_EQ(tokenize(R"({"A":"\q"})", 10, &t), JSMN_ERROR_INVAL);
    EXPECT_EQ(tokenize(R"({"A":1])", 10, &t), JSMN_ERROR_INVAL);
    EXPECT_EQ(tokenize(R"({"A":"x)", 10, &t), JSMN_ERROR_PART);
}

// Random bytes, and random mixes of JSON punctuation: every answer is one of
// the four results and every filled token lies inside the text.
TEST(JsonTokenizer, HostileInputNeverEscapesTheText) {
    // A fixed seed makes every run draw the same inputs.
    std::mt19937 rng(20240611);
    const std::string alphabet = "{}[]\":,\\ tfn-0123456789abcuU\x01\x80\xff";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const size_t len = rng() % 64;
        for (size_t i = 0; i < len; ++i)
            text += round % 2 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % alphabet.size()];
        std::vector<jsmntok_t> t;
        const int rc = tokenize(text, 10, &t);
        ASSERT_TRUE(rc == 0 || rc == -1 || rc == -2 || rc == -3) << rc;
        for (const auto& tok : t) {
            if (tok.start < 0) continue;
            // Start and end may equal the size, meaning one past the last byte.
            ASSERT_LE(tok.start, static_cast<int>(text.size()));
            ASSERT_LE(tok.end, static_cast<int>(text.size()));
        }
        JsonScan scan;
        size_t end = 0;
        if (json_scan_object(&scan, text.data(), text.size(), &end) == JSON_SCAN_DONE) {
            ASSERT_LE(end, text.size());
        }
        // The results are discarded; decoding and escaping only have to finish on every input.
        kestrix_json_decode(text);
        std::string escaped;
        fast_strncat_json(escaped, text);
    }
}

// The password value must vanish from the logged text while the rest of the request, such as the
// command name, stays readable.
TEST(JsonLogMask, LoginProofsNeverReachTheLog) {
    const std::string request =
        R"({"COMMAND":"CONNECT","USERNAME":"u1","Password":"5ecret5ecret","RANDPOOL":"rp"})";
    const std::string masked = log_mask_secrets(request);
    EXPECT_EQ(masked.find("5ecret5ecret"), std::string::npos) << masked;
    EXPECT_NE(masked.find("CONNECT"), std::string::npos) << masked;
}

}  // namespace
