/*
 * Advances a Scanner's byte offset, counting characters with utf8::advance so no cut falls inside
 * a multi-byte sequence.
 */
#include "velt/scanner.h"

#include <string_view>

#include "utf8.h"

namespace velt {

bool scanRemainderIntoString(Scanner& scanner, std::string* out) {
    // Returns before touching `out`, so at the end the caller's string keeps its old contents.
    if (scanner.isAtEnd()) {
        return false;
    }
    if (out != nullptr) {
        *out = scanner.string.substr(scanner.scanLocation);
    }
    scanner.scanLocation = scanner.string.size();
    return true;
}

bool scanUpToLength(Scanner& scanner, std::size_t n, std::optional<std::string>* out) {
    // Clamping keeps substr from being called with an offset past the end of the text.
    const std::size_t start = std::min(scanner.scanLocation, scanner.string.size());
    const std::size_t end = utf8::advance(scanner.string, start, n);
    if (out != nullptr) {
        *out = end == start ? std::nullopt
                            : std::optional<std::string>(scanner.string.substr(start, end - start));
    }
    scanner.scanLocation = end;
    return end != start;
}

}  // namespace velt
