/*
 * Builds PEM text from DER bytes: the Base64 is cut into 64-character lines between BEGIN and END
 * lines that carry the label.
 */
#include "pem_text.h"

#include "velt/base64.h"
#include "velt/substrings.h"

namespace velt {

std::string pemText(std::string_view label, const std::vector<std::uint8_t>& der) {
    std::string text = "-----BEGIN " + std::string(label) + "-----\n";
    bool first = true;
    for (const auto& line : linesWithMaximumCharacters(base64Encoding(der), 64)) {
        // The `first` flag puts CR LF only between Base64 lines; the line feeds around the body
        // come from the BEGIN and END strings.
        text += (first ? "" : "\r\n") + line;
        first = false;
    }
    return text + "\n-----END " + std::string(label) + "-----";
}

}  // namespace velt
