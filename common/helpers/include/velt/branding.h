#pragma once
// Branding of user-visible texts: "[product]" stands for the brand name in every text key.

#include <string>
#include <string_view>

namespace velt {

// Every "[product]" replaced with Theme::brandName().
std::string brandLocalizableString(std::string_view text);
// Every "[product]" replaced with `brandName`.
std::string brandLocalizableString(std::string_view text, std::string_view brandName);

}  // namespace velt
