// The global hot key through the real X server: keys pressed with xdotool reach the grab (or
// not), the settings decide what is grabbed, and a damaged setting never grabs a bare key.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "desktop_environment.h"
#include "plat/user_defaults.h"
#include "plat/value.h"
#include "testsupport/temp_dir.h"
#include "ui/DesktopEntryPoints.h"
#include "ui/GlobalHotKey.h"
#include "ui/KeyTable.h"
#include "velt/settings_table.h"

namespace {

using desktoptest::runServing;
using desktoptest::serveUntil;
using velt::ui::DesktopEntryPoints;
namespace keys = velt::ui::keys;

// Fixture for the X11 grab: the hot key settings start disabled with the default combination, and
// `toggles_` counts every call of `setVeltEnabled`, so each test can count how many presses got
// through.
class HotKey : public ::testing::Test {
  protected:
    // Registered defaults only fill in values that were never set, so a test's own `setObject`
    // calls take precedence over them.
    void SetUp() override {
        defaults_ = std::make_unique<plat::UserDefaults>(folder_.path() + "/defaults.json");
        defaults_->registerDefaults({{velt::kDefaultEnableHotKey, plat::Value(false)},
                                     {velt::kDefaultHotKey, plat::Value(keys::kDefaultHotKey)}});
    }

    // Built on first use rather than in SetUp, so a test can write its settings before the entry
    // points exist; the same instance is returned afterwards.
    DesktopEntryPoints& entryPoints() {
        if (!desktop_) {
            DesktopEntryPoints::Options options;
            options.defaults = defaults_.get();
            // These callbacks let the test read the state the hot key flips: `connected_` is the
            // connection and `signedIn_` gates whether a press may toggle at all.
            options.veltEnabled = [this] { return connected_; };
            options.setVeltEnabled = [this](bool enabled) {
                connected_ = enabled;
                ++toggles_;
            };
            options.hasCredentials = [this] { return signedIn_; };
            options.bringPreferencesToFrontWithItem = [](const std::string&) {};
            options.autostartFolder = QString::fromStdString(folder_.path() + "/autostart");
            desktop_ = std::make_unique<DesktopEntryPoints>(std::move(options));
        }
        return *desktop_;
    }

    // Runs xdotool against the test's X server and needs exit status 0; its output goes to a log
    // in the temporary folder.
    void press(const std::string& keys) {
        ASSERT_EQ(runServing({"xdotool", "key", keys}, folder_.path() + "/xdotool.log"), 0) << keys;
    }
    // Presses `keys` and waits for the toggle it must cause: every key pressed before it has
    // been delivered by then (the server delivers in order).
    bool pressAndAwaitToggle(const std::string& keys) {
        // Counting from the current value means a toggle caused by an earlier press cannot satisfy
        // the wait; if `serveUntil` gives up, the result is false.
        const int before = toggles_;
        press(keys);
        return serveUntil([&] { return toggles_ == before + 1; });
    }

    testsupport::TempDir folder_{"quillon-hot-key"};
    std::unique_ptr<plat::UserDefaults> defaults_;
    std::unique_ptr<DesktopEntryPoints> desktop_;
    bool connected_ = false;
    bool signedIn_ = true;
    int toggles_ = 0;
};

TEST_F(HotKey, TheDefaultCombinationTogglesTheConnectionAndNoOtherDoes) {
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    ASSERT_EQ(entryPoints().registeredHotKey(), keys::kDefaultHotKey);

    // None of these three presses is awaited. The awaited press after them is delivered only once
    // they have been, so `toggles_ == 1` shows that none of them toggled.
    press("ctrl+alt+shift+v");  // another key
    press("ctrl+shift+c");      // one modifier short
    press("ctrl+alt+shift+super+c");
    ASSERT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    EXPECT_EQ(toggles_, 1);
    EXPECT_TRUE(connected_);
    ASSERT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    EXPECT_FALSE(connected_);
}

// Every lock state is tried in turn: Caps (1 toggle), then Caps and Num (2), then Num alone (3).
// The final Num_Lock press restores the server's lock state for later tests.
TEST_F(HotKey, CapsLockAndNumLockDoNotStopIt) {
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    press("Caps_Lock");
    EXPECT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    press("Num_Lock");
    EXPECT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    press("Caps_Lock");
    EXPECT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    press("Num_Lock");
    EXPECT_EQ(toggles_, 3);
}

// The signed-out press is never awaited, but the awaited press after it orders delivery, so a
// count of 1 shows the first press was ignored.
TEST_F(HotKey, DoesNothingWhileNoUserIsSignedIn) {
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    signedIn_ = false;
    press("ctrl+alt+shift+c");
    // Once a user is signed in the next press toggles, and only that one did.
    signedIn_ = true;
    ASSERT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    EXPECT_EQ(toggles_, 1);
}

// `setToggleHotKey` writes the new value to the defaults and regrabs. The old combination pressed
// first must then produce no toggle.
TEST_F(HotKey, ANewCombinationReplacesTheOldAndDisablingReleasesIt) {
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    entryPoints().setToggleHotKey(keys::makeHotKey(122, keys::kCommandMask));  // Ctrl+F1
    EXPECT_EQ(defaults_->objectForKey(velt::kDefaultHotKey),
              plat::Value(keys::makeHotKey(122, keys::kCommandMask)));
    press("ctrl+alt+shift+c");
    ASSERT_TRUE(pressAndAwaitToggle("ctrl+F1"));
    EXPECT_EQ(toggles_, 1);

    entryPoints().setToggleHotKeyEnabled(false);
    EXPECT_EQ(entryPoints().registeredHotKey(), std::nullopt);
    press("ctrl+F1");
    // Another program can grab the released combination now.
    velt::ui::GlobalHotKey other([](std::uint32_t, std::uint32_t) { return 0; });
    // Succeeding here shows the grab was released on the X server, because a second client cannot
    // grab a combination that is already held.
    EXPECT_TRUE(other.registerHotKey(122, keys::kCommandMask, 1, 1));
    EXPECT_EQ(toggles_, 1);
}

// While the preferences' recorder records, the combination is released so that its keys reach
// the recorder (pressing the current hot key again must be recordable); afterwards it is back.
TEST_F(HotKey, SuspendedWhileRecordingReleasesTheCombinationAndResumingGrabsItAgain) {
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    // Suspending drops the registration while the enable setting stays true, which is why resuming
    // restores it without touching the settings.
    entryPoints().setHotKeySuspended(true);
    EXPECT_EQ(entryPoints().registeredHotKey(), std::nullopt);
    {
        // Free for another client of the X server (the recorder's window) meanwhile.
        velt::ui::GlobalHotKey other([](std::uint32_t, std::uint32_t) { return 0; });
        EXPECT_TRUE(
            other.registerHotKey(keys::kKeyCodeC, keys::modifiersOf(keys::kDefaultHotKey), 1, 1));
    }
    press("ctrl+alt+shift+c");
    entryPoints().setHotKeySuspended(false);
    EXPECT_EQ(entryPoints().registeredHotKey(), keys::kDefaultHotKey);
    ASSERT_TRUE(pressAndAwaitToggle("ctrl+alt+shift+c"));
    EXPECT_EQ(toggles_, 1);
}

// Another client takes the default combination first. `initHotKey` must then register nothing
// instead of failing, and `updateHotKeyRegistration` retries once the combination is free.
TEST_F(HotKey, ACombinationAnotherProgramHoldsIsNotRegisteredAndNothingBreaks) {
    velt::ui::GlobalHotKey other([](std::uint32_t, std::uint32_t) { return 0; });
    ASSERT_TRUE(
        other.registerHotKey(keys::kKeyCodeC, keys::modifiersOf(keys::kDefaultHotKey), 1, 1));
    defaults_->setObject(plat::Value(true), velt::kDefaultEnableHotKey);
    entryPoints().initHotKey();
    EXPECT_EQ(entryPoints().registeredHotKey(), std::nullopt);
    // Once it is free, the next registration takes it.
    other.unregisterHotKey();
    entryPoints().updateHotKeyRegistration();
    EXPECT_EQ(entryPoints().registeredHotKey(), keys::kDefaultHotKey);
}

// One row of the settings table: `enabled` and `stored` are written to the defaults, and `grabbed`
// is the expected `registeredHotKey()`.
struct SettingCase {
    const char* name;
    bool enabled;
    plat::Value stored;
    std::optional<std::uint32_t> grabbed;
};

// gtest prints a parameter through this when a test fails, so the row's name appears instead of
// the bytes of a `plat::Value`.
void PrintTo(const SettingCase& c, std::ostream* os) {
    *os << c.name;
}

class HotKeySetting : public HotKey, public ::testing::WithParamInterface<SettingCase> {};

// Only a disabled setting or a stored 0 leaves nothing grabbed. Each malformed value, whether of
// the wrong type, too wide, negative, or carrying an unknown key or unknown modifier bits, falls
// back to the default combination.
TEST_P(HotKeySetting, DecidesWhatIsGrabbed) {
    const SettingCase& c = GetParam();
    defaults_->setObject(plat::Value(c.enabled), velt::kDefaultEnableHotKey);
    defaults_->setObject(c.stored, velt::kDefaultHotKey);
    entryPoints().initHotKey();
    EXPECT_EQ(entryPoints().registeredHotKey(), c.grabbed);
}

// A namespace-scope constant, so the table rows below can use it both as the stored value and as
// the expected grab.
const std::uint32_t kCtrlF1 = keys::makeHotKey(122, keys::kCommandMask);

// The final lambda names each instantiated test after its row, for example
// HotKeySetting.DecidesWhatIsGrabbed/Table.BareKey.
INSTANTIATE_TEST_SUITE_P(
    Table, HotKeySetting,
    ::testing::Values(
        SettingCase{"Disabled", false, plat::Value(keys::kDefaultHotKey), std::nullopt},
        SettingCase{"ZeroWhileEnabled", true, plat::Value(0), std::nullopt},
        SettingCase{"Chosen", true, plat::Value(kCtrlF1), kCtrlF1},
        SettingCase{"BareKey", true, plat::Value(keys::kKeyCodeC), keys::kDefaultHotKey},
        SettingCase{"UnknownModifierBits", true,
                    plat::Value(keys::makeHotKey(keys::kKeyCodeC, 0x0101)), keys::kDefaultHotKey},
        SettingCase{"KeyWithoutAName", true, plat::Value(keys::makeHotKey(124, keys::kCommandMask)),
                    keys::kDefaultHotKey},
        SettingCase{"KeyCodeWithoutAKey", true,
                    plat::Value(keys::makeHotKey(300, keys::kCommandMask)), keys::kDefaultHotKey},
        SettingCase{"Negative", true, plat::Value(-1), keys::kDefaultHotKey},
        SettingCase{"WiderThan32Bits", true, plat::Value(std::int64_t{1} << 40 | kCtrlF1),
                    keys::kDefaultHotKey},
        SettingCase{"Text", true, plat::Value(std::string("ctrl+F1")), keys::kDefaultHotKey},
        SettingCase{"Fraction", true, plat::Value(1.5), keys::kDefaultHotKey}),
    [](const auto& info) { return std::string(info.param.name); });

// Arguments for a direct call of `handleHotKeyEvent`, with the status it must return; status 0 is
// the only one that also toggles.
struct EventCase {
    const char* name;
    std::uint32_t signature;
    std::uint32_t number;
    bool signedIn;
    int status;
};

void PrintTo(const EventCase& c, std::ostream* os) {
    *os << c.name;
}

class HotKeyEvent : public HotKey, public ::testing::WithParamInterface<EventCase> {};

// No key is grabbed and no X event is involved: the handler is called directly, so only its own
// checks of signature, number and sign-in are tested.
TEST_P(HotKeyEvent, IsHandledOnlyForOurKeyWhileSignedIn) {
    const EventCase& c = GetParam();
    signedIn_ = c.signedIn;
    EXPECT_EQ(entryPoints().handleHotKeyEvent(c.signature, c.number), c.status);
    EXPECT_EQ(toggles_, c.status == 0 ? 1 : 0);
}

// Each row after "Ours" changes exactly one input: sign-in, hot key number or signature.
INSTANTIATE_TEST_SUITE_P(Table, HotKeyEvent,
                         ::testing::Values(EventCase{"Ours", velt::ui::kHotKeySignature, 1, true,
                                                     0},
                                           EventCase{"SignedOut", velt::ui::kHotKeySignature, 1,
                                                     false, velt::ui::kEventNotHandledErr},
                                           EventCase{"OtherNumber", velt::ui::kHotKeySignature, 2,
                                                     true, velt::ui::kEventNotHandledErr},
                                           EventCase{"OtherSignature", 0x41424344, 1, true,
                                                     velt::ui::kEventNotHandledErr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
