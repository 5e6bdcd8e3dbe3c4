// The HTTP client against the loopback HTTPS service fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fixture/main_loop.h"
#include "fixture/service_server.h"
#include "plat/http.h"
#include "plat/run_loop.h"

namespace plat::http {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    bool done = false;
    bool onMainThread = false;
    std::optional<Response> response;
    Data data;
    std::optional<Error> error;
};

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        RunLoop::main();
        ::unsetenv("VELT_CA_FILE");
    }

    Configuration trusting() const {
        Configuration configuration;
        configuration.caFile = server.caFile();
        return configuration;
    }

    // Starts `request` in `session` and serves the main loop until its completion ran.
    Outcome run(Session& session, Request request) {
        auto outcome = std::make_shared<Outcome>();
        session.dataTask(std::move(request),
                         [outcome](std::optional<Response> r, Data d, std::optional<Error> e) {
                             outcome->done = true;
                             outcome->onMainThread = RunLoop::main().isCurrent();
                             outcome->response = std::move(r);
                             outcome->data = std::move(d);
                             outcome->error = std::move(e);
                         });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome->done; }));
        return *outcome;
    }

    static Request get(std::string url) {
        Request request;
        request.url = std::move(url);
        return request;
    }

    static std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

    fixture::ServiceServer server;
};

TEST_F(SessionTest, A200AnswerArrivesOnTheMainThreadWithStatusHeadersAndBody) {
    server.respond("GET", "/hello", 200, R"({"a":1})");
    auto session = Session::create(trusting());
    auto outcome = run(*session, get(server.url("/hello")));
    EXPECT_TRUE(outcome.onMainThread);
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.response->mimeType(), "application/json");
    EXPECT_EQ(outcome.response->url, server.url("/hello"));
    EXPECT_EQ(text(outcome.data), R"({"a":1})");
}

TEST_F(SessionTest, AnErrorStatusIsAResponseNotAnError) {
    auto session = Session::create(trusting());
    auto outcome = run(*session, get(server.url("/missing")));
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 404);
}

TEST_F(SessionTest, MethodBodyAndHeadersReachTheServerAndRequestHeadersWinOverTheSessions) {
    server.respond("DELETE", "/items/7", 204, "");
    Configuration configuration = trusting();
    configuration.additionalHeaders = {{"X-Extra", "session"}, {"X-Both", "session"}};
    auto session = Session::create(configuration);
    Request request = get(server.url("/items/7"));
    request.method = "DELETE";
    request.headers = {{"x-both", "request"}};
    request.body = {'k', '=', 'v'};
    auto outcome = run(*session, request);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 204);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "DELETE");
    EXPECT_EQ(seen[0].body, "k=v");
    EXPECT_EQ(seen[0].headers.find("X-Extra")->second, "session");
    EXPECT_EQ(seen[0].headers.count("X-Both"), 1u);
    EXPECT_EQ(seen[0].headers.find("X-Both")->second, "request");
}

TEST_F(SessionTest, RedirectsAreFollowedAndTheFinalUrlReported) {
    server.route("GET", "/old", [this](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(server.url("/new"));
    });
    server.respond("GET", "/new", 200, "moved");
    auto session = Session::create(trusting());
    auto outcome = run(*session, get(server.url("/old")));
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    EXPECT_EQ(outcome.response->url, server.url("/new"));
    EXPECT_EQ(text(outcome.data), "moved");
}

TEST_F(SessionTest, TheCaFileComesFromTheEnvironmentWhenTheConfigurationNamesNone) {
    server.respond("GET", "/hello", 200, "{}");
    ::setenv("VELT_CA_FILE", server.caFile().c_str(), 1);
    auto outcome = run(*Session::shared(), get(server.url("/hello")));
    ::unsetenv("VELT_CA_FILE");
    EXPECT_FALSE(outcome.error);
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
}

struct TransportCase {
    const char* name;
    std::int64_t code;
};

class TransportErrorTest : public SessionTest,
                           public ::testing::WithParamInterface<TransportCase> {};

TEST_P(TransportErrorTest, MapsToTheUrlLoadingCode) {
    const auto& c = GetParam();
    std::unique_ptr<fixture::ServiceServer> other;
    Request request;
    auto gate = std::make_shared<fixture::Gate>();
    switch (c.code) {
        case kURLErrorCannotConnectToHost:
            request =
                get("https://127.0.0.1:" + std::to_string(fixture::closedLoopbackPort()) + "/");
            break;
        case kURLErrorServerCertificateUntrusted:
            // A server whose certificate authority this client does not trust.
            other = std::make_unique<fixture::ServiceServer>();
            other->respond("GET", "/hello", 200, "{}");
            request = get(other->url("/hello"));
            break;
        case kURLErrorCannotFindHost:
            request = get("https://no-such-host.invalid/");
            request.timeoutInterval = Seconds(5);
            break;
        case kURLErrorTimedOut:
            server.route("GET", "/slow", [gate](const httplib::Request&, httplib::Response& r) {
                gate->waitInHandler();
                r.status = 200;
            });
            request = get(server.url("/slow"));
            request.timeoutInterval = Seconds(1);
            break;
        case kURLErrorUnsupportedURL:
            request = get("file:///etc/hostname");
            break;
        case kURLErrorBadURL:
            request = get("https://127.0.0.1/a b");
            break;
        default:
            FAIL() << "no set-up for " << c.code;
    }
    auto session = Session::create(trusting());
    auto outcome = run(*session, request);
    gate->open();
    EXPECT_FALSE(outcome.response);
    EXPECT_TRUE(outcome.data.empty());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kURLErrorDomain);
    EXPECT_EQ(outcome.error->code(), c.code)
        << outcome.error->userInfo().find(kURLErrorDetailKey)->second.description();
    EXPECT_EQ(*outcome.error->userInfo().find(kURLErrorFailingURLKey)->second.asString(),
              request.url);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportErrorTest,
    ::testing::Values(TransportCase{"ClosedPort", kURLErrorCannotConnectToHost},
                      TransportCase{"UntrustedCertificate", kURLErrorServerCertificateUntrusted},
                      TransportCase{"UnknownHost", kURLErrorCannotFindHost},
                      TransportCase{"IdleServer", kURLErrorTimedOut},
                      TransportCase{"FileScheme", kURLErrorUnsupportedURL},
                      TransportCase{"BlankInUrl", kURLErrorBadURL}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, HeadersThatWouldBreakTheRequestLineAreRefusedBeforeSending) {
    server.respond("GET", "/hello", 200, "{}");
    for (auto [name, value] :
         {std::pair<std::string, std::string>{"X-Evil", "a\r\nX-Injected: 1"}, {"Bad Name", "v"}}) {
        auto request = get(server.url("/hello"));
        request.headers[name] = value;
        auto session = Session::create(trusting());
        auto outcome = run(*session, request);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), kURLErrorBadURL);
    }
    auto request = get(server.url("/hello"));
    request.method = "GET /x HTTP/1.1\r\n";
    auto outcome = run(*Session::create(trusting()), request);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), kURLErrorBadURL);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(SessionTest, CancellingARunningRequestCompletesItOnceAsCancelled) {
    auto gate = std::make_shared<fixture::Gate>();
    server.route("GET", "/slow", [gate](const httplib::Request&, httplib::Response& r) {
        gate->waitInHandler();
        r.status = 200;
    });
    auto session = Session::create(trusting());
    int calls = 0;
    std::optional<Error> error;
    auto task = session->dataTask(get(server.url("/slow")),
                                  [&](std::optional<Response> r, Data, std::optional<Error> e) {
                                      ++calls;
                                      EXPECT_FALSE(r);
                                      error = std::move(e);
                                  });
    ASSERT_TRUE(gate->waitForArrival());
    task->cancel();
    task->cancel();
    EXPECT_TRUE(fixture::runMainLoopUntil([&] { return calls > 0; }));
    gate->open();
    // The worker hands results over in order: once a later request has completed, a second
    // completion of the cancelled one would have arrived before it.
    server.respond("GET", "/hello", 200, "{}");
    auto later = run(*session, get(server.url("/hello")));
    EXPECT_TRUE(later.response);
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kURLErrorCancelled);
}

TEST_F(SessionTest, AnInvalidatedSessionCancelsItsRequestsAndStartsNoNewOnes) {
    auto gate = std::make_shared<fixture::Gate>();
    server.route("GET", "/slow", [gate](const httplib::Request&, httplib::Response& r) {
        gate->waitInHandler();
        r.status = 200;
    });
    auto session = Session::create(trusting());
    std::optional<Error> first;
    bool firstDone = false;
    session->dataTask(get(server.url("/slow")), [&](auto, auto, std::optional<Error> e) {
        first = std::move(e);
        firstDone = true;
    });
    ASSERT_TRUE(gate->waitForArrival());
    session->invalidateAndCancel();
    EXPECT_TRUE(session->isInvalidated());
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return firstDone; }));
    gate->open();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code(), kURLErrorCancelled);

    server.respond("GET", "/hello", 200, "{}");
    const auto before = server.requestCount();
    auto outcome = run(*session, get(server.url("/hello")));
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), kURLErrorCancelled);
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(SessionTest, TheSharedSessionCannotBeInvalidated) {
    Session::shared()->invalidateAndCancel();
    EXPECT_FALSE(Session::shared()->isInvalidated());
}

TEST_F(SessionTest, TheSynchronousFormBlocksItsCallerAndNeedsNoRunLoop) {
    server.respond("GET", "/hello", 200, "sync");
    auto session = Session::create(trusting());
    Result result;
    std::thread worker(
        [&] { result = session->sendSynchronousRequest(get(server.url("/hello"))); });
    worker.join();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(text(result.data), "sync");

    // On the main thread too, without serving the main loop.
    auto closed = session->sendSynchronousRequest(
        get("https://127.0.0.1:" + std::to_string(fixture::closedLoopbackPort()) + "/"));
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->code(), kURLErrorCannotConnectToHost);
}

TEST_F(SessionTest, ManyConcurrentRequestsAllCompleteOnce) {
    server.route("GET", "/echo", [](const httplib::Request& request, httplib::Response& r) {
        r.set_content(request.get_param_value("n"), "text/plain");
    });
    auto session = Session::create(trusting());
    constexpr int kCount = 24;
    std::vector<std::string> bodies(kCount);
    int done = 0;
    for (int i = 0; i < kCount; ++i) {
        session->dataTask(get(server.url("/echo?n=" + std::to_string(i))),
                          [&, i](std::optional<Response>, Data d, std::optional<Error>) {
                              bodies[i] = text(d);
                              ++done;
                          });
    }
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done == kCount; }, 20s));
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(bodies[i], std::to_string(i));
    }
}

}  // namespace
}  // namespace plat::http
