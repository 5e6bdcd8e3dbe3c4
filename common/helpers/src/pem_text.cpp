/*
 * Builds PEM text from DER bytes: base64 of the whole DER, cut into lines of 64 characters.
 */
#include "velt/pem_text.h"

#include "velt/base64.h"
#include "velt/substrings.h"

namespace velt {

std::array<std::string, 3> pemBlockStrings(std::string_view label,
                                           const std::vector<std::uint8_t>& der) {
    std::string body;
    bool first = true;
    for (const auto& line : linesWithMaximumCharacters(base64Encoding(der), 64)) {
        // The CR LF goes only before the second and later lines, so DER of 48 bytes or fewer (64
        // base64 characters) gives a body with no line break.
        body += (first ? "" : "\r\n") + line;
        first = false;
    }
    return {"-----BEGIN " + std::string(label) + "-----", std::move(body),
            "-----END " + std::string(label) + "-----"};
}

std::string pemText(std::string_view label, const std::vector<std::uint8_t>& der) {
    const auto block = pemBlockStrings(label, der);
    // The header and footer are joined by LF while the body keeps its CR LF, so the text mixes
    // both line ends.
    return block[0] + "\n" + block[1] + "\n" + block[2];
}

}  // namespace velt
