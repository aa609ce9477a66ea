// The text of REAL values: exact (it converts back to the same double), and
// in the engine's own layout wherever the engine's 15 digits are exact.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "server/real_text.h"

namespace {

std::string text_of(double v) {
    char out[REAL_TEXT_MAX];
    const size_t n = kestrix_real_text(v, out);
    // The returned length must equal strlen, so the text is NUL-terminated and its count excludes
    // the NUL.
    EXPECT_EQ(n, strlen(out));
    return out;
}

bool same_bits(double a, double b) {
    return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(RealText, Examples) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {2.0, "2.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1234567890123.4567, "1234567890123.4568"},
        {100.0, "100.0"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1.0e+15"},
        {9007199254740993.0, "9.007199254740992e+15"},
        {1e20, "1.0e+20"},
        {1.5e-7, "1.5e-07"},
        {0.0001, "0.0001"},
        {0.00001, "1.0e-05"},
        {1e-300, "1.0e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {4.9406564584124654e-324, "5.0e-324"},
        {INFINITY, "Inf"},
        {-INFINITY, "-Inf"},
        {NAN, "NaN"},
    };
    // Integral values keep ".0"; exponent form begins at 1e15 and below 1e-4, with at least two
    // exponent digits; 1234567890123.4567 prints ...4568 because that is the nearest double.
    for (const auto& c : cases) EXPECT_EQ(text_of(c.value), c.text) << c.text;
}

TEST(RealText, EveryDoubleComesBackExactly) {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = rng();
        double v;
        memcpy(&v, &bits, sizeof(v));
        // NaN is skipped, because the text "NaN" carries neither sign nor payload bits.
        if (std::isnan(v)) continue;
        const std::string t = text_of(v);
        ASSERT_TRUE(same_bits(strtod(t.c_str(), nullptr), v)) << t;
        // A finite result always holds '.', even in exponent form, and the infinities hold 'I'.
        ASSERT_NE(t.find_first_of(".I"), std::string::npos) << t << " does not read as a REAL";
    }
}

// Decimals of up to 15 digits are what the engine prints exactly: the text is
// the engine's text.
TEST(RealText, SameTextAsTheEngineWhereTheEngineIsExact) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 50000; ++i) {
        // A mantissa of 1 to 15 digits, times ten to an exponent from -25 to 24, with a random
        // sign.
        const int digits = 1 + static_cast<int>(rng() % 15);
        const int64_t limit = static_cast<int64_t>(std::pow(10.0, digits));
        const auto mantissa = static_cast<int64_t>(rng() % static_cast<uint64_t>(limit));
        const int exponent = static_cast<int>(rng() % 50) - 25;
        const std::string decimal = std::to_string(mantissa) + "e" + std::to_string(exponent);
        const double v = strtod(decimal.c_str(), nullptr) * (rng() % 2 ? -1 : 1);
        if (v == 0) continue;  // the engine drops the sign of -0.0
        // SQLite's own %!.15g text serves as the reference.
        char* engine = sqlite3_mprintf("%!.15g", v);
        ASSERT_EQ(text_of(v), engine) << decimal;
        sqlite3_free(engine);
    }
}

}  // namespace
