/*
 * Looks up application colours by name from a JSON resource, where each name has a light colour
 * and an optional dark one. load reads the resource into a table, and parse turns each hex string
 * into a QColor. namedColor keeps the table in a function-local static after the first successful
 * load and answers every later lookup from it. It returns the dark colour only when one is asked
 * for and the entry has one.
 */
#include "dozakit/NamedColors.h"

#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace dozakit {

namespace {

// One table row: the light colour is required, and the dark one falls back to light when absent or
// unparsable.
struct Entry {
    QColor light;
    std::optional<QColor> dark;
};

// "#rrggbb" or "#rrggbbaa" (alpha last, unlike QColor's "#aarrggbb").
std::optional<QColor> parse(const QString& text) {
    if (!text.startsWith(u'#') || (text.size() != 7 && text.size() != 9)) {
        return std::nullopt;
    }
    bool ok = false;
    // Example: "#336699" gives value 0x336699, so red 0x33, green 0x66, blue 0x99; "#33669980"
    // adds alpha 0x80 from the low byte.
    const uint value = QStringView(text).mid(1).toUInt(&ok, 16);
    if (!ok) {
        return std::nullopt;
    }
    if (text.size() == 7) {
        return QColor::fromRgb((value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
    }
    return QColor::fromRgb((value >> 24) & 0xff, (value >> 16) & 0xff, (value >> 8) & 0xff,
                           value & 0xff);
}

// nullopt while the application has not registered its table (yet).
std::optional<QHash<QString, Entry>> load() {
    QFile file(QStringLiteral(":/assets/colors.json"));
    // A missing resource gives nullopt, so namedColor tries again on its next call.
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QHash<QString, Entry> table;
    // Malformed JSON yields an empty object, so the table comes back empty rather than nullopt and
    // is then kept for good.
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    for (auto it = root.begin(); it != root.end(); ++it) {
        const QJsonObject values = it.value().toObject();
        const auto light = parse(values.value(QStringLiteral("light")).toString());
        // A name whose light value is missing or unparsable is left out entirely, so lookups of it
        // return nullopt.
        if (!light) {
            continue;
        }
        table.insert(it.key(),
                     Entry{*light, parse(values.value(QStringLiteral("dark")).toString())});
    }
    return table;
}

}  // namespace

std::optional<QColor> namedColor(QStringView name, bool dark) {
    // Kept once found; a program whose resources register late finds its table on a later call.
    static std::optional<QHash<QString, Entry>> table;
    if (!table) {
        table = load();
    }
    if (!table) {
        return std::nullopt;
    }
    const auto it = table->constFind(name.toString());
    if (it == table->constEnd()) {
        return std::nullopt;
    }
    // A dark request for an entry with no dark colour gets the light one.
    return dark && it->dark ? *it->dark : it->light;
}

}  // namespace dozakit
