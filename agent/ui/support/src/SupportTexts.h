#pragma once
// The support window's texts: keys of the main string table, "[product]" replaced by the brand
// name.

#include <QString>
#include <string>
#include <string_view>

#include "plat/localizer.h"
#include "velt/Theme.h"
#include "velt/branding.h"

namespace velt::support {

// The support desk's e-mail address, offered beside the form and to whoever cannot sign in.
inline constexpr const char* kSupportEmail = "support@quillon.example";

inline QString text(std::string_view key) {
    return QString::fromStdString(
        brandLocalizableString(plat::Localizer::main().localizedString(key)));
}

// The key's text with its "%@" replaced by `argument`.
inline QString format(std::string_view key, const std::string& argument) {
    QString result = text(key);
    const auto at = result.indexOf(QStringLiteral("%@"));
    if (at >= 0) {
        result.replace(at, 2, QString::fromStdString(argument));
    }
    return result;
}

// A text from the service: the brand name made "[product]" again, looked up, then branded.
inline std::string replaceAndBrandString(const std::string& text) {
    const std::string brand = Theme::brandName();
    const std::string token = "[product]";
    std::string key = text;
    for (std::size_t at = key.find(brand); !brand.empty() && at != std::string::npos;
         at = key.find(brand, at + token.size())) {
        key.replace(at, brand.size(), token);
    }
    return brandLocalizableString(plat::Localizer::main().localizedString(key));
}

}  // namespace velt::support
