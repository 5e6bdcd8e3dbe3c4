// The HTTP client against the loopback HTTPS service fixture.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixture/main_loop.h"
#include "fixture/service_server.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "testsupport/context_switches.h"
#include "testsupport/loopback.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace plat::http {
namespace {

using namespace std::chrono_literals;

// What one dataTask completion delivered, copied out so the test can check it after the loop
// stops. `done` stays false if the loop gave up waiting.
struct Outcome {
    bool done = false;
    // Taken inside the completion: whether it ran on the main run loop's thread.
    bool onMainThread = false;
    std::optional<Response> response;
    Data data;
    std::optional<Error> error;
};

class SessionTest : public ::testing::Test {
  protected:
    // VELT_CA_FILE is cleared before each test. Otherwise a value left in the environment could
    // change which authority a session without a caFile trusts.
    void SetUp() override {
        RunLoop::main();
        ::unsetenv("VELT_CA_FILE");
    }

    // A configuration whose caFile is the fixture server's own authority. Its sessions accept that
    // server's certificate and, as the untrusted-certificate cases show, refuse a server of
    // another authority.
    Configuration trusting() const {
        Configuration configuration;
        configuration.caFile = server.caFile();
        return configuration;
    }

    // Starts `request` in `session` and serves the main loop until its completion ran.
    Outcome run(Session& session, Request request) {
        // Shared with the completion. If the wait below times out, a completion that runs later
        // still writes into live storage and not into this frame.
        auto outcome = std::make_shared<Outcome>();
        session.dataTask(std::move(request),
                         [outcome](std::optional<Response> r, Data d, std::optional<Error> e) {
                             outcome->done = true;
                             outcome->onMainThread = RunLoop::main().isCurrent();
                             outcome->response = std::move(r);
                             outcome->data = std::move(d);
                             outcome->error = std::move(e);
                         });
        // EXPECT and not ASSERT, because the function returns a value. On a timeout the copy
        // returned has done false, and the caller's own checks fail.
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome->done; }));
        return *outcome;
    }

    static Request get(std::string url) {
        Request request;
        request.url = std::move(url);
        return request;
    }

    static std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

    // A fresh server per test, so routes and request counts never carry over between tests.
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

TEST_F(SessionTest, ALaterConnectionToTheServerResumesTheTLSSessionOfAnEarlierOne) {
    server.respond("GET", "/hello", 200, "{}");
    // The server ends each connection after one answer: every request is a connection of its
    // own, from a session of its own (as the application's managers make them).
    for (int i = 0; i < 3; ++i) {
        // A new session each time, so no connection is reused; the resumption seen below must come
        // from TLS session state kept across sessions.
        auto outcome = run(*Session::create(trusting()), get(server.url("/hello")));
        ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
        ASSERT_TRUE(outcome.response);
        EXPECT_EQ(outcome.response->statusCode, 200);
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // The first connection has nothing to resume; the later two reuse its TLS session.
    EXPECT_FALSE(seen[0].resumedTLSSession);
    EXPECT_TRUE(seen[1].resumedTLSSession);
    EXPECT_TRUE(seen[2].resumedTLSSession);

    // A session that trusts another authority gets no resumed way around its own check.
    const fixture::ServiceServer stranger;
    Configuration other;
    other.caFile = stranger.caFile();
    // Same server, but this session trusts only the stranger's authority, so its handshake is
    // refused despite the cached TLS session.
    const auto refused = run(*Session::create(other), get(server.url("/hello")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code(), kURLErrorServerCertificateUntrusted);
    // Still 3: the refused connection never got as far as sending a request.
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(SessionTest, AnErrorStatusIsAResponseNotAnError) {
    auto session = Session::create(trusting());
    // No route answers /missing, and the 404 comes back as a response with no error.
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
    // A lower-case name that must replace the session's X-Both, so header names are matched
    // regardless of case.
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
    // Exactly one X-Both arrived, and it carries the request's value.
    EXPECT_EQ(seen[0].headers.count("X-Both"), 1u);
    EXPECT_EQ(seen[0].headers.find("X-Both")->second, "request");
}

TEST_F(SessionTest, RedirectsAreFollowedAndTheFinalUrlReported) {
    // The redirect target is on the same server, so the final URL and the body come from /new.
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
    // Session::shared() is given no caFile here, so it can only accept the fixture's certificate
    // through VELT_CA_FILE.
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

// Each case sets up the condition that produces its code. The gate stays shared with the /slow
// handler so it can be released after the request has given up.
TEST_P(TransportErrorTest, MapsToTheUrlLoadingCode) {
    const auto& c = GetParam();
    std::unique_ptr<fixture::ServiceServer> other;
    Request request;
    auto gate = std::make_shared<fixture::Gate>();
    switch (c.code) {
        case kURLErrorCannotConnectToHost:
            // A loopback port with nothing listening, so the connection is refused.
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
            // Names under .invalid never resolve. The 5 s limit keeps a slow failed lookup from
            // holding the test for the default interval.
            request.timeoutInterval = Seconds(5);
            break;
        case kURLErrorTimedOut:
            server.route("GET", "/slow", [gate](const httplib::Request&, httplib::Response& r) {
                // The handler blocks until the gate opens, so no answer arrives within the 1 s
                // interval.
                gate->waitInHandler();
                r.status = 200;
            });
            request = get(server.url("/slow"));
            request.timeoutInterval = Seconds(1);
            break;
        case kURLErrorUnsupportedURL:
            // A scheme the client does not fetch.
            request = get("file:///etc/hostname");
            break;
        case kURLErrorBadURL:
            // A space inside the path makes the URL malformed.
            request = get("https://127.0.0.1/a b");
            break;
        default:
            // FAIL() returns from the test body, so an unknown code never reaches the request
            // below.
            FAIL() << "no set-up for " << c.code;
    }
    auto session = Session::create(trusting());
    auto outcome = run(*session, request);
    // Releases the handler still blocked in the IdleServer case once the client has timed out, so
    // the server can finish with it.
    gate->open();
    EXPECT_FALSE(outcome.response);
    EXPECT_TRUE(outcome.data.empty());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), kURLErrorDomain);
    // On a wrong code, the error's detail entry is printed to show the underlying reason.
    EXPECT_EQ(outcome.error->code(), c.code)
        << outcome.error->userInfo().find(kURLErrorDetailKey)->second.description();
    // The failing-URL entry carries the URL exactly as it was requested.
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

// A server that keeps a request alive with one byte now and then: the whole exchange still ends
// within its bound, whether the request's interval or the session's sets it.
struct DeadlineCase {
    const char* name;
    Seconds requestInterval;
    Seconds resourceInterval;
};

class WholeExchangeDeadlineTest : public SessionTest,
                                  public ::testing::WithParamInterface<DeadlineCase> {};

TEST_P(WholeExchangeDeadlineTest, ATricklingAnswerTimesOutWithinTheBound) {
    const auto& c = GetParam();
    fixture::ServiceServer::Failure trickle;
    // A byte every 100 ms keeps any single read from waiting long enough to time out; only a limit
    // on the whole exchange ends it.
    trickle.trickle = 100ms;
    server.script("GET", "/trickle", trickle);
    Configuration configuration = trusting();
    configuration.timeoutIntervalForResource = c.resourceInterval;
    auto session = Session::create(configuration);
    Request request = get(server.url("/trickle"));
    request.timeoutInterval = c.requestInterval;
    // The tighter limit governs: 1.5 s against 60 s gives 1.5 s.
    const Seconds bound = std::min(c.requestInterval, c.resourceInterval);

    auto outcome = std::make_shared<Outcome>();
    const auto started = std::chrono::steady_clock::now();
    session->dataTask(request, [outcome](std::optional<Response> r, Data, std::optional<Error> e) {
        outcome->done = true;
        outcome->response = std::move(r);
        outcome->error = std::move(e);
    });
    // Far less than the trickle's own 60 s, far more than the bound.
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return outcome->done; }, 20s));
    const Seconds took = std::chrono::steady_clock::now() - started;
    // For a 1.5 s bound the exchange ends no earlier than 1.35 s, so the limit did not fire early,
    // and before 6.5 s.
    EXPECT_GE(took.count(), bound.count() * 0.9);
    EXPECT_LT(took.count(), bound.count() + 5.0);
    EXPECT_FALSE(outcome->response);
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(outcome->error->code(), kURLErrorTimedOut);
}

// In the second case the request keeps its default interval, so the session's 1.5 s resource
// interval sets the bound when it is the smaller.
INSTANTIATE_TEST_SUITE_P(Bounds, WholeExchangeDeadlineTest,
                         ::testing::Values(DeadlineCase{"TheRequestsInterval", Seconds(1.5),
                                                        Seconds(60)},
                                           DeadlineCase{"TheSessionsResourceInterval",
                                                        kDefaultTimeoutInterval, Seconds(1.5)}),
                         [](const auto& info) { return std::string(info.param.name); });

class DownloadTest : public SessionTest {
  protected:
    // What a downloadTask completion delivered; location is the path of the file holding the body.
    struct Download {
        bool done = false;
        std::optional<Response> response;
        std::optional<std::string> location;
        std::optional<Error> error;
    };
    // Starts the download and serves the main loop for up to 20 s until its completion ran. The
    // shared Download outlives this frame if the completion comes later.
    Download download(Session& session, Request request, DownloadDestination destination) {
        auto outcome = std::make_shared<Download>();
        session.downloadTask(
            std::move(request), std::move(destination),
            [outcome](auto response, auto location, auto error) {
                *outcome = {true, std::move(response), std::move(location), std::move(error)};
            });
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome->done; }, 20s));
        return *outcome;
    }
    // Names of the files now in the download folder, used to see what a download left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            names.push_back(entry.path().filename());
        }
        return names;
    }
    testsupport::TempDir folder{"quillon-download"};
};

TEST_F(DownloadTest, TheBodyArrivesInAPrivateFileOfTheFolderThatTheCompletionOwns) {
    const std::string body(300 * 1024, 'x');
    server.respond("GET", "/big", 200, body, "application/octet-stream");
    // The destination's limit equals the body's size, 300 × 1024 = 307200 bytes, so an answer of
    // exactly the limit is accepted.
    auto outcome = download(*Session::create(trusting()), get(server.url("/big")),
                            {folder.path(), body.size()});
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    ASSERT_TRUE(outcome.location);
    EXPECT_EQ(std::filesystem::path(*outcome.location).parent_path(), folder.path());
    EXPECT_EQ(std::filesystem::file_size(*outcome.location), body.size());
    struct stat info {};
    ASSERT_EQ(::stat(outcome.location->c_str(), &info), 0);
    // Only the owner may read or write the downloaded file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file handed over is the folder's only entry; nothing else was left beside it.
    EXPECT_EQ(entries().size(), 1u);
}

TEST_F(DownloadTest, AFailedDownloadLeavesNoFileBehind) {
    server.respond("GET", "/big", 200, std::string(64 * 1024, 'x'), "application/octet-stream");
    fixture::ServiceServer::Failure drop;
    drop.drop = true;
    server.script("GET", "/dropped", drop);
    struct Row {
        const char* name;
        std::string path;
        std::optional<std::size_t> maximumSize;
        std::int64_t code;
    };
    // 64 × 1024 = 65536 bytes exceeds a limit of 1000, while the dropped answer fails mid-transfer
    // with no limit set. Either way no location is given and the folder is left empty.
    for (const Row& row :
         {Row{"over the destination's limit", "/big", 1000, kURLErrorDataLengthExceedsMaximum},
          Row{"dropped mid-answer", "/dropped", std::nullopt, kURLErrorNetworkConnectionLost}}) {
        auto outcome = download(*Session::create(trusting()), get(server.url(row.path)),
                                {folder.path(), row.maximumSize});
        EXPECT_FALSE(outcome.location) << row.name;
        ASSERT_TRUE(outcome.error) << row.name;
        EXPECT_EQ(outcome.error->code(), row.code) << row.name;
        EXPECT_EQ(entries(), std::vector<std::string>{}) << row.name;
    }

    // The session's own limit applies to downloads as well.
    Configuration limited = trusting();
    // No limit on the destination, so the session's 1000 bytes alone refuse the 64 KiB body.
    limited.maximumResponseSize = 1000;
    auto outcome =
        download(*Session::create(limited), get(server.url("/big")), {folder.path(), std::nullopt});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), kURLErrorDataLengthExceedsMaximum);
    EXPECT_EQ(entries(), std::vector<std::string>{});

    // A folder that does not exist: nothing is sent.
    const auto before = server.requestCount();
    outcome = download(*Session::create(trusting()), get(server.url("/big")),
                       {folder / "missing", std::nullopt});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), kURLErrorCannotCreateFile);
    // Unchanged: failing to create the file stops the download before anything is sent.
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(DownloadTest, ACancelledDownloadLeavesNoFileBehind) {
    fixture::ServiceServer::Failure trickle;
    trickle.trickle = 50ms;
    server.script("GET", "/trickle", trickle);
    bool done = false;
    std::optional<Error> error;
    auto task = Session::create(trusting())
                    ->downloadTask(get(server.url("/trickle")), {folder.path(), std::nullopt},
                                   [&](auto, auto location, auto e) {
                                       EXPECT_FALSE(location);
                                       error = std::move(e);
                                       done = true;
                                   });
    // The file exists while bytes come in.
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return entries().size() == 1; }));
    task->cancel();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return done; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kURLErrorCancelled);
    // The cancelled download's file is gone, and its completion had no location.
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(SessionTest, HeadersThatWouldBreakTheRequestLineAreRefusedBeforeSending) {
    server.respond("GET", "/hello", 200, "{}");
    // A CR LF inside a value would start a header of its own, and a space is not allowed in a
    // header name.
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
    // A method carrying a request line of its own and a CR LF is refused the same way.
    request.method = "GET /x HTTP/1.1\r\n";
    auto outcome = run(*Session::create(trusting()), request);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), kURLErrorBadURL);
    // None of the three refused requests reached the server.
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
    // The cancel comes only once the handler holds the request, so the request is known to be
    // running and not still queued.
    ASSERT_TRUE(gate->waitForArrival());
    task->cancel();
    // A second cancel of an already cancelled task must add no second completion.
    task->cancel();
    EXPECT_TRUE(fixture::runMainLoopUntil([&] { return calls > 0; }));
    // Unblocks the handler so the server can answer; the cancelled task must not report that
    // answer.
    gate->open();
    // The worker hands results over in order: once a later request has completed, a second
    // completion of the cancelled one would have arrived before it.
    server.respond("GET", "/hello", 200, "{}");
    auto later = run(*session, get(server.url("/hello")));
    EXPECT_TRUE(later.response);
    // Still one completion after the later request completed.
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
    // Cancels the running request and marks the session invalid at once, before any loop is
    // served.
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
    // The request on an invalidated session completes as cancelled without reaching the server.
    EXPECT_EQ(server.requestCount(), before);
}

TEST_F(SessionTest, TheSharedSessionCannotBeInvalidated) {
    // Invalidating the shared session is ignored; it stays usable for the rest of the process.
    Session::shared()->invalidateAndCancel();
    EXPECT_FALSE(Session::shared()->isInvalidated());
}

TEST_F(SessionTest, TheSynchronousFormBlocksItsCallerAndNeedsNoRunLoop) {
    server.respond("GET", "/hello", 200, "sync");
    auto session = Session::create(trusting());
    Result result;
    // A plain thread with no run loop served: the call returns only when the answer is in, and
    // join makes the result visible here.
    std::thread worker(
        [&] { result = session->sendSynchronousRequest(get(server.url("/hello"))); });
    worker.join();
    ASSERT_TRUE(result.response);
    EXPECT_EQ(result.response->statusCode, 200);
    EXPECT_EQ(text(result.data), "sync");

    // On the main thread too, without serving the main loop.
    auto closed = session->sendSynchronousRequest(
        get("https://127.0.0.1:" + std::to_string(fixture::closedLoopbackPort()) + "/"));
    // The closed port fails at once. The main thread, which serves no loop here, got its result
    // from the call alone.
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->code(), kURLErrorCannotConnectToHost);
}

TEST_F(SessionTest, ManyConcurrentRequestsAllCompleteOnce) {
    server.route("GET", "/echo", [](const httplib::Request& request, httplib::Response& r) {
        r.set_content(request.get_param_value("n"), "text/plain");
    });
    auto session = Session::create(trusting());
    constexpr int kCount = 24;
    // Indexed by request, so completions may come in any order while each body must still be its
    // own n.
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

TEST_F(SessionTest, AnIdleWorkerSleepsUntilARequestArrivesAndThenServesItAtOnce) {
    server.respond("GET", "/first", 200, "one");
    server.respond("GET", "/second", 200, "two");
    auto session = Session::create(trusting());
    // The first request makes the worker; its connection stays cached, which must not wake it.
    ASSERT_EQ(text(run(*session, get(server.url("/first"))).data), "one");

    // The worker is found by its thread name; run above has already made it.
    const auto worker = testsupport::threadNamed("velt-http");
    ASSERT_TRUE(worker) << "no thread named velt-http";
    // Settled: the worker has handed the answer over and gone back to sleep.
    std::optional<std::uint64_t> before;
    // Polls every 100 ms until two readings of the worker's voluntary context switches agree,
    // meaning it made none between them.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // Stores the new reading and keeps the old one. The first round has no old reading to
            // compare with, so at least two rounds are needed.
            const auto previous = std::exchange(before, testsupport::voluntarySwitchesIn(*worker));
            return before && previous == before;
        },
        testsupport::kWaitLimit, 100ms));
    // A measuring window, not a wait for an outcome: a worker that polls on a time-out wakes in it.
    std::this_thread::sleep_for(2s);
    // No voluntary switch in 2 s means the worker stayed blocked rather than waking on a timer.
    EXPECT_EQ(testsupport::voluntarySwitchesIn(*worker), before)
        << "the worker woke with nothing in flight";

    // Woken by the request alone: a lost wake-up would leave it asleep for ever, well past this
    // request's own time-out.
    auto request = get(server.url("/second"));
    // A 60 s limit, so a time-out cannot stand in for the wake-up: the request completes within
    // run's wait only if its arrival woke the worker.
    request.timeoutInterval = Seconds(60);
    const auto outcome = run(*session, std::move(request));
    EXPECT_FALSE(outcome.error);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(text(outcome.data), "two");
}

// A loopback listener that answers nothing: what a client sends, and when it lets go, seen raw.
class RawListener {
  public:
    // listenLoopback writes the chosen port into port_. port_ is declared before fd_, so its zero
    // is set first and is not written over afterwards.
    RawListener() : fd_(testsupport::listenLoopback(&port_)) {}
    bool listening() const { return fd_.get() >= 0; }
    std::string url(const std::string& scheme) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + "/hello";
    }
    // The next connection, waited for at most `limit`.
    UniqueFd accept(std::chrono::milliseconds limit = testsupport::kWaitLimit) const {
        pollfd ready{fd_.get(), POLLIN, 0};
        // No connection within the limit, or a failed poll: an empty UniqueFd, whose get() the
        // tests check to be negative.
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            return UniqueFd();
        }
        // SOCK_CLOEXEC keeps the accepted socket out of any child process.
        return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    std::uint16_t port_ = 0;
    UniqueFd fd_;
};

// What `fd` receives until the peer closes it (then `closed`), or until nothing more came for
// `limit`.
std::string receive(int fd, bool* closed, std::size_t atMost = 65536,
                    std::chrono::milliseconds limit = testsupport::kWaitLimit) {
    std::string got;
    *closed = false;
    // Stops once at least atMost bytes are in, after 10000 rounds, or when nothing arrives within
    // limit. A single read can add up to 4096 bytes, so the result may exceed atMost.
    for (int round = 0; round < 10000 && got.size() < atMost; ++round) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // 0 means the peer closed the connection. A negative result is an error and leaves closed
        // false.
        if (n <= 0) {
            *closed = n == 0;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(SessionTest, APreconnectionConnectsAndLetsGoWithoutSendingARequest) {
    RawListener listener;
    ASSERT_TRUE(listener.listening());
    auto session = Session::create(trusting());
    session->preconnect(listener.url("http"));
    const auto connection = listener.accept();
    ASSERT_GE(connection.get(), 0) << "the preconnection never connected";
    bool closed = false;
    // The preconnection sent nothing before closing, so receive returns empty with closed set.
    EXPECT_EQ(receive(connection.get(), &closed), "");
    EXPECT_TRUE(closed) << "the preconnection held its connection open";
}

TEST_F(SessionTest, AnHttpsPreconnectionStartsTheHandshakeAndAFailureOfItIsNoOnesConcern) {
    RawListener listener;
    ASSERT_TRUE(listener.listening());
    auto session = Session::create(trusting());
    session->preconnect(listener.url("https"));
    {
        const auto connection = listener.accept();
        ASSERT_GE(connection.get(), 0) << "the preconnection never connected";
        bool closed = false;
        // Reads until at least 3 bytes are in, enough for the record type and the version bytes.
        const std::string hello = receive(connection.get(), &closed, 3);
        ASSERT_GE(hello.size(), 3u);
        // A TLS handshake record (ClientHello), not the text of a request.
        EXPECT_EQ(static_cast<unsigned char>(hello[0]), 0x16);
        EXPECT_EQ(static_cast<unsigned char>(hello[1]), 0x03);
    }  // closed under the handshake: the preconnection fails, and reports it to nobody

    // The session's requests go on as before; the server sees only theirs.
    server.respond("GET", "/hello", 200, "after");
    // A second preconnection, to the working server, before a real request. The server records
    // only /hello, so the preconnection sent no request of its own.
    session->preconnect(server.url("/"));
    const auto outcome = run(*session, get(server.url("/hello")));
    ASSERT_FALSE(outcome.error) << outcome.error->localizedDescription();
    EXPECT_EQ(text(outcome.data), "after");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/hello");
}

TEST_F(SessionTest, AnInvalidatedSessionPreconnectsNowhere) {
    RawListener listener;
    ASSERT_TRUE(listener.listening());
    auto session = Session::create(trusting());
    session->invalidateAndCancel();
    // Made after invalidation; it must open no connection.
    session->preconnect(listener.url("http"));
    // A live session's preconnection arrives first on the same listener if the dead one made any.
    auto live = Session::create(trusting());
    live->preconnect(listener.url("http"));
    const auto first = listener.accept();
    ASSERT_GE(first.get(), 0);
    bool closed = false;
    EXPECT_EQ(receive(first.get(), &closed), "");
    EXPECT_TRUE(closed);
    // A 0 ms wait finds no second pending connection, so the invalidated session made none.
    EXPECT_LT(listener.accept(std::chrono::milliseconds(0)).get(), 0)
        << "the invalidated session connected";
}

}  // namespace
}  // namespace plat::http
