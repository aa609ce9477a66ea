// real_text.cpp - shortest round-trip text of a double in the engine's layout.
//
// std::to_chars in scientific form gives the shortest digit string that
// converts back to the same double, with its decimal exponent; the digits are
// then placed in fixed or exponent layout. Nothing here allocates.
#include "server/real_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Exponent range written in fixed layout, as the engine's "%!.15g" does.
constexpr int FIXED_MIN_EXPONENT = -4;
constexpr int FIXED_MAX_EXPONENT = 14;

size_t put(char (&out)[REAL_TEXT_MAX], const char* text) {
    const size_t n = strlen(text);
    memcpy(out, text, n + 1);
    return n;
}

}  // namespace

size_t kestrix_real_text(double value, char (&out)[REAL_TEXT_MAX]) {
    if (std::isnan(value)) return put(out, "NaN");
    if (std::isinf(value)) return put(out, value < 0 ? "-Inf" : "Inf");
    char sci[REAL_TEXT_MAX];
    const auto res = std::to_chars(sci, sci + sizeof(sci), value, std::chars_format::scientific);
    *res.ptr = '\0';
    // sci is "[-]d[.ddd]e(+|-)dd": collect the digits and the exponent.
    const char* p = sci;
    const bool negative = *p == '-';
    if (negative) ++p;
    char digits[REAL_TEXT_MAX] = {};
    size_t ndigits = 0;
    for (; *p != 'e'; ++p)
        if (*p != '.') digits[ndigits++] = *p;
    const int exponent = static_cast<int>(strtol(p + 1, nullptr, 10));

    size_t n = 0;
    if (negative) out[n++] = '-';
    if (exponent < FIXED_MIN_EXPONENT || exponent > FIXED_MAX_EXPONENT) {
        out[n++] = digits[0];
        out[n++] = '.';
        if (ndigits == 1) out[n++] = '0';
        for (size_t i = 1; i < ndigits; ++i) out[n++] = digits[i];
        out[n++] = 'e';
        out[n++] = exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude >= 100) out[n++] = static_cast<char>('0' + magnitude / 100);
        out[n++] = static_cast<char>('0' + magnitude / 10 % 10);
        out[n++] = static_cast<char>('0' + magnitude % 10);
    } else if (exponent < 0) {
        out[n++] = '0';
        out[n++] = '.';
        for (int i = -1; i > exponent; --i) out[n++] = '0';
        for (size_t i = 0; i < ndigits; ++i) out[n++] = digits[i];
    } else {
        const auto int_digits = static_cast<size_t>(exponent) + 1;
        for (size_t i = 0; i < int_digits; ++i) out[n++] = i < ndigits ? digits[i] : '0';
        out[n++] = '.';
        if (ndigits <= int_digits) out[n++] = '0';
        for (size_t i = int_digits; i < ndigits; ++i) out[n++] = digits[i];
    }
    out[n] = '\0';
    return n;
}
