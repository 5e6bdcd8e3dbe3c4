/*
 * Looks texts up in DozaKit's bundled JSON string table, read once on first use.
 */
#include "FrameworkStrings.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace dozakit::detail {

namespace {

const QJsonObject& table() {
    // Loaded once; a missing or unreadable file gives an empty table, so every lookup falls back
    // to its key.
    static const QJsonObject strings = [] {
        QFile file(QStringLiteral(":/dozakit/Localizable.json"));
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }();
    return strings;
}

}  // namespace

QString frameworkLocalized(const QString& key) {
    const QJsonValue text = table().value(key);
    // A key whose value is not a string falls back too.
    return text.isString() ? text.toString() : key;
}

QString frameworkLocalized(const QString& key, const QString& argument) {
    QString text = frameworkLocalized(key);
    // Every occurrence is replaced, not just the first.
    text.replace(QStringLiteral("%@"), argument);
    return text;
}

}  // namespace dozakit::detail
