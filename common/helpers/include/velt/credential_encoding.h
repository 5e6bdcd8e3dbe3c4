#pragma once
// The form in which a user name or password crosses OpenVPN's management interface: the prefix,
// then base64 of the UTF-8 bytes with "=" -> "-", "+" -> "@" and "/" -> ".", so the text holds no
// character the interface treats specially.

#include <string>
#include <string_view>

namespace velt {

inline constexpr std::string_view kCredentialSentinel = "__NGTV_VFGT55__";

std::string stringByEncodingVeltCredential(std::string_view text);

}  // namespace velt
