#pragma once
// Small text helpers shared by the platform modules' parsers (JSON, .strings, signatures). Not part
// of any program-facing interface.

#include <string>

namespace plat {

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
int hexDigitValue(char c);

// Appends the UTF-8 encoding of `cp`. The caller passes a scalar value (at most U+10FFFF, not a
// surrogate); no check is made.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace plat
