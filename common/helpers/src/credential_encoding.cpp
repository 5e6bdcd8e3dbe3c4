/*
 * Encodes a credential by base64, swaps the three symbols "=", "+" and "/" for "-", "@" and ".",
 * then prefixes the sentinel.
 */
#include "velt/credential_encoding.h"

#include <algorithm>
#include <vector>

#include "velt/base64.h"

namespace velt {

std::string stringByEncodingVeltCredential(std::string_view text) {
    std::string encoded = base64Encoding(std::vector<std::uint8_t>(text.begin(), text.end()));
    // Example: "a" encodes to "YQ==", which becomes "YQ--" and is returned after the sentinel.
    std::replace(encoded.begin(), encoded.end(), '=', '-');
    std::replace(encoded.begin(), encoded.end(), '+', '@');
    std::replace(encoded.begin(), encoded.end(), '/', '.');
    return std::string(kCredentialSentinel) + encoded;
}

}  // namespace velt
