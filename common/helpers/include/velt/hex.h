#pragma once
// Hexadecimal text of bytes, and back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// Two lower-case hex digits per byte, high nibble first; count 0 gives "".
std::string hexStringWithBytes(const std::uint8_t* bytes, std::size_t count);
std::string hexString(const std::vector<std::uint8_t>& data);
// Each pair of characters as one byte (first the high nibble). Lenient, as its callers expect: a
// character that is not a hex digit counts as 0, a trailing odd character is ignored, and text
// shorter than two characters or not ASCII gives empty data.
std::vector<std::uint8_t> dataWithHex(std::string_view text);

}  // namespace velt
