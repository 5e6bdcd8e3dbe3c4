#pragma once
// DozaKit's own string table (":/dozakit/Localizable.json", key to text).

#include <QString>

namespace dozakit::detail {

// The table's text for `key`; the key itself when the table has none.
QString frameworkLocalized(const QString& key);

// frameworkLocalized(key) with every "%@" replaced by `argument`.
QString frameworkLocalized(const QString& key, const QString& argument);

}  // namespace dozakit::detail
