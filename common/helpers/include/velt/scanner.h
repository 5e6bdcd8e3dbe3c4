#pragma once
// A scanner over UTF-8 text: the text and a byte offset into it. Characters are code points.

#include <cstddef>
#include <optional>
#include <string>

namespace velt {

struct Scanner {
    std::string string;
    std::size_t scanLocation = 0;  // byte offset, always at a character boundary
    bool isAtEnd() const { return scanLocation >= string.size(); }
};

// Scans to the end; true when at least one character was scanned. `out` (may be null) receives
// the scanned text only then.
bool scanRemainderIntoString(Scanner& scanner, std::string* out);
// Takes the next min(n, remaining) characters and advances past them; `out` (may be null)
// receives them, or nullopt when the count is 0. True when the count is not 0.
bool scanUpToLength(Scanner& scanner, std::size_t n, std::optional<std::string>* out);

}  // namespace velt
