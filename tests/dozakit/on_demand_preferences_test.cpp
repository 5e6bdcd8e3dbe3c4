// The connect-on-demand switches read from and written to a real MarrowKit configuration: what
// reads as on, and which options applying writes, in which order (the manager's log at its
// advanced level lists every option written).

#include "dozakit/OnDemandPreferences.h"

#include <gtest/gtest.h>

#include "pane_fixture.h"

namespace {

using dozakit::OnDemandConfig;
using dozakit::OnDemandPreferences;

// optionWrites depends on the manager logging each option write at the log level these tests set.
class OnDemandPreferencesTest : public panetest::PaneFixture {
  protected:
    // The "Option <key> set to [<json>]" lines the manager logged since the last call.
    QStringList optionWrites() {
        // The manager's log file in the fixture's state folder.
        const QString log = rootPath(QStringLiteral("state/Logs/VPNManager.log"));
        QStringList writes;
        for (const QString& line : QString::fromUtf8(readFile(log)).split(QLatin1Char('\n'))) {
            const qsizetype at = line.indexOf(QStringLiteral("Option "));
            if (at >= 0) {
                // mid(at) drops whatever precedes "Option " on the line, so the comparisons do not
                // depend on that prefix.
                writes << line.mid(at);
            }
        }
        // Truncating the log means the next call returns only writes made after this one.
        QFile(log).resize(0);
        return writes;
    }
};

TEST_F(OnDemandPreferencesTest, ASwitchIsOnForTrueOrANonZeroInteger) {
    struct Case {
        const char* name;
        QVariant value;
        bool on;
    };
    // Only true and non-zero integers read as on. Text, lists, fractions and an absent value all
    // read as off.
    const std::vector<Case> cases = {
        {"true", true, true},
        {"false", false, false},
        {"integer 1 (as applying writes it)", qint64{1}, true},
        {"integer 0", qint64{0}, false},
        {"other integer", qint64{7}, true},
        {"text", QStringLiteral("true"), false},
        {"list", QStringList{QStringLiteral("1")}, false},
        {"fraction", 0.5, false},
        {"absent", QVariant(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const QString& key :
             {dozakit::kOnDemandEnabledKey, dozakit::kStayConnectedOnQuitKey,
              dozakit::kOnDemandEthernetEnabledKey, dozakit::kOnDemandWiFiEnabledKey}) {
            // The same value goes under all four switch keys, so every field of the result must
            // match c.on.
            manager_->vpnConfiguration().setOption(c.value, key);
        }
        OnDemandPreferences preferences;
        // updates is set beforehand to show that load() overwrites the pending values as well as
        // the stored ones.
        preferences.updates.trustWifi = true;
        preferences.load(*manager_);
        const OnDemandConfig expected{c.on, c.on, c.on, c.on};
        EXPECT_EQ(preferences.stored, expected);
        EXPECT_EQ(preferences.updates, expected);
    }
}

TEST_F(OnDemandPreferencesTest, ApplyWritesOnlyChangedSwitchesInTheirOrder) {
    manager_->setLogLevel(30);
    manager_->vpnConfiguration().setOption(true, dozakit::kOnDemandEthernetEnabledKey);
    OnDemandPreferences preferences;
    preferences.load(*manager_);
    // Discards what was logged so far, so later calls see only what apply() writes.
    optionWrites();

    preferences.apply(*manager_);
    // Pending equals stored, so apply() writes nothing.
    EXPECT_TRUE(optionWrites().isEmpty());

    preferences.updates.trustWifi = true;
    preferences.updates.trustEthernet = false;
    preferences.updates.connectOnDemand = true;
    preferences.apply(*manager_);
    // Only the changed switches are written, in this order. OnDemandAlwaysOn follows
    // OnDemandEnabled with the same value. StayConnectedOnQuit is unchanged and skipped.
    EXPECT_EQ(optionWrites(), (QStringList{
                                  QStringLiteral("Option OnDemandEnabled set to [true]"),
                                  QStringLiteral("Option OnDemandAlwaysOn set to [true]"),
                                  QStringLiteral("Option OnDemandEthernetEnabled set to [false]"),
                                  QStringLiteral("Option OnDemandWiFiEnabled set to [true]"),
                              }));
    // After apply(), stored takes the pending values, so the next apply() only writes later
    // changes.
    EXPECT_EQ(preferences.stored, preferences.updates);

    preferences.updates.stayConnected = true;
    // Only stayConnected differs now, so a single option is written.
    preferences.apply(*manager_);
    EXPECT_EQ(optionWrites(),
              QStringList{QStringLiteral("Option StayConnectedOnQuit set to [true]")});
}

}  // namespace
