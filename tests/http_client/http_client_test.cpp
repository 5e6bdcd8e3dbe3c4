// The second HTTP client against loopback servers of the test's own and the service emulator.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "fixture/service_emulator.h"
#include "fixture/service_server.h"
#include "http_client_support.h"
#include "plat/dynamic_store.h"
#include "plat/notification_center.h"
#include "plat/paths.h"
#include "plat/run_loop.h"
#include "testsupport/log_capture.h"
#include "testsupport/loopback.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "velt/HttpConnection.h"
#include "velt/SystemProxySettings.h"
#include "velt/VeltErrors.h"

namespace velt {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::RecordingDelegate;
using test::requestFor;
using test::text;

// ---- The request message and the response's accessors ----

TEST(HttpRequestMessage, ABodySetsContentLengthOverTheHeadersOwnEntry) {
    // The header entry "content-length" is lowercase and says 99, yet the message must carry a
    // single Content-Length of 10, taken from the ten-byte body.
    auto request = requestFor("http://127.0.0.1/upload");
    request.method = "POST";
    request.headers = {{"content-length", "99"}, {"X-Kind", "test"}};
    request.body = plat::http::Data(10, 'x');
    // The copy gets a different URL; the later check on message->url shows that changing the copy
    // leaves the original request alone.
    auto copy = request;
    copy.url = *plat::http::Url::parse("http://127.0.0.1/other");
    auto message = request.copyMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->headerFieldValue("Content-Length"), "10");
    // Two fields remain: the replaced Content-Length and X-Kind. A second length field with
    // different case would make three.
    EXPECT_EQ(message->headers.size(), 2u) << "one Content-Length field, whatever its case";
    EXPECT_EQ(message->method, "POST");
    EXPECT_EQ(message->url->string(), "http://127.0.0.1/upload") << "the copy is apart";
    EXPECT_EQ(message->body.size(), 10u);
}

// Each case breaks exactly one rule, so a failing copyMessage in any row can only come from that
// row's field.
TEST(HttpRequestMessage, RefusesMethodsHeadersAndVersionsThatWouldBreakTheMessage) {
    struct Case {
        const char* name;
        std::string method;
        plat::http::Headers headers;
        std::string version;
    };
    // A CR LF inside a header value would end the header line early and start a forged field, and
    // a colon in a name would move the name/value split. The test expects copyMessage to refuse
    // both.
    const Case cases[] = {
        {"method with a blank", "GET /x", {}, "HTTP/1.1"},
        {"empty method", "", {}, "HTTP/1.1"},
        {"value with a line break", "GET", {{"X-A", "a\r\nInjected: 1"}}, "HTTP/1.1"},
        {"name with a colon", "GET", {{"X:A", "a"}}, "HTTP/1.1"},
        {"unknown version", "GET", {}, "HTTP/3"},
    };
    for (const auto& c : cases) {
        auto request = requestFor("http://127.0.0.1/");
        request.method = c.method;
        request.headers = c.headers;
        request.httpVersion = c.version;
        EXPECT_FALSE(request.copyMessage()) << c.name;
    }
    // HTTP/1.0 is accepted as well as HTTP/1.1, so the refusal of "HTTP/3" is about unknown
    // versions and not about anything other than 1.1.
    auto plain = requestFor("http://127.0.0.1/");
    plain.httpVersion = kCFHTTPVersion1_0;
    EXPECT_TRUE(plain.copyMessage());
}

// Each row gives a Content-Type header (or none) and a raw body, and checks the parsed MIME type,
// the chosen encoding and the decoded text.
TEST(HttpResponseAccessors, MimeTypeEncodingAndBodyFollowTheContentType) {
    struct Case {
        std::optional<std::string> contentType;
        std::optional<std::string> mimetype;
        StringEncoding encoding;
        std::string body;
        std::optional<std::string> bodyString;
    };
    // With no charset, or a charset that is not recognised, the encoding falls back to ISOLatin1.
    // A quoted charset with no space after the semicolon still parses. An invalid byte under UTF-8
    // makes bodyString empty (nullopt), while no header at all gives no MIME type and an empty
    // string for an empty body.
    const Case cases[] = {
        {"text/html; charset=utf-8", "text/html", StringEncoding::UTF8, "caf\xc3\xa9", "café"},
        {"text/html", "text/html", StringEncoding::ISOLatin1, "caf\xe9", "café"},
        {"text/plain;charset=\"ISO-8859-1\"", "text/plain", StringEncoding::ISOLatin1, "a", "a"},
        {"text/plain; charset=x-unknown", "text/plain", StringEncoding::ISOLatin1, "a", "a"},
        {"application/json; charset=utf-8", "application/json", StringEncoding::UTF8, "\xff",
         std::nullopt},
        {std::nullopt, std::nullopt, StringEncoding::ISOLatin1, "", ""},
    };
    for (const auto& c : cases) {
        HttpMessage message;
        message.statusCode = 200;
        if (c.contentType) {
            message.setHeaderFieldValue("content-type", *c.contentType);
        }
        // The body is assigned byte by byte, so escaped bytes reach the response exactly as
        // written in the table.
        message.body.assign(c.body.begin(), c.body.end());
        HttpResponse response(message);
        const std::string label = c.contentType.value_or("(none)");
        EXPECT_EQ(response.mimetype(), c.mimetype) << label;
        EXPECT_EQ(response.contentEncoding(), c.encoding) << label;
        EXPECT_EQ(response.bodyString(), c.bodyString) << label;
    }
}

// Each known stream domain maps to a fixed name. An unknown number such as 42 gets the name
// "CFStreamErrorDomain-" followed by the number.
TEST(StreamErrors, DomainsByNumberWithTheRecordInTheUserInformation) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {kCFStreamErrorDomainNetDB, "kCFStreamErrorDomainNetDB"},
        {kCFStreamErrorDomainNetServices, "kCFStreamErrorDomainNetServices"},
        {kCFStreamErrorDomainMach, "NSMachErrorDomain"},
        {kCFStreamErrorDomainFTP, "kCFStreamErrorDomainFTP"},
        {kCFStreamErrorDomainHTTP, "kCFStreamErrorDomainHTTP"},
        {kCFStreamErrorDomainSOCKS, "kCFStreamErrorDomainSOCKS"},
        {kCFStreamErrorDomainSystemConfiguration, "kCFStreamErrorDomainSystemConfiguration"},
        {kCFStreamErrorDomainSSL, "kCFStreamErrorDomainSSL"},
        {kCFStreamErrorDomainCustom, "kCFStreamErrorDomainCustom"},
        {kCFStreamErrorDomainMacOSStatus, "NSOSStatusErrorDomain"},
        {kCFStreamErrorDomainPOSIX, "NSPOSIXErrorDomain"},
        {42, "CFStreamErrorDomain-42"},
    };
    for (const auto& [domain, text] : cases) {
        // Every row uses code -7 so that the code check tests that the code passes through
        // unchanged and is not derived from the domain.
        const auto error = HostResolver::errorWithStreamError({domain, -7});
        EXPECT_EQ(error.domain(), text);
        EXPECT_EQ(error.code(), -7);
        // The original domain and code pair is kept as a dictionary under kCFStreamErrorKey, so
        // the raw numbers can be recovered even when the domain was given a name.
        const auto* record = error.userInfo().at(kCFStreamErrorKey).asDict();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->at("domain").intValue(), domain);
        EXPECT_EQ(record->at("code").intValue(), -7);
    }
}

// ---- Exchanges with a loopback server ----

// A response class of the caller's.
class TaggedResponse : public HttpResponse {
  public:
    using HttpResponse::HttpResponse;
    // The tag is computed from the inherited statusCode, so it shows that the subclass object was
    // built from the real response.
    std::string tag() const { return "tagged " + std::to_string(statusCode()); }
};

// Each test gets a fresh loopback server with the routes below and a record of every request line
// it received, so a test can check both what the client got and what actually went over the wire.
class HttpConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::RunLoop::main();
        // The system proxy settings come from a store of the test's own, empty.
        root_ = std::make_unique<testsupport::TempDir>("http-client");
        // TearDown sets the root back to nullopt, so a later test does not read this test's
        // temporary directory.
        plat::Paths::setRoot(root_->path());
        server.server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("hello", "text/plain; charset=utf-8");
        });
        server.server.Get("/a", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            // The first hop uses a relative Location with a query and the second an absolute URL,
            // so the chain covers both ways of naming the target.
            res.set_header("Location", "/b?step=2");
        });
        server.server.Get("/b", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", server.url("/c"));
        });
        server.server.Get("/c", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("end of chain " + req.method, "text/plain");
        });
        server.server.Post("/post-from", [](const httplib::Request&, httplib::Response& res) {
            res.status = 307;
            res.set_header("Location", "/post-to");
        });
        // The handler stores the body and echoes back the Content-Length the server received, so a
        // test can compare both with what the client sent.
        server.server.Post("/post-to", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            posted_.push_back(req.body);
            res.set_content(req.get_header_value("Content-Length"), "text/plain");
        });
        server.server.Get("/loop1", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/loop2");
        });
        server.server.Get("/loop2", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/loop1");
        });
        // Each hop redirects to the next number (from /chain/0 to /chain/1 and so on), so only the
        // client's redirect limit ends the chain.
        server.server.Get(R"(/chain/(\d+))", [](const httplib::Request& req,
                                                httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", "/chain/" + std::to_string(std::stoi(req.matches[1]) + 1));
        });
        server.server.Get("/no-location", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
        });
        server.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            // A file URL and an ftp URL are both Location targets the client must not follow; the
            // test expects code -3 after a single request.
            res.set_header("Location", "file:///etc/passwd");
        });
        server.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.status = 301;
            res.set_header("Location", "ftp://127.0.0.1/pub/file");
        });
        // Recorded before the answer goes, so the count is complete when the client has it.
        server.server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response&) {
                std::lock_guard lock(mutex_);
                paths_.push_back(req.method + " " + req.path);
                // Returning Unhandled lets the normal routes still answer the request after it has
                // been recorded.
                return httplib::Server::HandlerResponse::Unhandled;
            });
        ASSERT_TRUE(server.start());
    }
    void TearDown() override { plat::Paths::setRoot(std::nullopt); }

    // Runs a connection of `request` to its outcome.
    std::shared_ptr<RecordingDelegate> run(const HttpRequest& request,
                                           const std::function<void(HttpConnection&)>& setUp = {},
                                           std::shared_ptr<RecordingDelegate> delegate = nullptr) {
        if (!delegate) {
            delegate = std::make_shared<RecordingDelegate>();
        }
        // The connection is built with false and started only after setUp has run, so options such
        // as the response class or the size limit are in place before any traffic. The TLS test
        // shows that the two-argument form reaches an outcome without a call to start().
        HttpConnection connection(request, delegate, false);
        if (setUp) {
            setUp(connection);
        }
        connection.start();
        EXPECT_TRUE(testsupport::runUntil([&] { return delegate->done(); }));
        // Once the delegate has its outcome, the connection no longer holds a read stream.
        EXPECT_EQ(connection.readStream(), nullptr);
        return delegate;
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(mutex_);
        return paths_;
    }

    LoopbackServer server;
    std::unique_ptr<testsupport::TempDir> root_;
    std::mutex mutex_;
    // Guarded by mutex_, because server threads append while the test thread reads through
    // paths().
    std::vector<std::string> paths_;
    std::vector<std::string> posted_;
};

TEST_F(HttpConnectionTest, TheResponseComesAsAnObjectOfTheChosenClassAfterTheStreamClosed) {
    auto delegate = run(requestFor(server.url("/hello")),
                        [](HttpConnection& c) { c.setResponseClass<TaggedResponse>(); });
    ASSERT_EQ(delegate->outcomes, 1);
    ASSERT_TRUE(delegate->response) << delegate->error->localizedDescription();
    EXPECT_TRUE(delegate->streamClosedFirst);
    // The dynamic_cast succeeds only if setResponseClass made the connection build a
    // TaggedResponse rather than a plain HttpResponse.
    auto* tagged = dynamic_cast<TaggedResponse*>(delegate->response.get());
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->tag(), "tagged 200");
    EXPECT_EQ(tagged->bodyString(), "hello");
    EXPECT_EQ(tagged->mimetype(), "text/plain");
    EXPECT_EQ(tagged->contentEncoding(), StringEncoding::UTF8);
    EXPECT_EQ(tagged->valueForHeader("content-length"), "5");
    EXPECT_EQ(tagged->message().httpVersion, "HTTP/1.1");
}

TEST_F(HttpConnectionTest, FollowsAChainOfRedirectsItselfToTheFinalAnswer) {
    auto delegate = run(requestFor(server.url("/a")));
    ASSERT_TRUE(delegate->response) << delegate->error->localizedDescription();
    EXPECT_EQ(delegate->response->statusCode(), 200);
    EXPECT_EQ(delegate->response->bodyString(), "end of chain GET");
    // Only the two redirect statuses are reported to the delegate; the final 200 is the response,
    // not a redirect.
    EXPECT_EQ(delegate->redirectStatuses, (std::vector<std::int64_t>{301, 302}));
    // Three request lines prove that the client followed /a to /b to /c by itself over the
    // network, rather than the server chaining internally.
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /a", "GET /b", "GET /c"}));
}

TEST_F(HttpConnectionTest, ARedirectedPostIsSentAgainAsAPostWithItsBody) {
    auto request = requestFor(server.url("/post-from"));
    request.method = "POST";
    request.body = plat::http::Data{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The stated Content-Length of 3 is false: the body is ten bytes. The "10" in the answer shows
    // that the length sent after the 307 still comes from the body.
    request.headers = {{"Content-Length", "3"}, {"Content-Type", "text/plain"}};
    auto delegate = run(request);
    ASSERT_TRUE(delegate->response) << delegate->error->localizedDescription();
    EXPECT_EQ(delegate->response->bodyString(), "10");
    std::lock_guard lock(mutex_);
    // A single entry holding all ten bytes shows that only the redirected POST reached /post-to,
    // with its whole body.
    EXPECT_EQ(posted_, (std::vector<std::string>{"0123456789"}));
}

TEST_F(HttpConnectionTest, ADelegateThatDeclinesARedirectGetsTheRedirectAsTheResponse) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // With stopAtRedirect, the delegate turns down the first redirect, so the 301 itself becomes
    // the outcome and /b is never asked for.
    delegate->stopAtRedirect = true;
    run(requestFor(server.url("/a")), {}, delegate);
    ASSERT_TRUE(delegate->response);
    EXPECT_EQ(delegate->response->statusCode(), 301);
    EXPECT_EQ(delegate->response->valueForHeader("Location"), "/b?step=2");
    EXPECT_EQ(paths(), (std::vector<std::string>{"GET /a"}));
}

TEST_F(HttpConnectionTest, RefusesLoopsOverLongChainsAndUnusableLocations) {
    struct Case {
        const char* path;
        std::int64_t code;
        std::size_t requests;
    };
    // A loop is caught when the client comes back to a URL already visited: /loop1, then /loop2,
    // then /loop1 again gives 2 requests. The endless chain makes the first request plus
    // kMaximumRedirects follow-ups before failing. Both give code -2, while unusable Location
    // headers give -3 after one request.
    const Case cases[] = {
        {"/loop1", -2, 2},       {"/chain/0", -2, HttpConnection::kMaximumRedirects + 1},
        {"/no-location", -3, 1}, {"/to-file", -3, 1},
        {"/to-ftp", -3, 1},
    };
    for (const auto& c : cases) {
        // paths() keeps growing across the cases, so each case counts only the requests it added
        // itself.
        const auto before = paths().size();
        auto delegate = run(requestFor(server.url(c.path)));
        ASSERT_TRUE(delegate->error) << c.path;
        EXPECT_EQ(delegate->outcomes, 1) << c.path;
        EXPECT_TRUE(delegate->streamClosedFirst) << c.path;
        EXPECT_EQ(delegate->error->domain(), "kCFStreamErrorDomainHTTP") << c.path;
        EXPECT_EQ(delegate->error->code(), c.code) << c.path;
        EXPECT_EQ(paths().size() - before, c.requests) << c.path;
    }
}

TEST_F(HttpConnectionTest, ARequestThatCannotBecomeAnHTTPStreamFailsWithCode8) {
    testsupport::ScopedLogCapture log;
    auto ftp = std::make_shared<RecordingDelegate>();
    // connectionWithRequest starts the exchange at once. An ftp URL cannot become an HTTP stream,
    // but the failure is reported from the run loop, not during the call.
    auto connection = HttpConnection::connectionWithRequest(
        requestFor("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x"), ftp);
    EXPECT_EQ(ftp->outcomes, 0) << "the failure waits for the loop, not inside the constructor";
    ASSERT_TRUE(testsupport::runUntil([&] { return ftp->done(); }));
    ASSERT_TRUE(ftp->error);
    EXPECT_TRUE(isVeltErrorWithCode(*ftp->error, 8));
    EXPECT_TRUE(log.logged("Failed to open HTTP read stream."));

    // Cancelled before the loop ran: the waiting failure is dropped.
    auto dropped = std::make_shared<RecordingDelegate>();
    auto cancelled = HttpConnection::connectionWithRequest(requestFor("ftp://127.0.0.1/"), dropped);
    // A cancel before the loop runs removes the pending failure, so this delegate must never get
    // an outcome.
    cancelled->cancel();
    // The always-false predicate just keeps the loop running for 100 ms, giving any stray report
    // time to arrive.
    testsupport::runUntil([] { return false; }, 100ms);
    EXPECT_EQ(dropped->outcomes, 0);

    auto bad = requestFor(server.url("/hello"));
    // A bare LF in a header value fails in the same way as the ftp URL, with code 8, before
    // anything is sent; that is why the server's request list stays empty.
    bad.headers = {{"X-Split", "a\nb"}};
    auto split = run(bad);
    ASSERT_TRUE(split->error);
    EXPECT_TRUE(isVeltErrorWithCode(*split->error, 8));
    EXPECT_TRUE(paths().empty()) << "nothing reached the server";
}

// A raw server that answers every connection with `answer` and closes it.
class RawServer {
  public:
    // The listener takes up to four connections. For each one it reads a single chunk, sends the
    // fixed answer whatever the request was, and closes.
    explicit RawServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = testsupport::listenLoopback(&port_);
        thread_ = std::thread([this] {
            for (int i = 0; i < 4; ++i) {
                const int client = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down, and that lets the thread
                // end so it can be joined.
                if (client < 0) {
                    return;
                }
                char buffer[4096];
                (void)::recv(client, buffer, sizeof buffer, 0);
                (void)::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string answer_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(HttpConnectionTest, AnAnswerThatIsNoHTTPResponseFailsWithCodeMinus1) {
    // The three answers are a non-HTTP greeting, a status line with no numeric code, and an
    // immediate close with no bytes. The test expects each of them to end in HTTP-domain code -1.
    for (const std::string answer : {"SSH-2.0-OpenSSH_9.2\r\n", "HTTP/1.1 abc\r\n\r\n", ""}) {
        RawServer raw(answer);
        testsupport::ScopedLogCapture log;
        auto delegate = run(requestFor(raw.url()));
        ASSERT_TRUE(delegate->error) << answer;
        EXPECT_EQ(delegate->error->domain(), "kCFStreamErrorDomainHTTP") << answer;
        EXPECT_EQ(delegate->error->code(), -1) << answer;
        EXPECT_TRUE(log.logged("Failed to parse HTTP response from " + raw.url())) << answer;
    }
}

TEST_F(HttpConnectionTest, ABodyBeyondTheMaximumEndsTheExchange) {
    server.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'b'), "application/octet-stream");
    });
    // A limit equal to the body size (4096) still gives the whole body, while 1000 ends the
    // exchange with kURLErrorDataLengthExceedsMaximum, so the check is "more than the maximum".
    for (const std::size_t limit : {std::size_t{4096}, std::size_t{1000}}) {
        auto delegate = run(requestFor(server.url("/big")),
                            [&](HttpConnection& c) { c.setMaximumResponseSize(limit); });
        if (limit == 4096) {
            ASSERT_TRUE(delegate->response) << "a body of exactly the maximum is whole";
            EXPECT_EQ(delegate->response->bodyData().size(), 4096u);
        } else {
            ASSERT_TRUE(delegate->error);
            EXPECT_EQ(delegate->error->domain(), plat::http::kURLErrorDomain);
            EXPECT_EQ(delegate->error->code(), plat::http::kURLErrorDataLengthExceedsMaximum);
        }
    }
}

TEST_F(HttpConnectionTest, AServerThatIsNotThereIsAPosixStreamError) {
    const int port = fixture::closedLoopbackPort();
    auto delegate = run(requestFor("http://127.0.0.1:" + std::to_string(port) + "/"));
    ASSERT_TRUE(delegate->error);
    EXPECT_EQ(delegate->error->domain(), "NSPOSIXErrorDomain");
    // A refused connect is reported as a POSIX-domain error whose code is the errno value itself.
    EXPECT_EQ(delegate->error->code(), ECONNREFUSED);
}

TEST_F(HttpConnectionTest, CancelEndsTheExchangeWithoutADelegateCall) {
    // The gate is shared ownership, so the handler can still read it after the test function
    // returns. The handler holds the answer until the gate opens or 5 s pass.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    server.server.Get("/slow", [gate](const httplib::Request&, httplib::Response& res) {
        testsupport::waitFor([&] { return gate->load(); }, 5s);
        res.set_content("late", "text/plain");
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    auto connection =
        HttpConnection::connectionWithRequest(requestFor(server.url("/slow")), delegate);
    // The wait ends once the connection holds a read stream, which means the request is in flight
    // and the cancel below interrupts a live exchange.
    ASSERT_TRUE(testsupport::runUntil([&] {
        std::lock_guard lock(mutex_);
        return connection->readStream() != nullptr;
    }));
    connection->cancel();
    // cancel drops the read stream at once, without waiting for the loop.
    EXPECT_EQ(connection->readStream(), nullptr);
    gate->store(true);
    // Serve the loop a while: a late report must not reach the delegate.
    testsupport::runUntil([] { return false; }, 300ms);
    EXPECT_EQ(delegate->outcomes, 0);
}

TEST_F(HttpConnectionTest, KeptAliveConnectionsServeLaterExchangesOfTheThreadWhichThenIdles) {
    std::set<std::string> peers;
    server.server.Get("/peer", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        // Each TCP connection has its own client address and port, so the set's size counts the
        // distinct connections the five requests used.
        peers.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
        res.set_content("ok", "text/plain");
    });
    // On a thread of its own: its loop has no sources but the client's.
    std::optional<plat::RunLoop::RunResult> idle;
    // Every run() on this thread goes through the thread's own run loop, so the later idle check
    // sees only what the client left on that loop.
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            auto delegate = run(requestFor(server.url("/peer")));
            EXPECT_TRUE(delegate->response);
        }
        // Between exchanges the client holds nothing on the loop (no socket, no timer): an
        // idle thread is not woken.
        idle = plat::RunLoop::current().run(plat::kDefaultRunLoopMode, 200ms);
    });
    worker.join();
    // Finished is the result the test expects when the loop has no sources left, meaning the
    // client left no socket or timer behind after the fifth exchange.
    EXPECT_EQ(idle, plat::RunLoop::RunResult::Finished);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(peers.size(), 1u) << "every exchange reused the first TCP connection";
}

TEST_F(HttpConnectionTest, AnObserverThatCancelsAtTheAnnouncementStopsTheRequest) {
    auto delegate = std::make_shared<RecordingDelegate>();
    HttpConnection connection(requestFor(server.url("/hello")), delegate, false);
    // setPreresolve is turned on in this test only, and it is the one that expects the
    // will-connect and done announcements.
    connection.setPreresolve(true);
    std::vector<std::string> seen;
    // Both observers are registered for this connection as the sender, so announcements from other
    // connections do not count.
    auto will = plat::NotificationCenter::defaultCenter().addObserver(
        kWillConnectToHostNotification, &connection, [&](const plat::Notification&) {
            seen.push_back("will");
            connection.cancel();
        });
    auto done = plat::NotificationCenter::defaultCenter().addObserver(
        kDoneWithHostNotification, &connection,
        [&](const plat::Notification&) { seen.push_back("done"); });
    connection.start();
    ASSERT_TRUE(testsupport::runUntil([&] { return !seen.empty(); }));
    testsupport::runUntil([] { return false; }, 200ms);
    // "done" still follows a cancel made inside the "will" observer, so every announcement is
    // paired even when the request never goes out.
    EXPECT_EQ(seen, (std::vector<std::string>{"will", "done"}));
    EXPECT_EQ(delegate->outcomes, 0);
    EXPECT_TRUE(paths().empty()) << "no request went out";
}

// ---- System proxies ----

class HttpConnectionProxyTest : public HttpConnectionTest {
  protected:
    void SetUp() override {
        HttpConnectionTest::SetUp();
        // The proxy stand-in: answers every request itself, with what it was asked for.
        proxy.server.Get(R"(.*)", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("proxied " + req.target, "text/plain");
        });
        ASSERT_TRUE(proxy.start());
    }
    void writeProxies(plat::Value::Dict settings) {
        // The store is written under the temporary root set in the base SetUp, so the client reads
        // these settings and not the machine's own.
        plat::DynamicStore store("test", nullptr, {plat::DynamicStore::defaultDirectory(), {}});
        ASSERT_TRUE(store.setValue("State:/Network/Global/Proxies", plat::Value(settings)));
    }
    LoopbackServer proxy;
};

TEST_F(HttpConnectionProxyTest, TheGlobalProxyStateCarriesRequestsUnlessTurnedOff) {
    // Before any settings: straight to the server; the environment's proxy is never used.
    testsupport::ScopedEnv env("http_proxy", proxy.url(""));
    auto direct = run(requestFor(server.url("/hello")));
    ASSERT_TRUE(direct->response);
    EXPECT_EQ(direct->response->bodyString(), "hello");

    writeProxies({{"HTTPEnable", plat::Value(std::int64_t{1})},
                  {"HTTPProxy", plat::Value("127.0.0.1")},
                  {"HTTPPort", plat::Value(std::int64_t{proxy.port()})}});
    // The origin is named origin.test, and the expected body is the proxy's echo of the full URL,
    // so the request went to the proxy rather than to origin.test directly.
    auto proxied = run(requestFor(server.url("/hello", "origin.test")));
    ASSERT_TRUE(proxied->response) << proxied->error->localizedDescription();
    EXPECT_EQ(proxied->response->bodyString(),
              "proxied http://origin.test:" + std::to_string(server.port()) + "/hello");

    auto unproxied =
        run(requestFor(server.url("/hello")), [](HttpConnection& c) { c.setUseProxies(false); });
    ASSERT_TRUE(unproxied->response);
    EXPECT_EQ(unproxied->response->bodyString(), "hello");

    // An exception and a disabled proxy both go straight to the server.
    writeProxies({{"HTTPEnable", plat::Value(std::int64_t{1})},
                  {"HTTPProxy", plat::Value("127.0.0.1")},
                  {"HTTPPort", plat::Value(std::int64_t{proxy.port()})},
                  {"ExceptionsList", plat::Value(plat::Value::Array{plat::Value("127.0.0.1")})}});
    auto excepted = run(requestFor(server.url("/hello")));
    ASSERT_TRUE(excepted->response);
    EXPECT_EQ(excepted->response->bodyString(), "hello");
    writeProxies({{"HTTPEnable", plat::Value(std::int64_t{0})},
                  {"HTTPProxy", plat::Value("127.0.0.1")},
                  {"HTTPPort", plat::Value(std::int64_t{proxy.port()})}});
    auto disabled = run(requestFor(server.url("/hello")));
    ASSERT_TRUE(disabled->response);
    EXPECT_EQ(disabled->response->bodyString(), "hello");
}

// proxyForURL turns the settings into a proxy URL and a comma-separated no-proxy list for the
// scheme of the given URL, or gives nothing when the entry is disabled or unusable.
TEST(ProxyForURL, PicksTheSchemesProxyAndRefusesUnusableEntries) {
    const plat::Value::Dict both{
        {"HTTPEnable", plat::Value(std::int64_t{1})},
        {"HTTPProxy", plat::Value("10.0.0.1")},
        {"HTTPPort", plat::Value(std::int64_t{3128})},
        {"HTTPSEnable", plat::Value(std::int64_t{1})},
        {"HTTPSProxy", plat::Value("fd00::1")},
        {"ExceptionsList",
         plat::Value(plat::Value::Array{plat::Value("*.local"), plat::Value("bad host"),
                                        plat::Value("10.0.0.0/8")})}};
    auto http = proxyForURL(both, *plat::http::Url::parse("http://a.test/"));
    ASSERT_TRUE(http);
    // "*.local" becomes ".local", the entry with a blank is dropped, and the CIDR range is kept as
    // it is.
    EXPECT_EQ(http->proxy, "http://10.0.0.1:3128");
    EXPECT_EQ(http->noProxy, ".local,10.0.0.0/8");
    auto https = proxyForURL(both, *plat::http::Url::parse("https://a.test/"));
    ASSERT_TRUE(https);
    // With no HTTPSPort, the port defaults to 443, and the IPv6 address is put in brackets so the
    // port can follow it.
    EXPECT_EQ(https->proxy, "http://[fd00::1]:443");

    // These are refused: a host with "@" and "/", a port above 65535, and settings with no
    // HTTPEnable at all.
    const plat::Value::Dict bad[] = {
        {{"HTTPEnable", plat::Value(std::int64_t{1})}, {"HTTPProxy", plat::Value("a@b/c")}},
        {{"HTTPEnable", plat::Value(std::int64_t{1})},
         {"HTTPProxy", plat::Value("10.0.0.1")},
         {"HTTPPort", plat::Value(std::int64_t{70000})}},
        {{"HTTPProxy", plat::Value("10.0.0.1")}},
    };
    for (const auto& settings : bad) {
        EXPECT_FALSE(proxyForURL(settings, *plat::http::Url::parse("http://a.test/")));
    }
}

// ---- TLS to the service emulator ----

TEST(HttpConnectionTLS, TalksToTheServiceEmulatorWhenItsCAIsTrustedOnly) {
    plat::RunLoop::main();
    fixture::ServiceEmulator emulator(R"({"networks": [{"network_id": "n1", "name": "One"}]})");
    const std::string url = emulator.rootURL() + "api/client/networks/n1/anchor.cer";
    // The lambda builds each connection with two arguments, so the connection starts by itself,
    // with VELT_CA_FILE set only for the length of that exchange.
    auto run = [&](std::optional<std::string> caFile) {
        testsupport::ScopedEnv env("VELT_CA_FILE", caFile);
        auto delegate = std::make_shared<RecordingDelegate>();
        HttpConnection connection(requestFor(url), delegate);
        EXPECT_TRUE(testsupport::runUntil([&] { return delegate->done(); }));
        return delegate;
    };
    auto trusted = run(emulator.caFile());
    ASSERT_TRUE(trusted->response) << trusted->error->localizedDescription();
    EXPECT_EQ(trusted->response->statusCode(), 200);
    EXPECT_EQ(trusted->response->mimetype(), "application/pkix-cert");
    // The network's root certificate in DER: a SEQUENCE.
    ASSERT_FALSE(trusted->response->bodyData().empty());
    EXPECT_EQ(trusted->response->bodyData().front(), 0x30);

    // With no CA file, the emulator's certificate is not trusted, and the exchange fails in the
    // SSL stream domain instead of returning a response.
    auto untrusted = run(std::nullopt);
    ASSERT_TRUE(untrusted->error);
    EXPECT_EQ(untrusted->error->domain(), "kCFStreamErrorDomainSSL");
}

}  // namespace
}  // namespace velt
