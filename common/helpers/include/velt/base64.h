#pragma once
// Base64 with a replaceable 64-character table: the common library's names for the platform's
// one implementation (plat/base64.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/base64.h"

namespace velt {

// "A-Za-z0-9+/": position = sextet value.
inline constexpr std::string_view kStandardBase64Table = plat::kStandardBase64Table;

// ((length + 2) / 3) x 4 characters with "=" padding and no line breaks; empty data gives "".
std::string base64Encoding(const std::vector<std::uint8_t>& data);
// `table` must hold exactly 64 characters (std::invalid_argument otherwise).
std::string base64EncodingWithEncodingTable(const std::vector<std::uint8_t>& data,
                                            std::string_view table);

// Lenient decoding: white space (C locale) and "=" are skipped wherever they stand. nullopt when
// the text is not ASCII, holds a character outside the table, or ends in a single sextet. Empty
// text gives empty data.
std::optional<std::vector<std::uint8_t>> dataWithBase64EncodedString(std::string_view text);
// `table` must hold exactly 64 characters (std::invalid_argument otherwise).
std::optional<std::vector<std::uint8_t>> dataWithBase64EncodedString(std::string_view text,
                                                                     std::string_view table);

}  // namespace velt
