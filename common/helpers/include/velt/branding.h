#pragma once
// Branding of user-visible texts: "[product]" stands for the brand name in every text key.

#include <string>
#include <string_view>

namespace plat {
class Localizer;
}

namespace velt {

// Every "[product]" replaced with Theme::brandName().
std::string brandLocalizableString(std::string_view text);
// Every "[product]" replaced with `brandName`.
std::string brandLocalizableString(std::string_view text, std::string_view brandName);
// Every "Quillon" (the product's display name) replaced with "[product]".
std::string replaceQLNSubstring(std::string_view text);
// replaceQLNSubstring(text) looked up in `localizer` (a missing key gives the key), then branded.
std::string replaceAndBrandString(std::string_view text, const plat::Localizer& localizer);
// The same with the main bundle's table.
std::string replaceAndBrandString(std::string_view text);

}  // namespace velt
