/*
 * Builds the toolbar items for the four preference panes from one shared context. Each function
 * copies the context fields its pane needs into that pane's Options and returns an item holding an
 * identifier, label, icon and factory. The factory captures the options by value and makes a new
 * pane each time it is called, so a pane is built only when the window asks for it.
 */
#include "preferences/PreferencesPanes.h"

#include "preferences/GeneralPane.h"
#include "preferences/NetworksPane.h"
#include "preferences/RegionPane.h"
#include "preferences/UpdatesPane.h"

namespace velt::ui {

// General gets the defaults, notification center, sounds, the hot-key callbacks and the login-item
// hooks.
PreferencesPaneItem generalPaneItem(const PreferencesPaneContext& context) {
    GeneralPane::Options options;
    options.defaults = context.defaults;
    options.center = context.center;
    options.sounds = context.sounds;
    options.hotKeyEnabledChanged = context.hotKeyEnabledChanged;
    options.hotKeyChanged = context.hotKeyChanged;
    options.hotKeyRecording = context.hotKeyRecording;
    options.startAtLogin = context.startAtLogin;
    options.setStartAtLogin = context.setStartAtLogin;
    options.loginItem = context.loginItem;
    return {kPreferencesGeneral, QStringLiteral("General"), preferencesIcon(kPreferencesGeneral),
            [options] { return std::make_unique<GeneralPane>(options); }};
}

// Networks gets the synced preferences manager and the credentials that decide whether its
// controls are enabled.
PreferencesPaneItem networksPaneItem(const PreferencesPaneContext& context) {
    NetworksPane::Options options;
    options.prefs = context.syncedPrefs;
    options.credentials = context.credentials;
    options.defaults = context.defaults;
    options.center = context.center;
    options.brandName = context.brandName;
    options.currentSSID = context.currentSSID;
    options.overVeltHelpURL = context.overVeltHelpURL;
    options.openURL = context.openURL;
    return {kPreferencesNetworks, QStringLiteral("Networks"), preferencesIcon(kPreferencesNetworks),
            [options] { return std::make_unique<NetworksPane>(options); }};
}

// Region needs only the notification center and the brand name.
PreferencesPaneItem regionPaneItem(const PreferencesPaneContext& context) {
    RegionPane::Options options;
    options.center = context.center;
    options.brandName = context.brandName;
    return {kPreferencesRegion, QStringLiteral("Region"), preferencesIcon(kPreferencesRegion),
            [options] { return std::make_unique<RegionPane>(options); }};
}

// Updates gets the defaults, the updater, and the version and build it shows.
PreferencesPaneItem updatesPaneItem(const PreferencesPaneContext& context) {
    UpdatesPane::Options options;
    options.defaults = context.defaults;
    options.updater = context.updater;
    options.version = context.version;
    options.build = context.build;
    return {kPreferencesUpdates, QStringLiteral("Updates"), preferencesIcon(kPreferencesUpdates),
            [options] { return std::make_unique<UpdatesPane>(options); }};
}

}  // namespace velt::ui
