/*
 * Replaces the "[product]" placeholder with a brand name; the one-argument form fetches
 * Theme::brandName() on each call.
 */
#include "velt/branding.h"

#include "velt/Theme.h"
#include "velt/substrings.h"

namespace velt {

namespace {

constexpr std::string_view kProductPlaceholder = "[product]";

}  // namespace

std::string brandLocalizableString(std::string_view text) {
    return brandLocalizableString(text, Theme::brandName());
}

std::string brandLocalizableString(std::string_view text, std::string_view brandName) {
    return stringByReplacingOccurrencesOfString(text, kProductPlaceholder, brandName);
}

}  // namespace velt
