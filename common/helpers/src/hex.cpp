/*
 * Converts bytes to lower-case hex text and back; decoding maps each character through nibble(),
 * which turns anything outside 0-9, a-f and A-F into 0 instead of failing.
 */
#include "velt/hex.h"

namespace velt {

namespace {

std::uint8_t nibble(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return 0;
}

}  // namespace

std::string hexStringWithBytes(const std::uint8_t* bytes, std::size_t count) {
    // Indexed by a nibble value from 0 to 15, so the array's trailing NUL is never read.
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string hexString(const std::vector<std::uint8_t>& data) {
    return hexStringWithBytes(data.data(), data.size());
}

std::vector<std::uint8_t> dataWithHex(std::string_view text) {
    std::vector<std::uint8_t> out;
    if (text.size() < 2) {
        return out;
    }
    // Any byte of 0x80 or above rejects the whole text before a single pair is decoded.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return out;
        }
    }
    out.reserve(text.size() / 2);
    // The bound i + 1 < size drops a final unpaired character: "abc" gives the one byte 0xab.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>((nibble(text[i]) << 4) | nibble(text[i + 1])));
    }
    return out;
}

}  // namespace velt
