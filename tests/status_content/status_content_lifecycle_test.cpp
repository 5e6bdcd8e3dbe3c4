// The content's life: state at construction, evaluation on the main queue after the status's
// batch notifications (also from other threads), the delegate's will/did order, enabling and
// disabling, swapping the status object, a content that goes before its scheduled step, and what
// observers of its properties see.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plat/localizer.h"
#include "plat/notification_center.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKClientStatus.h"
#include "qlnkit/QLKClientStatusContent.h"
#include "qlnkit/QLKDeviceCredentials.h"
#include "status_fixture.h"
#include "testsupport/wait.h"

namespace velt {
namespace {

using testing::TestClientStatus;

// Tests how a QLKClientStatusContent behaves over its life. The fixture builds a content with its
// own notification center, the main run loop, a signed-in check, the English rules and a
// localizer. Tests post will/did notification pairs for a status object and then drain the main
// queue, because the content does its evaluation there. The recording delegate logs "will N" and
// "did N" with the status icon at each callback, so each log shows both the callback order and the
// icon before and after the update.
class RecordingDelegate : public QLKClientStatusContentDelegate {
  public:
    // Keeps a reference to the fixture's event list, so the delegate must not outlive that list.
    explicit RecordingDelegate(std::vector<std::string>& events) : events_(events) {}
    void clientStatusContentWillUpdate(QLKClientStatusContent& content) override {
        events_.push_back("will " + std::to_string(content.statusIcon()));
    }
    void clientStatusContentDidUpdate(QLKClientStatusContent& content) override {
        events_.push_back("did " + std::to_string(content.statusIcon()));
    }

  private:
    std::vector<std::string>& events_;
};

class StatusContentLife : public ::testing::Test {
  protected:
    // Touches the main run loop once, before any test builds a content or drains the queue.
    static void SetUpTestSuite() { plat::RunLoop::main(); }

    std::unique_ptr<QLKClientStatusContent> makeContent(std::shared_ptr<QLKClientStatus> status) {
        // The dependencies in order: notification center, main run loop, a signed-in check that
        // always answers true, the rules, and the localizer.
        return std::make_unique<QLKClientStatusContent>(
            std::move(status), QLKClientStatusContent::Dependencies{
                                   &center, &plat::RunLoop::main(), [] { return true; },
                                   &testing::englishRules(), &english});
    }
    // Runs everything posted to the main queue so far (it runs in order).
    static void drainMainQueue() {
        // Posts a marker and runs the loop until the marker has run; since the queue runs in
        // order, everything posted earlier has run too. The ASSERT fails if runUntil gives up
        // first.
        bool reached = false;
        plat::RunLoop::main().post([&] { reached = true; });
        ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return reached; }));
    }
    void postBatch(const QLKClientStatus& status) {
        // The will/did pair, with the status as sender, is the batch the content reacts to.
        center.post(kClientStatusWillUpdateNotification, &status);
        center.post(kClientStatusDidUpdateNotification, &status);
    }

    plat::NotificationCenter center;
    const plat::Localizer english;
    std::shared_ptr<TestClientStatus> producer = std::make_shared<TestClientStatus>();
    std::vector<std::string> events;
    // Declared after events, so the vector exists before the delegate takes its reference.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(events);
};

TEST_F(StatusContentLife, StartsDisabledWithTheEllipsisIconAndNothingElse) {
    auto content = makeContent(producer);
    EXPECT_FALSE(content->enabled());
    EXPECT_EQ(content->statusIcon(), 4u);
    EXPECT_EQ(content->colorFamily(), nullptr);
    EXPECT_FALSE(content->statusMessage());
    EXPECT_FALSE(content->shortStatusMessage());
    EXPECT_FALSE(content->helpIdentifier());
    EXPECT_EQ(content->clientStatus(), producer);

    // Without a status object, or with no rule that matches, enabling changes nothing.
    auto empty = makeContent(nullptr);
    empty->setEnabled(true);
    EXPECT_EQ(empty->statusIcon(), 4u);
    const std::vector<QLKKeyValueRule> noRules;
    QLKClientStatusContent unmatched(
        producer, {&center, &plat::RunLoop::main(), [] { return true; }, &noRules, &english});
    unmatched.setEnabled(true);
    EXPECT_EQ(unmatched.statusIcon(), 4u);
    EXPECT_FALSE(unmatched.helpIdentifier());
    EXPECT_FALSE(unmatched.simulator_setRule(testing::englishRules().front()));
    EXPECT_EQ(unmatched.statusIcon(), 4u);
}

TEST_F(StatusContentLife, ReevaluatesOnTheMainQueueBetweenWillAndDid) {
    auto simulated = std::make_shared<QLKSimulatedClientStatus>(producer, center);
    auto content = makeContent(simulated);
    content->setEnabled(true);
    content->setDelegate(delegate);
    ASSERT_EQ(content->statusIcon(), 1u);
    // The observer writes into the same events list, so its entry lands between the delegate's
    // will and did entries.
    const auto icon = content->addObserver("statusIcon", {}, [&](const plat::KeyValueChange& c) {
        events.push_back("icon " + plat::toJson(c.newValue));
    });

    // The simulated wrapper posts its batch inside setValueForKey, but the content only schedules
    // work. That is why the log is still empty and the icon is still 1.
    ASSERT_TRUE(simulated->setValueForKey(2, "veltConnectionStatus"));
    // The notifications were delivered; the work waits for the main queue.
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(content->statusIcon(), 1u);

    drainMainQueue();
    // "will" sees the old icon 1, the observer hears 5, and "did" sees 5.
    EXPECT_EQ(events, (std::vector<std::string>{"will 1", "icon 5", "did 5"}));
    EXPECT_EQ(content->shortStatusMessage(), "Secured with Quillon");
}

// The application's chain: the producer inside a buffered status, inside the simulator's wrapper.
// A burst of changes is one update of the content, although both wrappers post their batch.
TEST_F(StatusContentLife, ABurstThroughTheBufferedChainIsOneUpdate) {
    auto buffered = std::make_shared<QLKBufferedClientStatus>(producer, center);
    auto simulated = std::make_shared<QLKSimulatedClientStatus>(buffered, center);
    auto content = makeContent(simulated);
    content->setEnabled(true);
    content->setDelegate(delegate);
    // Three changes go through the producer. The test waits for two events, then drains the queue
    // so that any extra update would also show up; exactly one will/did pair is expected, ending
    // at icon 5.
    for (const int status : {1, 0, 2}) {
        producer->willChangeValueForKey("veltConnectionStatus");
        producer->values.insert_or_assign("veltConnectionStatus", status);
        producer->didChangeValueForKey("veltConnectionStatus");
    }
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return events.size() >= 2; }));
    drainMainQueue();
    EXPECT_EQ(events, (std::vector<std::string>{"will 1", "did 5"}));
}

TEST_F(StatusContentLife, NotificationsFromAnotherThreadAreHandledOnTheMainQueue) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    content->setDelegate(delegate);
    // This changes a value without posting anything, so the content cannot see it until a batch
    // arrives.
    producer->values.insert_or_assign("networkConnectivity", 0);

    std::thread poster([&] { postBatch(*producer); });
    poster.join();
    // The batch was posted and handled on the poster thread, but the icon is unchanged there; the
    // update happens only when the main loop runs.
    EXPECT_EQ(content->statusIcon(), 1u);
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(), [&] { return events.size() == 2; }));
    EXPECT_EQ(events, (std::vector<std::string>{"will 1", "did 0"}));
    EXPECT_EQ(content->helpIdentifier(), kHelpItemNoInternet);
}

TEST_F(StatusContentLife, DisabledContentKeepsItsValuesAndEnablingEvaluatesAtOnce) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    content->setDelegate(delegate);
    ASSERT_EQ(content->statusIcon(), 1u);

    // While disabled, a batch causes no delegate calls and the earlier values stay, including the
    // message "Untrusted network".
    content->setEnabled(false);
    producer->values.insert_or_assign("veltConnectionStatus", 2);
    postBatch(*producer);
    drainMainQueue();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(content->statusIcon(), 1u);
    EXPECT_EQ(content->shortStatusMessage(), "Untrusted network");

    int enabledChanges = 0;
    const auto observer =
        content->addObserver("enabled", {}, [&](const plat::KeyValueChange&) { ++enabledChanges; });
    // The second setEnabled(true) changes nothing, so the observer fires once. Enabling evaluates
    // at once (icon 5) without will/did callbacks.
    content->setEnabled(true);
    content->setEnabled(true);
    EXPECT_EQ(enabledChanges, 1);
    EXPECT_EQ(content->statusIcon(), 5u);
    EXPECT_TRUE(events.empty());  // enabling evaluates, it is no update of the status
}

TEST_F(StatusContentLife, SwappingTheStatusObservesOnlyTheNewOne) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    content->setDelegate(delegate);
    std::vector<std::string> connectivity;
    // With initial set, "2" is heard at once from the producer; the swap then reports the new
    // status's "0".
    const auto path = content->addObserver(
        "clientStatus.networkConnectivity", {.initial = true},
        [&](const plat::KeyValueChange& c) { connectivity.push_back(plat::toJson(c.newValue)); });

    auto other = std::make_shared<TestClientStatus>();
    other->values.insert_or_assign("networkConnectivity", 0);
    content->setClientStatus(other);
    EXPECT_EQ(content->statusIcon(), 0u);  // evaluated at once while enabled
    EXPECT_EQ(connectivity, (std::vector<std::string>{"2", "0"}));

    int swaps = 0;
    const auto statusObserver =
        content->addObserver("clientStatus", {}, [&](const plat::KeyValueChange&) { ++swaps; });
    // Setting the same status object again is expected to notify no observer.
    content->setClientStatus(other);
    EXPECT_EQ(swaps, 0);

    // After the swap, the old producer's batch is ignored.
    postBatch(*producer);
    drainMainQueue();
    EXPECT_TRUE(events.empty());

    other->values.insert_or_assign("networkConnectivity", 2);
    postBatch(*other);
    drainMainQueue();
    EXPECT_EQ(events, (std::vector<std::string>{"will 0", "did 1"}));
}

TEST_F(StatusContentLife, AStepScheduledForAContentThatIsGoneDoesNothing) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    content->setDelegate(delegate);
    postBatch(*producer);
    // The content is destroyed while its scheduled step is still queued; draining runs that step,
    // and it must log nothing.
    content.reset();
    drainMainQueue();
    EXPECT_TRUE(events.empty());
}

TEST_F(StatusContentLife, ObserversHearEveryAssignmentAndReadTheKeyedForms) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    std::vector<std::string> heard;
    std::vector<plat::ObserverToken> tokens;
    for (const char* key : {"statusIcon", "colorFamily", "statusMessage", "shortStatusMessage",
                            "helpIdentifier", "animateChange", "isLoading", "isNetworkTrusted"}) {
        tokens.push_back(content->addObserver(
            key, {}, [&](const plat::KeyValueChange& c) { heard.push_back(c.keyPath); }));
    }
    content->processRules();
    // The test pins the order in which one evaluation assigns the properties, starting with
    // isNetworkTrusted and ending with isLoading.
    EXPECT_EQ(heard, (std::vector<std::string>{"isNetworkTrusted", "shortStatusMessage",
                                               "statusMessage", "statusIcon", "colorFamily",
                                               "helpIdentifier", "animateChange", "isLoading"}));

    // valueForKey returns keyed forms: a number for the icon, an attributed-string value for the
    // message, a coder dictionary for the colour family, and a plain value for the help
    // identifier.
    EXPECT_EQ(content->valueForKey("statusIcon"), plat::Value(1));
    EXPECT_EQ(QLKAttributedString::fromValue(content->valueForKey("statusMessage")),
              content->statusMessage());
    ASSERT_TRUE(content->valueForKey("colorFamily").asDict());
    EXPECT_EQ(
        QLKClientStatusColorFamily::initWithCoder(*content->valueForKey("colorFamily").asDict()),
        *content->colorFamily());
    EXPECT_EQ(content->valueForKey("helpIdentifier"), plat::Value(kHelpItemUntrustedNoVelt));

    // isLoading is writable, and the next evaluation sets it from the status again.
    content->setIsLoading(true);
    EXPECT_TRUE(content->isLoading());
    content->processRules();
    EXPECT_FALSE(content->isLoading());
}

TEST_F(StatusContentLife, ARuleWithoutAFamilyKeepsThePreviousOne) {
    auto content = makeContent(producer);
    content->setEnabled(true);
    const auto red = QLKClientStatusContent::sharedColorFamilies().red;
    // With the producer's default values and the English rules, the family starts as the shared
    // red instance.
    ASSERT_EQ(content->colorFamily(), red);
    // Not ready gives icon 4 from a rule that names no family, so the red family stays and
    // animateChange is false.
    producer->values.insert_or_assign("isClientStatusReady", false);
    content->processRules();
    EXPECT_EQ(content->statusIcon(), 4u);
    EXPECT_EQ(content->colorFamily(), red);
    EXPECT_FALSE(content->animateChange());
}

// Signing in or out changes no status value, yet it changes the icon and the family.
TEST_F(StatusContentLife, SigningInOrOutIsAnUpdate) {
    bool signedIn = false;
    // The signed-in check reads the local flag, so flipping it changes the outcome without
    // changing any status value.
    QLKClientStatusContent content(producer,
                                   {&center, &plat::RunLoop::main(), [&] { return signedIn; },
                                    &testing::englishRules(), &english});
    content.setEnabled(true);
    content.setDelegate(delegate);
    ASSERT_EQ(content.statusIcon(), 3u);
    ASSERT_EQ(content.colorFamily(), QLKClientStatusContent::sharedColorFamilies().black);

    signedIn = true;
    // The credentials notification has no sender, yet it triggers a full will/did update: icon 3
    // becomes 1 and the family changes from black to red.
    center.post(kVeltCredentialsChangedNotification);
    drainMainQueue();
    EXPECT_EQ(events, (std::vector<std::string>{"will 3", "did 1"}));
    EXPECT_EQ(content.colorFamily(), QLKClientStatusContent::sharedColorFamilies().red);
}

}  // namespace
}  // namespace velt
