#pragma once
// Private: walking UTF-8 text by code points. An invalid or truncated sequence counts as one
// character of one byte, so walking always makes progress and never reads past the end.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velt::utf8 {

struct CodePoint {
    char32_t value = 0;      // U+FFFD for an invalid sequence
    std::size_t length = 1;  // bytes taken
};

inline CodePoint decode(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > text.size()) {
        return {0xFFFD, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = byte(at + i);
        if ((b & 0xC0) != 0x80) {
            return {0xFFFD, 1};
        }
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return {0xFFFD, 1};
    }
    return {value, length};
}

// Byte offset of the character after `count` characters from `at` (or the end).
inline std::size_t advance(std::string_view text, std::size_t at, std::size_t count) {
    while (count > 0 && at < text.size()) {
        at += decode(text, at).length;
        --count;
    }
    return at;
}

}  // namespace velt::utf8
