/*
 * Ties three desktop entry points to the stored settings and to key-value observation: the global
 * hot key that toggles the enabled state, the URL scheme with the bus property, and starting at
 * login. Each setter wraps its write in willChangeValueForKey/didChangeValueForKey and then
 * reapplies the setting. For the hot key, updateHotKeyRegistration always unregisters and
 * re-registers from the stored value, so the grab follows every change of the flag, the key or the
 * suspension. initHotKey, initURLSchemes and initScripting must each be called before their entry
 * point works. The login item list is made on first use and watched from then on.
 */
#include "ui/DesktopEntryPoints.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>

#include "plat/user_defaults.h"
#include "ui/ApplicationBus.h"
#include "ui/GlobalHotKey.h"
#include "ui/KeyTable.h"
#include "ui/LoginItemList.h"
#include "ui/PreferencesURL.h"
#include "velt/Logger.h"
#include "velt/settings_table.h"

namespace velt::ui {

// An empty executable option means the running binary's own path. That path goes into both the URL
// handler entry and the login item.
DesktopEntryPoints::DesktopEntryPoints(Options options)
    : options_(std::move(options)),
      executable_(options_.executable.isEmpty() ? QCoreApplication::applicationFilePath()
                                                : options_.executable) {}

// The bus may outlive this object. Clearing the handlers, which capture this, stops it calling
// into a destroyed object, and URLs that arrive later queue instead.
DesktopEntryPoints::~DesktopEntryPoints() {
    if (options_.bus != nullptr) {
        options_.bus->setURLHandler(nullptr);
        options_.bus->setScriptingTarget(nullptr, nullptr);
    }
}

// ---- hot key ----

bool DesktopEntryPoints::toggleHotKeyEnabled() const {
    // A missing or non-boolean stored value reads as disabled.
    const auto value = options_.defaults->objectForKey(kDefaultEnableHotKey);
    const auto enabled = value ? value->boolValue() : std::nullopt;
    return enabled.value_or(false);
}

void DesktopEntryPoints::setToggleHotKeyEnabled(bool enabled) {
    willChangeValueForKey("toggleHotKeyEnabled");
    options_.defaults->setObject(plat::Value(enabled), kDefaultEnableHotKey);
    didChangeValueForKey("toggleHotKeyEnabled");
    updateHotKeyRegistration();
}

std::optional<std::uint32_t> DesktopEntryPoints::storedHotKey() const {
    const auto value = options_.defaults->objectForKey(kDefaultHotKey);
    // A value is accepted only when it is an integer that fits in 32 bits and is either 0 or a
    // valid combination. For example, 0x0B000008 passes (mask 0x0B00 holds only known bits, key
    // code 8 is in the table). A mask with an extra bit, or an unknown key code, gives nullopt.
    const std::int64_t* number = value ? value->asInt() : nullptr;
    if (number != nullptr && *number >= 0 && *number <= 0xFFFFFFFF &&
        (*number == 0 || keys::isValidHotKey(static_cast<std::uint32_t>(*number)))) {
        return static_cast<std::uint32_t>(*number);
    }
    return std::nullopt;
}

std::uint32_t DesktopEntryPoints::toggleHotKey() const {
    // An invalid stored value falls back to the default. A stored 0 stays 0, and
    // updateHotKeyRegistration then registers nothing.
    return storedHotKey().value_or(keys::kDefaultHotKey);
}

void DesktopEntryPoints::setToggleHotKey(std::uint32_t hotKey) {
    willChangeValueForKey("toggleHotKey");
    options_.defaults->setObject(plat::Value(hotKey), kDefaultHotKey);
    didChangeValueForKey("toggleHotKey");
    updateHotKeyRegistration();
}

// The grab is created only once; calling this again only reapplies the registration. This object
// owns hotKey_, so the grab and its handler, which captures this, go away with it.
void DesktopEntryPoints::initHotKey() {
    if (!hotKey_) {
        hotKey_ =
            std::make_unique<GlobalHotKey>([this](std::uint32_t signature, std::uint32_t number) {
                return handleHotKeyEvent(signature, number);
            });
    }
    updateHotKeyRegistration();
}

void DesktopEntryPoints::updateHotKeyRegistration() {
    if (!hotKey_) {
        return;
    }
    // registerHotKey refuses while a key is registered, so the old grab is always released first,
    // even when the value is unchanged.
    hotKey_->unregisterHotKey();
    registered_.reset();
    if (!storedHotKey()) {
        Logger::shared().warning("the stored hot key is not one; the default is used");
    }
    const std::uint32_t hotKey = toggleHotKey();
    // When suspended, disabled or stored as 0, nothing is registered and registered_ stays empty.
    if (hotKeySuspended_ || !toggleHotKeyEnabled() || hotKey == 0) {
        return;
    }
    // A failure is not reported: the hot key then does nothing (logged by the grab).
    if (hotKey_->registerHotKey(keys::keyCodeOf(hotKey), keys::modifiersOf(hotKey),
                                kHotKeySignature, kHotKeyNumber)) {
        // registered_ holds only what was actually grabbed. It can therefore differ from
        // toggleHotKey() after a failed registration.
        registered_ = hotKey;
    }
}

// Only a real change re-registers, so repeated calls with the same state do not drop and retake
// the grab.
void DesktopEntryPoints::setHotKeySuspended(bool suspended) {
    if (suspended != hotKeySuspended_) {
        hotKeySuspended_ = suspended;
        updateHotKeyRegistration();
    }
}

int DesktopEntryPoints::handleHotKeyEvent(std::uint32_t signature, std::uint32_t number) {
    if (signature != kHotKeySignature) {
        return kEventNotHandledErr;
    }
    // Answers 0 only for this object's signature and number while credentials exist. Every other
    // case answers kEventNotHandledErr, which GlobalHotKey logs.
    if (number == kHotKeyNumber && options_.hasCredentials()) {
        options_.setVeltEnabled(!options_.veltEnabled());
        return 0;
    }
    return kEventNotHandledErr;
}

// ---- URL scheme and scripting key ----

QString DesktopEntryPoints::urlHandlerEntryPath() const {
    // With no folder option this is the generic data location's applications folder, for example
    // ~/.local/share/applications, followed by the entry name.
    const QString folder =
        options_.applicationsFolder.isEmpty()
            ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                  QStringLiteral("/applications")
            : options_.applicationsFolder;
    return folder + '/' + LoginItemList::applicationEntryName();
}

void DesktopEntryPoints::initURLSchemes() {
    const QString path = urlHandlerEntryPath();
    // Without the entry (logged) URLs still reach an instance that a start hands them to.
    if (writeApplicationEntry(path, desktopEntryExecArgument(executable_) + QStringLiteral(" %u"),
                              QStringLiteral("MimeType=x-scheme-handler/quillon;\n"))) {
        // In the background: start-up does not wait for the shell script.
        auto* mime = new QProcess(this);
        // The process is parented to this object, so it is destroyed with it if it never reports
        // back. Otherwise the lambdas below delete it.
        mime->setProgram(QStringLiteral("xdg-mime"));
        // Makes the entry the default handler for the scheme's MIME type. The entry's Exec ends in
        // %u, so the launcher passes the URL as one argument.
        mime->setArguments({QStringLiteral("default"), LoginItemList::applicationEntryName(),
                            QStringLiteral("x-scheme-handler/quillon")});
        mime->setStandardInputFile(QProcess::nullDevice());
        mime->setStandardOutputFile(QProcess::nullDevice());
        // finished comes only for a process that started. It also follows a crash, so it deletes
        // the process in that case, while the error handler deletes only on FailedToStart, where
        // finished never comes.
        connect(mime, &QProcess::finished, mime, [mime](int code, QProcess::ExitStatus status) {
            if (status != QProcess::NormalExit || code != 0) {
                Logger::shared().warning("xdg-mime did not make Quillon the quillon: handler");
            }
            mime->deleteLater();
        });
        connect(mime, &QProcess::errorOccurred, mime, [mime](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                Logger::shared().warning("no xdg-mime: Quillon is not the quillon: handler");
                mime->deleteLater();
            }
        });
        mime->start();
    }
    if (options_.bus != nullptr) {
        // Setting the handler also delivers the URLs that reached the bus before this point.
        options_.bus->setURLHandler([this](const QString& url) { handleGetURLEvent(url); });
    }
}

void DesktopEntryPoints::initScripting() {
    if (options_.bus != nullptr) {
        // The bus calls these directly. A null getter makes the property read false.
        options_.bus->setScriptingTarget(options_.veltEnabled, options_.setVeltEnabled);
    }
}

void DesktopEntryPoints::handleGetURLEvent(const QString& url) {
    // URLs that name no known pane are ignored without a log.
    if (const auto item = preferencesItemForURL(url.toStdString())) {
        options_.bringPreferencesToFrontWithItem(*item);
    }
}

// ---- login item ----

LoginItemList& DesktopEntryPoints::loginItemList() {
    // The list is created on the first use of startAtLogin, so merely asking starts the watch on
    // the autostart folder. From then on, every change there is reported to observers as a change
    // of startAtLogin.
    if (!loginItems_) {
        loginItems_ = std::make_unique<LoginItemList>(options_.autostartFolder.isEmpty()
                                                          ? LoginItemList::sessionLoginFolder()
                                                          : options_.autostartFolder);
        loginItems_->setNotifyChanges(true);
        connect(loginItems_.get(), &LoginItemList::changed, this, [this] {
            willChangeValueForKey("startAtLogin");
            didChangeValueForKey("startAtLogin");
        });
    }
    return *loginItems_;
}

bool DesktopEntryPoints::startAtLogin() {
    return loginItemList().containsApplication();
}

void DesktopEntryPoints::setStartAtLogin(bool start) {
    LoginItemList& list = loginItemList();
    willChangeValueForKey("startAtLogin");
    if (start) {
        // The results are ignored. Observers are told of a change either way and re-read the
        // actual state through startAtLogin().
        list.insertApplication(executable_);
    } else {
        list.removeApplication();
    }
    didChangeValueForKey("startAtLogin");
}

void DesktopEntryPoints::addToLoginItems() {
    // The entry is written only when it is absent or hidden, so a visible entry already there is
    // left untouched.
    if (!startAtLogin()) {
        setStartAtLogin(true);
    }
}

plat::Value DesktopEntryPoints::valueForKey(std::string_view key) const {
    if (key == "toggleHotKeyEnabled") {
        return plat::Value(toggleHotKeyEnabled());
    }
    if (key == "toggleHotKey") {
        return plat::Value(toggleHotKey());
    }
    if (key == "startAtLogin") {
        // startAtLogin() is not const because it may create the list and its watcher.
        return plat::Value(const_cast<DesktopEntryPoints*>(this)->startAtLogin());
    }
    // Unknown keys answer an empty value.
    return {};
}

}  // namespace velt::ui
