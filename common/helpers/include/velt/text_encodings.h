#pragma once
// Decoding bytes into UTF-8 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// The string encodings the system names by constant.
enum class StringEncoding {
    ASCII,
    UTF8,
    ISOLatin1,
    WindowsCP1252,
    UTF16,
    UTF16BigEndian,
    UTF16LittleEndian,
    MacOSRoman
};

// `data` decoded from `encoding`; nullopt when the bytes do not decode.
std::optional<std::string> stringWithData(const std::vector<std::uint8_t>& data,
                                          StringEncoding encoding);
// `data` decoded from the IANA character set `textEncodingName` (no name: UTF-8); nullopt when the
// name is unknown or the bytes do not decode.
std::optional<std::string> stringWithData(const std::vector<std::uint8_t>& data,
                                          const std::optional<std::string>& textEncodingName);

// The same from the data's side.
std::optional<std::string> stringWithEncoding(const std::vector<std::uint8_t>& data,
                                              StringEncoding encoding);

// `bytes` as UTF-8 text, every byte that does not start a valid sequence replaced by U+FFFD, so
// text from a peer that may be cut or damaged is still read (valid text comes back unchanged).
std::string utf8TextReplacingInvalidBytes(std::string_view bytes);

}  // namespace velt
