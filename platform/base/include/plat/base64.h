#pragma once
// Base64 (RFC 4648, with padding), the one implementation: the JSON codec's data values, strict
// decoding where outside text must be canonical base64, and lenient decoding over any 64-character
// table for the common library's helpers (velt/base64.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// "A-Za-z0-9+/": position = sextet value.
inline constexpr std::string_view kStandardBase64Table =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// ((length + 2) / 3) x 4 characters of `table` with "=" padding and no line breaks; empty data
// gives "". `table` must hold exactly 64 characters (std::invalid_argument otherwise).
std::string base64Encode(const std::vector<std::uint8_t>& data,
                         std::string_view table = kStandardBase64Table);
// nullopt unless `text` is canonical padded base64 of the standard table (no whitespace, length a
// multiple of 4, zero bits after the last whole byte).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// Lenient decoding: white space (C locale) and "=" are skipped wherever they stand. nullopt when
// the text is not ASCII, holds a character outside `table`, or ends in a single sextet. Empty
// text gives empty data. `table` must hold exactly 64 characters (std::invalid_argument
// otherwise).
std::optional<std::vector<std::uint8_t>> base64DecodeLenient(
    std::string_view text, std::string_view table = kStandardBase64Table);

}  // namespace plat
