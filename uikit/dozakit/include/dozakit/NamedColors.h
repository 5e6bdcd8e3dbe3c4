#pragma once
// The application's named colours: the table the application ships as the Qt resource
// ":/assets/colors.json", an object from colour name to {"light": "#rrggbb[aa]", "dark": ...}
// ("dark" optional: the light value serves both). DozaKit reads the host application's table the
// way the application does, so framework controls (the "primaryText" of ClickableTextField) take
// the application's colours.
//
// Threading: main thread only; the table is read once, on first use.

#include <QColor>
#include <QStringView>
#include <optional>

namespace dozakit {

// The colour `name` for the dark or light appearance; nullopt when the table has no such name (or
// the application ships no table).
std::optional<QColor> namedColor(QStringView name, bool dark);

}  // namespace dozakit
