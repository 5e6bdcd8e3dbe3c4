/*
 * Searches, replaces and splits UTF-8 text: replacement works on bytes, while splitting counts
 * code points through utf8::advance.
 */
#include "velt/substrings.h"

#include <stdexcept>

#include "utf8.h"

namespace velt {

bool contains(std::string_view text, std::string_view needle) {
    // An empty needle returns false even though find would report a match at offset 0.
    return !needle.empty() && text.find(needle) != std::string_view::npos;
}

std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement) {
    if (target.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t start = 0;
    // Each search resumes after the previous match, so "aaa" with target "aa" gives one
    // replacement and keeps the final "a".
    for (auto at = text.find(target); at != std::string_view::npos; at = text.find(target, start)) {
        out.append(text.substr(start, at - start));
        out.append(replacement);
        start = at + target.size();
    }
    out.append(text.substr(start));
    return out;
}

std::vector<std::string> linesWithMaximumCharacters(std::string_view text, std::size_t maximum) {
    if (maximum == 0) {
        throw std::invalid_argument("linesWithMaximumCharacters: the maximum must be at least 1");
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // Each piece ends at most `maximum` code points on, so the last piece can be shorter.
        const std::size_t end = utf8::advance(text, at, maximum);
        out.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

}  // namespace velt
