#include "dozakit/DarkMode.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>

#include "plat/system_info.h"

namespace dozakit {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kPortalTimeoutMs = 500;
constexpr int kPreferDark = 1;
constexpr int kPreferLight = 2;

// The scheme out of a reply value, unwrapping the variant-in-variant that Read answers with; -1
// when it is not a number.
int schemeOf(QVariant value) {
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++depth) {
        value = value.value<QDBusVariant>().variant();
    }
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    return ok ? static_cast<int>(scheme) : -1;
}

// Systems before 10.14 have no dark appearance: there the answer is always light.
bool systemHasDarkAppearance() {
    return plat::SystemInfo::operatingSystemVersion() >= plat::OSVersion{10, 14, 0};
}

}  // namespace

DarkMode::DarkMode(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    if (qApp != nullptr) {
        qApp->installEventFilter(this);
    }
    if (bus_.isConnected()) {
        // The message form of the slot: QtDBus matches it without looking up argument types.
        bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                     SLOT(settingChanged(QDBusMessage)));
        readPortal();
    }
    update();
}

DarkMode::~DarkMode() = default;

DarkMode& DarkMode::shared() {
    // Parented to the application, so it goes with it; remade if a later application asks.
    static QPointer<DarkMode> instance;
    if (instance.isNull()) {
        instance = new DarkMode(QDBusConnection::sessionBus(), qApp);
    }
    return *instance;
}

bool DarkMode::isDarkMode(const QPalette& palette) {
    return systemHasDarkAppearance() &&
           palette.color(QPalette::Active, QPalette::Window).lightness() < 128;
}

void DarkMode::readPortal() {
    for (const QString& method : {QStringLiteral("ReadOne"), QStringLiteral("Read")}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        call << kNamespace << kKey;
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kPortalTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            scheme_ = schemeOf(reply.arguments().constFirst());
            return;
        }
        // Only an older portal (no ReadOne) is worth the second question.
        if (reply.errorName() != QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod")) {
            return;
        }
    }
}

void DarkMode::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 3 || arguments.at(0).toString() != kNamespace ||
        arguments.at(1).toString() != kKey) {
        return;
    }
    applyScheme(schemeOf(arguments.at(2)));
}

void DarkMode::applyScheme(int scheme) {
    const bool changed = scheme != scheme_;
    scheme_ = scheme;
    // Listeners that change the application palette do so before the answer is worked out.
    if (changed) {
        emit colorSchemeChanged(scheme_);
    }
    update();
}

bool DarkMode::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        update();
    }
    return QObject::eventFilter(watched, event);
}

void DarkMode::update() {
    bool dark = false;
    if (scheme_ == kPreferDark || scheme_ == kPreferLight) {
        source_ = Source::Portal;
        dark = scheme_ == kPreferDark;
    } else {
        source_ = Source::Palette;
        dark = isDarkMode(QGuiApplication::palette());
    }
    dark = dark && systemHasDarkAppearance();
    if (dark != dark_) {
        dark_ = dark;
        emit isDarkModeChanged(dark_);
    }
}

}  // namespace dozakit
