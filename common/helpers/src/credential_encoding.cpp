#include "velt/credential_encoding.h"

#include <algorithm>
#include <vector>

#include "velt/base64.h"
#include "velt/text_encodings.h"

namespace velt {

std::string stringByEncodingVeltCredential(std::string_view text) {
    std::string encoded = base64Encoding(std::vector<std::uint8_t>(text.begin(), text.end()));
    std::replace(encoded.begin(), encoded.end(), '=', '-');
    std::replace(encoded.begin(), encoded.end(), '+', '@');
    std::replace(encoded.begin(), encoded.end(), '/', '.');
    return std::string(kCredentialSentinel) + encoded;
}

std::optional<std::string> stringByDecodingVeltCredential(std::string_view text) {
    if (!text.starts_with(kCredentialSentinel)) {
        return std::string(text);
    }
    std::string encoded(text.substr(kCredentialSentinel.size()));
    std::replace(encoded.begin(), encoded.end(), '.', '/');
    std::replace(encoded.begin(), encoded.end(), '@', '+');
    std::replace(encoded.begin(), encoded.end(), '-', '=');
    const auto bytes = dataWithBase64EncodedString(encoded);
    if (!bytes) {
        return std::nullopt;
    }
    return stringWithData(*bytes, StringEncoding::UTF8);
}

}  // namespace velt
