#pragma once
// What DozaKit's windows read from the host application (its "main bundle"): its versions, as the
// application object's properties "CFBundleShortVersionString" (or, when unset,
// QCoreApplication::applicationVersion()) and "CFBundleVersion", and its localized texts.

#include <QString>

namespace dozakit::detail {

// "<brand> Version <short> (<build>)"; without a build version " (<build>)" is left out, without a
// short version the line is empty.
QString hostVersionLine(const QString& brandName);

// The host's translation of `english` (its default table, the English text being the key); the
// text itself when the host has none.
QString hostLocalized(const char* english);

}  // namespace dozakit::detail
