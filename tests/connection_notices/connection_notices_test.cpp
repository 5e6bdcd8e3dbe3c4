// The connection notices and alerts: which notice a status change gives and its text by reason
// and target, as it arrives at a real notification service; sound and the "EnableNotify" switch;
// clicks back to their actions; the alerts as the screen is asked to show them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/ConnectionNotices.h"
#include "fixture/notification_service.h"
#include "plat/localizer.h"
#include "plat/run_loop.h"
#include "plat/user_defaults.h"
#include "plat/user_notifications.h"
#include "qlnkit/QLKClientModel.h"
#include "qlnkit/QLKVeltURL.h"
#include "testsupport/wait.h"

namespace {

using velt::ClientTarget;
using velt::ConnectionNotices;
using enum velt::ConnectionCodes::Status;
using enum velt::ConnectionCodes::Reason;

// What the notices read of the controller, set by each test.
class FakeController : public velt::ConnectionNoticeSource {
  public:
    bool visiblyConnected() const override { return visiblyConnected_; }
    velt::ConnectionReason connectReason() const override { return connectReason_; }
    velt::ConnectionReason disconnectReason() const override { return disconnectReason_; }
    std::shared_ptr<ClientTarget> currentTarget() override { return current; }
    std::shared_ptr<ClientTarget> fastestAvailable() override { return fastest; }

    // The public fields are what each test and setStatus write directly. They start as not
    // connected, both reasons manual and no targets; an empty current pointer is how the
    // target-text rows mean "no current target".
    bool visiblyConnected_ = false;
    velt::ConnectionReason connectReason_ = kReasonManual;
    velt::ConnectionReason disconnectReason_ = kReasonManual;
    std::shared_ptr<ClientTarget> current;
    std::shared_ptr<ClientTarget> fastest;
};

// Records what it was asked to show, one line each.
class RecordingScreen : public velt::NoticeScreen {
  public:
    // "front" is recorded as its own event, so the alert rows can check that activation comes
    // before the modal alert.
    void activateApplication() override { events.push_back("front"); }
    // The buttons are joined with commas, so {"OK", "Cancel"} becomes "OK,Cancel". An alert with
    // no buttons leaves nothing after the last " | ", which is why most alert rows end in "| ".
    // The value returned is the index of the chosen button.
    std::size_t runModalAlert(const velt::AlertRequest& alert) override {
        std::string buttons;
        for (const auto& b : alert.buttons) {
            // Only the first button has no comma in front, because `buttons` is still empty when
            // it is added.
            buttons += (buttons.empty() ? "" : ",") + b;
        }
        events.push_back("alert " + alert.messageText + " | " + alert.informativeText + " | " +
                         buttons);
        return choice;
    }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        events.push_back("preferences " + item);
    }
    void openURL(const plat::http::Url& url) override { events.push_back("open " + url.string()); }
    void playSystemSound(const std::string& name) override { events.push_back("sound " + name); }

    std::vector<std::string> events;
    // 0 picks the first button; the captive-portal rows set 1 to take the second (Cancel).
    std::size_t choice = 0;
};

using Strings = std::vector<std::string>;

class Notices : public ::testing::Test {
  protected:
    // The main run loop is created before anything posts to it. The registered defaults are the
    // fallbacks that setObject overrides: notices enabled, no sound, sound name "Pop". The Sounds
    // and beep rows depend on these three values.
    Notices() : context_(velt::qlkClientModel(), nullptr) {
        plat::RunLoop::main();
        defaults_.registerDefaults(
            {{"EnableNotify", true}, {"NotifyWithSound", false}, {"NotifySoundName", "Pop"}});
    }

    void SetUp() override {
        // An ASSERT that fails in SetUp skips the test body, so a machine without the private bus
        // reports a failure here rather than a hang later.
        ASSERT_TRUE(service_.ready()) << "no private bus or notification service";
        // The centre is bound to the current run loop, so its deliveries and activation callbacks
        // happen only while that loop runs, as it does inside testsupport::runUntil.
        center_ = plat::makeDesktopNotificationCenter(
            {"Quillon", service_.busAddress(), "com.example.notices-test"},
            plat::RunLoop::current());
        // The handler forwards to the same free function the application uses, then counts the
        // click. A click whose context maps to no action still raises clicks_, which is what
        // clickNoticeAfter waits on.
        center_->setActivationHandler([this](const plat::Value::Dict& info) {
            velt::userNotificationCenterDidActivateNotification(info, screen_);
            ++clicks_;
        });
        // notices_ is built last because it keeps the controller, screen, centre, defaults and
        // localizer. It is declared after them, so it is also destroyed before any of them.
        notices_ = std::make_unique<ConnectionNotices>(ConnectionNotices::Dependencies{
            controller_, screen_, *center_, defaults_, localizer_, "Quillon"});
    }

    // Each call inserts a new ClientTarget into the context. Two records with the same id count as
    // one target, as the FastestAvailableBySameID row shows.
    std::shared_ptr<ClientTarget> target(std::optional<std::string> id,
                                         std::optional<std::string> name) {
        auto t =
            plat::ManagedObject::as<ClientTarget>(context_.insert(ClientTarget::kEntityName).get());
        t->setTargetID(std::move(id));
        t->setName(std::move(name));
        return t;
    }

    // The controller's status change as far as the notices see it: at 6 both reasons become 4
    // before the notice, visiblyConnected changes after it, and at 0 the disconnect reason
    // goes back to 1 afterwards.
    void setStatus(velt::ConnectionStatus status) {
        if (status == kReconnecting) {
            controller_.connectReason_ = kReasonNetworkChange;
            controller_.disconnectReason_ = kReasonNetworkChange;
        }
        // The old and new statuses are passed before visiblyConnected is updated, so during the
        // change the notices still see the previous visible state.
        notices_->notifyChangeFromStatus(status_, status);
        controller_.visiblyConnected_ = status == kConnected;
        status_ = status;
        if (status == kOff) {
            controller_.disconnectReason_ = kReasonManual;
        }
    }

    // Every notice that arrived, as "title | text", up to a marker sent last: the centre sends
    // in order, so everything delivered before the marker has arrived by then.
    Strings arrived() {
        // The marker has an empty body, no sound name and no user info. Its summary alone
        // identifies it.
        center_->deliverNotification({"marker", "", std::nullopt, {}});
        // The check is an EXPECT, not an ASSERT, so on a timeout the function still returns
        // whatever did arrive and the caller's comparison shows it.
        EXPECT_TRUE(testsupport::runUntil(plat::RunLoop::current(), [&] {
            const auto n = service_.notices();
            return !n.empty() && n.back().summary == "marker";
        }));
        Strings out;
        for (const auto& n : service_.notices()) {
            // Markers from earlier calls of arrived() are skipped too, so it can be called more
            // than once in a test.
            if (n.summary == "marker") {
                continue;
            }
            out.push_back(n.summary + " | " + n.body);
        }
        return out;
    }

    // The newest notice once more than `seen` arrived.
    std::optional<fixture::NotificationService::Notice> noticeAfter(std::size_t seen) {
        // This returns the newest notice, not the one at position seen+1, so callers must wait for
        // each notice before delivering the next.
        if (!testsupport::runUntil(plat::RunLoop::current(),
                                   [&] { return service_.noticeCount() > seen; })) {
            return std::nullopt;
        }
        return service_.notices().back();
    }

    // Clicks the notice that arrived after the `seen` before it, and waits until the click came
    // back (it is handled whether or not the notice has a context).
    void clickNoticeAfter(std::size_t seen) {
        const auto notice = noticeAfter(seen);
        ASSERT_TRUE(notice);
        // The count is taken before the click, because the activation handler may run as soon as
        // clickNotice sends it.
        const int before = clicks_;
        // clickNotice returns false when the service does not know the id.
        ASSERT_TRUE(service_.clickNotice(notice->id));
        EXPECT_TRUE(
            testsupport::runUntil(plat::RunLoop::current(), [&] { return clicks_ > before; }));
    }

    velt::QLKManagedObjectContext context_;
    fixture::NotificationService service_;
    std::unique_ptr<plat::UserNotificationCenter> center_;
    plat::UserDefaults defaults_{std::nullopt};
    plat::Localizer localizer_;
    FakeController controller_;
    RecordingScreen screen_;
    std::unique_ptr<ConnectionNotices> notices_;
    // The status starts off, so a test's first setStatus reports a change away from kOff.
    velt::ConnectionStatus status_ = kOff;
    int clicks_ = 0;
};

// ---- Status sequences: which notice, with which text ----

struct Step {
    velt::ConnectionStatus status;
    // Set on the controller before the change when given.
    std::optional<velt::ConnectionReason> connectReason = std::nullopt;
    // Both optional reasons are written before setStatus runs. For kReconnecting, setStatus then
    // overwrites them with the network-change reason.
    std::optional<velt::ConnectionReason> disconnectReason = std::nullopt;
};

// `expected` is the whole list of notices in arrival order. A missing or extra notice fails the
// row.
struct SequenceRow {
    const char* name;
    std::vector<Step> steps;
    Strings expected;
};

// Only the row name is printed, so failure messages name the case instead of dumping the vectors.
void PrintTo(const SequenceRow& row, std::ostream* out) {
    *out << row.name;
}

class StatusSequences : public Notices, public ::testing::WithParamInterface<SequenceRow> {};

// This is the title followed by the " | " separator that arrived() puts between summary and body.
constexpr const char* kEnabled = "Quillon Enabled | ";
constexpr const char* kDisabled = "Quillon Disabled | ";

TEST_P(StatusSequences, GiveOneNoticeEachWayWithTheReasonsText) {
    // The fastest and current targets have different ids, so the connect texts name Zurich rather
    // than leaving the target out.
    controller_.fastest = target("fast", "Fastest Available");
    controller_.current = target("zrh", "Zurich");
    for (const auto& step : GetParam().steps) {
        if (step.connectReason) {
            controller_.connectReason_ = *step.connectReason;
        }
        if (step.disconnectReason) {
            controller_.disconnectReason_ = *step.disconnectReason;
        }
        setStatus(step.status);
    }
    // The marker is sent only after the last step, so every notice the steps caused is compared.
    EXPECT_EQ(arrived(), GetParam().expected);
}

// In the manual row, five statuses produce only two notices: one on reaching connected and one on
// leaving it. In the reconnecting row, setStatus sets the network-change reason, so kReconnecting
// gives the recovering text, and the next kConnected gives the "again" text. In the last row the
// status never reaches connected, so even the final kOff is silent. The name generator uses each
// row's name as the test name, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Notices, StatusSequences,
    ::testing::Values(
        SequenceRow{"ManualConnectThenDisconnect",
                    {{kConnecting, kReasonManual},
                     {kAuthenticating},
                     {kGettingConfiguration},
                     {kConnected},
                     {kOff, std::nullopt, kReasonManual}},
                    {std::string(kEnabled) + "Quillon is now securing your connection to Zurich",
                     std::string(kDisabled) + "Quillon is no longer securing your connection. "
                                              "Reconnect to stay safe online."}},
        SequenceRow{
            "AutomaticConnectThenTrustedNetwork",
            {{kConnecting, kReasonAutomatic}, {kConnected}, {kOff, std::nullopt, kReasonAutomatic}},
            {std::string(kEnabled) +
                 "Quillon is now automatically securing your connection to Zurich",
             std::string(kDisabled) + "Quillon is no longer securing your connection."}},
        SequenceRow{
            "ReconnectingAfterBeingConnected",
            {{kConnecting, kReasonManual},
             {kConnected},
             {kReconnecting},
             {kAuthenticating},
             {kConnected}},
            {std::string(kEnabled) + "Quillon is now securing your connection to Zurich",
             std::string(kDisabled) + "Quillon is recovering from a temporary connection failure.",
             std::string(kEnabled) + "Quillon is securing your connection again."}},
        SequenceRow{"NetworkLostAndBack",
                    {{kConnecting, kReasonManual},
                     {kConnected},
                     {kOff, std::nullopt, kReasonNetworkLost},
                     {kConnecting, kReasonNetworkLost},
                     {kConnected}},
                    {std::string(kEnabled) + "Quillon is now securing your connection to Zurich",
                     std::string(kDisabled) + "Quillon is no longer securing your connection "
                                              "because you no longer have Internet access.",
                     std::string(kEnabled) + "Quillon is securing your connection again because "
                                             "your Internet access has returned."}},
        SequenceRow{
            "RegionChange",
            {{kConnecting, kReasonManual},
             {kConnected},
             {kOff, std::nullopt, kReasonRegionChange},
             {kConnecting, kReasonRegionChange},
             {kConnected}},
            {std::string(kEnabled) + "Quillon is now securing your connection to Zurich",
             std::string(kDisabled) + "Quillon is connecting to your new choice of country.",
             std::string(kEnabled) + "Quillon has connected to Zurich."}},
        // Reason 6 and 7 stops say nothing; the refresh's own start has a text.
        SequenceRow{"DataRefreshAndInvalidAnchorStopsAreSilent",
                    {{kConnecting, kReasonManual},
                     {kConnected},
                     {kRefreshing, std::nullopt, kReasonRefresh},
                     {kConnecting, kReasonRefresh},
                     {kConnected},
                     {kOff, std::nullopt, kReasonInvalidAnchor}},
                    {std::string(kEnabled) + "Quillon is now securing your connection to Zurich",
                     std::string(kEnabled) + "Quillon is securing your connection again."}},
        // Reason 0 (OpenVPN refused the sign-in) and 7 have no connection text.
        SequenceRow{"ConnectionsWithoutText",
                    {{kConnecting, kReasonSignIn},
                     {kConnected},
                     {kOff, std::nullopt, kReasonRefresh},
                     {kConnecting, kReasonInvalidAnchor},
                     {kConnected}},
                    {}},
        SequenceRow{"StatusesBelowConnectedGiveNothing",
                    {{kCaptivePortalWait, kReasonManual},
                     {kConnecting},
                     {kAuthenticating},
                     {kGettingConfiguration},
                     {kRefreshing},
                     {kReconnecting},
                     {kOff}},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The target in the texts of reasons 1, 2 and 5 ----

struct TargetRow {
    const char* name;
    // Giving either an id or a name is enough for the test to create a current target.
    std::optional<std::string> currentID, currentName;  // no id and no name: no current target
    velt::ConnectionReason reason;
    std::string expected;
};

void PrintTo(const TargetRow& row, std::ostream* out) {
    *out << row.name;
}

class TargetTexts : public Notices, public ::testing::WithParamInterface<TargetRow> {};

// notifyConnected is called directly with the row's reason, bypassing status changes and
// visiblyConnected.
TEST_P(TargetTexts, NameTheTargetUnlessItIsTheFastest) {
    const auto& row = GetParam();
    controller_.fastest = target("fast", "Fastest Available");
    // When both are absent, current stays empty and the text leaves the target out.
    if (row.currentID || row.currentName) {
        controller_.current = target(row.currentID, row.currentName);
    }
    notices_->notifyConnected(row.reason);
    EXPECT_EQ(arrived(), Strings{std::string(kEnabled) + row.expected});
}

// The fastest target is matched by id, not by name: "Fastest (copy)" with id "fast" still leaves
// the target out. The region-change reason names even the fastest target, and falls back to the
// plain text only when there is no target.
INSTANTIATE_TEST_SUITE_P(
    Notices, TargetTexts,
    ::testing::Values(
        TargetRow{"SpecificRegion", "zrh", "Zurich", kReasonManual,
                  "Quillon is now securing your connection to Zurich"},
        TargetRow{"FastestAvailable", "fast", "Fastest Available", kReasonManual,
                  "Quillon is now securing your connection."},
        // Another record of the fastest target: the same id is the same target.
        TargetRow{"FastestAvailableBySameID", "fast", "Fastest (copy)", kReasonAutomatic,
                  "Quillon is now automatically securing your connection."},
        TargetRow{"NoCurrentTarget", std::nullopt, std::nullopt, kReasonManual,
                  "Quillon is now securing your connection."},
        TargetRow{"TargetWithoutName", "x", std::nullopt, kReasonAutomatic,
                  "Quillon is now automatically securing your connection."},
        // Placeholders in a service-given name stay as they are.
        TargetRow{"NameHoldingPlaceholders", "odd", "[location] [description] [product] %@",
                  kReasonManual,
                  "Quillon is now securing your connection to [location] [description] "
                  "[product] %@"},
        TargetRow{"RegionChangeNamesTheTarget", "fast", "Fastest Available", kReasonRegionChange,
                  "Quillon has connected to Fastest Available."},
        TargetRow{"RegionChangeWithoutTarget", std::nullopt, std::nullopt, kReasonRegionChange,
                  "Quillon is now securing your connection."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notices, TextsAreLookedUpInTheStringTableThenBranded) {
    // The table is replaced before any notice is built. Keys are the texts with their placeholders
    // still in, and "[product]" is filled in after the lookup. The network-error body has no
    // entry, so it stays in English while its title is translated.
    localizer_ = plat::Localizer(
        {{"[product] Enabled", "[product] aktiviert"},
         {"[product] is now securing your connection", "[product] sichert jetzt Ihre Verbindung"},
         {"[description] to [location]", "[description] über [location]"},
         {"Network Error", "Netzwerkfehler"}});
    controller_.current = target("zrh", "Zürich");
    notices_->notifyConnected(kReasonManual);
    // The same body appears here and with code 0 in other tests, so the error's code does not
    // change the text.
    notices_->notifyNetworkError(plat::Error("HTTP", 500));
    EXPECT_EQ(arrived(),
              (Strings{"Quillon aktiviert | Quillon sichert jetzt Ihre Verbindung über Zürich",
                       "Netzwerkfehler | Quillon is not able to reach the server. Make sure "
                       "you're on a working network."}));
}

// ---- The switches in the user defaults ----

TEST_F(Notices, EnableNotifyOffSilencesConnectionNoticesOnly) {
    // This overrides the registered true for this test only, because the defaults object belongs
    // to the fixture.
    defaults_.setObject(false, "EnableNotify");
    controller_.current = target("zrh", "Zurich");
    // A full connect and disconnect gives no notice here. The captive-portal and network-error
    // notices still arrive, in the order they were called.
    setStatus(kConnecting);
    setStatus(kConnected);
    setStatus(kOff);
    notices_->notifyCaptivePortal();
    notices_->notifyNetworkError(plat::Error("HTTP", 0));
    EXPECT_EQ(arrived(),
              (Strings{"Local login required | The local network requires you to log in. You "
                       "will need to activate Quillon manually once you log in.",
                       "Network Error | Quillon is not able to reach the server. Make sure "
                       "you're on a working network."}));
}

struct SoundRow {
    const char* name;
    std::optional<plat::Value> withSound;  // nullopt: as registered (NO)
    std::optional<std::string> soundName;  // nullopt: as registered ("Pop")
    // This is the expected "sound-name" hint; nullopt means the notice must carry no such hint.
    std::optional<std::string> hint;
};

void PrintTo(const SoundRow& row, std::ostream* out) {
    *out << row.name;
}

class Sounds : public Notices, public ::testing::WithParamInterface<SoundRow> {};

TEST_P(Sounds, PlayOnlyWhenNotifyWithSoundIsOn) {
    const auto& row = GetParam();
    // Each default is set only when the row gives it, so the registered values apply otherwise.
    if (row.withSound) {
        defaults_.setObject(*row.withSound, "NotifyWithSound");
    }
    if (row.soundName) {
        defaults_.setObject(*row.soundName, "NotifySoundName");
    }
    notices_->notifyNetworkError(plat::Error("HTTP", 0));
    // Passing 0 waits for the first notice; no marker is sent, so the notice is the network error
    // itself.
    const auto notice = noticeAfter(0);
    ASSERT_TRUE(notice);
    const auto it = notice->stringHints.find("sound-name");
    const std::optional<std::string> hint =
        it == notice->stringHints.end() ? std::nullopt : std::optional(it->second);
    EXPECT_EQ(hint, row.hint);
    // A silent notice asks the desktop for silence; one with a sound does not.
    EXPECT_EQ(notice->boolHints.count("suppress-sound"), row.hint ? 0U : 1U);
}

// With the sound on and the registered name "Pop", the hint is "message-new-instant". The text
// "YES" counts as on. An empty name gives no sound-name hint even with the sound on, so that
// notice also asks for silence.
INSTANTIATE_TEST_SUITE_P(
    Notices, Sounds,
    ::testing::Values(
        SoundRow{"RegisteredDefaultsAreSilent", std::nullopt, std::nullopt, std::nullopt},
        SoundRow{"OffWhateverTheName", plat::Value(false), "bell", std::nullopt},
        SoundRow{"OnWithTheSystemSound", plat::Value(true), std::nullopt, "message-new-instant"},
        SoundRow{"OnWithAThemeSound", plat::Value(true), "bell", "bell"},
        SoundRow{"OnAsAText", plat::Value("YES"), "bell", "bell"},
        SoundRow{"OnWithoutAName", plat::Value(true), "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Clicks ----

TEST_F(Notices, ClickOnAnAutomaticConnectionNoticeOpensTheNetworksPane) {
    // The reason is set before the change from off to connected, so the connect notice carries the
    // automatic context.
    controller_.connectReason_ = kReasonAutomatic;
    setStatus(kConnected);
    clickNoticeAfter(0);
    EXPECT_EQ(screen_.events, Strings{"preferences Networks"});

    // A disconnect for the automatic reason is clickable too, and leads to the same pane.
    controller_.disconnectReason_ = kReasonAutomatic;
    setStatus(kOff);
    // One notice is already there, so the wait is for the second one.
    clickNoticeAfter(1);
    EXPECT_EQ(screen_.events, (Strings{"preferences Networks", "preferences Networks"}));
}

// Three clicks arrive, shown by clicks_ reaching 3, but none of them maps to an action, so the
// screen records nothing.
TEST_F(Notices, ClickOnOtherNoticesDoesNothing) {
    controller_.connectReason_ = kReasonManual;
    setStatus(kConnected);
    clickNoticeAfter(0);
    notices_->notifyCaptivePortal();
    clickNoticeAfter(1);
    notices_->notifyNetworkError(plat::Error("HTTP", 0));
    clickNoticeAfter(2);
    EXPECT_EQ(clicks_, 3);
    EXPECT_TRUE(screen_.events.empty());
}

// This plain test needs no notification service; it calls the click handler with hand-made user
// info.
TEST(NotificationClicks, ContextsMapToTheirActions) {
    const auto overVelt = velt::QLKVeltURL::veltSiteOverVeltURL();
    ASSERT_TRUE(overVelt);
    EXPECT_EQ(overVelt->path(), "/about/overvelt/");
    // Only the exact key "Context" with an exact string value is acted on. A different case in the
    // key or the value, a number as the value, or an empty dictionary gives nothing. The
    // captive-portal context is recognised but has no action.
    const std::vector<std::pair<plat::Value::Dict, Strings>> rows = {
        {{{"Context", "kNotifyContextAutoConnect"}}, {"preferences Networks"}},
        {{{"Context", "kNotifyContextOverVelt"}}, {"open " + overVelt->string()}},
        {{{"Context", "kNotifyContextCaptivePortal"}}, {}},
        {{{"Context", "kNotifyContextautoconnect"}}, {}},
        {{{"Context", 1}}, {}},
        {{{"context", "kNotifyContextAutoConnect"}}, {}},
        {{}, {}},
    };
    for (const auto& [info, expected] : rows) {
        RecordingScreen screen;
        velt::userNotificationCenterDidActivateNotification(info, screen);
        // The failing row's dictionary is printed as JSON to show which case it was.
        EXPECT_EQ(screen.events, expected) << plat::toJson(plat::Value(info));
    }
}

// ---- Alerts and the not-authorized action ----

struct AlertRow {
    const char* name;
    // This is a pointer to a member function with no arguments, so each row can name the alert it
    // triggers.
    void (ConnectionNotices::*operation)();
    std::size_t choice;
    Strings expected;
};

void PrintTo(const AlertRow& row, std::ostream* out) {
    *out << row.name;
}

class Alerts : public Notices, public ::testing::WithParamInterface<AlertRow> {};

TEST_P(Alerts, BringTheApplicationToTheFrontThenAsk) {
    screen_.choice = GetParam().choice;
    ((*notices_).*GetParam().operation)();
    EXPECT_EQ(screen_.events, GetParam().expected);
    // Alerts go only to the screen; none of them produces a desktop notice.
    EXPECT_TRUE(arrived().empty());
}

// This is evaluated while the rows are built. If the URL is missing, "no address" makes the
// captive-portal row fail visibly instead of crashing.
std::string redirectedPage() {
    const auto url = velt::QLKVeltURL::veltNetworkRedirectedURL();
    return url ? "open " + url->string() : "no address";
}

// In the captive-portal alert the question is the message text and "Local login required" is the
// informative text. Choice 0 (OK) opens the redirected page after the alert; choice 1 (Cancel)
// records nothing more. The beep row records only the registered sound name, with no activation.
INSTANTIATE_TEST_SUITE_P(
    Notices, Alerts,
    ::testing::Values(
        AlertRow{"ExpiredAccount",
                 &ConnectionNotices::alertExpiredAccount,
                 0,
                 {"front",
                  "alert Can't Connect | You are not currently allowed to connect to the "
                  "Quillon service.\n\nYou can purchase service by logging in to your "
                  "account home page. | "}},
        AlertRow{"NoTargetSelected",
                 &ConnectionNotices::alertNoTargetSelected,
                 0,
                 {"front",
                  "alert Target Unavailable | The selected target is no longer "
                  "available. Please choose another option from the Transporter. | "}},
        AlertRow{"NoRouteToServer",
                 &ConnectionNotices::alertNoRouteToServer,
                 0,
                 {"front",
                  "alert No Internet access | Quillon can not connect because you do "
                  "not have an active connection to the Internet. | "}},
        AlertRow{"CaptivePortalLoginNow",
                 &ConnectionNotices::alertCaptivePortal,
                 0,
                 {"front",
                  "alert The local network requires you to log in. Would you like to do that "
                  "now? | Local login required | OK,Cancel",
                  redirectedPage()}},
        AlertRow{"CaptivePortalCancelled",
                 &ConnectionNotices::alertCaptivePortal,
                 1,
                 {"front",
                  "alert The local network requires you to log in. Would you like to "
                  "do that now? | Local login required | OK,Cancel"}},
        AlertRow{
            "BeepPlaysTheNoticeSound", &ConnectionNotices::beepConnectionChange, 0, {"sound Pop"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationClicks, RedirectedPageIsPlainHTTP) {
    const auto url = velt::QLKVeltURL::veltNetworkRedirectedURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->path(), "/redirected/");
}

TEST_F(Notices, NotAuthorizedOpensTheAccountPaneWithoutAlertOrNotice) {
    // With a null argument, the only event is opening the Account pane: no activation, alert or
    // notice.
    notices_->notifyNotAuthorized(nullptr);
    EXPECT_EQ(screen_.events, Strings{"preferences Account"});
    EXPECT_TRUE(arrived().empty());
}

}  // namespace
