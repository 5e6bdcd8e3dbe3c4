#pragma once
// Query strings and URL argument escaping.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plat/value.h"

namespace velt {

// Percent-encodes (each UTF-8 byte as "%XX", upper-case hex) exactly the 19 characters
// !*'();:@&=+$,/?%#[] ; every other character, blanks and non-ASCII letters included, stays.
std::string stringByEscapingForURLArgument(std::string_view text);

// "key=value" per entry, both escaped, joined with "&" in the map's order.
std::string URLQueryString(const std::map<std::string, std::string, std::less<>>& arguments);
// The same from a dictionary whose values must all be strings; nullopt when one is not.
std::optional<std::string> URLQueryString(const plat::Value::Dict& arguments);
// URLQueryString as UTF-8 bytes.
std::vector<std::uint8_t> URLQueryData(
    const std::map<std::string, std::string, std::less<>>& arguments);
std::optional<std::vector<std::uint8_t>> URLQueryData(const plat::Value::Dict& arguments);

}  // namespace velt
