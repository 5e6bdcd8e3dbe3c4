// The framework's transport against the loopback HTTPS fixture: addresses, request shapes, the
// response object and error of every outcome, the version header, and the framework's error
// texts.

#include <gtest/gtest.h>

#include "fixture/main_loop.h"
#include "fixture/service_server.h"
#include "plat/run_loop.h"
#include "qlnkit/QLKAPIManager.h"
#include "qlnkit/QLKAPIRequest.h"
#include "qlnkit/QLKErrors.h"
#include "qlnkit/QLKHTTPSession.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/DeviceCredentials.h"
#include "velt/base64.h"

namespace velt {
namespace {

// The bases are set once per process, so one server serves the whole suite.
fixture::ServiceServer* server = nullptr;

// Points the framework at the loopback fixture: the suite setup publishes the fixture's root
// address and CA file through the environment, and each test then gets the main run loop before it
// sends anything.
class Transport : public ::testing::Test {
  protected:
    // Passing 1 to setenv overwrites any value already in the environment, so the suite always
    // talks to this process's fixture server.
    static void SetUpTestSuite() {
        server = new fixture::ServiceServer();
        ::setenv("VELT_SERVICE_ROOT", server->rootURL().c_str(), 1);
        ::setenv("VELT_CA_FILE", server->caFile().c_str(), 1);
    }
    // The pointer is cleared as well, so a later use of url() fails on null rather than reaching a
    // deleted server.
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { plat::RunLoop::main(); }
};

// Records what the hooks saw.
class Recording : public QLKAPIResponse {
  public:
    // Each counter counts the calls to its hook. A response can leave both at zero, as the
    // NoContent, NotJSON and Scalar rows of the answer table expect.
    int objects = 0;
    int arrays = 0;

  protected:
    void populateWithJSONObject(const plat::Value::Dict&) override { ++objects; }
    void populateWithJSONArray(const plat::Value::Array&) override { ++arrays; }
};

// The status starts at -1, so a callback that never ran is told apart from a transport failure,
// which reports 0.
struct Outcome {
    bool done = false;
    bool onMain = false;
    std::shared_ptr<Recording> response;
    std::int64_t status = -1;
    std::optional<plat::Error> error;
};

// Sends the request and turns the main loop until the completion handler has run. A timeout is
// recorded as a failure, but the outcome is still returned with done left false.
Outcome send(QLKHTTPSession& session, plat::http::Request request) {
    Outcome outcome;
    session.sendAsynchronousRequest(
        std::move(request), QLKResponseClass::of<Recording>(),
        [&](std::shared_ptr<QLKAPIResponse> r, std::int64_t s, std::optional<plat::Error> e) {
            outcome.done = true;
            // Records whether the completion handler ran on the main loop; the table test requires
            // it.
            outcome.onMain = plat::RunLoop::main().isCurrent();
            // The static cast holds because the request asked for Recording through
            // QLKResponseClass::of<Recording>().
            outcome.response = std::static_pointer_cast<Recording>(r);
            outcome.status = s;
            outcome.error = std::move(e);
        });
    EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome.done; }));
    return outcome;
}

// The fixture's address is expected to parse, since the optional is dereferenced without a check.
plat::http::Url url(const std::string& path) {
    return *plat::http::Url::parse(server->url(path));
}

// Every row but the last two is built on the root base. The "../x" identifier comes out as
// "..%2Fx", so the slash stays inside one path segment. The last two rows are fixed addresses that
// ignore the base.
TEST_F(Transport, AddressesFollowTheBases) {
    const std::string base = server->rootURL();
    EXPECT_EQ(QLKVeltURL::veltAPIBaseURLString(), base);
    struct Row {
        std::optional<plat::http::Url> url;
        std::string expected;
    };
    for (const Row& row : {
             Row{QLKVeltURL::veltSiteSignUpURL(), base + "?s=signup"},
             Row{QLKVeltURL::veltSiteTweetForTwentyURL(), base + "tweet/promo/#osx"},
             Row{QLKVeltURL::veltSiteUpgradeURL(), base + "account/#upgrade"},
             Row{QLKVeltURL::anchorVerificationURLForNetworkID("abc"),
                 base + "api/client/networks/abc/anchor.cer"},
             Row{QLKVeltURL::anchorVerificationURLForNetworkID("../x"),
                 base + "api/client/networks/..%2Fx/anchor.cer"},
             Row{QLKVeltURL::deviceCertificatesURL(), base + "api/client/device/cert/"},
             Row{QLKVeltURL::mobileconfigVelt2CreateURL(), base + "api/v1/mobileconfig/create2/"},
             Row{QLKVeltURL::veltAPIURLWithVersion(2, "devices", URLQuery{{"a", "b"}}, "top"),
                 base + "api/v2/devices?a=b#top"},
             Row{QLKVeltURL::helpURLWithIdentifier("x"), base + "support/helplink?identifier=x"},
             Row{QLKVeltURL::veltNetworkTestURL(), "http://captive.quillon.example/test/"},
             Row{QLKVeltURL::quillonPasswordRecoveryURL(),
                 "https://app.quillon.example/accounts/pw/forgot/"},
         }) {
        // The expected text is streamed with the failure, so the row that produced no address can
        // be named.
        ASSERT_TRUE(row.url) << row.expected;
        EXPECT_EQ(row.url->string(), row.expected);
    }
    // A blank in a query makes no valid address.
    EXPECT_FALSE(QLKVeltURL::helpURLWithIdentifier("a b"));
}

// The answer depends on how many earlier calls there were. Exactly four of the first five calls
// say yes, and a sixth says no, so another caller earlier in the process would change the count.
TEST_F(Transport, FiveLooksForAlternatesAnswerYesFourTimes) {
    int yes = 0;
    for (int i = 0; i < 5; ++i) {
        yes += QLKVeltURL::hasAlternateUrls() ? 1 : 0;
    }
    EXPECT_EQ(yes, 4);
    EXPECT_FALSE(QLKVeltURL::hasAlternateUrls());
}

TEST_F(Transport, RequestsCarryTheFormTypeAndBasicAuthorizationOnlyWithBothValues) {
    // The credentials need both the device ID and the auth token before an Authorization header is
    // added; idOnly lacks the token.
    DeviceCredentials both("X ID", "X Token");
    both.setDeviceID("dev");
    both.setAuthToken("tok");
    DeviceCredentials idOnly("Y ID", "Y Token");
    idOnly.setDeviceID("dev");

    // Each request is handed to a unique_ptr at once, so both are freed when their loop pass ends.
    for (auto* request : {new QLKAPIRequest(QLKAPIRequest::initGETWithURL(url("/"), &both)),
                          new QLKAPIRequest(QLKAPIRequest::initDELETEWithURL(url("/"), &both))}) {
        std::unique_ptr<QLKAPIRequest> owned(request);
        EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"),
                  "application/x-www-form-urlencoded");
        EXPECT_TRUE(request->body.empty());
        // The expected value is "Basic " followed by the base64 of the device ID and token joined
        // by a colon, here "dev:tok".
        EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"),
                  "Basic " +
                      base64Encoding(std::vector<std::uint8_t>{'d', 'e', 'v', ':', 't', 'o', 'k'}));
    }
    // Without a token, or with no credentials at all, no Authorization header is added.
    EXPECT_FALSE(
        QLKAPIRequest::initPOSTWithURL(url("/"), &idOnly).valueForHTTPHeaderField("Authorization"));
    EXPECT_FALSE(
        QLKAPIRequest::initPOSTWithURL(url("/"), nullptr).valueForHTTPHeaderField("Authorization"));

    QLKAPIRequest post = QLKAPIRequest::initPOSTWithURL(url("/"), nullptr);
    post.setBodyWithParameters(URLQuery{{"email", "a b&c=d"}});
    // Worked example: in "a b&c=d" the '&' becomes %26 and the '=' becomes %3D, while the blank
    // stays as it is.
    EXPECT_EQ(std::string(post.body.begin(), post.body.end()), "email=a b%26c%3Dd");
    EXPECT_TRUE(
        post.setBodyWithParameters(URLQuery{{"n", "caf\xc3\xa9"}}, StringEncoding::ISOLatin1));
    EXPECT_EQ(post.body, (plat::http::Data{'n', '=', 'c', 'a', 'f', 0xe9}));
    EXPECT_FALSE(post.setBodyWithParameters(URLQuery{{"n", "caf\xc3\xa9"}}, StringEncoding::ASCII));
}

// One row of the table: the name becomes both the request path and the test name, and the fields
// after status are what the response object and error must show.
struct Answer {
    const char* name;
    int status;
    std::string body;
    // Expected.
    bool hasError;
    bool errorsFilled;
    int objects;
    int arrays;
};

class Answers : public Transport, public ::testing::WithParamInterface<Answer> {};

TEST_P(Answers, EveryOutcomeGivesAResponseObjectStatusAndError) {
    const Answer& a = GetParam();
    const std::string path = std::string("/answer/") + a.name;
    // The fixture is told to answer this path with the row's status and body before the request
    // goes out.
    server->respond("GET", path, a.status, a.body);
    const Outcome outcome = send(QLKHTTPSession::qlkSession(), QLKAPIRequest(url(path), nullptr));
    EXPECT_TRUE(outcome.onMain);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.status, a.status);
    EXPECT_EQ(outcome.error.has_value(), a.hasError);
    if (a.hasError) {
        // The error carries the HTTP status and the raw response under HTTPErrorResponseKey.
        EXPECT_TRUE(isHttpStatus(*outcome.error, a.status));
        EXPECT_TRUE(outcome.error->userInfo().count(HTTPErrorResponseKey));
    }
    // errors() is filled only when "errors" is a JSON object. The null and array rows leave it
    // empty.
    EXPECT_EQ(outcome.response->errors().has_value(), a.errorsFilled);
    EXPECT_EQ(outcome.response->objects, a.objects);
    EXPECT_EQ(outcome.response->arrays, a.arrays);
    EXPECT_EQ(std::string(outcome.response->data().begin(), outcome.response->data().end()),
              a.body);
}

// Status and parsing are separate: 401 fills both the error and errors(), while 500 with HTML
// gives an error but runs no hook. A top-level scalar such as 42 runs neither hook, and a "$data"
// key is parsed as an ordinary object member.
INSTANTIATE_TEST_SUITE_P(
    Table, Answers,
    ::testing::Values(
        Answer{"NullErrors", 200, R"({"errors": null})", false, false, 1, 0},
        Answer{"ObjectErrors", 200, R"({"errors": {"email": []}})", false, true, 1, 0},
        Answer{"ArrayErrors", 200, R"({"errors": [1]})", false, false, 1, 0},
        Answer{"Array", 200, R"([1, 2])", false, false, 0, 1},
        Answer{"TaggedNamesArePlain", 200, R"({"$data": "AA=="})", false, false, 1, 0},
        Answer{"NoContent", 204, "", false, false, 0, 0},
        Answer{"Unauthorized", 401, R"({"errors": {"auth": "no"}})", true, true, 1, 0},
        Answer{"NotJSON", 500, "<html>", true, false, 0, 0},
        Answer{"Scalar", 200, "42", false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A port with nothing listening makes the connection fail. Status 0 and the URL-domain error come
// through unchanged, and a response object still arrives with no HTTP response and no data.
TEST_F(Transport, TransportFailuresPassUnchangedWithStatusZero) {
    const std::string closed =
        "https://127.0.0.1:" + std::to_string(fixture::closedLoopbackPort()) + "/";
    Outcome outcome =
        send(QLKHTTPSession::qlkSession(), QLKAPIRequest(*plat::http::Url::parse(closed), nullptr));
    EXPECT_EQ(outcome.status, 0);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), plat::http::kURLErrorDomain);
    EXPECT_EQ(outcome.error->code(), plat::http::kURLErrorCannotConnectToHost);
    EXPECT_FALSE(outcome.response->httpResponse());
    EXPECT_TRUE(outcome.response->data().empty());

    // An answer beyond the API session's limit is refused, not held in memory.
    server->respond("GET", "/huge", 200, std::string(5 * 1024 * 1024, ' '));
    outcome = send(QLKHTTPSession::qlkSession(), QLKAPIRequest(url("/huge"), nullptr));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), plat::http::kURLErrorDataLengthExceedsMaximum);
}

// Both requests go to the same path, so they are told apart by arrival order. The API session's
// request is second to last, because send waits for it to finish before the shared-session request
// starts.
TEST_F(Transport, OnlyTheAPISessionSendsTheVersionHeader) {
    server->respond("GET", "/v", 200, "{}");
    send(QLKHTTPSession::qlkSession(), QLKAPIRequest(url("/v"), nullptr));
    bool done = false;
    QLKHTTPSession::sendAsynchronousRequestInSharedSession(QLKAPIRequest(url("/v"), nullptr),
                                                           QLKResponseClass::of<QLKAPIResponse>(),
                                                           [&](auto, auto, auto) { done = true; });
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }));
    const auto requests = server->requests();
    // At least two requests must have been recorded before indexing from the end.
    ASSERT_GE(requests.size(), 2u);
    const auto& api = requests[requests.size() - 2].headers;
    const auto& shared = requests.back().headers;
    ASSERT_EQ(api.count("X-Velt-API-Version"), 1u);
    EXPECT_EQ(api.find("X-Velt-API-Version")->second, "7554-45-80");
    EXPECT_EQ(shared.count("X-Velt-API-Version"), 0u);
}

// The blocking call still returns a response object for a 404, and it fills the error
// out-parameter with that status.
TEST_F(Transport, TheSynchronousFormBlocksUntilTheAnswer) {
    server->respond("GET", "/sync", 404, "{}");
    std::optional<plat::Error> error;
    auto response = QLKHTTPSession::sendSynchronousRequestInNewSession(
        QLKAPIRequest(url("/sync"), nullptr), QLKResponseClass::of<QLKAPIResponse>(), &error);
    ASSERT_TRUE(response);
    ASSERT_TRUE(error);
    EXPECT_TRUE(isHttpStatus(*error, 404));
}

TEST_F(Transport, TheFrameworksErrorTextsAreBranded) {
    // The brand name is set on the shared manager, so later tests in the process see it too.
    QLKAPIManager::sharedManager().setBrandName("Quillon");
    EXPECT_EQ(qlkErrorWithCode(9).localizedDescription(),
              "The certificate for www.quillon.example is invalid.");
    EXPECT_EQ(qlkErrorWithCode(9).localizedRecoverySuggestion(),
              "It's likely that your configured DNS server is sending a bad response. Try "
              "visiting https://www.quillon.example/ in a web browser.");
    EXPECT_EQ(qlkErrorWithCode(5).localizedRecoverySuggestion(),
              "The Quillon client may have been modified or corrupted. Please download a new copy "
              "from https://www.quillon.example/.");
    // With an unknown code (-1), the texts passed in are replaced by the generic branded
    // description.
    EXPECT_EQ(qlkErrorWithCode(-1, "Certificates request failed", "Please try again later.")
                  .localizedDescription(),
              "Quillon encountered an unknown error.");
    // For 401 the description passed in is kept as given.
    EXPECT_EQ(qlkErrorWithCode(401, "An Error Has Occurred", "x").localizedDescription(),
              "An Error Has Occurred");
    // The invalid-executable error is the framework error with code 5, whose recovery text is
    // checked above.
    EXPECT_TRUE(isVeltErrorWithCode(qlkInvalidExecutableErrorForPath("/p"), 5));
}

}  // namespace
}  // namespace velt
