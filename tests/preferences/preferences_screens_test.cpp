// The preferences window as a person sees it: the real panes under an X server of the test's own,
// signed in to the service emulator (trusted names, the region menu), each pane saved as a PNG
// under <build>/screenshots/preferences/ from the X server's pixels, with the add sheet and the
// update window. The test checks that every shot shows its pane (the title and some drawing),
// not how it looks: the pictures are for people. And the hot-key recorder's titles over the X
// server's keyboard layout.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>

#include "../framework/emulator_world.h"
#include "dozakit/ApplicationPalette.h"
#include "dozakit/DarkMode.h"
#include "fixture/settings_portal.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "preferences/HotKeyButton.h"
#include "preferences/NetworksPane.h"
#include "preferences/PreferencesPanes.h"
#include "preferences/PreferencesWindowController.h"
#include "preferences/SoundLibrary.h"
#include "preferences/UpdateChecker.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "signed_in.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "ui/KeyTable.h"
#include "uitest/widgets.h"
#include "uitest/xvfb.h"
#include "velt/Theme.h"
#include "velt/settings_table.h"

namespace velt::ui {
namespace {

// The widget's pixels as the X server holds them.
QImage onScreen(QWidget& widget) {
    const QRect frame = widget.frameGeometry();
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .toImage();
}

std::size_t colourCount(const QImage& image) {
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 2) {
        for (int x = 0; x < image.width(); x += 2) {
            colours.insert(image.pixel(x, y));
        }
    }
    return colours.size();
}

TEST(PreferencesScreensTest, EveryPaneIsShownAndSaved) {
    QLKDeviceCredentials::setBrandName(Theme::brandName());
    QLKAPIManager::sharedManager().setBrandName(Theme::brandName());
    static EmulatorWorld world("quillon-preferences-screens");
    world.emulator->server().respond(
        "GET", "/updates/osx/public/", 200,
        R"({"version": "2.0.0", "notes": "Connects faster on busy networks.",
            "download_url": "https://www.quillon.example/download/"})");
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().ready());
    ASSERT_TRUE(testsupport::PrivateKeyring::shared().wipe());
    auto& credentials = QLKDeviceCredentials::credentials();
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());

    testsupport::TempDir dir("preferences-screens");
    plat::UserDefaults defaults(dir / "defaults.json");
    defaults.registerDefaults(registeredDefaults(true));
    defaults.setObject(true, kDefaultEnableHotKey);
    defaults.setObject(true, kDefaultNotifyWithSound);
    plat::NotificationCenter center;
    auto tokens = std::make_shared<TokenSource>();
    QLKSyncedPrefsManager prefs(QLKSyncedPrefsManager::Dependencies{
        &defaults, &credentials, &QLKHTTPSession::qlkSession(), &center});
    prefs.addDefaultPrefMappings();
    prefs.setDelegate(tokens);
    RegionWorld regions(defaults, center);
    QLKCoreDataManager& store = regions.store;
    auto& transporter = regions.transporter;
    ASSERT_NO_FATAL_FAILURE(loadRegionMenu(store, *transporter));

    SoundLibrary sounds;
    UpdateChecker updater(UpdateChecker::Options{"1.2.3", {}});
    PreferencesPaneContext context;
    context.defaults = &defaults;
    context.center = &center;
    context.syncedPrefs = &prefs;
    context.credentials = &credentials;
    context.sounds = &sounds;
    context.updater = &updater;
    context.version = "1.2.3";
    context.build = "1203";
    context.overVeltHelpURL = QString::fromStdString(Theme::overveltHelpURL());
    context.currentSSID = [] { return std::optional<std::string>("Coffee Corner"); };
    PreferencesWindowController::Options options;
    options.coreDataManager = &store;
    options.transporterManager = transporter;
    options.center = &center;
    options.panes = {generalPaneItem(context), networksPaneItem(context), regionPaneItem(context),
                     updatesPaneItem(context)};
    PreferencesWindowController window(std::move(options));

    const auto shoot = [&](QWidget& widget, const QString& name) {
        // Let the window system map and paint it.
        uitest::serveBothLoopsUntil([] { return false; }, std::chrono::milliseconds(400));
        const QImage image = onScreen(widget);
        const QString path = uitest::saveScreenshot(image, "preferences", name);
        std::cout << "   " << path.toStdString() << std::endl;
        EXPECT_GT(colourCount(image), 8u) << name.toStdString() << " shows nothing";
    };
    for (const char* identifier :
         {kPreferencesGeneral, kPreferencesNetworks, kPreferencesRegion, kPreferencesUpdates}) {
        SCOPED_TRACE(identifier);
        window.bringToFrontWithItem(std::string(identifier));
        EXPECT_EQ(window.window()->windowTitle(),
                  QStringLiteral("Quillon Preferences - %1").arg(identifier));
        if (std::string(identifier) == kPreferencesNetworks) {
            auto* pane = static_cast<NetworksPane*>(window.pane(identifier));
            ASSERT_TRUE(uitest::serveBothLoopsUntil(
                [&] { return pane->trustedNetworksTable()->count() > 0; }));
        }
        shoot(*window.window(), QString(identifier).toLower());
    }

    // The add sheet over the Networks pane, on the current network's name.
    window.bringToFrontWithItem(std::string(kPreferencesNetworks));
    auto* networks = static_cast<NetworksPane*>(window.pane(kPreferencesNetworks));
    networks->add();
    ASSERT_NE(networks->addNetworkPanel(), nullptr);
    EXPECT_EQ(networks->addNetworkPanel()->addNetworkName(), "Coffee Corner");
    shoot(*networks->addNetworkPanel(), "networks-add-sheet");
    networks->addNetworkPanel()->nameField()->setText("Home");
    shoot(*networks->addNetworkPanel(), "networks-add-sheet-duplicate");
    networks->addNetworkPanel()->cancelButton()->click();

    // "Check Now" finding a newer version.
    window.bringToFrontWithItem(std::string(kPreferencesUpdates));
    updater.setFeedURL(Theme::updateFeedURL());
    updater.checkForUpdates();
    ASSERT_TRUE(uitest::serveBothLoopsUntil(
        [&] { return updater.resultWindow() != nullptr && updater.resultWindow()->isVisible(); }));
    shoot(*updater.resultWindow(), "update-available");
    updater.resultWindow()->close();

    // A desktop that prefers dark (its settings portal says so): the same panes in the dark
    // palette the application then applies, text light on dark.
    fixture::SettingsPortal portal({1, true});
    ASSERT_TRUE(portal.ready());
    {
        dozakit::DarkMode mode(QDBusConnection::connectToBus(
            QString::fromStdString(portal.busAddress()), QStringLiteral("preferences-dark")));
        dozakit::ApplicationPalette palette(mode);
        ASSERT_TRUE(palette.isApplied());
        for (const char* identifier :
             {kPreferencesGeneral, kPreferencesNetworks, kPreferencesRegion, kPreferencesUpdates}) {
            SCOPED_TRACE(identifier);
            window.bringToFrontWithItem(std::string(identifier));
            shoot(*window.window(), QStringLiteral("dark-") + QString(identifier).toLower());
            // Taken by then (widgets take a new application palette through posted events).
            const QPalette shown = window.window()->palette();
            EXPECT_TRUE(dozakit::DarkMode::isDarkMode(shown));
            EXPECT_GT(shown.color(QPalette::WindowText).lightness() -
                          shown.color(QPalette::Window).lightness(),
                      120);
            // Mostly dark pixels: the panes took the palette, not only the window.
            const QImage image = onScreen(*window.window());
            int darkPixels = 0;
            int all = 0;
            for (int y = 0; y < image.height(); y += 4) {
                for (int x = 0; x < image.width(); x += 4) {
                    darkPixels += image.pixelColor(x, y).lightness() < 100;
                    ++all;
                }
            }
            EXPECT_GT(darkPixels * 2, all) << darkPixels << " of " << all;
        }
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("preferences-dark"));
    window.close();
    credentials.clear();
    credentials.synchronize();
}

// The recorder's title names the key by the layout the X server has now: the default hot key's
// key (the C position of a US keyboard) reads J on a Dvorak layout.
TEST(HotKeyLayoutTest, TheTitleFollowsTheServersKeyboardLayout) {
    const std::string display = std::getenv("DISPLAY");
    const auto layout = [&](const std::string& arguments) {
        return std::system(("setxkbmap -display " + display + " " + arguments).c_str()) == 0;
    };
    ASSERT_TRUE(layout("us"));
    HotKeyButton button;
    button.setHotKey(keys::kDefaultHotKey);
    EXPECT_EQ(button.text(), "⌥⇧⌘C");
    ASSERT_TRUE(layout("us -variant dvorak"));
    HotKeyButton dvorak;
    dvorak.setHotKey(keys::kDefaultHotKey);
    EXPECT_EQ(dvorak.text(), "⌥⇧⌘J");
    // A key whose layout text is a digit on one layout and a letter on another is named each way.
    dvorak.setHotKey(keys::makeHotKey(12, keys::kCommandMask));  // Q on US, ' on Dvorak
    EXPECT_EQ(dvorak.text(), "⌘'");
    EXPECT_TRUE(layout("us"));
}

}  // namespace
}  // namespace velt::ui
