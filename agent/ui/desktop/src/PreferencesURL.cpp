/*
 * Maps a URL in the application's own scheme to the name of a preferences pane. The path's first
 * two non-empty components must be "preferences" and one of the pane keys, both compared without
 * regard to case; anything else gives nullopt.
 */
#include "ui/PreferencesURL.h"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <array>
#include <utility>

namespace velt::ui {

namespace {

constexpr std::array<std::pair<const char*, const char*>, 7> kPanes{{
    {"general", "General"},
    {"networks", "Networks"},
    {"region", "Region"},
    {"account", "Account"},
    {"updates", "Updates"},
    {"advanced", "Advanced"},
    {"diagnostics", "Diagnostics"},
}};

}  // namespace

std::optional<std::string> preferencesItemForURL(std::string_view url) {
    // QUrl folds the scheme to lower case: the exact comparison is on the text.
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(0, colon) != kURLScheme) {
        return std::nullopt;
    }
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                      QUrl::StrictMode);
    const QString path = parsed.path(QUrl::FullyDecoded);
    // After "//" the first name is the URL's host rather than part of its path, so the path then
    // lacks "preferences".
    if (!parsed.isValid() || !path.startsWith('/')) {
        return std::nullopt;
    }
    // Empty parts are skipped and later ones ignored: "/Preferences//Region/x" gives the item
    // "Region".
    const QStringList components = path.split('/', Qt::SkipEmptyParts);
    if (components.size() < 2 || components[0].toLower() != QLatin1String("preferences")) {
        return std::nullopt;
    }
    const QString pane = components[1].toLower();
    for (const auto& [component, item] : kPanes) {
        if (pane == QLatin1String(component)) {
            return std::string(item);
        }
    }
    return std::nullopt;
}

}  // namespace velt::ui
