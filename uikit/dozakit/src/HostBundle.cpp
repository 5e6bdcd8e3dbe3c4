/*
 * Reads the host application's versions and translations for the text DozaKit's windows show.
 */
#include "HostBundle.h"

#include <QCoreApplication>
#include <QVariant>

namespace dozakit::detail {

namespace {

// The host application's value for a version key; empty when it has none.
QString hostValue(const char* key) {
    // Without an application object every value is empty, so the fallbacks below apply.
    return qApp != nullptr ? qApp->property(key).toString() : QString();
}

}  // namespace

QString hostVersionLine(const QString& brandName) {
    QString shortVersion = hostValue("CFBundleShortVersionString");
    if (shortVersion.isEmpty()) {
        shortVersion = QCoreApplication::applicationVersion();
    }
    // With no version at all the line is empty and the build is not looked at.
    if (shortVersion.isEmpty()) {
        return {};
    }
    QString line = brandName + QStringLiteral(" Version ") + shortVersion;
    const QString build = hostValue("CFBundleVersion");
    if (!build.isEmpty()) {
        line += QStringLiteral(" (") + build + QStringLiteral(")");
    }
    return line;
}

QString hostLocalized(const char* english) {
    // Uses the "Localizable" context; with no installed translation Qt returns `english` itself.
    return QCoreApplication::translate("Localizable", english);
}

}  // namespace dozakit::detail
