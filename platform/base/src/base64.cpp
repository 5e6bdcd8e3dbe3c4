/*
 * Converts between bytes and base64 text through one shared decoder that reads a 256-entry reverse
 * table. Encoding takes any 64-character table and pads the last group with '='. Strict decoding
 * uses only the standard table, needs whole 4-character groups, strips at most two trailing '='
 * and refuses leftover set bits. Lenient decoding takes any table, skips whitespace and '='
 * anywhere, and keeps whatever whole bytes remain.
 */
#include "plat/base64.h"

#include <array>
#include <stdexcept>

namespace plat {

namespace {

// Marks bytes absent from the table; valid indices only run from 0 to 63, so 127 never collides
// with one.
constexpr std::uint8_t kNotBase64 = 127;

using ReverseTable = std::array<std::uint8_t, 256>;

// Runs before a caller's table is indexed, so the 64 reads in reverseOf and the encoder stay in
// bounds.
void requireTable(std::string_view table) {
    if (table.size() != 64) {
        throw std::invalid_argument("base64: the encoding table must hold 64 characters");
    }
}

// A character listed twice keeps its last index. Entries for bytes at or above 0x80 are filled but
// never read, because decode refuses those bytes first.
ReverseTable reverseOf(std::string_view table) {
    ReverseTable reverse;
    reverse.fill(kNotBase64);
    for (std::size_t i = 0; i < 64; ++i) {
        reverse[static_cast<unsigned char>(table[i])] = static_cast<std::uint8_t>(i);
    }
    return reverse;
}

// The C library's space class in the C locale.
bool isSpace(unsigned char c) {
    // Covers the space and bytes 9 through 13: tab, newline, vertical tab, form feed and carriage
    // return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

enum class Mode { Strict, Lenient };

// The one decoder. Strict: the caller has taken off the (at most two) padding characters of a
// text whose length is a multiple of 4; any space or "=" left is refused, and so are bits set
// after the last whole byte.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, const ReverseTable& reverse,
                                                Mode mode) {
    std::vector<std::uint8_t> out;
    // Three bytes per four characters, rounding up; e.g. 10 characters reserve 9.
    out.reserve((text.size() + 3) / 4 * 3);
    std::uint32_t group = 0;
    int sextets = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) {
            return std::nullopt;  // not ASCII
        }
        if (mode == Mode::Lenient && (isSpace(c) || c == '=')) {
            continue;
        }
        const std::uint8_t value = reverse[c];
        if (value == kNotBase64) {
            return std::nullopt;
        }
        // Sextets build up in the low bits; after four, the 24 bits split into three bytes.
        group = (group << 6) | value;
        if (++sextets == 4) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            sextets = 0;
        }
    }
    // One leftover sextet holds only 6 bits, less than a byte, so it always fails. Two sextets
    // give one byte with 4 spare bits, and three give two bytes with 2 spare. E.g. sextets 19, 22,
    // 4 form 18 bits: group>>10 is 0x4D, the low byte of group>>2 is 0x61, and group&3 is 0.
    switch (sextets) {
        case 1:
            return std::nullopt;
        case 2:
            if (mode == Mode::Strict && (group & 0xF) != 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(group >> 4));
            break;
        case 3:
            if (mode == Mode::Strict && (group & 0x3) != 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(group >> 10));
            out.push_back(static_cast<std::uint8_t>(group >> 2));
            break;
        default:
            break;
    }
    return out;
}

}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& data, std::string_view table) {
    requireTable(table);
    std::string out;
    // Four characters per started group of three bytes; e.g. 5 bytes reserve 8.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += table[(v >> 18) & 0x3F];
        out += table[(v >> 12) & 0x3F];
        out += table[(v >> 6) & 0x3F];
        out += table[v & 0x3F];
    }
    // Zero-filled low bits plus '=' padding; e.g. the single byte 0x4D gives sextets 19 and 16,
    // then "==".
    const std::size_t rest = data.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        out += table[(v >> 18) & 0x3F];
        out += table[(v >> 12) & 0x3F];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
        out += table[(v >> 18) & 0x3F];
        out += table[(v >> 12) & 0x3F];
        out += table[(v >> 6) & 0x3F];
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    static const ReverseTable kReverse = reverseOf(kStandardBase64Table);
    // Only whole 4-character groups pass. The loop then drops at most two '=', and any other '='
    // reaches decode as a byte missing from the table.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    for (int pad = 0; pad < 2 && !text.empty() && text.back() == '='; ++pad) {
        text.remove_suffix(1);
    }
    return decode(text, kReverse, Mode::Strict);
}

std::optional<std::vector<std::uint8_t>> base64DecodeLenient(std::string_view text,
                                                             std::string_view table) {
    requireTable(table);
    // The standard table reuses a reverse table cached on first use; any other table rebuilds all
    // 256 entries on every call.
    if (table == kStandardBase64Table) {
        static const ReverseTable kReverse = reverseOf(kStandardBase64Table);
        return decode(text, kReverse, Mode::Lenient);
    }
    return decode(text, reverseOf(table), Mode::Lenient);
}

}  // namespace plat
