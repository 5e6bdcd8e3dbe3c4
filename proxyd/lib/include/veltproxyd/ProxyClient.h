#pragma once
// One connection to the local proxy: reads the request, then either answers it with the blocked
// page (503 "Restricted Network") or, for the captive-portal probe (User-Agent containing
// "Velt Portal Agent"), forwards it to its own host and relays the answer. A malformed or
// oversized request gets an error response; a request that goes silent for the idle time-out, or
// that is not whole by the request deadline however steadily its bytes trickle in, a 408; a
// forward that fails or passes its deadline before anything was relayed a 502; every connection is
// closed after one answer.
//
// Lives on the run loop it was made on; every callback runs there. Owned by its LocalProxy, which
// it tells once through proxyClientIsFinished() when it is done; after that call it does nothing
// more and may be destroyed (not from inside that call).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "plat/clock.h"
#include "plat/run_loop.h"
#include "plat/unique_fd.h"
#include "veltproxyd/http_message.h"
#include "veltproxyd/http_read_stream.h"

namespace velt {

class Logger;
class ProxyClient;

// How the proxy bounds what one local process can make it hold, and how it forwards.
struct ProxyOptions {
    HttpLimits http;
    // A connection that sends nothing for this long while its request is read gets a 408.
    plat::Duration requestIdleTimeout = std::chrono::seconds(30);
    // A request (head and body) not whole this long after the accept gets a 408: bytes that
    // trickle in reset the idle time-out but never extend this.
    plat::Duration requestDeadline = std::chrono::seconds(30);
    // A forward not finished after this long is cut off (with a 502 when nothing was relayed).
    plat::Duration forwardDeadline = std::chrono::seconds(30);
    // Connections held at once. At the limit the one that has waited longest for its request
    // is closed to make room; when every one is forwarding, further ones wait in the listening
    // socket's queue.
    std::size_t maxConnections = 4096;
    // The forward's name lookup (on a worker thread); HttpReadStream::resolve when null.
    HttpReadStream::Resolver resolver;

    // The defaults, with at most as many connections as the descriptor limit leaves room for (a
    // forwarded connection uses two).
    static ProxyOptions forThisProcess();
};

class ProxyClientDelegate {
  public:
    virtual ~ProxyClientDelegate() = default;
    // The page of the blocked response; nullopt sends the response with no body.
    virtual const std::optional<std::string>& errorPageData() const = 0;
    virtual void proxyClientIsFinished(ProxyClient& client) = 0;
};

class ProxyClient {
  public:
    static constexpr std::string_view kProbeAgent = "Velt Portal Agent";

    // Takes ownership of the connected descriptor `fd` and starts reading it. `options` must
    // outlive the client (its listener's).
    ProxyClient(int fd, ProxyClientDelegate& delegate, plat::RunLoop& loop, Logger& log,
                const ProxyOptions& options);
    ~ProxyClient();
    ProxyClient(const ProxyClient&) = delete;
    ProxyClient& operator=(const ProxyClient&) = delete;

    // One piece of the request; an empty piece means the client closed its side.
    void handleRequestData(std::string_view bytes);
    bool isRequestComplete() const;
    // True when the connection is finished (answered), false when the request was forwarded.
    bool processRequest();
    bool shouldProxyRequest() const;
    void sendErrorPage();
    void proxyRequest();
    // One piece of the forwarded response; an empty piece ends the connection.
    void handleResponseData(std::string_view bytes);
    void sendResponseHeaders();
    // 0 when sent (or nothing to send), -1 without a client socket, else the errno of the failed
    // write. Waits at most 1.0 s for the socket to take the bytes.
    std::int64_t sendData(std::string_view bytes);
    void terminate();
    void cancel();
    // Ends a connection that has waited too long by `now`: a silent request or one not whole by
    // the request deadline (408), a forward past its deadline (502 when nothing was relayed yet).
    // The owner calls it now and then.
    void checkDeadlines(plat::TimePoint now);
    // Closes a connection still waiting for its request with a 408, to make room for another.
    // False (nothing done) when it is not waiting: a forward is never cut short for this.
    bool evict();

    bool responseSent() const { return responseSent_; }
    bool isForwarding() const { return forwarding_; }
    // Open and its request not yet whole (neither answered nor forwarding).
    bool isWaitingForRequest() const { return !finished_ && !forwarding_; }

  private:
    void onReadable();
    void onStreamEvent(int event);
    // Answers with an empty response of that status and ends the connection.
    void fail(std::string_view statusLine);

    ProxyClientDelegate& delegate_;
    plat::RunLoop& loop_;
    Logger& log_;
    const ProxyOptions& options_;
    const plat::TimePoint accepted_;
    plat::TimePoint lastInput_;
    plat::TimePoint forwardStarted_;
    plat::UniqueFd fd_;
    std::unique_ptr<plat::FdSource> source_;
    std::unique_ptr<HttpRequest> request_;
    std::unique_ptr<HttpReadStream> inputStream_;
    bool responseSent_ = false;
    bool forwarding_ = false;
    bool finished_ = false;
};

}  // namespace velt
