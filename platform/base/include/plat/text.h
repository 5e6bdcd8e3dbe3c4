#pragma once
// Small text helpers shared by the parsers and codecs of every layer (JSON, .strings, signatures,
// reports).

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

// The value of one hexadecimal digit (either case), or -1 when `c` is not one.
int hexDigitValue(char c);

// Appends the UTF-8 encoding of `cp`. The caller passes a scalar value (at most U+10FFFF, not a
// surrogate); no check is made.
void appendUtf8(std::string& out, char32_t cp);

// The one UTF-8 rule (RFC 3629: shortest form, no surrogates, nothing above U+10FFFF). Answers the
// length (1-4) of the well-formed sequence that starts at text[at] (at < text.size()); otherwise
// minus the length of its longest well-formed prefix, 0 when text[at] cannot start a sequence.
// Inline: the JSON codec calls it for every non-ASCII character.
inline int utf8SequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return 1;
    }
    int length;
    // The bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    for (int k = 1; k < length; ++k) {
        const std::size_t i = at + static_cast<std::size_t>(k);
        if (i >= text.size() || byte(i) < low || byte(i) > high) {
            return -k;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// Whether all of `text` is well-formed UTF-8 by the rule above.
bool isValidUtf8(std::string_view text);

}  // namespace plat
