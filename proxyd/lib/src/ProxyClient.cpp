/*
 * Serves one accepted client socket: request bytes go into an HttpRequest until the head and
 * declared body are in, then the request is either forwarded to its origin through an
 * HttpReadStream or answered with the delegate's error page. Forwarding happens only when the
 * User-Agent contains kProbeAgent. When forwarding, the origin's response head is relayed once,
 * then body pieces of at most one page, each written synchronously within a one-second budget.
 * terminate() is the single way out: it releases the socket, request and stream, sets finished_
 * and tells the delegate. checkDeadlines and evict are called from outside to enforce the idle,
 * request and forward limits.
 */
#include "veltproxyd/ProxyClient.h"

#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "velt/Logger.h"
#include "veltproxyd/http_read_stream.h"

namespace velt {

namespace {

// Size of the stack buffer onReadable reads into; one recv takes at most this many bytes.
constexpr std::size_t kRequestReadChunk = 16 * 1024;
constexpr auto kSendTimeout = std::chrono::milliseconds(1000);

// Computed once and cached in a function-local static; falls back to 4096 when sysconf fails or
// reports a non-positive size.
std::size_t pageSize() {
    static const std::size_t size = [] {
        long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

}  // namespace

ProxyOptions ProxyOptions::forThisProcess() {
    ProxyOptions options;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        // A few descriptors stay for the listener, the log, the loop and the resolver.
        constexpr rlim_t kReserved = 32;
        // Halving leaves room for the client socket and the origin socket a forwarding connection
        // can hold. Example: rlim_cur 256 gives (256 - 32) / 2 = 112; rlim_cur 50 is not above 64,
        // so room is 16.
        const rlim_t room = limit.rlim_cur > 2 * kReserved ? (limit.rlim_cur - kReserved) / 2 : 16;
        // Only ever lowers the default; an unlimited or unreadable limit leaves it unchanged.
        options.maxConnections = std::min<std::size_t>(options.maxConnections, room);
    }
    return options;
}

ProxyClient::ProxyClient(int fd, ProxyClientDelegate& delegate, plat::RunLoop& loop, Logger& log,
                         const ProxyOptions& options)
    : delegate_(delegate),
      loop_(loop),
      log_(log),
      options_(options),
      accepted_(loop.clock()->now()),
      lastInput_(accepted_),
      fd_(fd),
      request_(std::make_unique<HttpRequest>(options.http)) {
    // Reading starts at once; accepted_ and lastInput_ both start at accept time, so the idle and
    // request deadlines count from here.
    source_ = loop_.addFd(
        fd_.get(), plat::kReadable, [this](std::uint32_t) { onReadable(); },
        plat::kCommonRunLoopModes);
}

ProxyClient::~ProxyClient() {
    // cancel() rather than terminate(): destruction releases everything without calling the
    // delegate back.
    cancel();
}

void ProxyClient::onReadable() {
    char buffer[kRequestReadChunk];
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        n = 0;  // a reset connection is a closed one
    }
    // An empty view, from an orderly close or a reset, is what handleRequestData takes as end of
    // input.
    handleRequestData(std::string_view(buffer, static_cast<std::size_t>(n)));
}

void ProxyClient::handleRequestData(std::string_view bytes) {
    if (finished_)
        return;
    // Every call, including the empty end-of-input one, restarts the idle clock checked in
    // checkDeadlines.
    lastInput_ = loop_.clock()->now();
    if (forwarding_) {
        // One request per connection: input after the forward has started (a pipelined request,
        // or the client closing its side) is not sent to the origin again.
        if (bytes.empty())
            source_.reset();
        return;
    }
    // Errors are sticky: once append has refused, every later call returns the same status.
    auto status = request_->append(bytes);
    if (status != HttpRequest::Status::Ok) {
        log_.error("LocalProxy: refused request ({} bytes)", request_->byteCount());
        auto response = httpErrorResponse(status);
        sendData(response);
        terminate();
        return;
    }
    // End of input forces processing even when the request is not whole, for example a client that
    // closes after the head. processRequest returns true only when it has already answered, so a
    // started forward keeps the connection open.
    if (bytes.empty() || isRequestComplete()) {
        if (processRequest())
            terminate();
    }
}

bool ProxyClient::isRequestComplete() const {
    // request_ is null after cancel(), so this is false once the connection has ended.
    return request_ && request_->isRequestComplete();
}

bool ProxyClient::processRequest() {
    // Only a summary: the fields and the body can carry portal passwords and cookies.
    log_.debug("LocalProxy: received request: {}", request_->describe());
    if (shouldProxyRequest()) {
        proxyRequest();
        return false;
    }
    sendErrorPage();
    return true;
}

bool ProxyClient::shouldProxyRequest() const {
    auto agent = request_->headerValue("User-Agent");
    // Header names match without regard to case; the agent only has to contain kProbeAgent
    // somewhere in its value.
    return agent && agent->find(kProbeAgent) != std::string::npos;
}

void ProxyClient::sendErrorPage() {
    const auto& page = delegate_.errorPageData();
    // With no page the response is still well-formed, with Content-Length 0 and an empty body.
    std::size_t length = page ? page->size() : 0;
    std::string response =
        "HTTP/1.0 503 Restricted Network\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(length) +
        "\r\n"
        "Connection: close\r\n"
        "\r\n";
    if (page)
        response += *page;
    sendData(response);
}

void ProxyClient::proxyRequest() {
    // Set before the destination check so that checkDeadlines and handleRequestData switch to
    // their forwarding behaviour from now on.
    forwarding_ = true;
    forwardStarted_ = loop_.clock()->now();
    // The forwarded copy is edited, not request_; "Connection: close" asks the origin to close
    // after one response, which is how the stream sees End.
    HttpRequest copy = *request_;
    copy.setHeader("Connection", "close");
    auto destination = copy.destination();
    if (!destination) {
        fail("502 Bad Gateway");
        return;
    }
    inputStream_ = std::make_unique<HttpReadStream>(
        loop_, [this](HttpReadStream::Event e) { onStreamEvent(static_cast<int>(e)); },
        options_.resolver);
    inputStream_->open(destination->host, destination->port, copy.serializeForOrigin());
}

void ProxyClient::fail(std::string_view statusLine) {
    sendData(httpEmptyResponse(statusLine));
    terminate();
}

void ProxyClient::checkDeadlines(plat::TimePoint now) {
    if (finished_)
        return;
    // The three checks exclude one another. Example with a 10 s idle limit and a 30 s request
    // deadline: a client sending one byte every 5 s never trips the idle check, but is closed at
    // 30 s.
    if (!forwarding_ && now - lastInput_ >= options_.requestIdleTimeout) {
        log_.debug("LocalProxy: no request within the idle time-out");
        fail("408 Request Timeout");
    } else if (!forwarding_ && now - accepted_ >= options_.requestDeadline) {
        log_.debug("LocalProxy: the request was not whole by its deadline ({} bytes)",
                   request_->byteCount());
        fail("408 Request Timeout");
    } else if (forwarding_ && now - forwardStarted_ >= options_.forwardDeadline) {
        log_.error("LocalProxy: the forward did not finish in time");
        // Once a response head has gone out no status line can be sent, so the connection is just
        // closed.
        if (responseSent_)
            terminate();
        else
            fail("502 Bad Gateway");
    }
}

bool ProxyClient::evict() {
    // Only a connection still waiting for its request is closed; the return value tells the caller
    // whether one was.
    if (!isWaitingForRequest())
        return false;
    log_.debug("LocalProxy: closing the connection that waited longest for its request ({} bytes)",
               request_->byteCount());
    fail("408 Request Timeout");
    return true;
}

void ProxyClient::onStreamEvent(int event) {
    switch (static_cast<HttpReadStream::Event>(event)) {
        case HttpReadStream::Event::Error:
            log_.error("Response stream error");
            if (!responseSent_) {
                // Nothing relayed yet: the client learns that the forward failed.
                fail("502 Bad Gateway");
                return;
            }
            // After the head has been relayed, an error ends the connection like an orderly end of
            // response.
            log_.debug("Received {} bytes of response data", 0);
            handleResponseData({});
            return;
        case HttpReadStream::Event::BytesAvailable:
        case HttpReadStream::Event::End:
            break;
    }
    bool end = static_cast<HttpReadStream::Event>(event) == HttpReadStream::Event::End;
    // Each piece of at most one page is written to the client before the next is read.
    while (!finished_ && inputStream_) {
        // read() returns empty until the stream has the response head, and when its buffer is
        // drained.
        std::string piece = inputStream_->read(pageSize());
        if (piece.empty())
            break;
        log_.debug("Received {} bytes of response data", piece.size());
        handleResponseData(piece);
    }
    // End is acted on only after all buffered bytes have been relayed.
    if (end && !finished_) {
        log_.debug("Received {} bytes of response data", 0);
        handleResponseData({});
    }
}

void ProxyClient::handleResponseData(std::string_view bytes) {
    if (finished_)
        return;
    // The head goes out with the first data and at most once; responseSent_ is set only if it was
    // written in full.
    if (!responseSent_) {
        if (inputStream_ && inputStream_->responseHead()) {
            sendResponseHeaders();
        } else {
            log_.debug("No response headers to send.");
        }
    }
    // An empty piece marks the end of the response, and a failed write ends the connection too.
    if (bytes.empty() || sendData(bytes) != 0)
        terminate();
}

void ProxyClient::sendResponseHeaders() {
    if (sendData(*inputStream_->responseHead()) != 0) {
        terminate();
        return;
    }
    responseSent_ = true;
}

// Blocks until every byte is written: returns 0, -1 when the socket is already closed, the failing
// errno, or ETIMEDOUT when the one-second budget for the whole call runs out. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
std::int64_t ProxyClient::sendData(std::string_view bytes) {
    log_.debug("Sending response data ({} bytes)", bytes.size());
    if (!fd_)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + kSendTimeout;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return errno;
        // Rounded down to whole milliseconds, so under 1 ms left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        pollfd p{fd_.get(), POLLOUT, 0};
        // Waits only for the time left, e.g. 400 ms when 600 ms of the budget were already spent.
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR)
            return errno;
        if (r == 0)
            return ETIMEDOUT;
    }
    return 0;
}

void ProxyClient::terminate() {
    // Safe to call more than once; finished_ is set before the delegate is told, so a re-entrant
    // call returns here.
    if (finished_)
        return;
    log_.debug("Finished with connection");
    cancel();
    finished_ = true;
    delegate_.proxyClientIsFinished(*this);
}

void ProxyClient::cancel() {
    source_.reset();
    fd_.reset();
    request_.reset();
    if (inputStream_) {
        // The stream may be delivering the event that ended this connection: close it now, free
        // it after the current handler has returned.
        inputStream_->close();
        std::shared_ptr<HttpReadStream> closed(std::move(inputStream_));
        // The posted lambda holds the only remaining reference, so the stream is destroyed when
        // the loop runs it, after the current handler.
        loop_.post([closed] {});
    }
}

}  // namespace velt
