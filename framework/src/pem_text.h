#pragma once
// The PEM layout the framework writes for certificates and revocation lists.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// "-----BEGIN <label>-----", a line feed, the Base64 of `der` in lines of 64 characters joined by
// CR LF, a line feed and "-----END <label>-----", with no final line feed (the layout the agent
// and the daemon have always read).
std::string pemText(std::string_view label, const std::vector<std::uint8_t>& der);

}  // namespace velt
