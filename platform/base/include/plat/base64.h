#pragma once
// Standard base64 (RFC 4648, with padding): the JSON codec's data values, and strict decoding
// where outside text must be canonical base64.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

std::string base64Encode(const std::vector<std::uint8_t>& data);
// nullopt unless `text` is canonical padded base64 (no whitespace, length a multiple of 4).
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace plat
