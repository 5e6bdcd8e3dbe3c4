// The three forms of SimpleHTTPSession against the loopback HTTPS service fixture.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "fixture/main_loop.h"
#include "fixture/service_server.h"
#include "plat/queues.h"
#include "plat/run_loop.h"
#include "velt/LegacyVeltURL.h"
#include "velt/MutableClientAPIRequest.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/VeltErrors.h"

namespace velt {
namespace {

using plat::http::kURLErrorDomain;

// Records whatever the session reports; both callbacks bump the same counter, so a count of 1
// after a run shows that exactly one of the two was called, whichever it was.
class RecordingDelegate : public SimpleHTTPSessionDelegate {
  public:
    void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession&,
                                             std::shared_ptr<SimpleHTTPResponse> r) override {
        ++calls;
        response = std::move(r);
    }
    void simpleHTTPSessionDidFailWithError(SimpleHTTPSession&, const plat::Error& e,
                                           std::int64_t s) override {
        ++calls;
        error = e;
        status = s;
    }
    int calls = 0;
    std::shared_ptr<SimpleHTTPResponse> response;
    std::optional<plat::Error> error;
    // Stays -1 until the failure callback runs; the cases that get no HTTP answer expect it to be
    // set to 0.
    std::int64_t status = -1;
};

// Overrides only the success callback, so a failure goes to the base class's handling and is never
// counted here.
class OnlySuccessDelegate : public SimpleHTTPSessionDelegate {
  public:
    void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession&,
                                             std::shared_ptr<SimpleHTTPResponse>) override {
        ++calls;
    }
    int calls = 0;
};

// Counts the network-activity hooks, so a test knows when a delegate-form run is over.
class CountingSession : public SimpleHTTPSession {
  public:
    using SimpleHTTPSession::SimpleHTTPSession;
    // Bumped by the protected hooks below; the tests poll `finished` to learn that a delegate-form
    // run is over.
    int begun = 0;
    int finished = 0;

  protected:
    void didBeginNetworkActivity() override { ++begun; }
    void didFinishNetworkActivity() override { ++finished; }
};

// Filled in by the completion handler that waitAsync builds; `done` is what the main-loop wait
// polls.
struct AsyncOutcome {
    bool done = false;
    // Records whether the handler ran on the main run loop's thread; the asynchronous form is
    // expected to report there.
    bool onMainThread = false;
    std::shared_ptr<SimpleHTTPResponse> response;
    std::int64_t status = -1;
    std::optional<plat::Error> error;
};

class SimpleHTTPSessionTest : public ::testing::Test {
  protected:
    // Touches the main run loop before any request is made, then points the client at this
    // fixture's CA file and root URL; the overwrite flag 1 replaces values left by an earlier
    // test.
    void SetUp() override {
        plat::RunLoop::main();
        ::setenv("VELT_CA_FILE", server.caFile().c_str(), 1);
        ::setenv("VELT_SERVICE_ROOT", server.rootURL().c_str(), 1);
    }
    // Opening the gate lets any handler still blocked in waitInHandler() return, so the server can
    // shut down after this without hanging.
    void TearDown() override {
        gate.open();
        ::unsetenv("VELT_CA_FILE");
        ::unsetenv("VELT_SERVICE_ROOT");
    }

    // Only the URL is set; method, headers and body keep the request's defaults.
    static plat::http::Request get(std::string url) {
        plat::http::Request request;
        request.url = std::move(url);
        return request;
    }

    // Serves the main loop until the handler made by `start` ran.
    static AsyncOutcome waitAsync(
        const std::function<void(SimpleHTTPSession::CompletionHandler)>& start) {
        // The handler holds the outcome by shared_ptr, so if the wait below times out and the
        // handler runs later, it still writes into live memory rather than into this frame.
        auto outcome = std::make_shared<AsyncOutcome>();
        start([outcome](std::shared_ptr<SimpleHTTPResponse> r, std::int64_t s,
                        std::optional<plat::Error> e) {
            outcome->done = true;
            outcome->onMainThread = plat::RunLoop::main().isCurrent();
            outcome->response = std::move(r);
            outcome->status = s;
            outcome->error = std::move(e);
        });
        // EXPECT rather than ASSERT because the function returns a value; on timeout the caller
        // gets an outcome whose `done` is false and whose response is null.
        EXPECT_TRUE(fixture::runMainLoopUntil([&] { return outcome->done; }));
        return *outcome;
    }

    // The route's handler blocks until the gate opens, which keeps a request in flight so a test
    // can cancel or destroy a session meanwhile.
    void routeSlow(const std::string& path) {
        server.route("GET", path, [this](const httplib::Request&, httplib::Response& r) {
            gate.waitInHandler();
            r.status = 200;
        });
    }

    // Declared first so it outlives the server: a handler still leaving waitInHandler() must not
    // touch a destroyed gate.
    fixture::Gate gate;
    fixture::ServiceServer server;
};

enum class Target { Json, ErrorsMember, NotFound, ClosedPort, Untrusted };

// One row drives all three parameterised tests; each form reads the fields it needs.
struct FormCase {
    const char* name;
    Target target;
    bool success;
    const char* errorDomain;  // delegate and asynchronous forms; nullptr: no error
    std::int64_t errorCode;
    // Status the delegate and asynchronous forms report on failure; 0 where no HTTP answer came
    // back at all.
    std::int64_t status;
    // Whether the parsed body has an `errors` member; true both for the 200 answer that carries
    // one and for the 404 answer, whose body also has one.
    bool hasErrorsMember;
    std::int64_t syncHTTPCode;  // synchronous form's HTTP error code; -1: no error
};

class ThreeFormsTest : public SimpleHTTPSessionTest,
                       public ::testing::WithParamInterface<FormCase> {
  protected:
    // Registers the route the case needs and returns its URL; the closed-port case gets a loopback
    // URL with nothing listening, and the untrusted case a second server that is not the one whose
    // CA file SetUp configured.
    std::string urlFor(Target target) {
        switch (target) {
            case Target::Json:
                server.respond("GET", "/api/status", 200, R"({"status":"ok"})");
                return server.url("/api/status");
            case Target::ErrorsMember:
                server.respond("GET", "/api/status", 200, R"({"errors":{"email":"taken"}})");
                return server.url("/api/status");
            case Target::NotFound:
                server.respond("GET", "/api/gone", 404, R"({"errors":"nope"})");
                return server.url("/api/gone");
            case Target::ClosedPort:
                return "https://127.0.0.1:" + std::to_string(fixture::closedLoopbackPort()) + "/";
            case Target::Untrusted:
                stranger = std::make_unique<fixture::ServiceServer>();
                stranger->respond("GET", "/api/status", 200, "{}");
                return stranger->url("/api/status");
        }
        // Not reached, since every enumerator returns above; it keeps the function from ending
        // without a return value.
        return {};
    }

    // Kept as a member so the second server keeps answering until the test ends.
    std::unique_ptr<fixture::ServiceServer> stranger;
};

TEST_P(ThreeFormsTest, DelegateFormReportsOnTheMainThreadByItsRules) {
    const auto& c = GetParam();
    auto delegate = std::make_shared<RecordingDelegate>();
    CountingSession session;
    // The final `true` starts the request at once, so the begin hook has already run by the next
    // two checks, before the main loop has been served.
    session.setupRequest(get(urlFor(c.target)), delegate, true);
    EXPECT_TRUE(session.started());
    EXPECT_EQ(session.begun, 1);
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return session.finished > 0; }));
    // Exactly one callback per run: success or failure, never both and never twice.
    EXPECT_EQ(delegate->calls, 1);
    if (c.success) {
        ASSERT_TRUE(delegate->response);
        EXPECT_FALSE(delegate->error);
        EXPECT_EQ(delegate->response->httpResponse()->statusCode, 200);
        // A 200 answer counts as success even when its body has an `errors` member; the member
        // only shows up in errors().
        EXPECT_EQ(delegate->response->errors().has_value(), c.hasErrorsMember);
    } else {
        EXPECT_FALSE(delegate->response);
        ASSERT_TRUE(delegate->error);
        EXPECT_EQ(delegate->error->domain(), c.errorDomain);
        EXPECT_EQ(delegate->error->code(), c.errorCode);
        EXPECT_EQ(delegate->status, c.status);
    }
}

// Unlike the delegate form, the handler gets a response object on failure too, along with the
// status and the error.
TEST_P(ThreeFormsTest, AsynchronousFormAlwaysHandsOverAResponseObject) {
    const auto& c = GetParam();
    const auto url = urlFor(c.target);
    auto outcome = waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
        SimpleHTTPSession::sendAsynchronousRequest(
            get(url), ResponseClass::of<SimpleHTTPResponse>(), std::move(handler));
    });
    EXPECT_TRUE(outcome.onMainThread);
    ASSERT_TRUE(outcome.response);
    // Example: the NotFound404 row expects 404 here, while both 200 rows expect 200.
    EXPECT_EQ(outcome.status, c.success ? 200 : c.status);
    EXPECT_EQ(outcome.response->errors().has_value(), c.hasErrorsMember);
    if (c.errorDomain == nullptr) {
        EXPECT_FALSE(outcome.error);
    } else {
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->domain(), c.errorDomain);
        EXPECT_EQ(outcome.error->code(), c.errorCode);
    }
    // Only the closed-port and untrusted rows have status 0 with failure, since their requests
    // never got an answer.
    if (c.status == 0 && !c.success) {
        // No answer: no HTTP response and empty data.
        EXPECT_FALSE(outcome.response->httpResponse());
        EXPECT_TRUE(outcome.response->data().empty());
    } else {
        ASSERT_TRUE(outcome.response->httpResponse());
        EXPECT_FALSE(outcome.response->data().empty());
    }
}

// The blocking call runs on a worker thread; HTTP statuses are its only errors, so a transport
// failure also shows up as an HTTP-domain error, with code 0.
TEST_P(ThreeFormsTest, SynchronousFormBlocksAWorkerThreadAndReportsHTTPErrorsOnly) {
    const auto& c = GetParam();
    const auto url = urlFor(c.target);
    std::shared_ptr<SimpleHTTPResponse> response;
    std::optional<plat::Error> error;
    std::thread worker([&] {
        response = SimpleHTTPSession::sendSynchronousRequest(
            get(url), ResponseClass::of<SimpleHTTPResponse>(), &error);
    });
    // Joining before any check means the worker no longer writes `response` or `error` while they
    // are read.
    worker.join();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->errors().has_value(), c.hasErrorsMember);
    if (c.syncHTTPCode < 0) {
        EXPECT_FALSE(error);
        EXPECT_TRUE(response->responseSuccess());
    } else {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), HTTPErrorDomain);
        // Example: the ClosedPort row has syncHTTPCode 0, so a refused connection comes back as
        // HTTPErrorDomain code 0, not as the URL-domain code the other forms report.
        EXPECT_EQ(error->code(), c.syncHTTPCode);
    }
}

// Field order follows FormCase. For example, NotFound404 expects an "HTTP" error with code and
// status 404, an `errors` member, and sync code 404. The last lambda turns each row's name into
// the test-name suffix.
INSTANTIATE_TEST_SUITE_P(
    Answers, ThreeFormsTest,
    ::testing::Values(FormCase{"Json200", Target::Json, true, nullptr, 0, 200, false, -1},
                      FormCase{"ErrorsMember200", Target::ErrorsMember, true, nullptr, 0, 200, true,
                               -1},
                      FormCase{"NotFound404", Target::NotFound, false, "HTTP", 404, 404, true, 404},
                      FormCase{"ClosedPort", Target::ClosedPort, false, "NSURLErrorDomain",
                               plat::http::kURLErrorCannotConnectToHost, 0, false, 0},
                      FormCase{"UntrustedCertificate", Target::Untrusted, false, "NSURLErrorDomain",
                               plat::http::kURLErrorServerCertificateUntrusted, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The 404 error carries the HTTP response itself in its userInfo under HTTPErrorResponseKey, so a
// caller can read the status back from the error alone.
TEST_F(SimpleHTTPSessionTest, ANotFoundErrorCarriesTheResponse) {
    auto delegate = std::make_shared<RecordingDelegate>();
    CountingSession session(get(server.url("/nothing-here")), delegate);
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return session.finished > 0; }));
    ASSERT_TRUE(delegate->error);
    EXPECT_TRUE(isHttpStatus(*delegate->error, 404));
    auto carried = delegate->error->userInfo().find(HTTPErrorResponseKey);
    ASSERT_NE(carried, delegate->error->userInfo().end());
    EXPECT_EQ(plat::http::Response::fromValue(carried->second)->statusCode, 404);
}

TEST_F(SimpleHTTPSessionTest, CancelEndsTheRequestInEachForm) {
    routeSlow("/slow");
    {
        SCOPED_TRACE("delegate form");
        auto delegate = std::make_shared<RecordingDelegate>();
        CountingSession session(get(server.url("/slow")), delegate);
        // Waiting until the server's handler holds the request makes the cancel below hit a
        // request that is in flight, not one still being set up.
        ASSERT_TRUE(gate.waitForArrival());
        session.cancel();
        // cancel() runs the finish hook at once; delivering the cancellation error counts a second
        // finish, which is why the count is 2 further down.
        EXPECT_EQ(session.finished, 1);
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls > 0; }));
        ASSERT_TRUE(delegate->error);
        EXPECT_EQ(delegate->error->domain(), kURLErrorDomain);
        EXPECT_EQ(delegate->error->code(), plat::http::kURLErrorCancelled);
        EXPECT_EQ(delegate->status, 0);
        EXPECT_EQ(session.finished, 2);

        // An instance that was cancelled cannot run again: the request fails at once.
        const auto before = server.requestCount();
        session.start();
        session.startRequest();
        ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls == 2; }));
        EXPECT_EQ(delegate->error->code(), plat::http::kURLErrorCancelled);
        EXPECT_EQ(server.requestCount(), before);
    }
    {
        SCOPED_TRACE("asynchronous form");
        SimpleHTTPSession session;
        const auto before = server.requestCount();
        // Both the send and the cancel happen inside the start lambda, so the completion handler
        // exists before the cancel; an ASSERT failing in here leaves only the lambda, not the
        // test.
        auto outcome = waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
            session.sendAsynchronousRequestInSession(get(server.url("/slow")),
                                                     ResponseClass::of<SimpleHTTPResponse>(),
                                                     std::move(handler));
            ASSERT_TRUE(fixture::runMainLoopUntil([&] { return server.requestCount() > before; }));
            session.cancel();
        });
        // A cancelled asynchronous request still hands over a response object, with status 0 and
        // no HTTP response inside it.
        EXPECT_EQ(outcome.status, 0);
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code(), plat::http::kURLErrorCancelled);
        EXPECT_FALSE(outcome.response->httpResponse());
    }
    {
        SCOPED_TRACE("synchronous form");
        SimpleHTTPSession session;
        const auto before = server.requestCount();
        std::optional<plat::Error> error;
        std::shared_ptr<SimpleHTTPResponse> response;
        std::thread worker([&] {
            response = session.sendSynchronousRequestInSession(
                get(server.url("/slow")), ResponseClass::of<SimpleHTTPResponse>(), &error);
        });
        // The wait result is stored and checked only after cancel() and join(). An early ASSERT
        // would skip the join, and destroying a joinable std::thread terminates the process.
        const bool arrived =
            fixture::runMainLoopUntil([&] { return server.requestCount() > before; });
        session.cancel();
        worker.join();
        ASSERT_TRUE(arrived);
        ASSERT_TRUE(error);
        // The synchronous form reports cancellation as an HTTP-domain error with status 0, in line
        // with its other failures that got no answer.
        EXPECT_TRUE(isHttpStatus(*error, 0));
        EXPECT_FALSE(response->httpResponse());
    }
}

TEST_F(SimpleHTTPSessionTest, ADelegateWithOnlyTheSuccessOperationIsNotCalledOnFailure) {
    auto delegate = std::make_shared<OnlySuccessDelegate>();
    // "/missing" has no route, so the fixture answers with a failure status and only the
    // unimplemented failure callback applies.
    CountingSession failing(get(server.url("/missing")), delegate);
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return failing.finished > 0; }));
    EXPECT_EQ(delegate->calls, 0);

    server.respond("GET", "/ok", 200, "{}");
    CountingSession succeeding(get(server.url("/ok")), delegate);
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return succeeding.finished > 0; }));
    EXPECT_EQ(delegate->calls, 1);
}

// Trace of the four requests: start, start again, setupRequest with true, and startRequest, with
// the extra start() before it doing nothing, hence four on the server.
TEST_F(SimpleHTTPSessionTest, StartIsANoOpWhileStartedButStartRequestRunsAgain) {
    server.respond("GET", "/ok", 200, "{}");
    auto delegate = std::make_shared<RecordingDelegate>();
    // With `false` the session is only set up: it is not started and nothing reaches the server.
    CountingSession session(get(server.url("/ok")), delegate, false);
    EXPECT_FALSE(session.started());
    EXPECT_EQ(server.requestCount(), 0u);
    session.start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls == 1; }));
    // Running does not mark the instance started, so start() runs it again.
    session.start();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls == 2; }));

    // Setting up with `true` runs the request and also marks the instance started, unlike start().
    // That is what turns the next start() into a no-op.
    session.setupRequest(get(server.url("/ok")), delegate, true);
    EXPECT_TRUE(session.started());
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls == 3; }));
    session.start();
    session.startRequest();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return delegate->calls == 4; }));
    EXPECT_EQ(server.requestCount(), 4u);
}

// Destroying a session while its request is in flight must stop its delegate from being called
// when the answer arrives.
TEST_F(SimpleHTTPSessionTest, ResultsForADestroyedInstanceAreDropped) {
    routeSlow("/slow");
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = std::make_unique<CountingSession>(get(server.url("/slow")), delegate);
    ASSERT_TRUE(gate.waitForArrival());
    // The session is destroyed while the server still holds the request; only then does opening
    // the gate let the answer be sent.
    session.reset();
    gate.open();
    // A later request on a fresh connection; the dropped one's answer was sent first.
    server.respond("GET", "/ok", 200, "{}");
    auto later = std::make_shared<RecordingDelegate>();
    CountingSession next(get(server.url("/ok")), later);
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return later->calls > 0; }));
    EXPECT_EQ(delegate->calls, 0);
}

TEST_F(SimpleHTTPSessionTest, ADelegateMayDestroyTheInstanceFromItsCallback) {
    server.respond("GET", "/ok", 200, "{}");
    std::unique_ptr<CountingSession> session;
    // Holds a reference to the test's unique_ptr and resets it from inside the success callback.
    // The session is therefore destroyed while it is calling out, and the loop below waits for the
    // pointer to become null.
    class Destroying : public SimpleHTTPSessionDelegate {
      public:
        explicit Destroying(std::unique_ptr<CountingSession>& s) : s_(s) {}
        void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession&,
                                                 std::shared_ptr<SimpleHTTPResponse>) override {
            s_.reset();
        }
        std::unique_ptr<CountingSession>& s_;
    };
    auto delegate = std::make_shared<Destroying>(session);
    session = std::make_unique<CountingSession>(get(server.url("/ok")), delegate);
    EXPECT_TRUE(fixture::runMainLoopUntil([&] { return session == nullptr; }));
}

TEST_F(SimpleHTTPSessionTest, OnlyTheVeltSessionSendsTheApiVersionHeader) {
    server.respond("GET", "/api/x", 200, "{}");
    // Each waitAsync finishes before the next send, so the server's first recorded request comes
    // from veltSession() and the second from the static call.
    waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
        SimpleHTTPSession::veltSession().sendAsynchronousRequestInSession(
            get(server.url("/api/x")), ResponseClass::of<SimpleHTTPResponse>(), std::move(handler));
    });
    waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
        SimpleHTTPSession::sendAsynchronousRequest(
            get(server.url("/api/x")), ResponseClass::of<SimpleHTTPResponse>(), std::move(handler));
    });
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    auto header = seen[0].headers.find("X-Velt-API-Version");
    ASSERT_NE(header, seen[0].headers.end());
    EXPECT_EQ(header->second, "7554-45-80");
    EXPECT_EQ(seen[1].headers.count("X-Velt-API-Version"), 0u);
}

// The anchor URL is built from VELT_SERVICE_ROOT, which SetUp set, so the request reaches this
// fixture; the network ID "42" ends up in the path.
TEST_F(SimpleHTTPSessionTest, TheAnchorIsDownloadedFromTheConfiguredServiceRoot) {
    const std::string anchor = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    server.respond("GET", "/api/client/networks/42/anchor.cer", 200, anchor,
                   "application/x-x509-ca-cert");
    auto url = LegacyVeltURL::anchorVerificationURLForNetworkID("42");
    ASSERT_TRUE(url);
    auto outcome = waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
        SimpleHTTPSession::sendAsynchronousRequest(
            get(url->string()), ResponseClass::of<SimpleHTTPResponse>(), std::move(handler));
    });
    EXPECT_EQ(outcome.status, 200);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(std::string(outcome.response->data().begin(), outcome.response->data().end()),
              anchor);
    EXPECT_EQ(server.requests().at(0).target, "/api/client/networks/42/anchor.cer");
}

TEST_F(SimpleHTTPSessionTest, AClientAPIRequestCarriesMethodFormTypeAndCredentials) {
    server.respond("DELETE", "/api/devices/7", 200, "{}");
    auto url = LegacyVeltURL::veltAPIURLWithPath("devices/7");
    ASSERT_TRUE(url);
    // A DELETE built with client credentials; the checks below expect it to carry Basic
    // authorization and a form-encoded Content-Type, although the request has no body.
    auto request =
        MutableClientAPIRequest::initDELETEWithURL(*url, ClientAPICredentials{"dev1", "tok"});
    auto outcome = waitAsync([&](SimpleHTTPSession::CompletionHandler handler) {
        SimpleHTTPSession::sendAsynchronousRequest(request, ResponseClass::of<SimpleHTTPResponse>(),
                                                   std::move(handler));
    });
    EXPECT_EQ(outcome.status, 200);
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.method, "DELETE");
    EXPECT_EQ(seen.path, "/api/devices/7");
    EXPECT_EQ(seen.headers.find("Authorization")->second, "Basic ZGV2MTp0b2s=");
    EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/x-www-form-urlencoded");
}

// Reading an answer is held at a gate: the main loop goes on meanwhile, and the answers that came
// after it are handed over after it, in their order.
TEST_F(SimpleHTTPSessionTest, AnswersAreReadOffTheMainLoopAndHandedOverInOrder) {
    server.respond("GET", "/api/first", 200, R"({"n":1})");
    server.respond("GET", "/api/second", 200, R"({"n":2})");
    fixture::Gate reading;
    std::atomic<bool> readOnMain{false};
    auto plain = ResponseClass::of<SimpleHTTPResponse>();
    // A copy of the plain response class whose builder blocks at `reading` (for at most five
    // seconds) before handing off to the plain builder. This is how reading the first answer is
    // held.
    ResponseClass held = plain;
    held.responseWithHTTPResponse = [&, plain](std::optional<plat::http::Response> response,
                                               plat::http::Data data) {
        // Records whether the builder ran on the main loop's thread; the test expects it not to.
        readOnMain = plat::RunLoop::main().isCurrent();
        reading.waitInHandler(std::chrono::seconds(5));
        return plain.responseWithHTTPResponse(std::move(response), std::move(data));
    };
    std::vector<std::string> handedOver;
    // Builds a completion handler that appends the given name, so the order of handover can be
    // checked.
    const auto record = [&](std::string name) {
        return [&handedOver, name](std::shared_ptr<SimpleHTTPResponse>, std::int64_t,
                                   std::optional<plat::Error>) { handedOver.push_back(name); };
    };
    SimpleHTTPSession::sendAsynchronousRequest(get(server.url("/api/first")), held,
                                               record("first"));
    // Stops waiting as soon as the builder either ran on the main thread, which fails fast, or
    // reached the gate elsewhere.
    ASSERT_TRUE(fixture::runMainLoopUntil(
        [&] { return readOnMain || reading.waitForArrival(std::chrono::milliseconds(1)); }));
    EXPECT_FALSE(readOnMain);
    SimpleHTTPSession::sendAsynchronousRequest(get(server.url("/api/second")), plain,
                                               record("second"));
    // The second answer arrives and the loop serves other work while the first is being read.
    bool served = false;
    // Once the server has seen both requests, a posted task is run by the main loop while the
    // first read is still held. The flag keeps it to a single post.
    ASSERT_TRUE(fixture::runMainLoopUntil([&] {
        if (server.requests().size() == 2 && !served) {
            plat::MainQueue::post([&] { served = true; });
        }
        return served;
    }));
    // Neither answer is handed over while the first is held at the gate, although the second has
    // already come back.
    EXPECT_TRUE(handedOver.empty());
    reading.open();
    ASSERT_TRUE(fixture::runMainLoopUntil([&] { return handedOver.size() == 2; }));
    // After the gate opens, the first answer is still handed over before the second, in the order
    // the requests were sent.
    EXPECT_EQ(handedOver, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace velt
