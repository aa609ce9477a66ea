// real_text.h - the text form of REAL values sent to clients.
//
// Values reach clients as text, so the text of a REAL decides whether a
// client that reads a value and writes it back keeps it. The text is the
// shortest decimal that converts back (strtod) to exactly the same double,
// -0.0 keeping its sign, laid out the way the SQLite engine prints reals so
// that it still reads as a REAL: always a decimal point or an exponent ("2.0",
// not "2"), exponent form below 1e-4 and from 1e15 on with a two-digit
// exponent ("1.0e+20", "1.5e-07"), "Inf" and "-Inf" for the infinities. Every
// value that the engine's 15-digit text already renders exactly gets the same
// text as from the engine, apart from the rare cases where a shorter decimal
// also converts back.
#pragma once

#include <cstddef>

constexpr size_t REAL_TEXT_MAX = 32;

// Writes the text of `value` into `out`, NUL-terminated; answers its length.
size_t kestrix_real_text(double value, char (&out)[REAL_TEXT_MAX]);
