// The captive-portal probe against a loopback stand-in of the portal: how each answer is judged,
// that only changes reach the delegate, and that testing ends once the network is free.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "fixture/portal_stand_in.h"
#include "plat/run_loop.h"
#include "recording_delegate.h"
#include "testsupport/loopback.h"
#include "testsupport/wait.h"

namespace velt::test {
namespace {

using Page = fixture::PortalStandIn::TestPage;
using Reports = std::vector<std::pair<std::int32_t, std::int32_t>>;

// Short so that tests needing several probes finish quickly; the "nothing more comes" waits below
// are also measured in multiples of it (6 × 150 = 900 ms, 4 × 150 = 600 ms).
constexpr std::chrono::milliseconds kShortRetest{150};

class Probe : public ::testing::Test {
  protected:
    std::shared_ptr<CaptivePortalManager> makeManager(std::string testURL) {
        CaptivePortalManager::Dependencies deps;
        deps.loop = &plat::RunLoop::main();
        // The URL is captured by value, so the callable still holds it after makeManager returns.
        deps.testURL = [testURL] { return std::optional<std::string>(testURL); };
        // Half a second: the TimedOut case holds its answer 3000 ms, well past this, so that probe
        // times out and is judged 1.
        deps.probeTimeout = std::chrono::duration<double>(0.5);
        deps.retestInterval = kShortRetest;
        return CaptivePortalManager::create(delegate, std::move(deps));
    }
    // Serves the main loop until the delegate has `count` reports.
    bool awaitReports(std::size_t count) {
        return testsupport::runUntil(plat::RunLoop::main(),
                                     [&] { return delegate->reports.size() >= count; });
    }

    // An empty namespace name means the caller's network; port 0 lets the system pick a free one,
    // which origin() then reports.
    fixture::PortalStandIn portal{"", "127.0.0.1", 0, kNetworkTestToken};
    std::shared_ptr<RecordingPortalDelegate> delegate = std::make_shared<RecordingPortalDelegate>();
};

// One scripted answer for /test/ and the captivity the first report must carry for it.
struct AnswerCase {
    const char* name;
    Page page;
    std::int32_t captivity;
};
// Lets gtest print a failing case by its name rather than by the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

class ProbeAnswer : public Probe, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswer, IsJudgedAsItsCaptivity) {
    // A one-answer script: the last answer stays, so every retest gets this same page.
    portal.scriptTestPage({GetParam().page});
    auto manager = makeManager(portal.origin() + "/test/");
    manager->startChecking();
    ASSERT_TRUE(awaitReports(1));
    // Each report is (captivity, was); a first finding always has 0 as its earlier value.
    EXPECT_EQ(delegate->reports.front(), std::make_pair(GetParam().captivity, 0));
    EXPECT_EQ(manager->captivity(), GetParam().captivity);
    // The probe announces itself so that the local proxy lets it through a lock.
    ASSERT_GE(portal.requestCount("/test/"), 1U);
    EXPECT_EQ(portal.requests().front().userAgent, "Velt Portal Agent");
    // A redirect is the finding: its target is never fetched.
    EXPECT_EQ(portal.requestCount("/login"), 0U);
}

// Only a 200 whose body is exactly "VeltFree\n" gives 3, whatever the charset; a missing or extra
// line feed gives 2 like a login page. Any 3xx gives 2, and so does a 302 to port 9, since its
// target is never fetched. A 500 gives 1 even when its body is the token.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeAnswer,
    ::testing::Values(
        AnswerCase{"Token", {200, "VeltFree\n"}, 3},
        AnswerCase{"TokenInLatin1", {200, "VeltFree\n", "text/plain; charset=iso-8859-1"}, 3},
        AnswerCase{"TokenWithoutFinalLineFeed", {200, "VeltFree"}, 2},
        AnswerCase{"TokenWithMore", {200, "VeltFree\n\n"}, 2},
        AnswerCase{"PortalPageWithSuccess", {200, "<html>Log in</html>", "text/html"}, 2},
        AnswerCase{"Found302", {302, "", "text/plain", "http://127.0.0.1:9/login"}, 2},
        AnswerCase{"TemporaryRedirect307", {307, "", "text/plain", "/login"}, 2},
        AnswerCase{"ServerError500", {500, "VeltFree\n"}, 1},
        AnswerCase{"NotFound404", {404, ""}, 1},
        AnswerCase{"TimedOut",
                   {200, "VeltFree\n", "text/plain", std::nullopt, std::chrono::milliseconds(3000)},
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Probe, NothingListeningIsUndetermined) {
    std::uint16_t port = 0;
    // Binding and then closing the socket leaves a port on which a connection is refused, which is
    // judged 1.
    const int fd = testsupport::listenLoopback(&port);
    ASSERT_GE(fd, 0);
    ::close(fd);  // the port is now refused
    auto manager = makeManager("http://127.0.0.1:" + std::to_string(port) + "/test/");
    manager->startChecking();
    ASSERT_TRUE(awaitReports(1));
    EXPECT_EQ(delegate->reports, (Reports{{1, 0}}));
}

TEST_F(Probe, OnlyChangesAreReportedAndTestingEndsOnceFree) {
    // The answers are judged 2, 2, 1, 1, 2, 3. The repeated findings are dropped, which leaves
    // four reports from six probes.
    portal.scriptTestPage({{302, "", "text/plain", "/login"},
                           {302, "", "text/plain", "/login"},
                           {500, ""},
                           {500, ""},
                           {302, "", "text/plain", "/login"},
                           {200, "VeltFree\n"}});
    auto manager = makeManager(portal.origin() + "/test/");
    manager->startChecking();
    ASSERT_TRUE(awaitReports(4));
    EXPECT_EQ(delegate->reports, (Reports{{2, 0}, {1, 2}, {2, 1}, {3, 2}}));
    EXPECT_EQ(portal.requestCount("/test/"), 6U);
    EXPECT_EQ(manager->probesSent(), 6U);

    // Free: no re-test is due, and none comes however long the loop runs.
    EXPECT_FALSE(manager->hasPendingRetest());
    // runUntil returns false when its predicate never holds within the limit. Here that means no
    // seventh probe came in 900 ms.
    EXPECT_FALSE(testsupport::runUntil(
        plat::RunLoop::main(), [&] { return portal.requestCount("/test/") > 6; },
        kShortRetest * 6));
    EXPECT_EQ(manager->probesSent(), 6U);

    // A new start tests again; the same finding is not reported again.
    manager->startChecking();
    // The seventh request gets the script's last answer, the token page, so the finding is 3 again
    // and nothing is reported.
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(),
                                      [&] { return portal.requestCount("/test/") == 7; }));
    ASSERT_TRUE(
        testsupport::runUntil(plat::RunLoop::main(), [&] { return !manager->isChecking(); }));
    EXPECT_EQ(delegate->reports.size(), 4U);
}

TEST_F(Probe, StartCheckingWhileAProbeIsInFlightSendsNoSecond) {
    // Holding the answer 300 ms keeps the first probe in flight while the second startChecking
    // runs.
    portal.scriptTestPage(
        {{200, "VeltFree\n", "text/plain", std::nullopt, std::chrono::milliseconds(300)}});
    auto manager = makeManager(portal.origin() + "/test/");
    manager->startChecking();
    manager->startChecking();
    ASSERT_TRUE(awaitReports(1));
    EXPECT_EQ(manager->probesSent(), 1U);
    EXPECT_EQ(portal.requestCount("/test/"), 1U);
}

TEST_F(Probe, ResetReportsUnknownAndStopsTesting) {
    portal.scriptTestPage({{302, "", "text/plain", "/login"}});
    auto manager = makeManager(portal.origin() + "/test/");
    manager->startChecking();
    ASSERT_TRUE(awaitReports(1));
    // A 302 is judged captive, so a retest is scheduled.
    ASSERT_TRUE(manager->hasPendingRetest());
    manager->reset();
    // reset reports (0, 2) at once, before the loop runs again.
    EXPECT_EQ(delegate->reports, (Reports{{2, 0}, {0, 2}}));
    EXPECT_FALSE(manager->hasPendingRetest());
    const auto sent = manager->probesSent();
    EXPECT_FALSE(testsupport::runUntil(
        plat::RunLoop::main(), [&] { return manager->probesSent() > sent; }, kShortRetest * 4));
}

TEST_F(Probe, AnswerOfAProbeDroppedByStopIsIgnored) {
    // The first probe's 302 is held 200 ms. The probe sent after the restart gets the token page
    // at once, giving (3, 0). Had the held 302 been listened to, a (2, 3) report would follow
    // within the 600 ms wait.
    portal.scriptTestPage(
        {{302, "", "text/plain", "/login", std::chrono::milliseconds(200)}, {200, "VeltFree\n"}});
    auto manager = makeManager(portal.origin() + "/test/");
    manager->startChecking();
    ASSERT_TRUE(testsupport::runUntil(plat::RunLoop::main(),
                                      [&] { return portal.requestCount("/test/") == 1; }));
    manager->stopChecking();
    manager->startChecking();
    ASSERT_TRUE(awaitReports(1));
    // Let the held answer of the first probe arrive, if it were still listened to.
    EXPECT_FALSE(testsupport::runUntil(
        plat::RunLoop::main(), [&] { return delegate->reports.size() > 1; },
        std::chrono::milliseconds(600)));
    EXPECT_EQ(delegate->reports, (Reports{{3, 0}}));
}

}  // namespace
}  // namespace velt::test
