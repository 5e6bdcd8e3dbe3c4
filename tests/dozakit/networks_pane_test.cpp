// The trusted-networks pane in its host window over a real MarrowKit manager: pending and stored
// switches, Apply and Load Defaults behind their alerts, the protocols it applies for, the two
// Wi-Fi lists written at once, and the VPN going down while the pane is in sight.

#include "dozakit/NetworksController.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <string>
#include <utility>
#include <vector>

#include "dozakit/OnDemandPreferences.h"
#include "pane_fixture.h"
#include "testsupport/scoped_env.h"
#include "uitest/widgets.h"

namespace {

using dozakit::NetworksController;
using dozakit::OnDemandConfig;
using dozakit::RuleType;

class NetworksPaneTest : public panetest::PaneFixture {
  protected:
    void SetUp() override { makePane(); }
    // Resetting window_ destroys the window and the pane it owns, so pane_ must not be used after
    // this or after makePane replaces the window.
    void TearDown() override { window_.reset(); }

    // Builds a fresh host window, which replaces and destroys any earlier window and pane. The
    // Wi-Fi-name lambda reads wifiName_ each time it is called, so a test can change wifiName_
    // after the pane exists. Tests that seed the Wi-Fi lists call this again, because the lists
    // are read when the view is loaded.
    void makePane() {
        window_ = std::make_unique<marrowkit::PaneHostWindow>();
        pane_ =
            static_cast<NetworksController*>(&window_->addPane(std::make_unique<NetworksController>(
                QStringLiteral("Quillon"), manager_,
                NetworksController::Dependencies{&center_, [this] { return wifiName_; }})));
    }

    // Visibility is waited for through processUntil rather than assumed. A failed ASSERT here only
    // leaves show(), so loops wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test.
    void show() {
        window_->show();
        ASSERT_TRUE(uitest::processUntil([&] { return window_->isVisible(); }));
    }
    // Hiding and showing again makes the pane read the stored configuration anew, which the tests
    // use to drop pending switches or to pick up a new protocol or seeded value.
    void reopen() {
        window_->hide();
        show();
    }

    // option() reads the manager's in-memory configuration. storedOption() below is the one that
    // reads what reached the state folder.
    marrowkit::VPNConfiguration& configuration() { return manager_->vpnConfiguration(); }
    QVariant option(const QString& key) { return configuration().getOptionForKey(key); }
    // setOption takes the value first and the key second, the reverse of this helper's parameters.
    void seed(const QString& key, const QVariant& value) { configuration().setOption(value, key); }

    // The open alert named `name` (its informative text's key); nullptr when none.
    QMessageBox* alert(const QString& name) {
        // Alerts are found by object name anywhere under the window, so an alert parented deeper
        // in the pane is still found.
        return window_->findChild<QMessageBox*>(name, Qt::FindChildrenRecursively);
    }
    // Answers the alert with the button titled `title`; false when there is no such alert or
    // button.
    bool answer(const QString& name, const QString& title) {
        QMessageBox* box = alert(name);
        // A box that exists but is hidden counts as no alert, so a dismissed box lingering before
        // deletion is not answered twice.
        if (box == nullptr || !box->isVisible()) {
            return false;
        }
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == title) {
                button->click();
                // Deletions queued with deleteLater run now, so a box scheduled that way is gone
                // before the next lookup by the same name.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return true;
            }
        }
        return false;
    }

    // Column 0 of each row holds the network name. An empty name comes back as an empty QString,
    // which the removal test relies on.
    QStringList tableNames() const {
        QStringList names;
        for (int row = 0; row < pane_->networksTable()->rowCount(); ++row) {
            names << pane_->networksTable()->item(row, 0)->text();
        }
        return names;
    }

    // Opens the add sheet, types `name` (unless nullopt: the proposal stays) and adds it.
    void add(const std::optional<QString>& name) {
        // Each step asserts: the sheet must open on the click and close once the finish button is
        // pressed. A failed ASSERT only returns from add(), not from the test.
        uitest::click(*pane_->addNetworkButton());
        ASSERT_TRUE(pane_->addNetworkPanel()->isVisible());
        if (name) {
            pane_->addNetworkName()->setText(*name);
        }
        pane_->addNetworkPanel()
            ->findChild<QPushButton*>(QStringLiteral("finishAddingButton"))
            ->click();
        ASSERT_FALSE(pane_->addNetworkPanel()->isVisible());
    }

    void select(int row) { pane_->networksTable()->selectRow(row); }

    // The configuration as a new manager reads it from the state folder.
    QVariant storedOption(const QString& key) {
        // The re-reading manager gets its own status center rather than center_. Only its state
        // directory is taken from the fixture's manager, so the result shows what was persisted,
        // not what is in memory.
        marrowkit::VPNStatusCenter center;
        marrowkit::VPNAPIManager reread(marrowkit::VPNAPIManager::Settings{
            manager_->settings().stateDirectory, QString(), &center});
        return reread.vpnConfiguration().getOptionForKey(key);
    }

    // nullopt means no current Wi-Fi network; the add sheet then proposes "UNKNOWN NETWORK".
    std::optional<QString> wifiName_;
    std::unique_ptr<marrowkit::PaneHostWindow> window_;
    NetworksController* pane_ = nullptr;
};

// Only the fixture's default protocol is used here, and it is one that shows no notice. Nothing is
// pending, so Apply is off, and nothing is selected, so Remove is off.
TEST_F(NetworksPaneTest, LoadsItsTextsAndShowsTheStoredSwitches) {
    seed(dozakit::kOnDemandEnabledKey, true);
    seed(dozakit::kStayConnectedOnQuitKey, false);
    seed(dozakit::kOnDemandEthernetEnabledKey, true);
    show();
    EXPECT_EQ(window_->windowTitle(), QStringLiteral("IKEv2/IPSec"));
    EXPECT_EQ(pane_->viewIdentifier(), QStringLiteral("Networks"));
    EXPECT_FALSE(pane_->toolbarItemImage().isNull());
    EXPECT_EQ(pane_->ipsecOptionsLabel()->text(), QStringLiteral("Connection Options:"));
    EXPECT_EQ(pane_->trustedNetworksLabel()->text(), QStringLiteral("Trusted Networks:"));
    EXPECT_EQ(pane_->applyConfigButton()->text(), QStringLiteral("Apply Changes"));
    EXPECT_EQ(pane_->loadDefaultsButton()->text(), QStringLiteral("Load Defaults"));

    // The Wi-Fi switch was never seeded, and an absent option reads as off.
    EXPECT_TRUE(pane_->connectOnDemandButton()->isChecked());
    EXPECT_FALSE(pane_->stayConnectedOnQuitButton()->isChecked());
    EXPECT_TRUE(pane_->trustEthernetButton()->isChecked());
    EXPECT_FALSE(pane_->trustWifiButton()->isChecked());
    // The brand goes into the texts that change with the switches.
    EXPECT_EQ(pane_->connectOnDemandExplanationLabel()->text(),
              QStringLiteral("Quillon connects by itself on networks that are not trusted."));
    EXPECT_EQ(pane_->stayConnectedOnQuitExplanationLabel()->text(),
              QStringLiteral("The VPN disconnects when Quillon quits."));
    EXPECT_EQ(pane_->networksTableLabel()->text(), QStringLiteral("Trusted Wi-Fi networks"));
    EXPECT_EQ(pane_->networksTableSubLabel()->text(),
              QStringLiteral("Quillon does not connect on these networks."));
    EXPECT_FALSE(pane_->applyConfigButton()->isEnabled());
    EXPECT_FALSE(pane_->removeNetworksButton()->isEnabled());
    EXPECT_TRUE(pane_->notSupportedNoticeLabel()->isHidden());
}

// Systems before 10.11 (Core Foundation 1199 and lower) offer neither connect on demand nor
// staying connected: their controls are off; the trust switches stay usable.
TEST_F(NetworksPaneTest, TheOnDemandControlsAreOffBefore1011) {
    // Both versions run in one test: 10.10.5 hides the on-demand controls, 10.11 offers them.
    for (const auto& [version, offered] :
         std::vector<std::pair<std::string, bool>>{{"10.10.5", false}, {"10.11", true}}) {
        SCOPED_TRACE(version);
        // The environment value lasts for this iteration only. makePane gives each iteration a
        // pane built under it, replacing the one made in SetUp.
        testsupport::ScopedEnv system("VELT_SYSTEM_VERSION", version);
        makePane();
        ASSERT_NO_FATAL_FAILURE(show());
        EXPECT_EQ(pane_->ipsecOptionsLabel()->isEnabled(), offered);
        EXPECT_EQ(pane_->connectOnDemandButton()->isEnabled(), offered);
        EXPECT_EQ(pane_->stayConnectedOnQuitButton()->isEnabled(), offered);
        EXPECT_TRUE(pane_->trustEthernetButton()->isEnabled());
        EXPECT_TRUE(pane_->trustWifiButton()->isEnabled());
        // A switch action refreshes the pane: the controls stay as they were.
        pane_->toggleTrustEthernet(true);
        EXPECT_EQ(pane_->connectOnDemandButton()->isEnabled(), offered);
    }
}

// Clicking a checkbox only changes the pending values. Apply turns on whenever they differ from
// the stored ones.
TEST_F(NetworksPaneTest, SwitchesStayPendingUntilApplied) {
    show();
    pane_->stayConnectedOnQuitButton()->click();
    pane_->trustEthernetButton()->click();
    EXPECT_TRUE(pane_->stayConnectedOnQuitButton()->isChecked());
    EXPECT_TRUE(pane_->applyConfigButton()->isEnabled());
    // An invalid QVariant means the key was never written to the configuration.
    EXPECT_FALSE(option(dozakit::kStayConnectedOnQuitKey).isValid());
    EXPECT_EQ(pane_->stayConnectedOnQuitExplanationLabel()->text(),
              QStringLiteral("The VPN stays connected after Quillon quits."));

    // Back to the stored values: nothing to apply.
    pane_->stayConnectedOnQuitButton()->click();
    // Both switches are back to their stored values, so pending equals stored and Apply turns off
    // again.
    pane_->trustEthernetButton()->click();
    EXPECT_FALSE(pane_->applyConfigButton()->isEnabled());

    // A change cancelled in the alert stays pending and unwritten.
    pane_->trustEthernetButton()->click();
    // Apply never writes directly: it first opens ApplyChangesAlert.
    uitest::click(*pane_->applyConfigButton());
    ASSERT_NE(alert(QStringLiteral("ApplyChangesAlert")), nullptr);
    EXPECT_EQ(alert(QStringLiteral("ApplyChangesAlert"))->text(),
              QStringLiteral("Apply the changed connection options?"));
    ASSERT_TRUE(answer(QStringLiteral("ApplyChangesAlert"), QStringLiteral("Cancel")));
    EXPECT_FALSE(option(dozakit::kOnDemandEthernetEnabledKey).isValid());
    EXPECT_TRUE(pane_->applyConfigButton()->isEnabled());

    // Hidden and shown again, the pane reads what is stored: the pending change is gone.
    reopen();
    EXPECT_FALSE(pane_->trustEthernetButton()->isChecked());
    EXPECT_FALSE(pane_->applyConfigButton()->isEnabled());
}

// Connect on demand and trust Wi-Fi are changed; stay connected and trust Ethernet are left alone.
TEST_F(NetworksPaneTest, ApplyWritesTheChangedSwitchesAndInstallsTheHelper) {
    show();
    pane_->connectOnDemandButton()->click();
    pane_->trustWifiButton()->click();
    uitest::click(*pane_->applyConfigButton());
    ASSERT_TRUE(answer(QStringLiteral("ApplyChangesAlert"), QStringLiteral("Apply")));

    // For IKEv2/IPSec connect on demand is written again as an integer, which reads back as on.
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(qint64{1}));
    // OnDemandAlwaysOn is written together with OnDemandEnabled, with the same value.
    EXPECT_EQ(option(dozakit::kOnDemandAlwaysOnKey), QVariant(qint64{1}));
    EXPECT_EQ(option(dozakit::kOnDemandWiFiEnabledKey), QVariant(true));
    // Switches that did not change are not written, so their keys stay absent.
    EXPECT_FALSE(option(dozakit::kStayConnectedOnQuitKey).isValid());
    EXPECT_FALSE(option(dozakit::kOnDemandEthernetEnabledKey).isValid());
    // Applying here installs the helper and, with connect on demand on, connects. The Load
    // Defaults test shows an install without a connection when it is off.
    EXPECT_TRUE(manager_->isHelperInstalled());
    EXPECT_TRUE(manager_->isConnectedToVPN());
    EXPECT_FALSE(pane_->applyConfigButton()->isEnabled());

    reopen();
    EXPECT_TRUE(pane_->connectOnDemandButton()->isChecked());
    EXPECT_TRUE(pane_->trustWifiButton()->isChecked());
    // The value reached the state folder, not only the in-memory configuration.
    EXPECT_EQ(storedOption(dozakit::kOnDemandWiFiEnabledKey), QVariant(true));
}

TEST_F(NetworksPaneTest, WhileConnectedApplyingAsksToReconnect) {
    // The VPN is connected before the pane appears, which is the case this test needs.
    manager_->installHelperAndConnectOnInstall(true);
    show();

    // "Later": the options are written, the connection is left alone.
    pane_->stayConnectedOnQuitButton()->click();
    uitest::click(*pane_->applyConfigButton());
    ASSERT_TRUE(answer(QStringLiteral("ApplyChangesAlert"), QStringLiteral("Apply")));
    // While connected, answering Apply is followed by a second alert, UpdateOnDemandAlert, asking
    // whether to reconnect now.
    ASSERT_NE(alert(QStringLiteral("UpdateOnDemandAlert")), nullptr);
    ASSERT_TRUE(answer(QStringLiteral("UpdateOnDemandAlert"), QStringLiteral("Later")));
    EXPECT_EQ(option(dozakit::kStayConnectedOnQuitKey), QVariant(true));
    EXPECT_TRUE(manager_->isConnectedToVPN());

    // "Reconnect": down and up again, and the pane's own disconnection does not turn connect on
    // demand off.
    int disconnects = 0;
    // Counts disconnect notifications from center_. It is a local object, so it is removed from
    // center_ before the test ends.
    struct Counter : marrowkit::VPNConnectionStatusReporting {
        int* count;
        explicit Counter(int* c) : count(c) {}
        void statusConnectionDidDisconnect(const marrowkit::VPNStatusNotification&) override {
            ++*count;
        }
    } counter(&disconnects);
    center_.addObserverForVPNStatusReporting(&counter);
    pane_->connectOnDemandButton()->click();
    uitest::click(*pane_->applyConfigButton());
    ASSERT_TRUE(answer(QStringLiteral("ApplyChangesAlert"), QStringLiteral("Apply")));
    ASSERT_TRUE(answer(QStringLiteral("UpdateOnDemandAlert"), QStringLiteral("Reconnect")));
    center_.removeObserverForVPNStatusReporting(&counter);
    // Exactly one disconnect: Reconnect brings the VPN down once and up again.
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(manager_->isConnectedToVPN());
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(qint64{1}));
    EXPECT_TRUE(pane_->connectOnDemandButton()->isChecked());
    // The stored value stays on. The pane's own disconnect does not trigger the switch-off seen in
    // the last test of this file.
    EXPECT_TRUE(pane_->onDemandPreferences().stored.connectOnDemand);
}

// Only protocol numbers 3 and 4 hide the notice and let a change turn Apply on. Each case toggles
// trust Ethernet to check that.
TEST_F(NetworksPaneTest, OnlyTheIKEv2AndIPSecProtocolsApply) {
    struct Case {
        unsigned protocol;
        bool supported;
    };
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, true},
                          Case{4, true}, Case{5, false}}) {
        SCOPED_TRACE(c.protocol);
        configuration().setSelectedProtocol(c.protocol);
        // The pane picks up the newly selected protocol only when it is shown again.
        reopen();
        EXPECT_EQ(pane_->notSupportedNoticeLabel()->isHidden(), c.supported);
        pane_->trustEthernetButton()->click();
        EXPECT_EQ(pane_->applyConfigButton()->isEnabled(), c.supported);
        // Toggling back leaves nothing pending for the next case.
        pane_->trustEthernetButton()->click();
    }
    EXPECT_EQ(pane_->notSupportedNoticeLabel()->text(),
              QStringLiteral("These options apply to the IKEv2/IPSec protocols only. Choose one "
                             "of them to change the options."));

    // Applied anyway (the defaults): the switches are written as they are, nothing is installed.
    configuration().setSelectedProtocol(1);
    seed(dozakit::kOnDemandEnabledKey, true);
    seed(dozakit::kOnDemandWiFiEnabledKey, true);
    reopen();
    uitest::click(*pane_->loadDefaultsButton());
    ASSERT_TRUE(answer(QStringLiteral("LoadDefaultsAlert"), QStringLiteral("Load Defaults")));
    // With protocol 1, OnDemandEnabled is written as false. Under a supported protocol it becomes
    // integer 0, as the next test shows.
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(false));
    EXPECT_EQ(option(dozakit::kOnDemandAlwaysOnKey), QVariant(false));
    EXPECT_EQ(option(dozakit::kOnDemandWiFiEnabledKey), QVariant(false));
    EXPECT_FALSE(manager_->isHelperInstalled());
}

// The switches are seeded on, and the two Wi-Fi lists are seeded to check that defaults leave them
// alone.
TEST_F(NetworksPaneTest, LoadDefaultsTurnsEverySwitchOffAndLeavesTheLists) {
    // Seeded as integer 1, which reads as on, as the next assertion confirms.
    seed(dozakit::kOnDemandEnabledKey, qint64{1});
    seed(dozakit::kStayConnectedOnQuitKey, true);
    seed(dozakit::kOnDemandEthernetEnabledKey, true);
    seed(dozakit::kOnDemandWiFiEnabledKey, true);
    seed(dozakit::kOnDemandNetworkWhitelistRulesKey, QStringList{QStringLiteral("Airport")});
    seed(dozakit::kOnDemandNetworkBlacklistRulesKey, QStringList{QStringLiteral("Home")});
    // The lists are read when the view is loaded.
    makePane();
    show();
    ASSERT_TRUE(pane_->connectOnDemandButton()->isChecked());

    uitest::click(*pane_->loadDefaultsButton());
    EXPECT_EQ(alert(QStringLiteral("LoadDefaultsAlert"))->text(),
              QStringLiteral("Turn every connection option off?"));
    // Cancel writes nothing: the seeded true is still there.
    ASSERT_TRUE(answer(QStringLiteral("LoadDefaultsAlert"), QStringLiteral("Cancel")));
    EXPECT_EQ(option(dozakit::kStayConnectedOnQuitKey), QVariant(true));

    uitest::click(*pane_->loadDefaultsButton());
    ASSERT_TRUE(answer(QStringLiteral("LoadDefaultsAlert"), QStringLiteral("Load Defaults")));
    for (const QString& key :
         {dozakit::kStayConnectedOnQuitKey, dozakit::kOnDemandEthernetEnabledKey,
          dozakit::kOnDemandWiFiEnabledKey}) {
        EXPECT_EQ(option(key), QVariant(false)) << key.toStdString();
    }
    // Under a supported protocol, OnDemandEnabled is written as integer 0, while the other
    // switches get plain false.
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(qint64{0}));
    for (QCheckBox* box : {pane_->connectOnDemandButton(), pane_->stayConnectedOnQuitButton(),
                           pane_->trustEthernetButton(), pane_->trustWifiButton()}) {
        EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    }
    // Installed with connect on demand off: no connection.
    EXPECT_TRUE(manager_->isHelperInstalled());
    EXPECT_FALSE(manager_->isConnectedToVPN());
    // Load Defaults only touches the switches; both rule lists keep their seeded names.
    EXPECT_EQ(option(dozakit::kOnDemandNetworkWhitelistRulesKey),
              QVariant(QStringList{QStringLiteral("Airport")}));
    EXPECT_EQ(option(dozakit::kOnDemandNetworkBlacklistRulesKey),
              QVariant(QStringList{QStringLiteral("Home")}));

    // Nothing differs any more: loading the defaults again writes and installs nothing.
    manager_->disconnect();
    // An absent value reads as off, the same as the defaults, so every switch already matches and
    // the next Load Defaults has nothing to write.
    seed(dozakit::kOnDemandEnabledKey, QVariant());
    reopen();
    uitest::click(*pane_->loadDefaultsButton());
    ASSERT_TRUE(answer(QStringLiteral("LoadDefaultsAlert"), QStringLiteral("Load Defaults")));
    // The key stays absent, which proves no write happened.
    EXPECT_FALSE(option(dozakit::kOnDemandEnabledKey).isValid());
}

// The blacklist holds two names and the whitelist one, so each table can be told apart by its
// contents.
TEST_F(NetworksPaneTest, TheTrustWifiSwitchChoosesTheListBeforeItIsApplied) {
    seed(dozakit::kOnDemandNetworkWhitelistRulesKey, QStringList{QStringLiteral("Airport")});
    seed(dozakit::kOnDemandNetworkBlacklistRulesKey,
         QStringList{QStringLiteral("Home"), QStringLiteral("Office")});
    // The lists are read when the view is loaded.
    makePane();
    show();
    // With trust Wi-Fi off, the pane shows the blacklist rules.
    EXPECT_EQ(pane_->currentRuleType(), RuleType::ssidBlack);
    EXPECT_EQ(tableNames(), (QStringList{QStringLiteral("Home"), QStringLiteral("Office")}));

    pane_->trustWifiButton()->click();
    // The table switches to the whitelist as soon as the switch is clicked, before any Apply.
    EXPECT_EQ(pane_->currentRuleType(), RuleType::ssidWhite);
    EXPECT_EQ(tableNames(), QStringList{QStringLiteral("Airport")});
    EXPECT_EQ(pane_->networksTableLabel()->text(), QStringLiteral("Untrusted Wi-Fi networks"));
    EXPECT_EQ(pane_->networksTableSubLabel()->text(),
              QStringLiteral("Quillon connects on these networks."));
    EXPECT_EQ(pane_->trustWifiExplanationLabel()->text(),
              QStringLiteral("Wi-Fi networks are trusted: Quillon connects only on the untrusted "
                             "networks listed below."));
    // The switch itself is still only pending: its key is not written.
    EXPECT_FALSE(option(dozakit::kOnDemandWiFiEnabledKey).isValid());
}

TEST_F(NetworksPaneTest, AddedNamesAreWrittenAtOnceAndDuplicatesAddNothing) {
    // This is the name the lambda given in makePane hands to the pane.
    wifiName_ = QStringLiteral("Cafe Corner");
    show();

    // The current Wi-Fi name is proposed.
    uitest::click(*pane_->addNetworkButton());
    EXPECT_EQ(pane_->addNetworkName()->text(), QStringLiteral("Cafe Corner"));
    // Cancelling the sheet neither adds a row nor writes the list.
    pane_->addNetworkPanel()
        ->findChild<QPushButton*>(QStringLiteral("cancelAddingButton"))
        ->click();
    EXPECT_FALSE(pane_->addNetworkPanel()->isVisible());
    EXPECT_TRUE(tableNames().isEmpty());
    EXPECT_FALSE(option(dozakit::kOnDemandNetworkBlacklistRulesKey).isValid());

    // nullopt keeps the proposed "Cafe Corner". Both names land in the blacklist because trust
    // Wi-Fi is off.
    add(std::nullopt);
    add(QStringLiteral("Home"));
    EXPECT_EQ(tableNames(), (QStringList{QStringLiteral("Cafe Corner"), QStringLiteral("Home")}));
    // Names are persisted at once, without Apply, and a fresh manager reads them from the state
    // folder.
    EXPECT_EQ(storedOption(dozakit::kOnDemandNetworkBlacklistRulesKey),
              QVariant(QStringList{QStringLiteral("Cafe Corner"), QStringLiteral("Home")}));

    // The same name again (exact match) changes nothing; another spelling is another network.
    add(QStringLiteral("Home"));
    add(QStringLiteral("home"));
    // trustedWifiArray is the list written under the blacklist key, as the next check confirms.
    // The repeated "Home" added nothing, while "home" was added as a new entry.
    EXPECT_EQ(pane_->trustedWifiArray(),
              (QStringList{QStringLiteral("Cafe Corner"), QStringLiteral("Home"),
                           QStringLiteral("home")}));
    EXPECT_EQ(option(dozakit::kOnDemandNetworkBlacklistRulesKey),
              QVariant(pane_->trustedWifiArray()));

    // Without a Wi-Fi network the proposal says so.
    wifiName_.reset();
    uitest::click(*pane_->addNetworkButton());
    EXPECT_EQ(pane_->addNetworkName()->text(), QStringLiteral("UNKNOWN NETWORK"));
    // Closes the sheet opened above without adding.
    pane_->cancellAdding();
}

// "Lobby" starts in the blacklist, so adding it to the whitelist shows the move between lists.
TEST_F(NetworksPaneTest, ANameAddedToOneListLeavesTheOtherInBothPlaces) {
    seed(dozakit::kOnDemandNetworkBlacklistRulesKey,
         QStringList{QStringLiteral("Home"), QStringLiteral("Lobby")});
    seed(dozakit::kOnDemandNetworkWhitelistRulesKey, QStringList{QStringLiteral("Airport")});
    // The lists are read when the view is loaded.
    makePane();
    show();
    // trust Wi-Fi is pending, not applied, yet it already makes add() target the whitelist.
    pane_->trustWifiButton()->click();
    // Adding "Lobby" to the whitelist also removes it from the blacklist. Both lists are updated
    // in memory and both keys are written.
    add(QStringLiteral("Lobby"));
    EXPECT_EQ(pane_->untrustedWifiArray(),
              (QStringList{QStringLiteral("Airport"), QStringLiteral("Lobby")}));
    EXPECT_EQ(pane_->trustedWifiArray(), QStringList{QStringLiteral("Home")});
    EXPECT_EQ(storedOption(dozakit::kOnDemandNetworkWhitelistRulesKey),
              QVariant(QStringList{QStringLiteral("Airport"), QStringLiteral("Lobby")}));
    EXPECT_EQ(storedOption(dozakit::kOnDemandNetworkBlacklistRulesKey),
              QVariant(QStringList{QStringLiteral("Home")}));

    // A pane made anew reads the lists as they now are.
    makePane();
    show();
    // The trust Wi-Fi switch was never applied, so the new pane reads it as off and shows the
    // blacklist, which now holds only "Home".
    EXPECT_EQ(tableNames(), QStringList{QStringLiteral("Home")});
}

TEST_F(NetworksPaneTest, RemovingTakesTheSelectedNameOutAndWritesTheList) {
    // An empty name in the middle shows how empty entries are kept in the list but left out when
    // writing.
    seed(dozakit::kOnDemandNetworkBlacklistRulesKey,
         QStringList{QStringLiteral("Home"), QString(), QStringLiteral("Office")});
    // The lists are read when the view is loaded.
    makePane();
    show();
    // Nothing selected: nothing happens.
    pane_->removeNetwork();
    EXPECT_EQ(tableNames().size(), 3);

    // Row 2 is "Office"; selecting it turns Remove on.
    select(2);
    EXPECT_TRUE(pane_->removeNetworksButton()->isEnabled());
    uitest::click(*pane_->removeNetworksButton());
    EXPECT_EQ(tableNames(), (QStringList{QStringLiteral("Home"), QString()}));
    // Empty names are kept in the list but never written.
    EXPECT_EQ(storedOption(dozakit::kOnDemandNetworkBlacklistRulesKey),
              QVariant(QStringList{QStringLiteral("Home")}));
    // After a removal no row is selected, so Remove turns off again.
    EXPECT_FALSE(pane_->removeNetworksButton()->isEnabled());

    // Row 0 is "Home". Removing it leaves only the empty name, which is written as an empty list.
    select(0);
    uitest::click(*pane_->removeNetworksButton());
    EXPECT_EQ(pane_->trustedWifiArray(), QStringList{QString()});
    EXPECT_EQ(option(dozakit::kOnDemandNetworkBlacklistRulesKey), QVariant(QStringList{}));
}

// Connect on demand and always-on are stored on, and the VPN is connected through the helper
// install.
TEST_F(NetworksPaneTest, TheVpnGoingDownTurnsConnectOnDemandOffWhileInSight) {
    seed(dozakit::kOnDemandEnabledKey, true);
    seed(dozakit::kOnDemandAlwaysOnKey, true);
    manager_->installHelperAndConnectOnInstall(true);
    show();
    // A pending change of another switch.
    pane_->stayConnectedOnQuitButton()->click();

    // With the pane in sight, the VPN going down unchecks connect on demand. It writes both
    // OnDemandEnabled and OnDemandAlwaysOn as false straight away, without Apply.
    manager_->disconnect();
    EXPECT_FALSE(pane_->connectOnDemandButton()->isChecked());
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(false));
    EXPECT_EQ(option(dozakit::kOnDemandAlwaysOnKey), QVariant(false));
    // The other change stays pending, unwritten.
    EXPECT_FALSE(option(dozakit::kStayConnectedOnQuitKey).isValid());
    EXPECT_TRUE(pane_->stayConnectedOnQuitButton()->isChecked());
    EXPECT_TRUE(pane_->applyConfigButton()->isEnabled());
    EXPECT_FALSE(manager_->isConnectedToVPN());

    // Out of sight the pane does not listen.
    seed(dozakit::kOnDemandEnabledKey, true);
    manager_->installHelperAndConnectOnInstall(true);
    window_->hide();
    // Hiding the window removes the pane from center_'s observers.
    EXPECT_FALSE(center_.isObserving(pane_));
    manager_->disconnect();
    // The seeded true survives the disconnect, since no observer turned it off.
    EXPECT_EQ(option(dozakit::kOnDemandEnabledKey), QVariant(true));
}

}  // namespace
