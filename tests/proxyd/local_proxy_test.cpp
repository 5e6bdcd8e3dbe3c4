/*
 * Tests LocalProxy end to end on the test thread's run loop with real loopback sockets. Clients
 * run on async threads while serve() or runUntil turns the loop. Browser requests and CONNECT get
 * the fixed 503 page. Requests whose User-Agent carries the portal token are forwarded to a
 * loopback origin and its answer relayed. Malformed or oversized requests get 400, 431 or 413,
 * slow or silent clients get 408, and failed forwards get 502. The tests also cover the idle
 * reports to the delegate, name lookups that block off the loop, and what happens at the
 * connection cap: evicting the connection that has waited longest for its request, or pausing the
 * listener.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "loopback.h"
#include "plat/run_loop.h"
#include "plat/system_log.h"
#include "testsupport/wait.h"
#include "velt/Logger.h"
#include "veltproxyd/ErrorPage.h"
#include "veltproxyd/LocalProxy.h"

namespace velt {
namespace {

using namespace std::chrono_literals;

// Keeps every idle (true) or busy (false) report in the order the proxy made it.
class RecordingDelegate : public LocalProxyDelegate {
  public:
    void localProxy(LocalProxy&, bool isIdle) override { reports.push_back(isIdle); }
    std::vector<bool> reports;
};

class LocalProxyTest : public ::testing::Test {
  protected:
    // The log goes to capture_ for loggedText, and to a file named by pid. The head and body
    // limits are set to 8 KiB and 64 KiB, which the refused cases exceed.
    void SetUp() override {
        previousSink_ = plat::SystemLog::setSink(capture_);
        logPath_ = std::filesystem::temp_directory_path() /
                   ("proxyd-test-" + std::to_string(::getpid()) + ".log");
        log_ = std::make_unique<Logger>("com.orvale.velt.veltproxyd", logPath_.string());
        ProxyOptions options;
        options.http.maxHeadBytes = 8 * 1024;
        options.http.maxBodyBytes = 64 * 1024;
        makeProxy(options);
    }
    // The old proxy is destroyed first so its listener closes before a new one is made.
    // listenLoopback picks a free port and stores it in port_ for the clients. The error page is
    // set before listening starts. An ASSERT failure here returns only from this helper.
    void makeProxy(ProxyOptions options) {
        proxy_.reset();
        int fd = testsupport::listenLoopback(&port_);
        ASSERT_GE(fd, 0);
        proxy_ = std::make_unique<LocalProxy>(fd, &delegate_, loop_, *log_, std::move(options));
        proxy_->setErrorPageData(errorPageHTML());
        ASSERT_TRUE(proxy_->startListening());
    }
    // The proxy is destroyed before the loop runs, so the posted work it leaves behind is handled
    // while the loop still exists. Up to 10 zero-wait passes are made, stopping when one finds
    // nothing to do.
    void TearDown() override {
        proxy_.reset();
        // Let posted frees of finished clients run.
        for (int i = 0; i < 10 && loop_.runOnce(plat::kDefaultRunLoopMode, 0ms); ++i) {
        }
        log_.reset();
        std::filesystem::remove(logPath_);
        plat::SystemLog::setSink(previousSink_);
    }

    // Runs the loop until the client work finishes (at most 15 s) and the proxy is idle again.
    std::string serve(std::future<std::string> client) {
        // Waits for both conditions, so any client state the proxy still holds after the answer is
        // also released before the test goes on. On a 15 s timeout the failure is recorded and an
        // empty string returned, rather than blocking in get().
        testsupport::runUntil(
            loop_,
            [&] {
                return client.wait_for(0s) == std::future_status::ready &&
                       proxy_->clientCount() == 0;
            },
            15s);
        EXPECT_EQ(client.wait_for(0s), std::future_status::ready) << "client did not finish";
        return client.wait_for(0s) == std::future_status::ready ? client.get() : std::string();
    }
    // The port and pieces are copied into the client thread, so it never touches the fixture while
    // the test thread runs the loop the proxy needs.
    std::string request(std::vector<std::string> pieces, bool halfClose = false) {
        auto port = port_;
        return serve(std::async(std::launch::async, [port, pieces, halfClose] {
            return test::exchange(port, pieces, halfClose);
        }));
    }
    // Every captured message, one per line, so tests can search the whole log at once.
    std::string loggedText() const {
        std::string all;
        for (const auto& r : capture_->records())
            all += r.message + "\n";
        return all;
    }

    // The run loop of the test thread, which both the proxy and runUntil use.
    plat::RunLoop& loop_ = plat::RunLoop::current();
    std::shared_ptr<plat::CaptureSink> capture_ = std::make_shared<plat::CaptureSink>(true);
    std::shared_ptr<plat::SystemLogSink> previousSink_;
    std::filesystem::path logPath_;
    std::unique_ptr<Logger> log_;
    RecordingDelegate delegate_;
    std::uint16_t port_ = 0;
    std::unique_ptr<LocalProxy> proxy_;
};

// Builds the expected 503 from the same errorPageHTML that makeProxy passes to setErrorPageData.
// Content-Length is the page's size in bytes.
std::string blockedResponse() {
    std::string page = errorPageHTML();
    return "HTTP/1.0 503 Restricted Network\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// The delegate hears busy when the connection is accepted and idle once it has been closed and
// freed.
TEST_F(LocalProxyTest, BrowserRequestGetsTheBlockedPageAndTheConnectionCloses) {
    EXPECT_EQ(request({"GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n"
                       "User-Agent: Mozilla/5.0\r\n\r\n"}),
              blockedResponse());
    EXPECT_EQ(delegate_.reports, (std::vector<bool>{false, true}));
}

struct BlockedCase {
    const char* name;
    std::vector<std::string> pieces;
    bool halfClose;
};

class LocalProxyBlocked : public LocalProxyTest,
                          public ::testing::WithParamInterface<BlockedCase> {};

// Each case gets the same page. A body split into two pieces, a non-numeric Content-Length (read
// as an empty body) and a client that half-closes before its head or body is complete are all
// answered with the page and not with an error.
TEST_P(LocalProxyBlocked, GetsTheSamePage) {
    EXPECT_EQ(request(GetParam().pieces, GetParam().halfClose), blockedResponse());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalProxyBlocked,
    ::testing::Values(
        BlockedCase{"Connect",
                    {"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n"},
                    false},
        BlockedCase{"PostSplitFivePlusFive",
                    {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\n",
                     "12345", "67890"},
                    false},
        BlockedCase{"ContentLengthNotANumber",
                    {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: x\r\n\r\n"},
                    false},
        BlockedCase{
            "ClosedBeforeTheBodyWasComplete",
            {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 10\r\n\r\n123"},
            true},
        BlockedCase{"ClosedBeforeTheHeadWasComplete", {"GET http://a.test/ HTTP/1.1\r\n"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    std::vector<std::string> pieces;
    std::string statusLine;
};

class LocalProxyRefused : public LocalProxyTest,
                          public ::testing::WithParamInterface<RefusedCase> {};

// After the error answer, a new connection to the same proxy still gets the page, so a refusal
// ends only its own connection.
TEST_P(LocalProxyRefused, GetsAnErrorAndTheProxyKeepsServing) {
    std::string answer = request(GetParam().pieces);
    EXPECT_EQ(answer.substr(0, GetParam().statusLine.size()), GetParam().statusLine)
        << answer.substr(0, 80);
    EXPECT_EQ(request({"GET http://b.test/ HTTP/1.1\r\nHost: b.test\r\n\r\n"}), blockedResponse());
}

// HeadTooLarge pads past the 8 KiB head limit with 9000 bytes. BodyTooLarge announces 100000
// bytes, over the 64 KiB body limit, and is refused with only 2 body bytes sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalProxyRefused,
    ::testing::Values(
        RefusedCase{"Malformed", {"HELLO THERE\r\n\r\n"}, "HTTP/1.0 400 Bad Request\r\n"},
        RefusedCase{"Garbage",
                    {std::string("\x16\x03\x01\x00\xa5\r\n\r\n", 9)},
                    "HTTP/1.0 400 Bad Request\r\n"},
        RefusedCase{
            "HeadTooLarge",
            {"GET http://a.test/ HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n"},
            "HTTP/1.0 431 Request Header Fields Too Large\r\n"},
        RefusedCase{
            "BodyTooLarge",
            {"POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 100000\r\n\r\nab"},
            "HTTP/1.0 413 Payload Too Large\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is 3*4096+123 = 12411 bytes. The origin must receive an origin-form line that keeps the
// query, Connection replaced by close and no keep-alive anywhere. The log keeps the summary but
// not the query or the cookie.
TEST_F(LocalProxyTest, ProbeIsForwardedAndTheOriginsAnswerRelayedWhole) {
    // A body of several pages, so it is relayed in pieces.
    std::string body(3 * 4096 + 123, 'b');
    test::OneShotOrigin origin(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/test/?q=secret";
    std::string answer =
        request({"GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.port()) +
                 "\r\nUser-Agent: Mozilla/5.0 (X11) Velt Portal Agent\r\n"
                 "Connection: keep-alive\r\nCookie: session=SECRET\r\n\r\n"});
    EXPECT_EQ(answer,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Origin: yes\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(origin.done());
    std::string received = origin.received();
    EXPECT_EQ(received.substr(0, received.find("\r\n")), "GET /test/?q=secret HTTP/1.1");
    EXPECT_NE(received.find("\r\nConnection: close\r\n"), std::string::npos) << received;
    EXPECT_EQ(received.find("keep-alive"), std::string::npos) << received;
    // The log has the request's summary but not its query, cookie or body.
    std::string logged = loggedText();
    EXPECT_NE(logged.find("LocalProxy: received request: GET 127.0.0.1"), std::string::npos);
    EXPECT_EQ(logged.find("SECRET"), std::string::npos);
    EXPECT_EQ(logged.find("secret"), std::string::npos);
}

// The client sends the 10-byte body in two pieces and then half-closes. The origin must see the
// body right after the blank line, and the client must get exactly one relayed answer.
TEST_F(LocalProxyTest, ForwardedPostCarriesItsBodyAndIsSentOnce) {
    test::OneShotOrigin origin("HTTP/1.0 302 Found\r\nLocation: /ok\r\n\r\n");
    std::string head = "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                       "/login HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n"
                       "Content-Length: 10\r\n\r\n";
    // The client closes its side after the body: that must not forward the request again.
    std::string answer = request({head, "user=", "pass1"}, true);
    EXPECT_EQ(answer, "HTTP/1.0 302 Found\r\nLocation: /ok\r\n\r\n");
    EXPECT_NE(origin.received().find("\r\n\r\nuser=pass1"), std::string::npos);
}

// The proxy's fixed 408 answer, with an empty body and the connection closed.
const std::string kRequestTimeout =
    "HTTP/1.0 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The proxy's fixed 502 answer, sent when a forward cannot complete.
const std::string kBadGateway =
    "HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Four probes that cannot be forwarded all get 502. The first connects to a closed port, which
// fails on the response stream and logs it. The second is an origin-form target without Host, so
// there is no destination. The third is a CONNECT from a probe. The fourth uses a name under
// .invalid, a reserved domain that never resolves.
TEST_F(LocalProxyTest, AProbeThatCannotBeForwardedGetsABadGatewayAnswer) {
    std::uint16_t closedPort = 0;
    int fd = testsupport::listenLoopback(&closedPort);
    ::close(fd);  // nothing listens there now
    EXPECT_EQ(request({"GET http://127.0.0.1:" + std::to_string(closedPort) +
                       "/ HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"}),
              kBadGateway);
    EXPECT_NE(loggedText().find("Response stream error"), std::string::npos);
    EXPECT_EQ(request({"GET /x HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"}), kBadGateway);
    EXPECT_EQ(request({"CONNECT a.test:443 HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"}),
              kBadGateway);
    EXPECT_EQ(request({"GET http://no-such-host.invalid/ HTTP/1.1\r\n"
                       "User-Agent: Velt Portal Agent\r\n\r\n"}),
              kBadGateway);
}

// The origin's listening socket lets the kernel complete the connect but never accepts it. At the
// 300 ms deadline the probe gets 502, the client is freed and the last report is idle.
TEST_F(LocalProxyTest, AForwardWhoseOriginNeverAnswersEndsAtItsDeadline) {
    ProxyOptions options;
    options.forwardDeadline = 300ms;
    makeProxy(options);
    // Accepted by the kernel, never answered.
    std::uint16_t silentPort = 0;
    int silent = testsupport::listenLoopback(&silentPort);
    ASSERT_GE(silent, 0);
    EXPECT_EQ(request({"GET http://127.0.0.1:" + std::to_string(silentPort) +
                       "/ HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"}),
              kBadGateway);
    EXPECT_EQ(proxy_->clientCount(), 0u);
    EXPECT_TRUE(delegate_.reports.back());  // idle again, so the daemon can exit
    ::close(silent);
}

// The resolver sets asked and then blocks until release is set, so the lookup is stuck on another
// thread. Waiting for asked proves the lookup has begun. The browser's 503 arriving meanwhile
// shows the loop was not blocked. After release, localhost is resolved as usual and the probe gets
// the origin's answer.
TEST_F(LocalProxyTest, TheNameLookupRunsOffTheLoopWhileOthersAreServed) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> asked{false};
    ProxyOptions options;
    options.resolver = [released, &asked](const std::string& host, std::uint16_t port) {
        asked = true;
        released.wait();
        return HttpReadStream::resolve(host, port);
    };
    makeProxy(options);
    test::OneShotOrigin origin("HTTP/1.0 200 OK\r\n\r\nportal");
    auto port = port_;
    auto probe = std::async(std::launch::async, [port, &origin] {
        return test::exchange(port, {"GET http://localhost:" + std::to_string(origin.port()) +
                                     "/ HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n"});
    });
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return asked.load(); }));
    // While the lookup hangs, a browser's request is answered.
    auto browser = std::async(std::launch::async, [port] {
        return test::exchange(port, {"GET http://a.test/ HTTP/1.1\r\n\r\n"});
    });
    ASSERT_TRUE(testsupport::runUntil(
        loop_, [&] { return browser.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(browser.get().substr(0, 33), "HTTP/1.0 503 Restricted Network\r\n");
    release.set_value();
    EXPECT_EQ(serve(std::move(probe)), "HTTP/1.0 200 OK\r\n\r\nportal");
}

// With a 200 ms idle time-out, a client that sends nothing gets 408, and so does one that stops in
// the middle of its head. Both are then freed.
TEST_F(LocalProxyTest, AConnectionThatStaysSilentGetsARequestTimeout) {
    ProxyOptions options;
    options.requestIdleTimeout = 200ms;
    makeProxy(options);
    EXPECT_EQ(request({}), kRequestTimeout);
    EXPECT_EQ(request({"GET http://a.test/ HTTP/1.1\r\nHost: a"}), kRequestTimeout);
    EXPECT_EQ(proxy_->clientCount(), 0u);
}

// A request that is never finished: the prefix first, then the fill byte one at a time.
struct TrickleCase {
    const char* name;
    std::string prefix;  // sent at once
    char fill;           // then one of these per beat, never making the request whole
};

class LocalProxyTrickle : public LocalProxyTest,
                          public ::testing::WithParamInterface<TrickleCase> {};

// A byte well within every idle time-out does not keep a connection open past the request
// deadline, counted from the accept.
TEST_P(LocalProxyTrickle, IsClosedAtTheRequestDeadline) {
    // Each 50 ms beat comes well before the 300 ms idle time-out, so only the 1000 ms request
    // deadline can end the connection, after about 20 beats. The 64 KiB body limit leaves room for
    // the Body case's declared 1000 bytes.
    constexpr auto kDeadline = 1000ms;
    constexpr auto kBeat = 50ms;
    ProxyOptions options;
    options.requestIdleTimeout = 300ms;
    options.requestDeadline = kDeadline;
    options.http.maxBodyBytes = 64 * 1024;
    makeProxy(options);
    struct Outcome {
        std::string answer;
        std::chrono::steady_clock::duration took{};
        int beats = 0;
    };
    auto port = port_;
    const TrickleCase c = GetParam();
    // poll returns 0 when nothing has arrived within a beat, and one fill byte is then sent. An
    // answer, a close or a failed send ends the loop. The total time is measured from before the
    // connect, which is close to the proxy's accept.
    auto client = std::async(std::launch::async, [port, c, kBeat] {
        Outcome out;
        const auto started = std::chrono::steady_clock::now();
        int fd = testsupport::connectLoopback(port);
        if (fd < 0)
            return out;
        ::send(fd, c.prefix.data(), c.prefix.size(), MSG_NOSIGNAL);
        // The proxy's answer (or its close) ends the trickle; 200 beats (10 s) at most.
        pollfd p{fd, POLLIN, 0};
        for (; out.beats < 200 && ::poll(&p, 1, static_cast<int>(kBeat.count())) == 0;
             ++out.beats) {
            if (::send(fd, &c.fill, 1, MSG_NOSIGNAL) != 1)
                break;
        }
        out.answer = testsupport::readUntilClosed(fd);
        out.took = std::chrono::steady_clock::now() - started;
        ::close(fd);
        return out;
    });
    // The loop is run on this thread until the client thread finishes, so the proxy can enforce
    // its deadline.
    ASSERT_TRUE(testsupport::runUntil(
        loop_, [&] { return client.wait_for(0s) == std::future_status::ready; }, 15s));
    Outcome out = client.get();
    EXPECT_EQ(out.answer, kRequestTimeout) << "after " << out.beats << " bytes trickled";
    // Not before the deadline (so the idle time-out never fired: the bytes kept it away), and the
    // proxy, not the trickle's own bound, ended it.
    EXPECT_GE(out.took, kDeadline);
    EXPECT_LT(out.beats, 200);
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return proxy_->clientCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalProxyTrickle,
    ::testing::Values(TrickleCase{"Head", "GET http://a.test/ HTTP/1.1\r\nX-Pad: ", 'p'},
                      TrickleCase{"Body",
                                  "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\n"
                                  "Content-Length: 1000\r\n\r\n",
                                  'b'}),
    [](const auto& info) { return std::string(info.param.name); });

// True when `fd` has something to read (or was closed) right now.
bool readable(int fd) {
    // A zero timeout means poll only checks and never waits. A closed connection also reports
    // readable.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Opens a connection and waits until the proxy holds it, so connections are accepted in the
// order they were opened.
int connectHeld(plat::RunLoop& loop, LocalProxy& proxy, std::uint16_t port) {
    // Waiting until the count grows by one makes sure the proxy has accepted this connection
    // before the next one is opened.
    const std::size_t before = proxy.clientCount();
    int fd = testsupport::connectLoopback(port);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testsupport::runUntil(loop, [&] { return proxy.clientCount() == before + 1; }));
    return fd;
}

// Handles everything that is ready now (bytes sent on loopback are ready at once).
void drain(plat::RunLoop& loop) {
    // At most 100 passes with no wait, stopping at the first pass that handles nothing.
    for (int i = 0; i < 100 && loop.runOnce(plat::kDefaultRunLoopMode, 0ms); ++i) {
    }
}

// A probe forwarded to an origin of its own that accepts (in the kernel) and never answers: a
// connection that stays forwarding until the forward deadline. Made once the forward has
// connected.
struct StuckForward {
    // The proxy's forward is queued on origin's listening socket, which becomes readable once the
    // connect has completed. Nothing accepts it, so the proxy stays forwarding with no answer. The
    // origin can still accept later and answer by hand.
    StuckForward(plat::RunLoop& loop, LocalProxy& proxy, std::uint16_t port) {
        origin = testsupport::listenLoopback(&originPort);
        EXPECT_GE(origin, 0);
        client = connectHeld(loop, proxy, port);
        std::string probe = "GET http://127.0.0.1:" + std::to_string(originPort) +
                            "/ HTTP/1.1\r\nUser-Agent: Velt Portal Agent\r\n\r\n";
        ::send(client, probe.data(), probe.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(testsupport::runUntil(loop, [&] { return readable(origin); }));
    }
    // Closing both ends makes the proxy see the client leave and the origin's listener go away.
    ~StuckForward() {
        ::close(client);
        ::close(origin);
    }
    StuckForward(const StuckForward&) = delete;
    StuckForward& operator=(const StuckForward&) = delete;

    std::uint16_t originPort = 0;
    int origin = -1;
    int client = -1;
};

// At the cap, a new client is served at once: the connection that has waited longest for its
// request makes room, however recently it sent a byte; a forwarding one, older still, stays. No
// connection is closed before one is waiting to be taken.
TEST_F(LocalProxyTest, AtTheCapTheConnectionWaitingLongestForItsRequestMakesRoom) {
    // Cap of 3 with every time-out at 60 s, so any closing seen during the test comes from
    // eviction.
    ProxyOptions options;
    options.maxConnections = 3;
    // Nothing times out during the test: only eviction can make room.
    options.requestIdleTimeout = 60s;
    options.requestDeadline = 60s;
    options.forwardDeadline = 60s;
    makeProxy(options);

    StuckForward forwarding(loop_, *proxy_, port_);
    int trickling = connectHeld(loop_, *proxy_, port_);
    int silent = connectHeld(loop_, *proxy_, port_);
    // The older waiting one sends last.
    ::send(trickling, "GET http://a.test/ HTTP/1.1\r\n", 29, MSG_NOSIGNAL);
    drain(loop_);
    EXPECT_EQ(proxy_->clientCount(), 3u);

    // The fresh client forces an eviction. trickling is closed with 408 and the log names its 29
    // bytes. forwarding and silent get nothing. After fresh is served and gone, 2 connections
    // remain and the proxy is still accepting.
    auto port = port_;
    auto fresh = std::async(std::launch::async, [port] {
        return test::exchange(port, {"GET http://b.test/ HTTP/1.1\r\n\r\n"});
    });
    ASSERT_TRUE(testsupport::runUntil(
        loop_, [&] { return fresh.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(fresh.get(), blockedResponse());
    EXPECT_EQ(testsupport::readUntilClosed(trickling), kRequestTimeout);
    EXPECT_NE(loggedText().find(
                  "LocalProxy: closing the connection that waited longest for its request (29 "
                  "bytes)"),
              std::string::npos);
    EXPECT_FALSE(readable(forwarding.client));
    EXPECT_FALSE(readable(silent));
    EXPECT_EQ(proxy_->clientCount(), 2u);
    EXPECT_TRUE(proxy_->isAccepting());

    // The forward still completes: the origin answers, the client gets it.
    int served = ::accept(forwarding.origin, nullptr, nullptr);
    ASSERT_GE(served, 0);
    const std::string answer = "HTTP/1.0 200 OK\r\n\r\nportal";
    ::send(served, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(served);
    int client = forwarding.client;
    auto relayed =
        std::async(std::launch::async, [client] { return testsupport::readUntilClosed(client); });
    ASSERT_TRUE(testsupport::runUntil(
        loop_, [&] { return relayed.wait_for(0s) == std::future_status::ready; }));
    EXPECT_EQ(relayed.get(), answer);
    ::close(trickling);
    ::close(silent);
}

// When every held connection is forwarding, none is closed: the listener leaves the loop (no
// spinning) and the next client waits in the queue until a forward ends.
TEST_F(LocalProxyTest, AtTheCapWithEveryConnectionForwardingItWaitsInsteadOfSpinning) {
    // Both slots hold stuck forwards, so nothing can be evicted. The proxy stops accepting and
    // logs why, and the third client waits in the listen queue. At the 1 s forward deadline both
    // forwards get 502, and the third is then accepted and gets the page.
    ProxyOptions options;
    options.maxConnections = 2;
    options.forwardDeadline = 1s;
    makeProxy(options);
    StuckForward first(loop_, *proxy_, port_);
    StuckForward second(loop_, *proxy_, port_);

    auto port = port_;
    auto third = std::async(std::launch::async, [port] {
        return test::exchange(port, {"GET http://a.test/ HTTP/1.1\r\n\r\n"});
    });
    ASSERT_TRUE(testsupport::runUntil(loop_, [&] { return !proxy_->isAccepting(); }));
    EXPECT_EQ(proxy_->clientCount(), 2u);
    EXPECT_FALSE(readable(first.client));
    EXPECT_FALSE(readable(second.client));
    EXPECT_NE(loggedText().find("LocalProxy: not accepting connections for now: 2 connections are "
                                "open, the most it holds, all forwarding"),
              std::string::npos);
    // The forwards end at their deadline; then the third is served.
    EXPECT_EQ(serve(std::move(third)), blockedResponse());
    EXPECT_TRUE(proxy_->isAccepting());
    EXPECT_EQ(testsupport::readUntilClosed(first.client), kBadGateway);
    EXPECT_EQ(testsupport::readUntilClosed(second.client), kBadGateway);
}

// All five connections are opened before any request is sent, so the proxy holds several at once.
// The first 32 characters of each answer are the 503 status line through its "\r". The first
// report is busy and the last one idle.
TEST_F(LocalProxyTest, ConcurrentConnectionsAreAllServedAndTheLastReportIsIdle) {
    auto port = port_;
    auto client = std::async(std::launch::async, [port] {
        std::vector<int> fds;
        for (int i = 0; i < 5; ++i)
            fds.push_back(testsupport::connectLoopback(port));
        std::string all;
        for (int fd : fds) {
            std::string r = "GET http://a.test/ HTTP/1.1\r\n\r\n";
            ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        }
        for (int fd : fds) {
            all += testsupport::readUntilClosed(fd).substr(0, 32) + "|";
            ::close(fd);
        }
        return all;
    });
    std::string all = serve(std::move(client));
    std::string one = "HTTP/1.0 503 Restricted Network\r|";
    EXPECT_EQ(all, one + one + one + one + one);
    ASSERT_FALSE(delegate_.reports.empty());
    EXPECT_TRUE(delegate_.reports.back());
    EXPECT_FALSE(delegate_.reports.front());
}

// With fd -1 and no delegate, startListening fails and logs the exact message. The Logger lives in
// an inner scope so it is gone before the previous sink is restored.
TEST(LocalProxyWithoutSocket, StartListeningFailsAndLogs) {
    auto capture = std::make_shared<plat::CaptureSink>(true);
    auto previous = plat::SystemLog::setSink(capture);
    {
        auto path = std::filesystem::temp_directory_path() / "proxyd-test-nosocket.log";
        Logger log("com.orvale.velt.veltproxyd", path.string());
        LocalProxy proxy(-1, nullptr, plat::RunLoop::current(), log);
        EXPECT_FALSE(proxy.startListening());
        std::filesystem::remove(path);
    }
    bool found = false;
    for (const auto& r : capture->records())
        found = found || r.message == "LocalProxy: Error creating socket";
    EXPECT_TRUE(found);
    plat::SystemLog::setSink(previous);
}

}  // namespace
}  // namespace velt
