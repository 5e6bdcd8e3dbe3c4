// The hosts API's request and response, the cluster value, and the pinger's checks that need no
// socket.

#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "plat/run_loop.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"
#include "velt/HostsURLRequest.h"
#include "velt/SimplePing.h"
#include "velt/VPNCluster.h"
#include "velt/bundle_version.h"

namespace velt {
namespace {

// One cluster to describe: the test name, the cluster name and hosts, and the exact text
// description() must give.
struct DescriptionCase {
    const char* name;
    std::string clusterName;
    std::vector<std::string> hosts;
    std::string description;
};

class ClusterDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(ClusterDescription, ShortensNamesOfTwoPartsAndListsTheHosts) {
    EXPECT_EQ(VPNCluster(GetParam().clusterName, GetParam().hosts).description(),
              GetParam().description);
}

// A name of two parts keeps only the part after the dash, while three parts keep the whole name:
// "eu-ams" gives "ams", and a trailing dash as in "ams-" leaves an empty part, hence the two
// spaces. Hosts are joined by single spaces inside the parentheses.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClusterDescription,
    ::testing::Values(DescriptionCase{"TwoParts",
                                      "eu-ams",
                                      {"a.example", "b.example"},
                                      "VPNCluster ams (a.example b.example)"},
                      DescriptionCase{"ThreePartsKeepTheWholeName",
                                      "eu-nl-ams",
                                      {"a"},
                                      "VPNCluster eu-nl-ams (a)"},
                      DescriptionCase{"NoDash", "ams", {"a"}, "VPNCluster ams (a)"},
                      DescriptionCase{"LeadingDash", "-ams", {"a"}, "VPNCluster ams (a)"},
                      DescriptionCase{"TrailingDash", "ams-", {"a"}, "VPNCluster  (a)"},
                      DescriptionCase{"NoHosts", "eu-ams", {}, "VPNCluster ams ()"}),
    [](const auto& info) { return std::string(info.param.name); });

// firstHost is the first listed host, and nullopt when the cluster has none.
TEST(VPNCluster, FirstHostIsTheOneToPingAndNoneWithoutHosts) {
    EXPECT_EQ(VPNCluster("x", {"one", "two"}).firstHost(), "one");
    EXPECT_EQ(VPNCluster("x", {}).firstHost(), std::nullopt);
}

// Wraps a body in a 200 response with a JSON content type, so only the body decides what
// initWithHTTPResponse makes of it.
std::shared_ptr<HostsURLResponse> responseWithBody(const std::string& body) {
    plat::http::Response http;
    http.statusCode = 200;
    http.headers["Content-Type"] = "application/json; charset=utf-8";
    auto response = std::make_shared<HostsURLResponse>();
    response->initWithHTTPResponse(http, plat::http::Data(body.begin(), body.end()));
    return response;
}

// Builds an array of clusters named c-0, c-1 and so on, whose hosts are cluster-host pairs:
// clustersJson(2, 2) gives
// [{"name":"c-0","hosts":["0-0","0-1"]},{"name":"c-1","hosts":["1-0","1-1"]}].
std::string clustersJson(int clusters, int hostsEach) {
    std::string text = "[";
    for (int c = 0; c < clusters; ++c) {
        text += (c == 0 ? "" : ",") + std::string("{\"name\":\"c-") + std::to_string(c) +
                "\",\"hosts\":[";
        for (int h = 0; h < hostsEach; ++h) {
            text += (h == 0 ? "\"" : ",\"") + std::to_string(c) + "-" + std::to_string(h) + "\"";
        }
        text += "]}";
    }
    return text + "]";
}

// Clusters keep the answer's order, a cluster may have no hosts, and an empty array gives no
// clusters and no error.
TEST(HostsURLResponse, MapsEveryElementToAClusterInOrder) {
    const auto response = responseWithBody(
        R"([{"name": "eu-ams", "hosts": ["ams-1", "ams-2"]}, {"name": "us-east", "hosts": []}])");
    ASSERT_FALSE(response->error());
    ASSERT_EQ(response->clusters().size(), 2u);
    EXPECT_EQ(response->clusters()[0].name(), "eu-ams");
    EXPECT_EQ(response->clusters()[0].hosts(), (std::vector<std::string>{"ams-1", "ams-2"}));
    EXPECT_EQ(response->clusters()[1].name(), "us-east");
    EXPECT_TRUE(response->clusters()[1].hosts().empty());
    EXPECT_TRUE(responseWithBody("[]")->clusters().empty());
    EXPECT_FALSE(responseWithBody("[]")->error());
}

struct RefusedCase {
    const char* name;
    std::string body;
};

class RefusedAnswer : public ::testing::TestWithParam<RefusedCase> {};

// Any bad element refuses the whole answer, so even a valid first cluster is dropped and no
// clusters are kept.
TEST_P(RefusedAnswer, GivesAClearErrorAndNoClusters) {
    const auto response = responseWithBody(GetParam().body);
    ASSERT_TRUE(response->error());
    EXPECT_EQ(response->error()->domain(), kHostsAPIErrorDomain);
    EXPECT_EQ(response->error()->code(), kHostsAPIMalformedAnswer);
    EXPECT_NE(response->error()->localizedDescription().find("The hosts API answer was refused"),
              std::string::npos);
    EXPECT_TRUE(response->clusters().empty());
}

// Refused cases cover a non-JSON body, an empty body, an object instead of an array, a non-object
// element, and names or hosts that are missing, of the wrong type or empty; the last host has 254
// characters, one more than a DNS name can hold in text form.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedAnswer,
    ::testing::Values(RefusedCase{"NotJson", "<html>busy</html>"}, RefusedCase{"Empty", ""},
                      RefusedCase{"AnObject", R"({"clusters": []})"},
                      RefusedCase{"ElementNotAnObject", R"([{"name": "a", "hosts": ["h"]}, "b"])"},
                      RefusedCase{"NameMissing", R"([{"hosts": ["h"]}])"},
                      RefusedCase{"NameNotText", R"([{"name": 7, "hosts": ["h"]}])"},
                      RefusedCase{"HostsNotAnArray", R"([{"name": "a", "hosts": "h"}])"},
                      RefusedCase{"HostNotText", R"([{"name": "a", "hosts": ["h", null]}])"},
                      RefusedCase{"HostEmpty", R"([{"name": "a", "hosts": [""]}])"},
                      RefusedCase{"HostLongerThanAName", R"([{"name": "a", "hosts": [")" +
                                                             std::string(254, 'h') + R"("]}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three hundred clusters of 40 hosts each: the first kMaximumClusters clusters are kept, each with
// only its first kMaximumHostsPerCluster hosts, and droppedClusters counts the clusters left out.
TEST(HostsURLResponse, CapsClustersAndHostsKeepingTheServicesFirst) {
    const auto response = responseWithBody(clustersJson(300, 40));
    ASSERT_FALSE(response->error());
    ASSERT_EQ(response->clusters().size(), kMaximumClusters);
    EXPECT_EQ(response->droppedClusters(), 300 - kMaximumClusters);
    EXPECT_EQ(response->clusters().front().name(), "c-0");
    EXPECT_EQ(response->clusters().back().name(), "c-" + std::to_string(kMaximumClusters - 1));
    ASSERT_EQ(response->clusters().front().hosts().size(), kMaximumHostsPerCluster);
    EXPECT_EQ(response->clusters().front().hosts().back(),
              "0-" + std::to_string(kMaximumHostsPerCluster - 1));
}

// Reads the request body bytes as text, for exact comparisons.
std::string bodyText(const HostsURLRequest& request) {
    return std::string(request.body.begin(), request.body.end());
}

TEST(HostsURLRequest, PostsTheSetFieldsAsAFormToVersionTwoOfTheAPI) {
    testsupport::ScopedEnv root("VELT_SERVICE_ROOT", "https://service.example/");
    // TZ=UTC0 makes the offset 0, so the body can be compared exactly.
    testsupport::ScopedEnv zone("TZ", "UTC0");
    auto request = HostsURLRequest::request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://service.example/api/v2/vpn/hosts/");
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
              "application/x-www-form-urlencoded");
    EXPECT_FALSE(request->valueForHTTPHeaderField("Authorization"));
    // The request times out after 10 seconds.
    EXPECT_EQ(request->timeoutInterval.count(), 10.0);

    request->populateBody();
    // With no user fields set, only utcoffset and version are sent.
    EXPECT_EQ(bodyText(*request), "utcoffset=0&version=" + build());

    request->email = "a+b@example.com";
    // An empty region code is left out, just like one that was never set.
    request->regionCode = "";
    request->lat = 52.37;
    request->lon = -4.5;
    request->populateBody();
    // Fields appear in a fixed order: email, lat, lon, utcoffset, version; '+' and '@' are
    // percent-encoded as %2B and %40.
    EXPECT_EQ(bodyText(*request),
              "email=a%2Bb%40example.com&lat=52.37&lon=-4.5&utcoffset=0&version=" + build());
    request->regionCode = "eu";
    request->populateBody();
    // Surrounded by '&' on both sides, the region field lies between email and lat, not at either
    // end.
    EXPECT_NE(bodyText(*request).find("&region=eu&"), std::string::npos);
}

TEST(HostsURLRequest, IsRefusedWhileTheServiceRootIsInvalid) {
    testsupport::ScopedEnv root("VELT_SERVICE_ROOT", "not a url");
    // With an invalid root no request is built at all.
    EXPECT_FALSE(HostsURLRequest::request());
}

// A POSIX TZ value and its standard offset in seconds east of UTC.
struct ZoneCase {
    const char* name;
    const char* tz;
    long standardOffset;
};

class StandardOffset : public ::testing::TestWithParam<ZoneCase> {};

// One zone of each hemisphere: whatever the date, one of them keeps daylight-saving time, whose
// hour must not be counted.
TEST_P(StandardOffset, LeavesDaylightSavingTimeOut) {
    testsupport::ScopedEnv zone("TZ", GetParam().tz);
    EXPECT_EQ(standardUTCOffsetSeconds(), GetParam().standardOffset);
    testsupport::ScopedEnv root("VELT_SERVICE_ROOT", "https://service.example/");
    auto request = HostsURLRequest::request();
    ASSERT_TRUE(request);
    request->populateBody();
    EXPECT_NE(bodyText(*request).find("utcoffset=" + std::to_string(GetParam().standardOffset)),
              std::string::npos);
}

// POSIX TZ signs run west-positive, so EST5 is -5 h = -18000 s, AEST-10 is +10 h = 36000 s, and
// IST-5:30 is +5.5 h = 19800 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, StandardOffset,
    ::testing::Values(ZoneCase{"NorthernSummerTime", "EST5EDT,M3.2.0,M11.1.0", -18000},
                      ZoneCase{"SouthernSummerTime", "AEST-10AEDT,M10.1.0,M4.1.0/3", 36000},
                      ZoneCase{"NoDaylightSaving", "IST-5:30", 19800}),
    [](const auto& info) { return std::string(info.param.name); });

// Keeps every error and every packet the pinger reports, so tests can inspect them afterwards.
class RecordingPingDelegate : public SimplePingDelegate {
  public:
    void simplePingDidFailWithError(SimplePing&, const plat::Error& error) override {
        failures.push_back(error);
    }
    void simplePingDidFailToSendPacket(SimplePing&, const std::vector<std::uint8_t>& packet,
                                       const plat::Error& error) override {
        sendFailures.push_back(error);
        packets.push_back(packet);
    }
    std::vector<plat::Error> failures;
    std::vector<plat::Error> sendFailures;
    std::vector<std::vector<std::uint8_t>> packets;
};

TEST(SimplePing, TakesExactlyOneOfNameAndAddress) {
    const auto address = dataWithInet4SockaddrHost("192.0.2.1", 0);
    ASSERT_TRUE(address);
    // Neither a name nor an address, and both at once, are refused.
    EXPECT_FALSE(SimplePing::initWithHostName(std::nullopt, std::nullopt));
    EXPECT_FALSE(SimplePing::initWithHostName(std::string("h"), address));
    const auto byName = SimplePing::simplePingWithHostName("h.example");
    EXPECT_EQ(byName->hostName(), "h.example");
    EXPECT_FALSE(byName->hostAddress());
    // A pinger made from a name has no address until it resolves one, and its sequence numbers
    // start at 0.
    EXPECT_EQ(byName->nextSequenceNumber(), 0);
    EXPECT_EQ(SimplePing::simplePingWithHostAddress(*address)->hostAddress(), address);
}

// A raw socket sees every echo reply of the machine: pingers of one process that shared an
// identifier would take each other's replies. A thousand random draws would almost surely repeat
// one.
TEST(SimplePing, PingersAliveTogetherHaveDistinctIdentifiers) {
    // Every pinger stays alive until the end, so all 1000 identifiers are drawn while the others
    // still exist.
    std::vector<std::shared_ptr<SimplePing>> pingers;
    std::set<std::uint16_t> identifiers;
    for (int i = 0; i < 1000; ++i) {
        pingers.push_back(SimplePing::simplePingWithHostName("h.example"));
        identifiers.insert(pingers.back()->identifier());
    }
    EXPECT_EQ(identifiers.size(), pingers.size());
}

TEST(SimplePing, SendingWithoutASocketFailsWithBadDescriptorAndStillCountsUp) {
    // Obtains the run loop of the current thread before the pinger is used.
    plat::RunLoop::current();
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto pinger = SimplePing::simplePingWithHostName("h.example");
    pinger->setDelegate(delegate);
    // Sending before start() has no socket, so each send fails with EBADF and is reported to the
    // delegate synchronously.
    pinger->sendPingWithData();
    pinger->sendPingWithData();
    ASSERT_EQ(delegate->sendFailures.size(), 2u);
    EXPECT_EQ(delegate->sendFailures[0].domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(delegate->sendFailures[0].code(), EBADF);
    // Bytes 6 and 7 of an ICMP echo header hold the sequence number in big-endian order, so byte 7
    // of the second packet is 1.
    EXPECT_EQ(delegate->packets[1][7], 1);  // the second request's sequence number
    // Failed sends still advance the sequence number: two sends leave it at 2.
    EXPECT_EQ(pinger->nextSequenceNumber(), 2);
}

// Names that resolve without asking a name server: one with only an IPv6 address, and one the
// resolver refuses.
TEST(SimplePing, ResolutionFailuresAreHostErrors) {
    plat::RunLoop::main();
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto onlyIPv6 = SimplePing::simplePingWithHostName("2001:db8::1");
    onlyIPv6->setDelegate(delegate);
    onlyIPv6->start();
    // Resolution reports its failure asynchronously, so the loop is run until the delegate hears
    // it.
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->failures.size() == 1; }));
    EXPECT_EQ(delegate->failures[0].domain(), kCFErrorDomainCFNetwork);
    EXPECT_EQ(delegate->failures[0].code(), kCFHostErrorHostNotFound);
    EXPECT_FALSE(onlyIPv6->isRunning());

    auto refused = SimplePing::simplePingWithHostName("");
    refused->setDelegate(delegate);
    refused->start();
    ASSERT_TRUE(testsupport::runUntil([&] { return delegate->failures.size() == 2; }));
    EXPECT_EQ(delegate->failures[1].domain(), kCFErrorDomainCFNetwork);
    EXPECT_EQ(delegate->failures[1].code(), kCFHostErrorUnknown);
    const auto& info = delegate->failures[1].userInfo();
    // The resolver's own error code, EAI_NONAME, travels in userInfo under
    // kCFGetAddrInfoFailureKey, while the error code itself is kCFHostErrorUnknown.
    ASSERT_TRUE(info.count(kCFGetAddrInfoFailureKey));
    EXPECT_EQ(info.at(kCFGetAddrInfoFailureKey), plat::Value(std::int64_t{EAI_NONAME}));
}

TEST(SimplePing, RefusesAnIPv6AddressAsUnsupported) {
    auto delegate = std::make_shared<RecordingPingDelegate>();
    auto pinger =
        SimplePing::simplePingWithHostAddress(*dataWithInet6SockaddrHost("2001:db8::1", 0));
    pinger->setDelegate(delegate);
    pinger->start();
    // An IPv6 address is refused inside start() itself, so no loop needs to run before the failure
    // is checked.
    ASSERT_EQ(delegate->failures.size(), 1u);
    EXPECT_EQ(delegate->failures[0].domain(), plat::kPOSIXErrorDomain);
    EXPECT_EQ(delegate->failures[0].code(), EPROTONOSUPPORT);
    EXPECT_FALSE(pinger->isRunning());
}

}  // namespace
}  // namespace velt
