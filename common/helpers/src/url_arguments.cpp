/*
 * Builds form-style query strings: each key and value passes through one escaping routine that
 * percent-encodes only the 19 reserved characters, and pairs are joined with "&" in the map's
 * order. The Value::Dict forms check that every value is a string before building anything.
 */
#include "velt/url_arguments.h"

namespace velt {

namespace {

constexpr std::string_view kEscaped = "!*'();:@&=+$,/?%#[]";

// Serves both map types; valueText turns a map value into the text to escape and returns a
// reference, so no value is copied.
template <typename Map, typename ValueText>
std::string queryString(const Map& arguments, ValueText valueText) {
    std::string out;
    for (const auto& [key, value] : arguments) {
        // The "&" goes before every pair but the first; an empty map gives "".
        if (!out.empty()) {
            out += '&';
        }
        out += stringByEscapingForURLArgument(key);
        out += '=';
        out += stringByEscapingForURLArgument(valueText(value));
    }
    return out;
}

}  // namespace

std::string stringByEscapingForURLArgument(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Non-ASCII bytes never match the ASCII list, so UTF-8 letters pass through raw; for
        // example, "a b&c" gives "a b%26c".
        if (kEscaped.find(c) != std::string_view::npos) {
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string URLQueryString(const std::map<std::string, std::string, std::less<>>& arguments) {
    return queryString(arguments,
                       [](const std::string& value) -> const std::string& { return value; });
}

std::optional<std::string> URLQueryString(const plat::Value::Dict& arguments) {
    // Checking every value first means the dereference in the lambda below never meets a
    // non-string.
    for (const auto& entry : arguments) {
        if (entry.second.asString() == nullptr) {
            return std::nullopt;
        }
    }
    return queryString(arguments, [](const plat::Value& value) -> const std::string& {
        return *value.asString();
    });
}

std::vector<std::uint8_t> URLQueryData(
    const std::map<std::string, std::string, std::less<>>& arguments) {
    const std::string text = URLQueryString(arguments);
    // The bytes are the text's characters unchanged, so the data is exactly the UTF-8 of the query
    // string.
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::optional<std::vector<std::uint8_t>> URLQueryData(const plat::Value::Dict& arguments) {
    const auto text = URLQueryString(arguments);
    if (!text) {
        return std::nullopt;
    }
    return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace velt
