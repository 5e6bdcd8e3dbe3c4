// The host finder against the service emulator's hosts API on loopback: the request it sends, the
// answers it takes and refuses, and its three forms. Searches here ping nothing (one cluster, or
// a ping count of 0); pinging is tested in network namespaces (finder_netns_test.cpp).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture/main_loop.h"
#include "fixture/service_emulator.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"
#include "velt/VPNHostFinder.h"
#include "velt/VeltErrors.h"

namespace velt {
namespace {

using Hosts = std::vector<std::string>;

// Path the emulator records for the hosts request; tests compare recorded requests with it, and
// script, hold or replace answers on it.
constexpr const char* kHostsPath = "/api/v2/vpn/hosts/";

// Four clusters in the service's order, with two, one, two and one hosts; a search that pings
// nothing takes the first three clusters, which gives the five hosts the tests below expect.
const char* kSeed = R"({"vpn_clusters": [
    {"name": "eu-ams", "hosts": ["ams-1.example", "ams-2.example"]},
    {"name": "eu-zrh", "hosts": ["zrh-1.example"]},
    {"name": "us-east", "hosts": ["use-1.example", "use-2.example"]},
    {"name": "us-west", "hosts": ["usw-1.example"]}]})";

// Records each callback as a word in arrival order, so tests can compare the exact sequence; a
// failure also keeps its error for the domain and code checks.
class RecordingFinderDelegate : public VPNHostFinderDelegate {
  public:
    void hostFinderHasHosts(VPNHostFinder&) override { events.push_back("has hosts"); }
    void hostFinderIsFinished(VPNHostFinder&) override { events.push_back("finished"); }
    void hostFinderDidFailWithError(VPNHostFinder&, const plat::Error& e) override {
        events.push_back("failed");
        error = e;
    }
    std::vector<std::string> events;
    std::optional<plat::Error> error;
};

// Each test gets a fresh emulator seeded with kSeed, and the service root and CA file variables
// point at it for the test's lifetime. Members are built in declaration order, so the emulator
// exists before the two ScopedEnv members read its URL and CA file.
class FinderServiceTest : public ::testing::Test {
  protected:
    // Obtains the main run loop on the test thread before any finder is created.
    void SetUp() override { plat::RunLoop::main(); }
    // Releases any request still held on the gate, even when a test failed before opening it; the
    // deadline test opens it first, so opening twice must be harmless.
    void TearDown() override { gate_->open(); }

    // Runs a delegate-form search to its end.
    std::shared_ptr<VPNHostFinder> search(unsigned pingCount, double timeout = 0) {
        // Builds a finder with the recording delegate, starts it and drives the main loop until it
        // reports finished, whether that comes from hosts, a failure or the deadline.
        auto finder = VPNHostFinder::create(delegate_);
        finder->setPingCount(pingCount);
        finder->setTimeout(timeout);
        finder->startFindingHosts();
        // EXPECT rather than ASSERT because the helper returns a value; the finder is returned
        // even when the loop gave up, and callers check its state.
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return finder->isFinished(); }));
        return finder;
    }

    // Shared with the emulator when a request is held, so the test keeps the means to release the
    // held answer later.
    std::shared_ptr<fixture::Gate> gate_ = std::make_shared<fixture::Gate>();
    fixture::ServiceEmulator emulator_{kSeed};
    testsupport::ScopedEnv root_{"VELT_SERVICE_ROOT", emulator_.rootURL()};
    testsupport::ScopedEnv ca_{"VELT_CA_FILE", emulator_.caFile()};
    std::shared_ptr<RecordingFinderDelegate> delegate_ =
        std::make_shared<RecordingFinderDelegate>();
};

// A ping count of 0 keeps the search from pinging, so the emulator sees exactly one request, the
// hosts request.
TEST_F(FinderServiceTest, PostsTheUsersFieldsWithoutCredentials) {
    auto finder = VPNHostFinder::create(delegate_);
    finder->setEmail("user@quillon.example");
    finder->setRegionCode("eu");
    finder->setLocation(std::pair{52.5, 13.25});
    EXPECT_EQ(finder->lat(), 52.5);
    finder->setPingCount(1000);
    // A count above kMaximumPingCount is clamped to it, not refused.
    EXPECT_EQ(finder->pingCount(), kMaximumPingCount);
    finder->setPingCount(0);
    finder->startFindingHosts();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return finder->isFinished(); }));

    const auto requests = emulator_.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kHostsPath);
    // The request carries the user's fields but no Authorization header.
    EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(requests[0].headers.find("Content-Type")->second,
              "application/x-www-form-urlencoded");
    const std::string& body = requests[0].body;
    // Each field is matched as a substring, so their order is not checked; the '@' of the email
    // must arrive percent-encoded as %40, and utcoffset and version are checked only for presence
    // because their values depend on the zone and the build.
    for (const char* field : {"email=user%40quillon.example", "region=eu", "lat=52.5", "lon=13.25",
                              "utcoffset=", "version="}) {
        EXPECT_NE(body.find(field), std::string::npos) << field << " in " << body;
    }

    // Clearing the location clears both coordinates.
    finder->setLocation(std::nullopt);
    EXPECT_FALSE(finder->lat());
    EXPECT_FALSE(finder->lon());
}

TEST_F(FinderServiceTest, WithoutPingingAnswersTheFirstThreeClustersInTheServicesOrder) {
    testsupport::ScopedLogCapture log;
    auto finder = search(0);
    EXPECT_EQ(delegate_->events, (std::vector<std::string>{"has hosts", "finished"}));
    EXPECT_EQ(finder->orderedHosts(), (Hosts{"ams-1.example", "ams-2.example", "zrh-1.example",
                                             "use-1.example", "use-2.example"}));
    // All four clusters are kept, though only the first three contribute hosts.
    ASSERT_EQ(finder->clusters()->size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Unmeasured clusters get kUnmeasuredLatency plus their index, so ordering by latency
        // keeps the service's order: the third cluster, eu-zrh... wait, index 2 is us-east, and it
        // gets kUnmeasuredLatency + 2.
        EXPECT_EQ((*finder->clusters())[i].latency(), kUnmeasuredLatency + static_cast<double>(i));
    }
    EXPECT_TRUE(log.logged(
        "VPNHostFinder - Returning ordered hosts: (ams-1.example, ams-2.example, zrh-1.example, "
        "use-1.example, use-2.example)"));
}

TEST_F(FinderServiceTest, OneClusterIsNotPingedEvenWithAPingCount) {
    ASSERT_TRUE(emulator_.setVPNClusters(R"([{"name": "eu-ams", "hosts": ["ams-1.example"]}])"));
    // With one cluster the ping count of 3 is ignored and its latency stays unmeasured.
    auto finder = search(3);
    EXPECT_EQ(finder->orderedHosts(), Hosts{"ams-1.example"});
    EXPECT_EQ(finder->clusters()->front().latency(), kUnmeasuredLatency);
}

TEST_F(FinderServiceTest, AnEmptyListGivesNoHostsRatherThanNone) {
    ASSERT_TRUE(emulator_.setVPNClusters("[]"));
    auto finder = search(3);
    // An empty list is still an answer: hasHosts is true and the host list is empty, unlike a
    // failure, which gives no list at all.
    EXPECT_TRUE(finder->hasHosts());
    EXPECT_EQ(finder->orderedHosts(), Hosts{});
}

TEST_F(FinderServiceTest, AnHTTPFailureFailsTheSearchWithoutHosts) {
    // The body is valid JSON, so the 503 status alone must fail the search.
    emulator_.server().script("POST", kHostsPath, {.status = 503, .body = "{}"});
    auto finder = search(3);
    // A failure reports only "failed", with neither "has hosts" nor "finished".
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"failed"});
    ASSERT_TRUE(delegate_->error);
    // An HTTP failure carries its status as the error code, here 503, in HTTPErrorDomain.
    EXPECT_EQ(delegate_->error->domain(), HTTPErrorDomain);
    EXPECT_EQ(delegate_->error->code(), 503);
    EXPECT_FALSE(finder->hasHosts());
    EXPECT_EQ(finder->orderedHosts(), std::nullopt);
}

// One refused answer: a name for the generated test, the body served with status 200, and the
// error domain and code it must produce.
struct BadAnswer {
    const char* name;
    std::string body;
    std::string domain;
    std::int64_t code;
};

class FinderBadAnswerTest : public FinderServiceTest,
                            public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(FinderBadAnswerTest, IsRefusedWithAClearError) {
    // Status 200, so only the body can make the search fail.
    emulator_.server().respond("POST", kHostsPath, 200, GetParam().body);
    testsupport::ScopedLogCapture log;
    auto finder = search(3);
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"failed"});
    ASSERT_TRUE(delegate_->error);
    EXPECT_EQ(delegate_->error->domain(), GetParam().domain);
    EXPECT_EQ(delegate_->error->code(), GetParam().code);
    EXPECT_FALSE(finder->hasHosts());
    // rfind at position 0 is a starts-with test: some log record must begin with the failure
    // prefix.
    bool warned = false;
    for (const auto& record : log.sink().records()) {
        warned |= record.message.rfind("VPNHostFinder - Did fail with error: ", 0) == 0;
    }
    EXPECT_TRUE(warned);
}

// Three malformed bodies give the hosts API's own error, while the oversized one is stopped by the
// HTTP layer before any JSON is parsed.
INSTANTIATE_TEST_SUITE_P(
    Cases, FinderBadAnswerTest,
    ::testing::Values(
        BadAnswer{"NotJson", "Service unavailable", kHostsAPIErrorDomain, kHostsAPIMalformedAnswer},
        BadAnswer{"AnObject", R"({"eu-ams": ["ams-1"]})", kHostsAPIErrorDomain,
                  kHostsAPIMalformedAnswer},
        BadAnswer{"ABadCluster", R"([{"name": "eu-ams", "hosts": [1, 2]}])", kHostsAPIErrorDomain,
                  kHostsAPIMalformedAnswer},
        // Over 4 MiB: the transfer is cut off, never read whole.
        BadAnswer{"Huge",
                  R"([{"name": "eu-ams", "hosts": ["ams-1"]}, {"name": ")" +
                      std::string(5 * 1024 * 1024, 'x') + R"(", "hosts": ["h"]}])",
                  plat::http::kURLErrorDomain, plat::http::kURLErrorDataLengthExceedsMaximum}),
    [](const auto& info) { return std::string(info.param.name); });

// Each of the 500 clusters has one host, c-i with host hi.example, built into one JSON array.
TEST_F(FinderServiceTest, HundredsOfClustersAreCappedWithAWarning) {
    std::string many = "[";
    for (int i = 0; i < 500; ++i) {
        // Appended piece by piece (GCC 12 at -O3 warns wrongly, -Wrestrict, of a literal
        // prepended to a temporary string).
        many += i == 0 ? "" : ",";
        many += R"({"name": "c-)";
        many += std::to_string(i);
        many += R"(", "hosts": ["h)";
        many += std::to_string(i);
        many += R"(.example"]})";
    }
    ASSERT_TRUE(emulator_.setVPNClusters(many + "]"));
    testsupport::ScopedLogCapture log;
    auto finder = search(0);
    // Only the first kMaximumClusters clusters are kept, and the warning names both the listed
    // count and the cap.
    EXPECT_EQ(finder->clusters()->size(), kMaximumClusters);
    // With one host per cluster, the first three clusters give h0, h1 and h2.
    EXPECT_EQ(finder->orderedHosts(), (Hosts{"h0.example", "h1.example", "h2.example"}));
    EXPECT_TRUE(
        log.logged("VPNHostFinder - The hosts API listed 500 clusters; only the first 64 "
                   "are used"));
}

TEST_F(FinderServiceTest, DeadlineEndsASearchWaitingForTheServiceWithoutHosts) {
    // The hosts request is held by the emulator until the gate opens, so only the 0.2 second
    // deadline can end the search.
    emulator_.server().hold("POST", kHostsPath, gate_);
    testsupport::ScopedLogCapture log;
    auto finder = search(3, 0.2);
    // The deadline ends the search as finished, not failed, and leaves it without hosts.
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"finished"});
    EXPECT_FALSE(finder->hasHosts());
    EXPECT_EQ(finder->orderedHosts(), std::nullopt);
    EXPECT_TRUE(log.logged("VPNHostFinder - deadline exceeded"));
    // Releases the held answer so that the check below can show that a late answer is ignored.
    gate_->open();
    // The answer that comes after the search ended changes nothing.
    EXPECT_FALSE(fixture::runMainLoopUntil([&] { return finder->hasHosts(); },
                                           std::chrono::milliseconds(300)));
}

TEST_F(FinderServiceTest, CallbackFormCallsBackOnceAndPutsTheDelegateBack) {
    auto finder = VPNHostFinder::create(delegate_);
    finder->setPingCount(0);
    int calls = 0;
    std::optional<Hosts> hosts;
    std::optional<plat::Error> error;
    // The callback receives hosts or an error; the test counts calls to prove it runs once.
    finder->withHosts([&](std::optional<Hosts> h, std::optional<plat::Error> e) {
        ++calls;
        hosts = std::move(h);
        error = std::move(e);
    });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return finder->isFinished(); }));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(error);
    EXPECT_EQ(hosts, finder->orderedHosts());
    // After the callback form ends, the finder's delegate is again the one it was created with.
    EXPECT_EQ(finder->delegate().lock(), delegate_);
    // The saved delegate heard nothing of the search the callback took.
    EXPECT_TRUE(delegate_->events.empty());
}

TEST_F(FinderServiceTest, CallbackFormGetsTheErrorOnFailure) {
    emulator_.server().script("POST", kHostsPath, {.status = 500, .body = "{}"});
    // Created without a delegate; the callback form needs none.
    auto finder = VPNHostFinder::create();
    // The outer optional shows whether the callback ran, and the inner one holds the hosts it was
    // given.
    std::optional<std::optional<Hosts>> hosts;
    std::optional<plat::Error> error;
    finder->withHosts([&](std::optional<Hosts> h, std::optional<plat::Error> e) {
        hosts = std::move(h);
        error = std::move(e);
    });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return hosts.has_value(); }));
    // On failure the callback gets no hosts, only the error.
    EXPECT_EQ(*hosts, std::nullopt);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 500);
}

TEST_F(FinderServiceTest, SynchronousFormFromAnotherThreadWhileTheMainLoopRuns) {
    auto finder = VPNHostFinder::create(delegate_);
    finder->setPingCount(0);
    std::atomic<bool> done{false};
    std::optional<Hosts> hosts;
    // The blocking form runs on another thread while this thread drives the main loop that
    // delivers the answers.
    std::thread caller([&] {
        hosts = finder->findHostsSynchronously();
        done = true;
    });
    const bool ended = fixture::runMainLoopUntil([&] { return done.load(); });
    if (!ended) {
        // Let the caller go before failing, so that the thread can be joined.
        gate_->open();
        emulator_.server().clearScripts();
    }
    // Joined before the ASSERT, because an assertion returns from the test, and destroying a
    // joinable std::thread calls std::terminate.
    caller.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(hosts, (Hosts{"ams-1.example", "ams-2.example", "zrh-1.example", "use-1.example",
                            "use-2.example"}));
    EXPECT_EQ(finder->delegate().lock(), delegate_);
    EXPECT_TRUE(delegate_->events.empty());
}

TEST_F(FinderServiceTest, SynchronousFormOnTheMainThreadServesTheLoopItWaitsFor) {
    auto finder = VPNHostFinder::create();
    finder->setPingCount(0);
    // Nothing else drives the main loop here, so the call can return only by running the loop
    // itself while it waits.
    EXPECT_EQ(finder->findHostsSynchronously(),
              (Hosts{"ams-1.example", "ams-2.example", "zrh-1.example", "use-1.example",
                     "use-2.example"}));
}

TEST_F(FinderServiceTest, AnInvalidServiceRootFailsTheSearch) {
    // This local ScopedEnv overrides the fixture's root for this test alone; no request can be
    // built from it, so the search fails with kURLErrorBadURL.
    testsupport::ScopedEnv root("VELT_SERVICE_ROOT", "not a url");
    auto finder = search(3);
    EXPECT_EQ(delegate_->events, std::vector<std::string>{"failed"});
    EXPECT_EQ(delegate_->error->code(), plat::http::kURLErrorBadURL);
}

}  // namespace
}  // namespace velt
