// The status popover's Touch Bar: its three layouts, every item's title, colours and action
// (pressed through the bar), the connect button per connection status and its update in place when
// the client status announces a change, and rebuilds queued on the main loop.
//
// The owner stands in for the status window controller: it answers the state from a real
// simulated client status (whose changes post the did-update notification on the test's centre)
// and records what the bar asks of it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "plat/localizer.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKVeltURL.h"
#include "testsupport/wait.h"
#include "ui/StatusWindowTouchBar.h"

namespace velt {

// Colours read in test failures as their keyed form.
inline void PrintTo(const QLKColor& color, std::ostream* out) {
    *out << plat::toJson(color.toValue());
}

}  // namespace velt

namespace velt::ui {
namespace {

using Bar = StatusWindowTouchBar;

// A producer whose values a test sets without announcing them (nil until set).
class SettableClientStatus final : public QLKClientStatus {
  public:
    // Reads only from `values`; a missing key gives a default Value (nil). Writing to `values`
    // posts nothing, so a test that changes it must post the did-update notification itself.
    plat::Value valueForKey(std::string_view key) const override {
        const auto value = values.find(key);
        return value != values.end() ? value->second : plat::Value();
    }
    plat::Value::Dict values;
};

// Answers the layout questions from flags that setLayout writes, and the connection status from
// the simulated status. Each action only appends a fixed string to `calls`, so tests compare the
// whole list for order and count.
class RecordingOwner final : public StatusWindowTouchBarOwner {
  public:
    // The simulated status wraps the same producer object whose values the cross-thread test
    // writes directly.
    explicit RecordingOwner(plat::NotificationCenter& center)
        : producer(std::make_shared<SettableClientStatus>()),
          status(std::make_shared<QLKSimulatedClientStatus>(producer, center)) {}

    bool isLoggedIn() const override { return loggedIn; }
    // Counts every read, so tests can check that the bar asks once per build, and only when nobody
    // is signed in.
    bool isTourVisible() override {
        ++tourVisibleReads;
        return tourVisible;
    }
    std::uint64_t veltConnectionStatus() const override { return status->veltConnectionStatus(); }

    void logout() override { calls.push_back("logout"); }
    void reportProblem() override { calls.push_back("reportProblem"); }
    void preferences() override { calls.push_back("preferences"); }
    void toggleConnection() override { calls.push_back("toggleConnection"); }
    // onHide lets a test make hiding drop the bar, as closing the popover would.
    void hide() override {
        calls.push_back("hide");
        if (onHide) {
            onHide();
        }
    }
    void performLogin() override { calls.push_back("performLogin"); }
    // The completion is stored, not run, so a test decides when the toggle ends and which layout
    // is in place by then.
    void toggleLoginViewWithCompletion(std::function<void()> completion) override {
        calls.push_back("toggleLoginView");
        pendingCompletion = std::move(completion);
    }
    void openURL(const std::string& url) override { calls.push_back("openURL " + url); }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        calls.push_back("bringPreferencesToFront " + item);
    }

    // Because this helper returns void, a failed ASSERT here ends only the helper and not the
    // calling test; the key name must match what the bar reads.
    void setConnectionStatus(std::int64_t value) {
        ASSERT_TRUE(status->setValueForKey(value, "veltConnectionStatus"));
    }

    // These defaults (not signed in, tour visible) give the tour layout until setLayout changes
    // them.
    bool loggedIn = false;
    bool tourVisible = true;
    // Compared exactly in the layout and teardown tests.
    int tourVisibleReads = 0;
    std::shared_ptr<SettableClientStatus> producer;
    std::shared_ptr<QLKSimulatedClientStatus> status;
    std::vector<std::string> calls;
    std::function<void()> pendingCompletion;
    std::function<void()> onHide;
};

// Takes 0 to 255 channels; for example, rgb(29, 145, 210) has red 29/255, about 0.114.
QLKColor rgb(int red, int green, int blue) {
    return QLKColor::crossPlatformColorWithRed(red / 255.0, green / 255.0, blue / 255.0, 1.0);
}
const QLKColor kAccentBlue = rgb(29, 145, 210);
const QLKColor kGreen = rgb(64, 119, 62);
const QLKColor kBlue = rgb(36, 89, 151);
const QLKColor kLightGray = QLKColor::crossPlatformColorWithRed(2 / 3.0, 2 / 3.0, 2 / 3.0, 1.0);
const QLKColor kWhite = QLKColor::crossPlatformColorWithRed(1, 1, 1, 1);

// The connect button's titles are looked up; the other titles are shown as written, so "Logout"
// stays "Logout" although the table has a text for it.
const plat::Localizer& strings() {
    // Each key maps to a marked text, so a test can tell a looked-up title such as "Stop [table]"
    // from a key shown as written. The table is built once and outlives every fixture that is
    // handed its address.
    static const plat::Localizer localizer({{"Secure Connection", "Secure [table]"},
                                            {"Connecting...", "Connecting [table]"},
                                            {"Stop securing", "Stop [table]"},
                                            {"Loading", "Loading [table]"},
                                            {"Logout", "Sign out [table]"},
                                            {"Connect", "Connect [table]"}});
    return localizer;
}

// SignedIn sets only loggedIn and Tour sets only tourVisible. SignIn clears both, which is the
// state in which the sign-in view shows.
enum class Layout { SignedIn, Tour, SignIn };

class StatusTouchBar : public ::testing::Test {
  protected:
    // Makes the main run loop before any fixture member takes a reference to it.
    static void SetUpTestSuite() { plat::RunLoop::main(); }

    StatusTouchBar() {
        // Each announced change of the key records the bar's current value, so `announced` grows
        // once per finished rebuild and per hide. The token in `changes` keeps the observer
        // registered.
        changes = bar->addObserver("touchBar", {}, [this](const plat::KeyValueChange&) {
            announced.push_back(bar->touchBar());
        });
    }

    void setLayout(Layout layout) {
        owner.loggedIn = layout == Layout::SignedIn;
        owner.tourVisible = layout == Layout::Tour;
    }

    // Requests a rebuild and serves the main loop until it is done.
    std::shared_ptr<TouchBar> rebuild() {
        // Counting from the size before the request means a rebuild counts only if it is announced
        // afterwards; runUntil failing marks the expectation, and the current bar is still
        // returned.
        const std::size_t before = announced.size();
        bar->updateTouchBar();
        EXPECT_TRUE(testsupport::runUntil(plat::RunLoop::main(),
                                          [&] { return announced.size() > before; }));
        return bar->touchBar();
    }

    // Serves the main loop until everything posted before this call has run.
    static void drainMainLoop() {
        bool reached = false;
        plat::RunLoop::main().post([&] { reached = true; });
        ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return reached; }));
    }

    // Returns null both when no item has the identifier and when the item is not a custom item,
    // such as the group or a space.
    static std::shared_ptr<CustomTouchBarItem> customItem(TouchBar& touchBar,
                                                          const std::string& identifier) {
        return std::dynamic_pointer_cast<CustomTouchBarItem>(
            touchBar.itemForIdentifier(identifier));
    }

    // The order of these members matters. center comes before owner, which binds its status to it.
    // owner comes before bar, which holds it by reference. changes is destroyed first, so the
    // observer goes before the bar does.
    plat::NotificationCenter center;
    RecordingOwner owner{center};
    // Rebuilds are queued on the main loop given here, and status notifications come through this
    // centre.
    std::unique_ptr<Bar> bar = std::make_unique<Bar>(
        owner, Bar::Dependencies{&plat::RunLoop::main(), &center, &strings()});
    std::vector<std::shared_ptr<TouchBar>> announced;
    plat::ObserverToken changes;
};

// Layouts.

struct LayoutRow {
    const char* name;
    Layout layout;
    std::vector<std::string> identifiers;
};

void PrintTo(const LayoutRow& row, std::ostream* out) {
    *out << row.name;
}

class StatusTouchBarLayouts : public StatusTouchBar,
                              public ::testing::WithParamInterface<LayoutRow> {};

// Short names for the platform's space identifiers, used in the layout rows.
const char* const kFlexible = kTouchBarItemIdentifierFlexibleSpace;
const char* const kSmall = kTouchBarItemIdentifierFixedSpaceSmall;

// Each row's list is expected both as the default identifiers and as the allowed ones, in order.
// The last lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Layouts, StatusTouchBarLayouts,
    ::testing::Values(LayoutRow{"SignedIn",
                                Layout::SignedIn,
                                {kFlexible, Bar::kLogoutButton, kSmall, Bar::kMenuGroup, kSmall,
                                 Bar::kConnectButton, kFlexible}},
                      LayoutRow{"Tour",
                                Layout::Tour,
                                {kFlexible, Bar::kFreeTrialButton, kSmall, Bar::kShowLoginButton,
                                 kFlexible}},
                      LayoutRow{"SignInView",
                                Layout::SignIn,
                                {kFlexible, Bar::kForgotButton, kSmall, Bar::kHideLoginButton,
                                 kSmall, Bar::kLoginButton, kFlexible}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks both identifier lists, that every item other than a space or the group is a custom item
// with a button, and how often the tour flag was read.
TEST_P(StatusTouchBarLayouts, ShowTheirItemsInOrder) {
    setLayout(GetParam().layout);
    const auto touchBar = rebuild();
    ASSERT_NE(touchBar, nullptr);

    EXPECT_EQ(touchBar->customizationIdentifier(), "com.orvale.velt.agent.MainTouchBar");
    EXPECT_EQ(touchBar->defaultItemIdentifiers(), GetParam().identifiers);
    EXPECT_EQ(touchBar->customizationAllowedItemIdentifiers(), GetParam().identifiers);
    EXPECT_EQ(touchBar->escapeKeyReplacementItemIdentifier(), std::nullopt);
    // Every identifier has its item: spaces, buttons, the group.
    const auto items = touchBar->items();
    ASSERT_EQ(items.size(), GetParam().identifiers.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string& identifier = GetParam().identifiers[i];
        EXPECT_EQ(items[i]->identifier(), identifier);
        const bool space = identifier == kFlexible || identifier == kSmall;
        EXPECT_EQ(items[i]->isSpace(), space) << identifier;
        if (!space && identifier != Bar::kMenuGroup) {
            const auto* custom = dynamic_cast<const CustomTouchBarItem*>(items[i].get());
            ASSERT_NE(custom, nullptr) << identifier;
            EXPECT_NE(custom->button(), nullptr) << identifier;
        }
    }
    // Reading whether the tour shows may make the tour content: only when nobody is signed in.
    EXPECT_EQ(owner.tourVisibleReads, GetParam().layout == Layout::SignedIn ? 0 : 1);
}

// The group's buttons are listed by identifier and by title; these titles are shown as written,
// not looked up.
TEST_F(StatusTouchBar, TheGroupHoldsTheThreeNavigationButtonsInOrder) {
    setLayout(Layout::SignedIn);
    const auto touchBar = rebuild();
    const auto group =
        std::dynamic_pointer_cast<GroupTouchBarItem>(touchBar->itemForIdentifier(Bar::kMenuGroup));
    ASSERT_NE(group, nullptr);
    std::vector<std::string> identifiers;
    std::vector<std::string> titles;
    for (const auto& item : group->items()) {
        identifiers.push_back(item->identifier());
        const auto* custom = dynamic_cast<const CustomTouchBarItem*>(item.get());
        ASSERT_NE(custom, nullptr);
        ASSERT_NE(custom->button(), nullptr);
        titles.push_back(custom->button()->title());
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"com.orvale.velt.agent.SupportButton",
                                                     "com.orvale.velt.agent.PreferencesButton",
                                                     "com.orvale.velt.agent.TransporterButton"}));
    EXPECT_EQ(titles, (std::vector<std::string>{"Contact Support", "Preferences", "Transporter"}));
}

// Items: title, label, look and what a press does.

struct ItemRow {
    const char* name;
    Layout layout;
    const char* identifier;
    const char* title;
    std::optional<QLKColor> bezel;
    std::optional<QLKColor> titleColor;
    // "<sign-up>" and "<account>" stand for the addresses of the site.
    std::vector<std::string> calls;
};

void PrintTo(const ItemRow& row, std::ostream* out) {
    *out << row.name;
}

class StatusTouchBarItems : public StatusTouchBar, public ::testing::WithParamInterface<ItemRow> {
  protected:
    // Replaces the two placeholders with the real addresses when the test runs, so the rows hold
    // no literal addresses.
    static std::string address(const std::string& call) {
        if (call == "openURL <sign-up>") {
            return "openURL " + QLKVeltURL::veltSiteSignUpURL().value().string();
        }
        if (call == "openURL <account>") {
            return "openURL " + QLKVeltURL::quillonAccountURL().value().string();
        }
        return call;
    }
};

// The connect row expects status 0, so its title is the looked-up "Secure [table]". The
// Transporter row expects two calls in order: bring preferences to the front, then hide.
INSTANTIATE_TEST_SUITE_P(Items, StatusTouchBarItems,
                         ::testing::Values(ItemRow{"FreeTrial",
                                                   Layout::Tour,
                                                   Bar::kFreeTrialButton,
                                                   "Start free trial",
                                                   kAccentBlue,
                                                   kWhite,
                                                   {"openURL <sign-up>"}},
                                           ItemRow{"ShowLogin",
                                                   Layout::Tour,
                                                   Bar::kShowLoginButton,
                                                   "Log in to existing account",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"toggleLoginView"}},
                                           ItemRow{"Forgot",
                                                   Layout::SignIn,
                                                   Bar::kForgotButton,
                                                   "Forgot password",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"openURL <account>"}},
                                           ItemRow{"HideLogin",
                                                   Layout::SignIn,
                                                   Bar::kHideLoginButton,
                                                   "Back",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"toggleLoginView"}},
                                           ItemRow{"Login",
                                                   Layout::SignIn,
                                                   Bar::kLoginButton,
                                                   "Login",
                                                   kAccentBlue,
                                                   kWhite,
                                                   {"performLogin"}},
                                           ItemRow{"Logout",
                                                   Layout::SignedIn,
                                                   Bar::kLogoutButton,
                                                   "Logout",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"logout"}},
                                           ItemRow{"Support",
                                                   Layout::SignedIn,
                                                   Bar::kSupportButton,
                                                   "Contact Support",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"reportProblem"}},
                                           ItemRow{"Preferences",
                                                   Layout::SignedIn,
                                                   Bar::kPreferencesButton,
                                                   "Preferences",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"preferences"}},
                                           ItemRow{"Transporter",
                                                   Layout::SignedIn,
                                                   Bar::kTransporterButton,
                                                   "Transporter",
                                                   std::nullopt,
                                                   std::nullopt,
                                                   {"bringPreferencesToFront Region", "hide"}},
                                           ItemRow{"Connect",
                                                   Layout::SignedIn,
                                                   Bar::kConnectButton,
                                                   "Secure [table]",
                                                   kLightGray,
                                                   kGreen,
                                                   {"toggleConnection"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks for the item at the top first, then among the group's members, since the support,
// preferences and transporter buttons exist only inside the group.
TEST_P(StatusTouchBarItems, ShowTheirTitleAndLookAndActWhenPressed) {
    const ItemRow& row = GetParam();
    setLayout(row.layout);
    const auto touchBar = rebuild();

    // The item, at the top or in the group.
    std::shared_ptr<CustomTouchBarItem> item = customItem(*touchBar, row.identifier);
    if (!item) {
        const auto group = std::dynamic_pointer_cast<GroupTouchBarItem>(
            touchBar->itemForIdentifier(Bar::kMenuGroup));
        ASSERT_NE(group, nullptr);
        for (const auto& inner : group->items()) {
            if (inner->identifier() == row.identifier) {
                item = std::dynamic_pointer_cast<CustomTouchBarItem>(inner);
            }
        }
    }
    ASSERT_NE(item, nullptr);
    ASSERT_NE(item->button(), nullptr);
    EXPECT_EQ(item->button()->title(), row.title);
    // Every item's customization label equals its title, except the connect button's, which stays
    // the fixed "Connect".
    EXPECT_EQ(item->customizationLabel(),
              row.identifier == std::string(Bar::kConnectButton) ? "Connect" : row.title);
    EXPECT_EQ(item->button()->bezelColor(), row.bezel);
    EXPECT_EQ(item->button()->titleColor(), row.titleColor);

    // press finds the item by identifier on the bar and returns true here; the owner must then
    // have recorded exactly the row's calls, in order.
    EXPECT_TRUE(touchBar->press(row.identifier));
    std::vector<std::string> expected;
    for (const std::string& call : row.calls) {
        expected.push_back(address(call));
    }
    EXPECT_EQ(owner.calls, expected);
}

TEST(StatusTouchBarAddresses, SignUpAndAccountAreDifferentPages) {
    // Otherwise the item table could not tell the two buttons apart.
    ASSERT_TRUE(QLKVeltURL::veltSiteSignUpURL().has_value());
    ASSERT_TRUE(QLKVeltURL::quillonAccountURL().has_value());
    EXPECT_NE(QLKVeltURL::veltSiteSignUpURL()->string(), QLKVeltURL::quillonAccountURL()->string());
}

// After the default identifiers are replaced, items() follows the new list. A group member asked
// for at the top and an unknown identifier both come back as custom items without a view, so there
// are exactly two.
TEST_F(StatusTouchBar, AnIdentifierOfNoLayoutGivesAnItemWithoutView) {
    setLayout(Layout::SignedIn);
    const auto touchBar = rebuild();
    // A group member on its own, and an unknown identifier.
    touchBar->setDefaultItemIdentifiers({Bar::kSupportButton, "com.orvale.velt.agent.Unknown"});
    for (const auto& item : touchBar->items()) {
        const auto* custom = dynamic_cast<const CustomTouchBarItem*>(item.get());
        ASSERT_NE(custom, nullptr);
        EXPECT_EQ(custom->view(), nullptr) << item->identifier();
    }
    EXPECT_EQ(touchBar->items().size(), 2u);
}

// The connect button per connection status.

struct ConnectRow {
    const char* name;
    std::int64_t status;
    const char* title;
    QLKColor bezel;
    // nullopt for an empty title: no text to colour.
    std::optional<QLKColor> titleColor;
};

void PrintTo(const ConnectRow& row, std::ostream* out) {
    *out << row.name;
}

class StatusTouchBarConnect : public StatusTouchBar,
                              public ::testing::WithParamInterface<ConnectRow> {};

// Statuses 0 to 3 each have a title and colours. Any other value, whether 4 or 1000, gives an
// empty title, a light grey bezel and no title colour.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTouchBarConnect,
    ::testing::Values(ConnectRow{"Off", 0, "Secure [table]", kLightGray, kGreen},
                      ConnectRow{"Connecting", 1, "Connecting [table]", kLightGray, kWhite},
                      ConnectRow{"Connected", 2, "Stop [table]", kBlue, kWhite},
                      ConnectRow{"Refreshing", 3, "Loading [table]", kLightGray, kWhite},
                      ConnectRow{"JustAbove", 4, "", kLightGray, std::nullopt},
                      ConnectRow{"FarOutside", 1000, "", kLightGray, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The status is set before the build, so the first rebuild already shows that status's look.
TEST_P(StatusTouchBarConnect, TitleAndColoursFollowTheStatus) {
    setLayout(Layout::SignedIn);
    owner.setConnectionStatus(GetParam().status);
    const auto touchBar = rebuild();
    const auto item = customItem(*touchBar, Bar::kConnectButton);
    ASSERT_NE(item, nullptr);
    // The first title, "Connect", is replaced at once.
    EXPECT_EQ(item->button()->title(), GetParam().title);
    EXPECT_EQ(item->button()->bezelColor(), GetParam().bezel);
    EXPECT_EQ(item->button()->titleColor(), GetParam().titleColor);
}

// Builds first with a different status (2, or 0 when the row is 2), so the later set is a real
// change. The same bar and the same item must then show the new look at once, and draining the
// loop must announce no rebuild.
TEST_P(StatusTouchBarConnect, AStatusChangeUpdatesTheButtonInPlace) {
    setLayout(Layout::SignedIn);
    owner.setConnectionStatus(GetParam().status == 2 ? 0 : 2);
    const auto touchBar = rebuild();
    const auto item = customItem(*touchBar, Bar::kConnectButton);
    ASSERT_NE(item, nullptr);
    const std::size_t rebuilds = announced.size();

    // The simulated status posts the did-update notification on the centre.
    owner.setConnectionStatus(GetParam().status);

    EXPECT_EQ(bar->touchBar(), touchBar);
    EXPECT_EQ(customItem(*touchBar, Bar::kConnectButton), item);
    EXPECT_EQ(item->button()->title(), GetParam().title);
    EXPECT_EQ(item->button()->bezelColor(), GetParam().bezel);
    EXPECT_EQ(item->button()->titleColor(), GetParam().titleColor);
    drainMainLoop();
    EXPECT_EQ(announced.size(), rebuilds);
}

// The notification is posted straight on the centre from another thread, without setValueForKey.
// The button may change only once the main loop runs the update.
TEST_F(StatusTouchBar, AStatusChangeFromAnotherThreadIsAppliedOnTheMainLoop) {
    setLayout(Layout::SignedIn);
    const auto touchBar = rebuild();
    const auto item = customItem(*touchBar, Bar::kConnectButton);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->button()->title(), "Secure [table]");

    // The producer changed; its did-update notification comes from a thread of its own.
    owner.producer->values["veltConnectionStatus"] = 1;
    std::thread poster(
        [&] { center.post(kClientStatusDidUpdateNotification, owner.producer.get()); });
    poster.join();
    // Nothing was touched on the poster's thread: the update waits for the main loop.
    EXPECT_EQ(item->button()->title(), "Secure [table]");
    ASSERT_TRUE(testsupport::runUntil(
        plat::RunLoop::main(), [&] { return item->button()->title() == "Connecting [table]"; }));
    EXPECT_EQ(item->button()->bezelColor(), kLightGray);
    EXPECT_EQ(item->button()->titleColor(), kWhite);
    EXPECT_EQ(bar->touchBar(), touchBar);
}

// Without a connect button, a status change leaves both the item list and the bar object
// unchanged.
TEST_F(StatusTouchBar, AStatusChangeLeavesALayoutWithoutConnectButtonAlone) {
    setLayout(Layout::Tour);
    const auto touchBar = rebuild();
    const auto before = touchBar->items();
    owner.setConnectionStatus(2);
    drainMainLoop();
    EXPECT_EQ(touchBar->items(), before);
    EXPECT_EQ(touchBar->itemForIdentifier(Bar::kConnectButton), nullptr);
    EXPECT_EQ(bar->touchBar(), touchBar);
}

// Nothing asked for a build, so a status change must neither build a bar nor announce one.
TEST_F(StatusTouchBar, AStatusChangeWithoutBarBuildsNone) {
    owner.setConnectionStatus(2);
    drainMainLoop();
    EXPECT_EQ(bar->touchBar(), nullptr);
    EXPECT_TRUE(announced.empty());
}

// Rebuilds.

TEST_F(StatusTouchBar, TwoRequestsInOneTurnBuildTwiceAndTheLastStays) {
    // Two requests in one turn give two builds, and each reads the layout only when it runs
    // (SignedIn, set after the requests), so both show logout second. The last build stays, and
    // the key's array value has seven entries, one per signed-in identifier.
    setLayout(Layout::Tour);
    const auto first = rebuild();
    announced.clear();

    bar->updateTouchBar();
    bar->updateTouchBar();
    // Both wait for the next turn, and read the state then.
    setLayout(Layout::SignedIn);
    EXPECT_EQ(bar->touchBar(), first);
    EXPECT_TRUE(announced.empty());

    ASSERT_TRUE(
        testsupport::runUntil(plat::RunLoop::main(), [&] { return announced.size() >= 2; }));
    drainMainLoop();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_NE(announced[0], announced[1]);
    EXPECT_NE(announced[0], first);
    EXPECT_EQ(bar->touchBar(), announced[1]);
    for (const auto& built : announced) {
        EXPECT_EQ(built->defaultItemIdentifiers().at(1), Bar::kLogoutButton);
    }
    ASSERT_NE(bar->valueForKey("touchBar").asArray(), nullptr);
    EXPECT_EQ(bar->valueForKey("touchBar").asArray()->size(), 7u);
}

// hide() clears the bar and announces it at once. The rebuild requested just before must be
// dropped, so draining the loop leaves the bar null and announces nothing more.
TEST_F(StatusTouchBar, HideDropsTheBarAndTheRebuildsQueuedBeforeIt) {
    setLayout(Layout::SignedIn);
    ASSERT_NE(rebuild(), nullptr);
    bar->updateTouchBar();
    announced.clear();

    bar->hide();
    EXPECT_EQ(bar->touchBar(), nullptr);
    EXPECT_TRUE(bar->valueForKey("touchBar").isNull());
    ASSERT_EQ(announced.size(), 1u);
    drainMainLoop();
    EXPECT_EQ(bar->touchBar(), nullptr);
    EXPECT_EQ(announced.size(), 1u);

    // The next opening builds again.
    EXPECT_NE(rebuild(), nullptr);
}

// Hiding happens inside the press's own action, so the bar is dropped while its button is still
// being handled.
TEST_F(StatusTouchBar, TheRegionButtonClosesThePopoverWhichDropsTheBar) {
    setLayout(Layout::SignedIn);
    const auto touchBar = rebuild();
    owner.onHide = [&] { bar->hide(); };
    EXPECT_TRUE(touchBar->press(Bar::kTransporterButton));
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"bringPreferencesToFront Region", "hide"}));
    EXPECT_EQ(bar->touchBar(), nullptr);
}

// The press only records the toggle; the rebuild waits for the completion and reads the layout set
// just before it. std::exchange empties pendingCompletion before the call, so the next press can
// store a new one.
TEST_F(StatusTouchBar, TogglingTheSignInViewRebuildsWhenTheToggleCompletes) {
    setLayout(Layout::Tour);
    const auto tour = rebuild();
    ASSERT_TRUE(tour->press(Bar::kShowLoginButton));
    ASSERT_TRUE(owner.pendingCompletion);
    drainMainLoop();
    EXPECT_EQ(bar->touchBar(), tour);

    // The tour content slid to its sign-in view.
    setLayout(Layout::SignIn);
    std::exchange(owner.pendingCompletion, nullptr)();
    ASSERT_TRUE(
        testsupport::runUntil(plat::RunLoop::main(), [&] { return bar->touchBar() != tour; }));
    EXPECT_EQ(bar->touchBar()->defaultItemIdentifiers().at(1), Bar::kForgotButton);

    // And back.
    ASSERT_TRUE(bar->touchBar()->press(Bar::kHideLoginButton));
    setLayout(Layout::Tour);
    std::exchange(owner.pendingCompletion, nullptr)();
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] {
        return bar->touchBar()->defaultItemIdentifiers().at(1) == Bar::kFreeTrialButton;
    }));
}

// Destroys the bar while a rebuild is queued and a completion is held; changes is reset first, so
// the observer never reads a gone bar. Afterwards the owner gets no call, and the tour flag keeps
// the single read from the first build.
TEST_F(StatusTouchBar, WhatOutlivesTheTouchBarDoesNothing) {
    setLayout(Layout::Tour);
    const auto touchBar = rebuild();
    ASSERT_TRUE(touchBar->press(Bar::kShowLoginButton));
    auto completion = std::exchange(owner.pendingCompletion, nullptr);
    bar->updateTouchBar();
    owner.calls.clear();
    changes.reset();
    bar.reset();

    // A queued rebuild, the toggle's completion, a press, a status change: none reaches the
    // owner or the gone object (the sanitizer build sees any use of it).
    drainMainLoop();
    completion();
    drainMainLoop();
    EXPECT_TRUE(touchBar->press(Bar::kFreeTrialButton));
    owner.setConnectionStatus(2);
    drainMainLoop();
    EXPECT_TRUE(owner.calls.empty());
    EXPECT_EQ(owner.tourVisibleReads, 1);
}

// CaptureStderr collects only what is written between the two calls. The rebuild is queued, so the
// bar is still null right after the call, and the SignIn layout then shows the forgot button
// second.
TEST_F(StatusTouchBar, OcclusionChangesWriteAConsoleLineAndRebuild) {
    setLayout(Layout::SignIn);
    ::testing::internal::CaptureStderr();
    bar->windowDidChangeOcclusionState();
    const std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(console, "windowDidChangeOcclusionState\n");
    EXPECT_EQ(bar->touchBar(), nullptr);
    ASSERT_TRUE(
        testsupport::runUntil(plat::RunLoop::main(), [&] { return bar->touchBar() != nullptr; }));
    EXPECT_EQ(bar->touchBar()->defaultItemIdentifiers().at(1), Bar::kForgotButton);
}

}  // namespace
}  // namespace velt::ui
