#pragma once
// The toolbar items of the panes this library makes (General, Networks, Region, Updates), for the
// application to list in the window's order with the Account and Advanced panes.
//
// Threading: the main thread. Everything the context points to must outlive the window.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "plat/bundle.h"
#include "preferences/PreferencesWindowController.h"

namespace plat {
class NotificationCenter;
class Observable;
class UserDefaults;
}  // namespace plat

namespace velt {
class DeviceCredentials;
class QLKSyncedPrefsManager;
}  // namespace velt

namespace velt::ui {

class SoundLibrary;
class UpdateChecker;

struct PreferencesPaneContext {
    plat::UserDefaults* defaults = nullptr;
    plat::NotificationCenter* center = nullptr;
    QLKSyncedPrefsManager* syncedPrefs = nullptr;
    DeviceCredentials* credentials = nullptr;
    SoundLibrary* sounds = nullptr;
    UpdateChecker* updater = nullptr;
    QString brandName = QStringLiteral("Quillon");
    // The Updates pane's "version (build)": the running bundle's short version and build number.
    std::string version = plat::Bundle::main().shortVersion;
    std::string build = plat::Bundle::main().version;
    QString overVeltHelpURL;
    std::function<void(const QString&)> openURL;
    std::function<std::optional<std::string>()> currentSSID;
    std::function<void(bool)> hotKeyEnabledChanged;
    std::function<void(std::uint32_t)> hotKeyChanged;
    std::function<void(bool)> hotKeyRecording;
    std::function<bool()> startAtLogin;
    std::function<void(bool)> setStartAtLogin;
    // Announces "startAtLogin" when the login item changes (GeneralPane::Options::loginItem).
    plat::Observable* loginItem = nullptr;
};

PreferencesPaneItem generalPaneItem(const PreferencesPaneContext& context);
PreferencesPaneItem networksPaneItem(const PreferencesPaneContext& context);
PreferencesPaneItem regionPaneItem(const PreferencesPaneContext& context);
PreferencesPaneItem updatesPaneItem(const PreferencesPaneContext& context);

}  // namespace velt::ui
