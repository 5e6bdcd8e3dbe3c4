#pragma once
// Substrings and pieces of UTF-8 text.
//
// "Characters" are Unicode code points of the UTF-8 text (an invalid byte counts as one
// character), so a piece never splits a multi-byte sequence.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// True when `needle` occurs in `text` (the empty needle does not occur, as on the platform).
bool contains(std::string_view text, std::string_view needle);
// `text` with every occurrence of `target` (left to right, not overlapping) replaced by
// `replacement`; an empty target replaces nothing.
std::string stringByReplacingOccurrencesOfString(std::string_view text, std::string_view target,
                                                 std::string_view replacement);
// Consecutive pieces of `maximum` characters, the last one shorter; empty text gives no piece.
// Throws std::invalid_argument when `maximum` is 0.
std::vector<std::string> linesWithMaximumCharacters(std::string_view text, std::size_t maximum);

}  // namespace velt
