#pragma once
// Private: walking UTF-8 text by code points. An invalid or truncated sequence counts as one
// character of one byte, so walking always makes progress and never reads past the end.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plat/text.h"

namespace velt::utf8 {

struct CodePoint {
    char32_t value = 0;      // U+FFFD for an invalid sequence
    std::size_t length = 1;  // bytes taken
};

inline CodePoint decode(std::string_view text, std::size_t at) {
    const int length = plat::utf8SequenceLength(text, at);
    if (length <= 0) {
        return {0xFFFD, 1};
    }
    static constexpr std::uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t value = static_cast<std::uint8_t>(text[at]) & kLeadBits[length];
    for (int i = 1; i < length; ++i) {
        value = (value << 6) |
                (static_cast<std::uint8_t>(text[at + static_cast<std::size_t>(i)]) & 0x3F);
    }
    return {value, static_cast<std::size_t>(length)};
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
