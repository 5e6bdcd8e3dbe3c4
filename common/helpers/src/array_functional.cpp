/*
 * Joins a list of texts with line feeds, putting the separator only between entries, never after
 * the last.
 */
#include "velt/array_functional.h"

namespace velt {

std::string unlines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += lines[i];
    }
    return out;
}

}  // namespace velt
