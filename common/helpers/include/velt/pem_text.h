#pragma once
// The PEM layout the framework writes for certificates and revocation lists, and the one the
// agent hands to veltd.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velt {

// One PEM block as three strings: "-----BEGIN <label>-----", the Base64 of `der` in lines of 64
// characters joined by CR LF (no line break at either end), and "-----END <label>-----".
std::array<std::string, 3> pemBlockStrings(std::string_view label,
                                           const std::vector<std::uint8_t>& der);

// The three strings of pemBlockStrings joined by line feeds, with no final line feed (the layout
// the agent and the daemon have always read).
std::string pemText(std::string_view label, const std::vector<std::uint8_t>& der);

}  // namespace velt
