#include "velt/branding.h"

#include "plat/localizer.h"
#include "velt/Theme.h"

namespace velt {

namespace {

constexpr std::string_view kProductPlaceholder = "[product]";
constexpr std::string_view kDisplayName = "Quillon";

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(from, start);
        if (at == std::string_view::npos) {
            break;
        }
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

}  // namespace

std::string brandLocalizableString(std::string_view text) {
    return brandLocalizableString(text, Theme::brandName());
}

std::string brandLocalizableString(std::string_view text, std::string_view brandName) {
    return replaceAll(text, kProductPlaceholder, brandName);
}

std::string replaceQLNSubstring(std::string_view text) {
    return replaceAll(text, kDisplayName, kProductPlaceholder);
}

std::string replaceAndBrandString(std::string_view text, const plat::Localizer& localizer) {
    return brandLocalizableString(localizer.localizedString(replaceQLNSubstring(text)));
}

std::string replaceAndBrandString(std::string_view text) {
    return replaceAndBrandString(text, plat::Localizer::main());
}

}  // namespace velt
