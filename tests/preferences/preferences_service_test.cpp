// The panes that talk to the service, over the real framework and the service emulator: the
// Networks pane's trusted names and check boxes through the synced preferences (the seeded user
// signed in, the keys in a private gnome-keyring), and the update check over real HTTPS against
// feeds the emulator serves (newer, same, broken). Widgets on the offscreen platform; the
// platform's main loop is served beside Qt's.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../framework/emulator_world.h"
#include "engine/AppDelegate.h"
#include "engine/QLNVPNManager.h"
#include "plat/bundle.h"
#include "plat/menu.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "preferences/NetworksPane.h"
#include "preferences/PreferencesPanes.h"
#include "preferences/RegionPane.h"
#include "preferences/RegionTouchBar.h"
#include "preferences/UpdateChecker.h"
#include "preferences/UpdatesPane.h"
#include "qlnkit/ClientTarget.h"
#include "qlnkit/QLKCoreDataManager.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "qlnkit/QLKTransporterManager.h"
#include "qlnkit/QLKVeltURL.h"
#include "signed_in.h"
#include "testsupport/private_keyring.h"
#include "testsupport/temp_dir.h"
#include "ui/TouchBar.h"
#include "ui/TouchBarScrubber.h"
#include "uitest/widgets.h"
#include "velt/Theme.h"
#include "velt/settings_table.h"

namespace velt::ui {
namespace {

// A function-local static, so the emulator world is built on the first call and then shared by
// every test in the file; the suites call this in SetUpTestSuite so that the build happens before
// their first test.
EmulatorWorld& world() {
    static EmulatorWorld theWorld("quillon-preferences");
    return theWorld;
}

// Each test starts signed out, with fresh defaults in its own temporary directory and a
// synced-preferences manager over them. The service's seeded preferences are reset in SetUp, so no
// test depends on what an earlier one changed.
class ServicePaneTest : public ::testing::Test {
  protected:
    // The brand is set before world() first builds the emulator world.
    static void SetUpTestSuite() {
        setFrameworkBrand(Theme::brandName());
        world();
    }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startSignedOut(world()));
        // dir_ is a member, so every test's defaults file lives in its own temporary directory;
        // true is passed to registeredDefaults, as in the other suites here.
        defaults_ = std::make_unique<plat::UserDefaults>(dir_ / "defaults.json");
        defaults_->registerDefaults(registeredDefaults(true));
        // The manager writes through the fixture's defaults, the shared credentials and HTTP
        // session, and posts on center_; mappings and delegate are set before any pane uses it.
        prefs_ = std::make_unique<QLKSyncedPrefsManager>(QLKSyncedPrefsManager::Dependencies{
            defaults_.get(), &credentials(), &QLKHTTPSession::qlkSession(), &center_});
        prefs_->addDefaultPrefMappings();
        prefs_->setDelegate(tokens_);
        // The seeded preferences, whatever an earlier test left on the service.
        auto& emulator = *world().emulator;
        // Put back the four service preferences the tests start from: "Home" as the only trusted
        // name and all three check boxes on, which the first expectations of each test rely on.
        ASSERT_TRUE(emulator.setPreference(kSeededUser, "trusted-ssids", R"(["Home"])"));
        ASSERT_TRUE(emulator.setPreference(kSeededUser, "trust-non-wifi-networks", "true"));
        ASSERT_TRUE(emulator.setPreference(kSeededUser, "trust-password-protected-wifi", "true"));
        ASSERT_TRUE(emulator.setPreference(kSeededUser, "autoconnect-on-untrusted-osx", "true"));
    }

    void TearDown() override {
        // The pane is destroyed first, so it no longer exists when the fixture signs out.
        pane_.reset();
        endSignedOut(world());
    }

    static QLKDeviceCredentials& credentials() { return QLKDeviceCredentials::credentials(); }

    // Builds a fresh NetworksPane, replacing any earlier one, and shows it. currentSSID reads
    // ssid_ each time it is asked, so a test can set ssid_ after make() and the next sheet sees
    // it. openURL only records the address in opened_.
    NetworksPane& make() {
        NetworksPane::Options options;
        options.prefs = prefs_.get();
        options.credentials = &credentials();
        options.defaults = defaults_.get();
        options.center = &center_;
        options.currentSSID = [this] { return ssid_; };
        options.overVeltHelpURL = "https://example.invalid/help";
        options.openURL = [this](const QString& url) { opened_.push_back(url.toStdString()); };
        pane_ = std::make_unique<NetworksPane>(std::move(options));
        pane_->show();
        return *pane_;
    }

    // The names in the order the list widget shows them, so comparisons check the display order
    // too.
    std::vector<std::string> shownNames() const {
        std::vector<std::string> names;
        for (int i = 0; i < pane_->trustedNetworksTable()->count(); ++i) {
            names.push_back(pane_->trustedNetworksTable()->item(i)->text().toStdString());
        }
        return names;
    }

    // Parsed again from the emulator on every call, so the polling loops below see the service's
    // latest state.
    nlohmann::json servicePrefs() const {
        return nlohmann::json::parse(world().emulator->preferences(kSeededUser));
    }

    // Adds `name` through the sheet; the sheet's end code.
    int addThroughSheet(const QString& name) {
        // If the confirm click did not end the sheet (the button was disabled, for example for a
        // duplicate), code is still 0, and cancel is clicked so the sheet is closed. The result is
        // then the cancel code; the test expects kAddSheetAbort for the duplicate "Airport".
        // Without a sheet the result is 0.
        pane_->add();
        AddNetworkSheet* sheet = pane_->addNetworkPanel();
        EXPECT_NE(sheet, nullptr);
        if (sheet == nullptr) {
            return 0;
        }
        int code = 0;
        QObject::connect(sheet, &QDialog::finished, [&](int result) { code = result; });
        sheet->nameField()->setText(name);
        sheet->confirmButton()->click();
        if (code == 0) {
            sheet->cancelButton()->click();
        }
        return code;
    }

    // Members are destroyed in reverse order: pane_ first, then prefs_, tokens_ and defaults_, and
    // the temporary directory last.
    testsupport::TempDir dir_{"preferences-networks"};
    plat::NotificationCenter center_;
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::shared_ptr<TokenSource> tokens_ = std::make_shared<TokenSource>();
    std::unique_ptr<QLKSyncedPrefsManager> prefs_;
    std::unique_ptr<NetworksPane> pane_;
    // Empty by default, meaning there is no current Wi-Fi name.
    std::optional<std::string> ssid_;
    std::vector<std::string> opened_;
};

TEST_F(ServicePaneTest, TrustedNamesAreAddedSortedCheckedForDuplicatesAndReachTheService) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    NetworksPane& pane = make();
    pane.viewWillAppear();
    // The service's list arrives by the forced sync.
    ASSERT_TRUE(uitest::serveBothLoopsUntil(
        [&] { return shownNames() == std::vector<std::string>{"Home"}; }));
    // Checked because the seed sets trust-non-wifi-networks to true. Apply starts disabled because
    // nothing has been edited yet.
    EXPECT_TRUE(pane.trustEthernetButton()->isChecked());
    EXPECT_FALSE(pane.applyButton()->isEnabled());

    // The current Wi-Fi name fills the sheet; an exact duplicate cannot be confirmed, one that
    // differs in case can, and an empty name cannot.
    ssid_ = "Home";
    // With ssid_ set to "Home", the sheet is pre-filled with a name that is already trusted, so it
    // opens in the duplicate state.
    pane.add();
    AddNetworkSheet* sheet = pane.addNetworkPanel();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->addNetworkName(), "Home");
    EXPECT_TRUE(sheet->isDuplicateName());
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    sheet->nameField()->setText("");
    EXPECT_FALSE(sheet->confirmButton()->isEnabled());
    // The duplicate check is case-sensitive: "home" is accepted next to "Home".
    sheet->nameField()->setText("home");
    EXPECT_FALSE(sheet->isDuplicateName());
    EXPECT_TRUE(sheet->confirmButton()->isEnabled());
    int code = 0;
    QObject::connect(sheet, &QDialog::finished, [&](int result) { code = result; });
    sheet->cancelButton()->click();
    // Cancelling ends the sheet with kAddSheetAbort, and neither the list nor the Apply button
    // changes.
    EXPECT_EQ(code, kAddSheetAbort);
    EXPECT_EQ(shownNames(), std::vector<std::string>{"Home"});
    EXPECT_FALSE(pane.applyButton()->isEnabled());

    EXPECT_EQ(addThroughSheet("cafe"), kAddSheetStop);
    EXPECT_EQ(addThroughSheet("Airport"), kAddSheetStop);
    EXPECT_EQ(addThroughSheet("Airport"), kAddSheetAbort);  // the duplicate's Add did nothing
    // The display order ignores case: plain character order would put "Home" before "cafe", but
    // the list shows Airport, cafe, Home.
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Airport", "cafe", "Home"}));
    // Apply is enabled only once the two new names are waiting to be applied.
    EXPECT_TRUE(pane.applyButton()->isEnabled());

    int posted = 0;
    auto token = center_.addObserver(kVeltNetworkSettingsChanged, &pane,
                                     [&](const plat::Notification&) { ++posted; });
    pane.applyButton()->click();
    // One click posts kVeltNetworkSettingsChanged once and disables Apply again.
    EXPECT_EQ(posted, 1);
    EXPECT_FALSE(pane.applyButton()->isEnabled());
    ASSERT_TRUE(uitest::serveBothLoopsUntil([&] {
        // The service receives the names in the order they were added (Home, cafe, Airport), not
        // in the sorted order the list shows.
        return servicePrefs().value("trusted-ssids", nlohmann::json()) ==
               nlohmann::json({"Home", "cafe", "Airport"});
    })) << servicePrefs().dump();

    // Removing without a selection does nothing; with one, the name goes here and there.
    pane.trustedNetworksTable()->clearSelection();
    // Without a current row, remove() leaves all three names in place.
    pane.trustedNetworksTable()->setCurrentRow(-1);
    pane.remove();
    EXPECT_EQ(shownNames().size(), 3u);
    // Row 1 of the sorted list is "cafe", and the remove button's What's This text names it.
    pane.trustedNetworksTable()->setCurrentRow(1);
    EXPECT_EQ(pane.removeButton()->whatsThis(),
              "Remove cafe from your list of trusted Wi-Fi networks.");
    pane.remove();
    EXPECT_EQ(shownNames(), (std::vector<std::string>{"Airport", "Home"}));
    EXPECT_EQ(pane.lastAnnouncement(), "cafe is no longer a trusted Wi-Fi network");
    // The accessible help text is the generic "selected item" wording, while whatsThis names the
    // network.
    QAccessibleInterface* remove = QAccessible::queryAccessibleInterface(pane.removeButton());
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->text(QAccessible::Help),
              "Remove selected item from your list of trusted Wi-Fi networks.");
    // Leaving the pane applies, even with nothing left to change.
    pane.viewDidDisappear();
    // Leaving the pane posts the change again, and the service then receives the list without
    // "cafe".
    EXPECT_EQ(posted, 2);
    ASSERT_TRUE(uitest::serveBothLoopsUntil([&] {
        return servicePrefs().value("trusted-ssids", nlohmann::json()) ==
               nlohmann::json({"Home", "Airport"});
    })) << servicePrefs().dump();
    pane.viewDidDisappear();
    // A second departure with nothing changed still posts a notification.
    EXPECT_EQ(posted, 3);
}

TEST_F(ServicePaneTest, TheCheckBoxesGoToTheServiceAndSignedOutNothingCanChange) {
    NetworksPane& pane = make();
    pane.viewWillAppear();
    // While signed out, every one of these controls is disabled.
    for (QWidget* control : std::initializer_list<QWidget*>{
             pane.trustEthernetButton(), pane.trustWifiButton(), pane.autoConnectButton(),
             pane.overVeltButton(), pane.addButton(), pane.removeButton()}) {
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
    }
    pane.overVeltButton()->click();  // disabled: no change
    // Clicking the disabled check box queues no synced-preference update.
    EXPECT_TRUE(prefs_->pendingUpdates().empty());
    // The help button opens the blocking help page.
    pane.findChild<QPushButton*>("overVeltHelpButton")->click();
    // The help button is not among the disabled controls, so it works while signed out; it hands
    // the URL from the options to openURL.
    EXPECT_EQ(opened_, std::vector<std::string>{"https://example.invalid/help"});

    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // Calling viewWillAppear again after signing in is what enables the controls and brings the
    // service's names.
    pane.viewWillAppear();
    ASSERT_TRUE(uitest::serveBothLoopsUntil(
        [&] { return pane.trustEthernetButton()->isEnabled() && !shownNames().empty(); }));
    // Both boxes were seeded on, so these clicks turn them off; the wait below checks that both
    // reach the service as false.
    pane.trustWifiButton()->click();
    pane.autoConnectButton()->click();
    EXPECT_TRUE(pane.applyButton()->isEnabled());
    pane.applyButton()->click();
    ASSERT_TRUE(uitest::serveBothLoopsUntil([&] {
        const auto p = servicePrefs();
        return p.value("trust-password-protected-wifi", nlohmann::json()) == false &&
               p.value("autoconnect-on-untrusted-osx", nlohmann::json()) == false;
    })) << servicePrefs().dump();
}

// The Region pane over the region menu the transporter manager builds from the service's answer.
TEST_F(ServicePaneTest, TheRegionPopUpRefreshesTheDeviceOnceAtATimeAndOtherMenusOnlyItsCopy) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    // Built on the fixture's defaults and center; loadRegionMenu fills the store and the
    // transporter manager's region menu from the service's answer.
    RegionWorld regions(*defaults_, center_);
    QLKCoreDataManager& store = regions.store;
    auto& transporter = regions.transporter;
    ASSERT_NO_FATAL_FAILURE(loadRegionMenu(store, *transporter));

    RegionPane pane(RegionPane::Options{&center_, "Quillon"});
    pane.setCoreDataManager(&store);
    pane.setTransporterManager(transporter);
    pane.viewWillAppear();
    pane.show();
    // The pane's pop-up holds one action for each item of the manager's menu.
    EXPECT_EQ(static_cast<std::size_t>(pane.transporterMenu()->actions().size()),
              transporter->transporterMenu()->numberOfItems());
    // The explanatory text refers to the transporter-embedded.svg image and opens with the given
    // sentence.
    EXPECT_TRUE(pane.transporterMenuTextField()->text().contains("transporter-embedded.svg"));
    EXPECT_TRUE(pane.transporterMenuTextField()->text().startsWith("Switch directly from the "));

    const std::string devicePath = QLKVeltURL::deviceQueryURL()->path();
    // Counts every GET of the device-query path the emulator has recorded; before is taken so that
    // requests from sign-in and menu loading are left out.
    const auto countDeviceQueries = [&] {
        std::size_t n = 0;
        for (const auto& request : world().emulator->server().requests()) {
            n += request.method == "GET" && request.path == devicePath;
        }
        return n;
    };
    const auto before = countDeviceQueries();
    // The gate holds the device query at the emulator until it is opened, so the refresh stays in
    // flight while the menu is opened a second time.
    auto gate = std::make_shared<fixture::Gate>();
    world().emulator->server().hold("GET", devicePath, gate);
    // Opened twice quickly: one refresh.
    Q_EMIT pane.transporterMenu()->aboutToShow();
    EXPECT_TRUE(pane.isLoading());
    // Waits until the held request has reached the server, polling the gate for 1 ms on each pass.
    ASSERT_TRUE(uitest::serveBothLoopsUntil(
        [&] { return gate->waitForArrival(std::chrono::milliseconds(1)); }));
    // Sent while the first refresh is still loading; the count checked after the gate opens shows
    // that it starts no second query.
    Q_EMIT pane.transporterMenu()->aboutToShow();
    // Another menu of the application opening: a fresh copy, no refresh. The copy is a new menu:
    // marking an item of the manager's menu shows up only after it.
    QAction* firstBefore = pane.transporterMenu()->actions().front();
    // Popping up an unrelated menu makes the pane rebuild its pop-up as a new copy, so its first
    // action is a different object; no device query is sent for this.
    QMenu other;
    other.addAction("Other");
    other.popup(QPoint(0, 0));
    EXPECT_NE(pane.transporterMenu()->actions().front(), firstBefore);
    other.close();
    // Releasing the held query lets the single refresh finish and loading end.
    gate->open();
    ASSERT_TRUE(uitest::serveBothLoopsUntil([&] { return !pane.isLoading(); }));
    EXPECT_EQ(countDeviceQueries(), before + 1);
    // Choosing an item of the copy chooses that target: the region changes and the pop-up
    // follows it.
    int posted = 0;
    // nullptr as the object: posts from any sender are counted.
    auto token = center_.addObserver(kVeltTransporterSettingsChanged, nullptr,
                                     [&](const plat::Notification&) { ++posted; });
    QAction* choice = nullptr;
    // Keeps the last item that is an enabled, unchecked leaf and not titled Public or Private, so
    // the choice is a real target other than the current one.
    for (QAction* action : pane.transporterMenu()->actions()) {
        if (!action->isSeparator() && action->menu() == nullptr && action->isEnabled() &&
            !action->isChecked() && action->text().trimmed() != "Public" &&
            action->text().trimmed() != "Private") {
            choice = action;
        }
    }
    ASSERT_NE(choice, nullptr);
    const QString chosen = choice->text().trimmed();
    choice->trigger();
    // At least one post; the count is not fixed.
    EXPECT_GE(posted, 1);
    // The pop-up's button takes the chosen item's title.
    EXPECT_EQ(pane.transporterMenuButton()->text(), chosen);
    // Lets the device update finish before the test ends; the wait's result is not checked.
    uitest::serveBothLoopsUntil([&] { return !store.isUpdatingDevice(); });
}

// The region browser over the menu the service's answer builds: confirming a target chooses it.
TEST_F(ServicePaneTest, TheTouchBarBrowserConfirmsARealTargetAndClosesTheWindow) {
    ASSERT_NO_FATAL_FAILURE(signInSeededUser());
    RegionWorld regions(*defaults_, center_);
    QLKCoreDataManager& store = regions.store;
    auto& transporter = regions.transporter;
    ASSERT_NO_FATAL_FAILURE(loadRegionMenu(store, *transporter));

    int closed = 0;
    std::shared_ptr<TouchBar> bar;
    RegionTouchBar::Options options;
    // Asked each time for the manager's current menu, not a copy taken once.
    options.regionMenu = [&] { return transporter->transporterMenu(); };
    options.coreDataManager = &store;
    options.center = &center_;
    options.closeWindow = [&] { ++closed; };
    // Declared before options.changed so the lambda can refer to it. bar is only ever set through
    // changed, so reset() must fire changed before the press below.
    std::shared_ptr<RegionTouchBar> browser;
    options.changed = [&] { bar = browser->makeTouchBar(); };
    browser = std::make_shared<RegionTouchBar>(std::move(options));
    browser->reset();
    ASSERT_FALSE(browser->categories().empty());
    // A public target, walked down from its category to a leaf.
    ASSERT_TRUE(bar->press(std::string(kPreferencesTouchBarPrefix) + "Public"));
    // At most six levels. Each pass fetches the scrubber from bar again, because every change
    // replaces bar, and selects the last item until the browser reaches the confirm step.
    for (int level = 0; level < 6 && !browser->isConfirming(); ++level) {
        auto item = std::dynamic_pointer_cast<CustomTouchBarItem>(
            bar->itemForIdentifier(kPreferencesScrubber));
        ASSERT_NE(item, nullptr);
        auto* scrubber = dynamic_cast<TouchBarScrubber*>(item->view());
        ASSERT_NE(scrubber, nullptr);
        ASSERT_GT(scrubber->numberOfItems(), 0u);
        // The last item: not the current choice the service marked first.
        ASSERT_TRUE(scrubber->select(scrubber->numberOfItems() - 1));
    }
    ASSERT_TRUE(browser->isConfirming());
    // The target the chosen item stands for (a continent of one target is titled by the continent).
    const std::string chosen = browser->pathTitles().back();
    // Held in a std::function so that the lambda can call itself for submenus. The search is
    // depth-first in menu order, returns the first leaf whose title matches and that carries a
    // ClientTarget, and skips a matching title without one.
    std::function<std::optional<std::string>(const plat::Menu&)> targetOf =
        [&](const plat::Menu& menu) -> std::optional<std::string> {
        for (const auto& item : menu.items()) {
            if (item->hasSubmenu()) {
                if (auto found = targetOf(*item->submenu())) {
                    return found;
                }
            } else if (item->title() == chosen) {
                if (auto target = item->representedObjectAs<ClientTarget>()) {
                    return target->targetID();
                }
            }
        }
        return std::nullopt;
    };
    const auto chosenID = targetOf(*transporter->transporterMenu());
    ASSERT_TRUE(chosenID) << chosen;
    // The chosen target must not already be current, or the change below could not be seen. A
    // missing current target compares as nullopt.
    ASSERT_NE(store.currentTarget() ? store.currentTarget()->targetID() : std::nullopt, chosenID);
    int posted = 0;
    auto token = center_.addObserver(kVeltTransporterSettingsChanged, browser.get(),
                                     [&](const plat::Notification&) { ++posted; });
    // Confirming closes the window once, posts once from the browser, and makes the chosen target
    // current in the store.
    ASSERT_TRUE(bar->press(kPreferencesCurrentSelection));
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(posted, 1);
    const auto current = store.currentTarget();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->targetID(), chosenID);
    uitest::serveBothLoopsUntil([&] { return !store.isUpdatingDevice(); });
}

// The update check over HTTPS against the emulator's feeds at Theme's feed paths.
class UpdateCheckTest : public ::testing::Test {
  protected:
    // This suite only builds the shared world; it sets no brand.
    static void SetUpTestSuite() { world(); }

    // Set again before every test, because a test may replace one of these responses (a 404 on the
    // public feed later), and the next test must get the 200 back.
    void SetUp() override {
        auto& server = world().emulator->server();
        server.respond("GET", "/updates/osx/public/", 200,
                       R"({"version": "1.10.0", "build": "1100", "notes": "Faster.",
                           "download_url": "https://downloads.example.invalid/quillon/"})");
        server.respond("GET", "/updates/osx/50/", 200,
                       R"({"version": "1.9.2", "download_url": "https://example.invalid/"})");
        // A truncated body with a numeric version, so the feed cannot be read.
        server.respond("GET", "/updates/osx/10/", 200, R"({"version": 7, "download_url": [)");
    }

    // The current version is 1.9.2, so the public feed's 1.10.0 is newer and the 1.9.2 feed is the
    // same version. Every checked signal is recorded, and its second argument is ignored.
    UpdateChecker& make() {
        UpdateChecker::Options options;
        options.currentVersion = "1.9.2";
        options.openURL = [this](const std::string& url) { opened_.push_back(url); };
        checker_ = std::make_unique<UpdateChecker>(std::move(options));
        QObject::connect(
            checker_.get(), &UpdateChecker::checked,
            [this](const UpdateCheckResult& result, bool) { results_.push_back(result); });
        return *checker_;
    }

    // Runs one check on feed and waits for its first result. If none arrives, the EXPECT fails and
    // a default UpdateCheckResult is returned.
    UpdateCheckResult check(const std::string& feed, bool userInitiated) {
        results_.clear();
        checker_->setFeedURL(feed);
        userInitiated ? checker_->checkForUpdates() : checker_->checkForUpdatesInBackground();
        EXPECT_TRUE(uitest::serveBothLoopsUntil([&] { return !results_.empty(); }));
        return results_.empty() ? UpdateCheckResult{} : results_.front();
    }

    // Finds a label of the result window by object name, or returns an empty string. The result
    // window must exist, because it is dereferenced.
    QString windowText(const char* name) const {
        auto* label = checker_->resultWindow()->findChild<QLabel*>(name);
        return label ? label->text() : QString();
    }

    std::unique_ptr<UpdateChecker> checker_;
    std::vector<UpdateCheckResult> results_;
    std::vector<std::string> opened_;
};

TEST_F(UpdateCheckTest, ANewerVersionIsShownWithItsDownloadPageEvenFromTheBackground) {
    UpdateChecker& checker = make();
    checker.setFeedURL(Theme::updateFeedURL());
    // Theme's feed resolves against the emulator's root URL, so the check reaches the emulator
    // over HTTPS.
    EXPECT_EQ(checker.resolvedFeedURL(), world().emulator->rootURL() + "updates/osx/public/");
    const auto result = check(Theme::updateFeedURL(), false);
    ASSERT_EQ(result.kind, UpdateCheckResult::Kind::Newer) << result.error;
    EXPECT_EQ(result.version, "1.10.0");  // numeric order: 1.10 after 1.9
    ASSERT_NE(checker.resultWindow(), nullptr);
    // A newer version opens the window even for a background check.
    EXPECT_TRUE(checker.resultWindow()->isVisible());
    EXPECT_TRUE(windowText("message").contains("Quillon 1.10.0 is available; you have 1.9.2"));
    EXPECT_TRUE(windowText("message").contains("Faster."));
    checker.resultWindow()->findChild<QPushButton*>("download")->click();
    EXPECT_EQ(opened_, std::vector<std::string>{"https://downloads.example.invalid/quillon/"});
    // The download button opens the feed's download_url and hides the window.
    EXPECT_FALSE(checker.resultWindow()->isVisible());
}

TEST_F(UpdateCheckTest, TheSameVersionAndABrokenFeedAreShownOnlyWhenAsked) {
    make();
    auto same = check(Theme::updateFeedBetaURL(), false);
    EXPECT_EQ(same.kind, UpdateCheckResult::Kind::UpToDate);
    // An up-to-date answer from a background check opens no window; the user-initiated check below
    // does.
    EXPECT_EQ(checker_->resultWindow(), nullptr);
    same = check(Theme::updateFeedBetaURL(), true);
    EXPECT_EQ(same.kind, UpdateCheckResult::Kind::UpToDate);
    ASSERT_NE(checker_->resultWindow(), nullptr);
    EXPECT_EQ(windowText("title"), "You're up to date!");

    const auto broken = check(Theme::updateFeedPrivateURL(), true);
    EXPECT_EQ(broken.kind, UpdateCheckResult::Kind::Failed);
    // A feed that cannot be read is shown as a failure when the check was asked for.
    EXPECT_EQ(windowText("title"), "Update Error!");
    // A feed address that is not a web address is not used: the public feed is.
    checker_->setFeedURL("file:///etc/passwd");
    EXPECT_EQ(checker_->feedURL(), Theme::updateFeedURL());
    // A missing feed (404) is a failure too, and the window says so.
    world().emulator->server().respond("GET", "/updates/osx/public/", 404, "{}");
    const auto missing = check(Theme::updateFeedURL(), true);
    EXPECT_EQ(missing.kind, UpdateCheckResult::Kind::Failed);
    EXPECT_TRUE(windowText("message").contains("404"));
}

// Against a current version of 1.2.3: a newer version also needs a web download_url, while an
// older one without a URL counts as up to date. A javascript: URL, extra text after the version, a
// numeric version, a top-level array and an empty body all fail.
TEST(UpdateFeedTest, ReadsOnlyWellFormedFeeds) {
    struct Case {
        const char* body;
        UpdateCheckResult::Kind kind;
    };
    using K = UpdateCheckResult::Kind;
    for (const Case& c : std::vector<Case>{
             {R"({"version": "2.0", "download_url": "https://x.example/"})", K::Newer},
             {R"({"version": "1.2.3", "download_url": "https://x.example/"})", K::UpToDate},
             {R"({"version": "1.2.2"})", K::UpToDate},
             {R"({"version": "2.0"})", K::Failed},
             {R"j({"version": "2.0", "download_url": "javascript:alert(1)"})j", K::Failed},
             {R"({"version": "2.0; rm -rf /", "download_url": "https://x.example/"})", K::Failed},
             {R"({"version": 2, "download_url": "https://x.example/"})", K::Failed},
             {R"(["2.0"])", K::Failed},
             {"", K::Failed},
         }) {
        EXPECT_EQ(UpdateChecker::parseFeed(c.body, "1.2.3").kind, c.kind) << c.body;
    }
}

TEST(UpdatesPaneTest, TheBetaBoxFollowsTheScopeAndPointsTheUpdaterAtItsFeed) {
    testsupport::TempDir dir("preferences-updates");
    plat::UserDefaults defaults(dir / "defaults.json");
    defaults.registerDefaults(registeredDefaults(true));
    UpdateChecker updater(UpdateChecker::Options{"1.2.3", {}});
    UpdatesPane pane(UpdatesPane::Options{&defaults, &updater, "1.2.3", "456"});
    // The label shows the version followed by the build in parentheses.
    EXPECT_EQ(pane.versionLabel()->text(), "1.2.3 (456)");
    EXPECT_EQ(pane.includeBetaButton()->text(), "Update to beta builds, which may be unstable");
    struct Case {
        std::optional<plat::Value> scope;
        bool on;
    };
    // Missing and 100 leave the box off, 10 and 50 turn it on, and a string scope leaves it off
    // and is removed (checked after the loop).
    for (const Case& c : std::vector<Case>{{std::nullopt, false},
                                           {plat::Value(100), false},
                                           {plat::Value(10), true},
                                           {plat::Value(50), true},
                                           {plat::Value("beta"), false}}) {
        if (c.scope) {
            defaults.setObject(*c.scope, kDefaultUpdateScope);
        } else {
            defaults.removeObjectForKey(kDefaultUpdateScope);
        }
        pane.viewWillAppear();
        EXPECT_EQ(pane.includeBetaButton()->isChecked(), c.on);
    }
    // The malformed scope was removed.
    EXPECT_EQ(defaults.objectForKey(kDefaultUpdateScope), std::nullopt);
    defaults.setObject(10, kDefaultUpdateScope);
    pane.viewWillAppear();
    // Turning the box off removes the scope and points the updater at the public feed.
    pane.includeBetaButton()->click();
    EXPECT_EQ(defaults.objectForKey(kDefaultUpdateScope), std::nullopt);
    EXPECT_EQ(updater.feedURL(), Theme::updateFeedURL());
    pane.includeBetaButton()->click();
    // Turning it on again writes 50, not the 10 it began with, and points the updater at the beta
    // feed.
    EXPECT_EQ(defaults.objectForKey(kDefaultUpdateScope), plat::Value(50));
    EXPECT_EQ(updater.feedURL(), Theme::updateFeedBetaURL());
}

// A name the pane could not trust (a Wi-Fi name is at most 32 bytes, without control characters)
// is refused on the sheet with its reason, never accepted and then dropped; the limit counts
// bytes, not letters.
TEST(AddNetworkSheetTest, RefusesWithItsReasonANameThatCannotBeTrusted) {
    struct Case {
        const char* what;
        QString name;
        bool accepted;
        QString reason;  // a part of the message
    };
    const QString tooLong = QStringLiteral("at most 32 bytes");
    const QString control = QStringLiteral("control characters");
    // The limit counts UTF-8 bytes: as the case names say, each accented letter is two bytes and
    // each CJK letter three, so 16 accented letters fit and 17 do not.
    const std::vector<Case> cases = {
        {"32 letters", QString(32, 'a'), true, {}},
        {"33 letters", QString(33, 'a'), false, tooLong},
        {"16 accented letters are 32 bytes", QString(16, QChar(0xE9)), true, {}},
        {"17 accented letters are 34 bytes", QString(17, QChar(0xE9)), false, tooLong},
        {"11 CJK letters are 33 bytes", QString(11, QChar(0x6771)), false, tooLong},
        {"a tab", QStringLiteral("Cafe\tBar"), false, control},
        {"a delete", QStringLiteral("Cafe") + QChar(0x7F), false, control},
        {"a line break", QStringLiteral("Cafe\nBar"), false, control},
    };
    // Sheet created with "Home" as an already trusted name and no parent.
    AddNetworkSheet sheet({"Home"}, nullptr);
    int ended = 0;
    QObject::connect(&sheet, &QDialog::finished, [&](int) { ++ended; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sheet.nameField()->setText(c.name);
        // The field is not cut to fit the limit; it keeps the whole text.
        EXPECT_EQ(sheet.nameField()->text(), c.name) << "the field keeps what was typed";
        EXPECT_EQ(sheet.isValidName(), c.accepted);
        EXPECT_EQ(sheet.confirmButton()->isEnabled(), c.accepted);
        // isVisibleTo(&sheet) because the sheet itself is never shown; it checks whether the label
        // would be visible.
        EXPECT_EQ(sheet.invalidNameLabel()->isVisibleTo(&sheet), !c.accepted);
        if (!c.accepted) {
            EXPECT_TRUE(sheet.invalidNameLabel()->text().contains(c.reason))
                << sheet.invalidNameLabel()->text().toStdString();
            // Clicking confirm on a refused name must not end the sheet: ended stays 0.
            sheet.confirmButton()->click();
            EXPECT_EQ(ended, 0) << "a refused name does not end the sheet";
        }
    }
    // An empty name and a duplicate are refused without this message.
    for (const QString& name : {QString(), QStringLiteral("Home")}) {
        // Confirm is disabled for these names, but the reason label stays hidden.
        sheet.nameField()->setText(name);
        EXPECT_FALSE(sheet.confirmButton()->isEnabled());
        EXPECT_FALSE(sheet.invalidNameLabel()->isVisibleTo(&sheet));
    }
}

// The pane the application makes shows the running bundle's two versions: the short version
// string and the build number, each from its own key.
TEST(UpdatesPaneTest, ShowsTheBundlesShortVersionAndBuildNumber) {
    // The main bundle's info is saved so it can be put back; the test sets version 2.1 and build
    // 321.
    const plat::BundleInfo before = plat::Bundle::main();
    plat::Bundle::setMain({before.identifier, "2.1", "321", before.executableName});
    testsupport::TempDir dir("preferences-updates-version");
    plat::UserDefaults defaults(dir / "defaults.json");
    defaults.registerDefaults(registeredDefaults(true));
    UpdateChecker updater(UpdateChecker::Options{"2.1", {}});
    PreferencesPaneContext context;
    context.defaults = &defaults;
    context.updater = &updater;
    const auto pane = updatesPaneItem(context).make();
    // Restored right after the pane is made and before any ASSERT, so a failing check cannot leave
    // the bundle changed. The label is read after the restore and still shows 2.1 (321), so the
    // pane takes the values when it is made.
    plat::Bundle::setMain(before);
    ASSERT_NE(pane, nullptr);
    auto* label = pane->findChild<QLabel*>("versionLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "2.1 (321)");
}

}  // namespace
}  // namespace velt::ui
