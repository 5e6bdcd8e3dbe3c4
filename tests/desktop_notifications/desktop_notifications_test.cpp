// The desktop notification centre: what reaches the desktop's notification service, replacement
// of the notice shown, clicks coming back with their user information, and a missing bus or
// service costing nothing but one log line.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fixture/notification_service.h"
#include "plat/run_loop.h"
#include "plat/user_notifications.h"
#include "testsupport/log_capture.h"
#include "testsupport/private_bus.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"

namespace {

using fixture::NotificationService;
using testsupport::runUntil;

constexpr const char* kSubsystem = "com.example.notices-test";

std::unique_ptr<plat::UserNotificationCenter> centerOn(const std::string& address) {
    return plat::makeDesktopNotificationCenter({"Quillon", address, kSubsystem},
                                               plat::RunLoop::current());
}

plat::UserNotification notice(std::string title, std::string text,
                              std::optional<std::string> sound = std::nullopt,
                              plat::Value::Dict info = {}) {
    return {std::move(title), std::move(text), std::move(sound), std::move(info)};
}

// Serves the loop until the service holds `count` notices.
bool receives(const NotificationService& service, std::size_t count) {
    return runUntil(plat::RunLoop::current(), [&] { return service.noticeCount() >= count; });
}

// Serves the loop for a moment: for checks that something does not happen.
void serveBriefly() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    runUntil(plat::RunLoop::current(), [&] { return std::chrono::steady_clock::now() >= end; });
}

class DesktopNotifications : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::RunLoop::main();
        ASSERT_TRUE(service_.ready()) << "no private bus or notification service";
    }
    NotificationService service_;
};

TEST_F(DesktopNotifications, NoticeArrivesWithTitleTextDefaultActionAndSilenced) {
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice("Quillon Enabled", "Quillon is securing your connection."));
    ASSERT_TRUE(receives(service_, 1));
    const auto n = service_.notices().at(0);
    EXPECT_EQ(n.appName, "Quillon");
    EXPECT_EQ(n.summary, "Quillon Enabled");
    EXPECT_EQ(n.body, "Quillon is securing your connection.");
    EXPECT_EQ(n.replacesID, 0U);
    EXPECT_EQ(n.actions, (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(n.hintNames, std::vector<std::string>{"suppress-sound"});
    EXPECT_EQ(n.boolHints, (std::map<std::string, bool>{{"suppress-sound", true}}));
    EXPECT_EQ(n.expireTimeout, -1);
}

TEST_F(DesktopNotifications, SoundGoesAsTheSoundNameHint) {
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice("t", "b", "message-new-instant"));
    center->deliverNotification(notice("t", "b", ""));  // an empty name is no sound
    ASSERT_TRUE(receives(service_, 2));
    EXPECT_EQ(service_.notices()[0].hintNames, std::vector<std::string>{"sound-name"});
    EXPECT_EQ(service_.notices()[0].stringHints,
              (std::map<std::string, std::string>{{"sound-name", "message-new-instant"}}));
    EXPECT_EQ(service_.notices()[1].hintNames, std::vector<std::string>{"suppress-sound"});
}

TEST(DesktopSoundName, SystemAlertSoundsMapToTheThemeSoundOthersStay) {
    EXPECT_EQ(plat::desktopSoundName("Pop"), "message-new-instant");
    EXPECT_EQ(plat::desktopSoundName("Glass"), "message-new-instant");
    EXPECT_EQ(plat::desktopSoundName("bell"), "bell");
    EXPECT_EQ(plat::desktopSoundName("pop"), "pop");
}

// Notices delivered back to back go out one after another, each naming the one before it, so
// only the newest is on the screen.
TEST_F(DesktopNotifications, EachNoticeReplacesTheOneShownBefore) {
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice("1", "first"));
    center->deliverNotification(notice("2", "second"));
    center->deliverNotification(notice("3", "third"));
    ASSERT_TRUE(receives(service_, 3));
    const auto notices = service_.notices();
    EXPECT_EQ(notices[0].summary, "1");
    EXPECT_EQ(notices[1].summary, "2");
    EXPECT_EQ(notices[2].summary, "3");
    EXPECT_EQ(notices[0].replacesID, 0U);
    EXPECT_EQ(notices[1].replacesID, notices[0].id);
    EXPECT_EQ(notices[2].replacesID, notices[1].id);
    EXPECT_EQ(service_.shownIDs(), (std::vector<std::uint32_t>{notices[0].id}));

    // Once the user closed it, the next notice is a new one.
    ASSERT_TRUE(service_.clickNotice(notices[2].id, "other"));
    serveBriefly();
    center->deliverNotification(notice("4", "fourth"));
    ASSERT_TRUE(receives(service_, 4));
    EXPECT_EQ(service_.notices()[3].replacesID, 0U);
}

// The last notices of a quitting application still go out, though its loop never runs again.
TEST_F(DesktopNotifications, NoticesNotYetSentGoOutWhenTheCentreGoesAway) {
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice("1", "first"));
    center->deliverNotification(notice("2", "second"));
    center->deliverNotification(notice("3", "Quillon Disabled"));
    center.reset();
    ASSERT_TRUE(testsupport::waitFor([&] { return service_.noticeCount() >= 3; }));
    EXPECT_EQ(service_.notices().back().body, "Quillon Disabled");
}

TEST_F(DesktopNotifications, ClickHandsBackTheUserInformationOfThatNotice) {
    auto center = centerOn(service_.busAddress());
    std::vector<plat::Value::Dict> clicked;
    center->setActivationHandler([&](const plat::Value::Dict& info) { clicked.push_back(info); });
    center->deliverNotification(notice("t", "b", std::nullopt, {{"Context", "ctx-1"}}));
    ASSERT_TRUE(receives(service_, 1));
    const auto id = service_.notices()[0].id;

    // An action other than the default one, and a notice this centre did not show: nothing.
    ASSERT_TRUE(service_.clickNotice(id, "dismiss"));
    ASSERT_TRUE(service_.clickNotice(id + 100));
    serveBriefly();
    EXPECT_TRUE(clicked.empty());

    center->deliverNotification(notice("t", "b", std::nullopt, {{"Context", "ctx-2"}}));
    ASSERT_TRUE(receives(service_, 2));
    ASSERT_TRUE(service_.clickNotice(service_.notices()[1].id));
    ASSERT_TRUE(runUntil(plat::RunLoop::current(), [&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, (std::vector<plat::Value::Dict>{{{"Context", "ctx-2"}}}));
}

// Another program of the session may send the same signals, to every listener or to the
// centre's connection alone (which the bus delivers whatever the centre matches); only those of
// the service's owner count. A forged closing must not make the centre forget the notice either:
// the real click afterwards still comes back.
struct Forgery {
    const char* name;
    bool click;  // ActionInvoked, else NotificationClosed
    bool toTheCentreAlone;
    bool claimingTheName = false;  // after a forged report that the forger owns the name
};

void PrintTo(const Forgery& f, std::ostream* out) {
    *out << f.name;
}

class ForgedSignals : public DesktopNotifications, public ::testing::WithParamInterface<Forgery> {};

TEST_P(ForgedSignals, AreIgnoredAndTheServicesOwnClickStillCounts) {
    const auto& forgery = GetParam();
    testsupport::ScopedLogCapture capture(true);
    auto center = centerOn(service_.busAddress());
    int clicks = 0;
    center->setActivationHandler([&](const plat::Value::Dict&) { ++clicks; });
    center->deliverNotification(notice("t", "b", std::nullopt, {{"Context", "c"}}));
    ASSERT_TRUE(receives(service_, 1));
    const auto sent = service_.notices()[0];
    ASSERT_FALSE(sent.sender.empty());
    const auto destination =
        forgery.toTheCentreAlone ? std::optional<std::string>(sent.sender) : std::nullopt;
    ASSERT_TRUE(forgery.click
                    ? service_.forgeClick(sent.id, "default", destination, forgery.claimingTheName)
                    : service_.forgeClosed(sent.id, 2, destination));
    serveBriefly();
    EXPECT_EQ(clicks, 0);
    ASSERT_TRUE(service_.clickNotice(sent.id));
    EXPECT_TRUE(runUntil(plat::RunLoop::current(), [&] { return clicks == 1; }));
    serveBriefly();
    EXPECT_EQ(clicks, 1);
    // The forgery the bus let through is dropped with a debug line; nothing louder.
    for (const auto& record : capture.sink().records()) {
        EXPECT_EQ(record.type, plat::LogType::Debug) << record.message;
    }
}

INSTANTIATE_TEST_SUITE_P(DesktopNotifications, ForgedSignals,
                         ::testing::Values(Forgery{"BroadcastClick", true, false},
                                           Forgery{"ClickToTheCentre", true, true},
                                           Forgery{"BroadcastClosing", false, false},
                                           Forgery{"ClosingToTheCentre", false, true},
                                           Forgery{"ClickAfterAForgedOwnerChange", true, true,
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The service's name passes to another program (the desktop's service restarted): the centre
// believes the new owner's clicks.
TEST(DesktopNotificationsNewOwner, ClicksOfTheNewOwnerCount) {
    plat::RunLoop::main();
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    auto first = std::make_unique<NotificationService>(bus.address());
    ASSERT_TRUE(first->ready());
    auto center = centerOn(bus.address());
    std::vector<plat::Value::Dict> clicked;
    center->setActivationHandler([&](const plat::Value::Dict& info) { clicked.push_back(info); });
    center->deliverNotification(notice("t", "b", std::nullopt, {{"Context", "first"}}));
    ASSERT_TRUE(receives(*first, 1));
    first.reset();

    NotificationService second(bus.address());
    ASSERT_TRUE(second.ready());
    center->deliverNotification(notice("t", "b", std::nullopt, {{"Context", "second"}}));
    ASSERT_TRUE(receives(second, 1));
    ASSERT_TRUE(second.clickNotice(second.notices()[0].id));
    ASSERT_TRUE(runUntil(plat::RunLoop::current(), [&] { return !clicked.empty(); }));
    EXPECT_EQ(clicked, (std::vector<plat::Value::Dict>{{{"Context", "second"}}}));
}

// Texts of the service (a region's name) are text, never markup: escaped for a service that
// reads the body as markup or does not say whether it does, sent as they are to one that shows
// it plainly.
struct MarkupCase {
    const char* name;
    std::optional<std::vector<std::string>> capabilities;
    const char* summary;
    const char* body;
};

void PrintTo(const MarkupCase& c, std::ostream* out) {
    *out << c.name;
}

class NoticeMarkup : public DesktopNotifications,
                     public ::testing::WithParamInterface<MarkupCase> {};

constexpr const char* kMarkupTitle = "Quillon <b>Enabled</b> & \"on\"";
constexpr const char* kMarkupText =
    "Connected to <a href=\"https://example.invalid/\">Zurich</a> <img src=\"file:///x.png\"/> "
    "Tom's & Jerry's";

TEST_P(NoticeMarkup, ServiceTextsArriveAsText) {
    const auto& c = GetParam();
    service_.setCapabilities(c.capabilities);
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice(kMarkupTitle, kMarkupText));
    ASSERT_TRUE(receives(service_, 1));
    EXPECT_EQ(service_.notices()[0].summary, c.summary);
    EXPECT_EQ(service_.notices()[0].body, c.body);
}

constexpr const char* kEscapedText =
    "Connected to &lt;a href=&quot;https://example.invalid/&quot;&gt;Zurich&lt;/a&gt; "
    "&lt;img src=&quot;file:///x.png&quot;/&gt; Tom&apos;s &amp; Jerry&apos;s";
using Capabilities = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    DesktopNotifications, NoticeMarkup,
    ::testing::Values(
        MarkupCase{"EscapedForABodyMarkupService", Capabilities{"actions", "body", "body-markup"},
                   kMarkupTitle, kEscapedText},
        MarkupCase{"EscapedWhenTheServiceDoesNotSay", std::nullopt, kMarkupTitle, kEscapedText},
        MarkupCase{"LiteralForAPlainService", Capabilities{"actions", "body"}, kMarkupTitle,
                   kMarkupText}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopNotifications, IllFormedTextArrivesWithReplacementCharacters) {
    auto center = centerOn(service_.busAddress());
    center->deliverNotification(notice("Z\xfcrich", std::string("a\0b", 3)));
    ASSERT_TRUE(receives(service_, 1));
    EXPECT_EQ(service_.notices()[0].summary, "Z\xef\xbf\xbdrich");
    EXPECT_EQ(service_.notices()[0].body, "ab");
}

// No session bus: notices are dropped at once with one log line, however many there are.
TEST(DesktopNotificationsWithoutBus, NoticesAreDroppedWithOneLogLine) {
    plat::RunLoop::main();
    testsupport::ScopedLogCapture capture;
    testsupport::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    testsupport::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
    auto center = plat::makeDesktopNotificationCenter({"Quillon", std::nullopt, kSubsystem},
                                                      plat::RunLoop::current());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        center->deliverNotification(notice("t", "b"));
    }
    serveBriefly();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_EQ(capture.sink().records().size(), 1U);
    EXPECT_EQ(capture.sink().records()[0].subsystem, kSubsystem);
    EXPECT_EQ(capture.sink().records()[0].type, plat::LogType::Error);
}

// A bus without a notification service: each notice is refused, with one log line for all.
TEST(DesktopNotificationsWithoutService, RefusedNoticesAreLoggedOnce) {
    plat::RunLoop::main();
    testsupport::ScopedLogCapture capture;
    testsupport::PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    auto center = centerOn(bus.address());
    center->deliverNotification(notice("t", "one"));
    center->deliverNotification(notice("t", "two"));
    ASSERT_TRUE(
        runUntil(plat::RunLoop::current(), [&] { return !capture.sink().records().empty(); }));
    serveBriefly();
    ASSERT_EQ(capture.sink().records().size(), 1U);
    EXPECT_NE(capture.sink().records()[0].message.find("ServiceUnknown"), std::string::npos)
        << capture.sink().records()[0].message;
}

// The bus goes away while the centre runs: the loss is logged once, and the next notice (whose
// attempt to connect again fails) is dropped without another line and without a hang.
TEST(DesktopNotificationsLosingTheBus, LossIsLoggedOnceAndLaterNoticesAreDropped) {
    plat::RunLoop::main();
    testsupport::ScopedLogCapture capture;
    auto service = std::make_unique<NotificationService>();
    ASSERT_TRUE(service->ready());
    auto center = centerOn(service->busAddress());
    center->deliverNotification(notice("t", "before"));
    ASSERT_TRUE(receives(*service, 1));
    service.reset();  // the bus daemon ends
    ASSERT_TRUE(
        runUntil(plat::RunLoop::current(), [&] { return !capture.sink().records().empty(); }));
    center->deliverNotification(notice("t", "after"));
    serveBriefly();
    EXPECT_EQ(capture.sink().records().size(), 1U);
}

}  // namespace
