/*
 * Forwards each base64 call unchanged to the platform implementation, so table checks, padding and
 * lenient decoding all come from plat.
 */
#include "velt/base64.h"

namespace velt {

std::string base64Encoding(const std::vector<std::uint8_t>& data) {
    return plat::base64Encode(data);
}

// The 64-character table check happens inside plat::base64Encode, not here.
std::string base64EncodingWithEncodingTable(const std::vector<std::uint8_t>& data,
                                            std::string_view table) {
    return plat::base64Encode(data, table);
}

std::optional<std::vector<std::uint8_t>> dataWithBase64EncodedString(std::string_view text) {
    return plat::base64DecodeLenient(text);
}

std::optional<std::vector<std::uint8_t>> dataWithBase64EncodedString(std::string_view text,
                                                                     std::string_view table) {
    return plat::base64DecodeLenient(text, table);
}

}  // namespace velt
