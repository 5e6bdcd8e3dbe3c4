// The dark-appearance test against a settings portal of our own on a private session bus, and its
// palette fallback.

#include "dozakit/DarkMode.h"

#include "dozakit/ApplicationPalette.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <functional>
#include <string>
#include <vector>

#include "fixture/settings_portal.h"
#include "testsupport/private_bus.h"
#include "testsupport/scoped_env.h"
#include "uitest/widgets.h"

namespace {

using Source = dozakit::DarkMode::Source;

// Each DarkMode gets its own named connection to the given bus. The name is removed with
// disconnectFromBus once the DarkMode using it is gone.
QDBusConnection connectTo(const std::string& address, const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(address), name);
}

// scheme is what the portal answers, hasReadOne whether it offers the newer read call, and
// paletteDark which side the application palette is on. dark and source are what DarkMode must
// report.
struct PortalCase {
    std::string name;
    std::uint32_t scheme;
    bool hasReadOne;
    bool paletteDark;
    bool dark;
    Source source;
};

class DarkModePortalTest : public ::testing::TestWithParam<PortalCase> {
  protected:
    // Every case changes the application palette, and putting the original back keeps later tests
    // unaffected.
    void TearDown() override { QApplication::setPalette(original_); }
    void setPaletteDark(bool dark) {
        QPalette palette = original_;
        // Only the Window colour is set, as that is the colour the palette test reads (see
        // PaletteTestAlone).
        palette.setColor(QPalette::Window, dark ? QColor(35, 35, 38) : QColor(240, 240, 240));
        QApplication::setPalette(palette);
    }
    QPalette original_ = QApplication::palette();
};

TEST_P(DarkModePortalTest, FirstAnswer) {
    const PortalCase& c = GetParam();
    setPaletteDark(c.paletteDark);
    fixture::SettingsPortal portal({c.scheme, c.hasReadOne});
    ASSERT_TRUE(portal.ready());
    // The connection name comes from the case name, so no two cases share a connection.
    const QString connection = QString::fromStdString("dark-" + c.name);
    {
        // The inner scope destroys the DarkMode before its connection is removed.
        dozakit::DarkMode mode(connectTo(portal.busAddress(), connection));
        EXPECT_EQ(mode.isDarkMode(), c.dark);
        EXPECT_EQ(mode.source(), c.source);
        // colorScheme reports the portal's own value even when the palette decides.
        EXPECT_EQ(mode.colorScheme(), static_cast<int>(c.scheme));
        // At least one read reached the portal, through whichever read call it offers.
        EXPECT_GE(portal.readCalls(), 1);
    }
    QDBusConnection::disconnectFromBus(connection);
}

// Scheme 1 reads dark and 2 reads light, whatever the palette, while 0 leaves the decision to the
// palette. A portal without the newer read call still gives its answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, DarkModePortalTest,
    ::testing::Values(
        PortalCase{"PrefersDark", 1, true, false, true, Source::Portal},
        PortalCase{"PrefersLightOverADarkPalette", 2, true, true, false, Source::Portal},
        PortalCase{"NoPreferenceLightPalette", 0, true, false, false, Source::Palette},
        PortalCase{"NoPreferenceDarkPalette", 0, true, true, true, Source::Palette},
        PortalCase{"OldPortalWithReadOnly", 1, false, false, true, Source::Portal}),
    [](const auto& info) { return info.param.name; });

TEST(DarkModeTest, FollowsThePortalsChangeSignal) {
    // Starts at scheme 2 (light), so the first change seen is to dark.
    fixture::SettingsPortal portal({2, true});
    ASSERT_TRUE(portal.ready());
    {
        dozakit::DarkMode mode(connectTo(portal.busAddress(), QStringLiteral("dark-change")));
        ASSERT_FALSE(mode.isDarkMode());
        std::vector<bool> changes;
        QObject::connect(&mode, &dozakit::DarkMode::isDarkModeChanged,
                         [&](bool dark) { changes.push_back(dark); });

        ASSERT_TRUE(portal.setColorScheme(1));
        // processUntil runs the event loop until the condition holds, and the assertion fails if
        // it never does.
        ASSERT_TRUE(uitest::processUntil([&] { return changes.size() >= 1; }));
        EXPECT_TRUE(mode.isDarkMode());

        // The same appearance again is no change; the next real one is.
        ASSERT_TRUE(portal.setColorScheme(1));
        ASSERT_TRUE(portal.setColorScheme(2));
        // Scheme 1 is sent twice and then 2: the repeat adds no entry, so exactly two changes are
        // recorded.
        ASSERT_TRUE(uitest::processUntil([&] { return changes.size() >= 2; }));
        EXPECT_FALSE(mode.isDarkMode());
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));

        // Another program of the session cannot speak for the portal: its "dark" is not heard.
        // The portal's own signals after it (light again, then no preference) mark the point by
        // which the forged one would have arrived; heard, it would have added two changes.
        ASSERT_TRUE(portal.forgeColorScheme(1));
        ASSERT_TRUE(portal.setColorScheme(2));
        ASSERT_TRUE(portal.setColorScheme(0));
        // Scheme 0 leaves the decision to the default light palette, so it reads light and adds no
        // entry either. Waiting for it means the portal's signals have all been handled.
        ASSERT_TRUE(uitest::processUntil([&] { return mode.colorScheme() == 0; }));
        EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("dark-change"));
}

TEST(DarkModeTest, WithoutAPortalThePaletteDecidesAndIsFollowed) {
    // A private bus with no settings portal on it.
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    const QPalette original = QApplication::palette();
    {
        dozakit::DarkMode mode(connectTo(bus.address(), QStringLiteral("dark-none")));
        EXPECT_EQ(mode.source(), Source::Palette);
        // With no portal answering, the scheme is reported as -1.
        EXPECT_EQ(mode.colorScheme(), -1);
        EXPECT_FALSE(mode.isDarkMode());
        int changes = 0;
        QObject::connect(&mode, &dozakit::DarkMode::isDarkModeChanged, [&] { ++changes; });

        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(20, 22, 25));
        QApplication::setPalette(dark);
        EXPECT_TRUE(mode.isDarkMode());
        QApplication::setPalette(original);
        EXPECT_FALSE(mode.isDarkMode());
        // Each of the two palette changes flips the appearance and emits once.
        EXPECT_EQ(changes, 2);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("dark-none"));
}

// The application's palette, and with it every menu, dialog and window, follows the portal: dark
// while it prefers dark, back to the palette of before when the preference goes, light over a
// dark desktop palette while it prefers light, and put back when the follower goes.
TEST(ApplicationPaletteTest, FollowsThePortalsSchemeAndPutsThePaletteBack) {
    const QPalette original = QApplication::palette();
    // The starting palette must be light for the comparisons against it further down.
    ASSERT_FALSE(dozakit::DarkMode::isDarkMode(original));
    fixture::SettingsPortal portal({1, true});
    ASSERT_TRUE(portal.ready());
    // A palette is legible when text differs from its background by more than 120 in lightness,
    // for both the window pair and the input-field pair.
    const auto legible = [](const QPalette& p) {
        return std::abs(p.color(QPalette::Window).lightness() -
                        p.color(QPalette::WindowText).lightness()) > 120 &&
               std::abs(p.color(QPalette::Base).lightness() - p.color(QPalette::Text).lightness()) >
                   120;
    };
    {
        dozakit::DarkMode mode(connectTo(portal.busAddress(), QStringLiteral("palette")));
        {
            // The portal already prefers dark, so the follower replaces the application palette as
            // soon as it is made.
            dozakit::ApplicationPalette follower(mode);
            EXPECT_TRUE(follower.isApplied());
            EXPECT_TRUE(mode.isDarkMode());
            // Made after the follower, the menu and window both take the dark application palette.
            QMenu menu;
            QWidget window;
            EXPECT_TRUE(dozakit::DarkMode::isDarkMode(menu.palette()));
            EXPECT_TRUE(dozakit::DarkMode::isDarkMode(window.palette()));
            EXPECT_TRUE(legible(window.palette()));

            struct Step {
                std::uint32_t scheme;
                bool dark;
                bool applied;
            };
            // The steps go no preference, dark, light, dark. Over this light original, the
            // follower applies a palette only while dark is preferred; in the other steps the
            // original palette is back.
            for (const Step& step : {Step{0, false, false}, Step{1, true, true},
                                     Step{2, false, false}, Step{1, true, true}}) {
                ASSERT_TRUE(portal.setColorScheme(step.scheme));
                ASSERT_TRUE(uitest::processUntil(
                    [&] { return mode.colorScheme() == static_cast<int>(step.scheme); }));
                EXPECT_EQ(mode.isDarkMode(), step.dark) << step.scheme;
                EXPECT_EQ(dozakit::DarkMode::isDarkMode(QApplication::palette()), step.dark)
                    << step.scheme;
                // Widgets take the application's palette through their posted change events.
                EXPECT_TRUE(uitest::processUntil([&] {
                    return dozakit::DarkMode::isDarkMode(window.palette()) == step.dark;
                })) << step.scheme;
                // isApplied is false whenever the original palette has been put back.
                EXPECT_EQ(follower.isApplied(), step.applied) << step.scheme;
                if (!step.dark) {
                    EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                              original.color(QPalette::Window));
                }
            }
        }
        // Gone: the palette of before.
        EXPECT_EQ(QApplication::palette().color(QPalette::Window),
                  original.color(QPalette::Window));

        // A dark desktop palette under a preference for light.
        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(20, 22, 25));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        // The dark desktop palette is set while no follower exists, and only then does the portal
        // switch to preferring light.
        QApplication::setPalette(dark);
        ASSERT_TRUE(portal.setColorScheme(2));
        ASSERT_TRUE(uitest::processUntil([&] { return mode.colorScheme() == 2; }));
        {
            // Here the follower must apply a light palette that is still legible.
            dozakit::ApplicationPalette follower(mode);
            EXPECT_TRUE(follower.isApplied());
            EXPECT_FALSE(dozakit::DarkMode::isDarkMode(QApplication::palette()));
            EXPECT_TRUE(legible(QApplication::palette()));
        }
        // Destroying the follower puts back the dark desktop palette it found.
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(20, 22, 25));
        // Restores the original palette for the tests that follow.
        QApplication::setPalette(original);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("palette"));
}

// A system before 10.14 has no dark appearance: the portal's "prefer dark" and a dark palette
// both read as light there, and as dark from 10.14 on.
TEST(DarkModeTest, SystemsBefore1014AreNeverDark) {
    // The portal prefers dark in both rounds; only the reported system version changes between
    // them.
    fixture::SettingsPortal portal({1, true});
    ASSERT_TRUE(portal.ready());
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(20, 22, 25));
    for (const auto& [version, expected] :
         std::vector<std::pair<std::string, bool>>{{"10.13.6", false}, {"10.14", true}}) {
        SCOPED_TRACE(version);
        // ScopedEnv sets the version variable for this round and restores it when the iteration
        // ends.
        testsupport::ScopedEnv system("VELT_SYSTEM_VERSION", version);
        const QString connection = QString::fromStdString("dark-system-" + version);
        {
            dozakit::DarkMode mode(connectTo(portal.busAddress(), connection));
            EXPECT_EQ(mode.source(), Source::Portal);
            EXPECT_EQ(mode.isDarkMode(), expected);
        }
        QDBusConnection::disconnectFromBus(connection);
        // The palette test on its own obeys the system version too.
        EXPECT_EQ(dozakit::DarkMode::isDarkMode(dark), expected);
    }
}

TEST(DarkModeTest, PaletteTestAlone) {
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(127, 127, 127));
    // Grey 127 is dark and grey 128 light, so the threshold lies between these two.
    EXPECT_TRUE(dozakit::DarkMode::isDarkMode(palette));
    palette.setColor(QPalette::Window, QColor(128, 128, 128));
    EXPECT_FALSE(dozakit::DarkMode::isDarkMode(palette));
}

}  // namespace
