#pragma once
// The panes' and the dialog's texts: keys of the application's string table (a missing key shows
// itself), branded where the key says "[product]". Main thread only.

#include <QString>
#include <optional>
#include <string>
#include <string_view>

#include "plat/localizer.h"
#include "velt/branding.h"

namespace velt::account {

inline QString text(std::string_view key) {
    return QString::fromStdString(
        brandLocalizableString(plat::Localizer::main().localizedString(key)));
}

// A value from the service as it is; empty when absent.
inline QString plain(const std::optional<std::string>& value) {
    return QString::fromStdString(value.value_or(""));
}

}  // namespace velt::account
