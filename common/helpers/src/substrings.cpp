#include "velt/substrings.h"

#include <stdexcept>

#include "utf8.h"

namespace velt {

namespace {

bool isNewline(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

Range rangeOfString(std::string_view text) {
    return Range{0, text.size()};
}

bool contains(std::string_view text, std::string_view needle) {
    return !needle.empty() && text.find(needle) != std::string_view::npos;
}

std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement) {
    if (target.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t start = 0;
    for (auto at = text.find(target); at != std::string_view::npos; at = text.find(target, start)) {
        out.append(text.substr(start, at - start));
        out.append(replacement);
        start = at + target.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string stringUpToDelimiter(std::string_view text, std::string_view delimiter) {
    const auto at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (at == std::string_view::npos) {
        return std::string(text);
    }
    return std::string(text.substr(0, at + delimiter.size()));
}

std::optional<std::string> stringFollowingDelimiter(std::string_view text,
                                                    std::string_view delimiter) {
    const auto at = delimiter.empty() ? std::string_view::npos : text.find(delimiter);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(text.substr(at + delimiter.size()));
}

std::vector<std::string> lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const utf8::CodePoint cp = utf8::decode(text, at);
        if (isNewline(cp.value)) {
            out.emplace_back(text.substr(start, at - start));
            start = at + cp.length;
        }
        at += cp.length;
    }
    out.emplace_back(text.substr(start));
    return out;
}

std::vector<std::string> linesWithMaximumCharacters(std::string_view text, std::size_t maximum) {
    if (maximum == 0) {
        throw std::invalid_argument("linesWithMaximumCharacters: the maximum must be at least 1");
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = utf8::advance(text, at, maximum);
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string stringWithMaximumCharactersPerLine(std::string_view text, std::size_t maximum) {
    std::string out;
    for (const std::string& piece : linesWithMaximumCharacters(text, maximum)) {
        if (!out.empty()) {
            out += '\n';
        }
        out += piece;
    }
    return out;
}

}  // namespace velt
