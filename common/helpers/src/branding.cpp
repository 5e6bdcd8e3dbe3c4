#include "velt/branding.h"

#include "plat/localizer.h"
#include "velt/Theme.h"
#include "velt/substrings.h"

namespace velt {

namespace {

constexpr std::string_view kProductPlaceholder = "[product]";
constexpr std::string_view kDisplayName = "Quillon";

}  // namespace

std::string brandLocalizableString(std::string_view text) {
    return brandLocalizableString(text, Theme::brandName());
}

std::string brandLocalizableString(std::string_view text, std::string_view brandName) {
    return stringByReplacingOccurrencesOfString(text, kProductPlaceholder, brandName);
}

std::string replaceQLNSubstring(std::string_view text) {
    return stringByReplacingOccurrencesOfString(text, kDisplayName, kProductPlaceholder);
}

std::string replaceAndBrandString(std::string_view text, const plat::Localizer& localizer) {
    return brandLocalizableString(localizer.localizedString(replaceQLNSubstring(text)));
}

std::string replaceAndBrandString(std::string_view text) {
    return replaceAndBrandString(text, plat::Localizer::main());
}

}  // namespace velt
