#pragma once
// Substrings and lines of UTF-8 text.
//
// "Characters" are Unicode code points of the UTF-8 text (an invalid byte counts as one
// character), so a piece never splits a multi-byte sequence. Offsets in a Range are byte offsets.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

struct Range {
    std::size_t location = 0;
    std::size_t length = 0;
    bool operator==(const Range&) const = default;
};

// From 0 over the whole text (in bytes).
Range rangeOfString(std::string_view text);
// True when `needle` occurs in `text` (the empty needle does not occur, as on the platform).
bool contains(std::string_view text, std::string_view needle);
// `text` up to and including the first `delimiter`; the whole text when it does not occur.
std::string stringUpToDelimiter(std::string_view text, std::string_view delimiter);
// The text after the first `delimiter`; nullopt when it does not occur.
std::optional<std::string> stringFollowingDelimiter(std::string_view text,
                                                    std::string_view delimiter);
// `text` with every occurrence of `target` (left to right, not overlapping) replaced by
// `replacement`; an empty target replaces nothing.
std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement);
// `text` split at every newline character (U+000A-U+000D, U+0085, U+2028, U+2029); empty pieces
// are kept, so "a\r\nb" gives "a", "", "b".
std::vector<std::string> lines(std::string_view text);
// Consecutive pieces of `maximum` characters, the last one shorter; empty text gives no piece.
// Throws std::invalid_argument when `maximum` is 0.
std::vector<std::string> linesWithMaximumCharacters(std::string_view text, std::size_t maximum);
// Those pieces joined with "\n".
std::string stringWithMaximumCharactersPerLine(std::string_view text, std::size_t maximum);

}  // namespace velt
