#pragma once
// HttpConnection: one HTTP request/response exchange that can resolve the server's name itself
// and announce the IPv4 address it is about to use, uses the system proxy settings, follows
// redirects itself and hands the final response to its delegate as an object of a chosen class.
//
// Transport: libcurl on the run loop of the connection's thread (its sockets and timers are
// sources of that loop in the common modes); connections of one thread share one connection
// cache, so exchanges with the same server reuse kept-alive connections. Only http and https are
// spoken; libcurl's own redirect following is off. With `preresolve` the exchange connects to the
// announced address (the URL's host name stays the one sent and verified by TLS), so the address
// that observers acted on is the one used. TLS trusts the system's store, or the bundle named by
// VELT_CA_FILE when set (tests).
//
// Proxies: with `useProxies`, the system proxy settings (SystemProxySettings) for the request's
// scheme; without them, or without settings, no proxy (the environment's proxy variables are
// never used).
//
// Notifications, on the default notification centre, on the connection's thread, with the
// connection as object: kWillConnectToHostNotification when a new host address is set, and
// kDoneWithHostNotification with the previous address when one is replaced or cleared (at each
// restart, at cancel, and when the connection is destroyed), each with {kHostAddressKey: bytes}.
//
// Outcome: exactly one delegate call, response or failure, unless cancelled; the stream is
// closed before it. It always comes from the run loop, never inside start() or the constructor.
// Errors:
//   "kCFStreamErrorDomainHTTP" -1   the response does not parse ("Failed to parse HTTP response
//                                   from <url>" logged)
//   "kCFStreamErrorDomainHTTP" -2   a URL requested a second time (a redirect loop), or more than
//                                   kMaximumRedirects redirects
//   "kCFStreamErrorDomainHTTP" -3   a redirect without a usable "Location" (none, not a URL, or
//                                   not http/https)
//   kVeltErrorDomain 7              resolution gave no IPv4 address
//   kVeltErrorDomain 8              the request message or its stream cannot be made ("Failed to
//                                   open HTTP read stream." logged)
//   NSURLErrorDomain -1103          the body outgrew maximumResponseSize() (the exchange ends
//                                   there, so a server cannot fill the process's memory)
//   the resolver's error            name resolution failed
//   a stream error                  the exchange failed (errorWithStreamError: POSIX errno for
//                                   connection failures, NetDB for names, SSL for TLS, custom
//                                   with libcurl's code otherwise)
// No time-out of its own: a server that never answers leaves the exchange to the transport's
// limits (the connection's own, TCP keep-alive and a 60 s stall limit).
//
// Ownership and threading: the caller owns the connection and keeps it until the delegate is
// called (it may destroy it inside the call); the delegate is held weakly. One thread: make,
// start, cancel and destroy it on the thread whose run loop serves it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "plat/error.h"
#include "plat/thread_owner.h"
#include "velt/HostResolver.h"
#include "velt/HttpRequest.h"
#include "velt/HttpResponse.h"

namespace velt {

inline constexpr const char* kWillConnectToHostNotification = "kWillConnectToHostNotification";
inline constexpr const char* kDoneWithHostNotification = "kDoneWithHostNotification";
inline constexpr const char* kHostAddressKey = "kHostAddressKey";
inline constexpr const char* kCFStreamErrorDomainHTTPText = "kCFStreamErrorDomainHTTP";

class HttpConnection;
class HttpReadStream;

class HttpConnectionDelegate {
  public:
    virtual ~HttpConnectionDelegate() = default;
    virtual void httpConnectionDidReceiveResponse(HttpConnection& connection,
                                                  std::unique_ptr<HttpResponse> response) = 0;
    virtual void httpConnectionDidFailWithError(HttpConnection& connection,
                                                const plat::Error& error) = 0;
    // Before a redirect is followed: the request to continue with (`request` is already
    // redirected), or nullopt to stop and take `redirectResponse` as the final response. By
    // default the request as it is.
    virtual std::optional<HttpRequest> httpConnectionWillSendRequestForRedirectResponse(
        HttpConnection& connection, const HttpRequest& request,
        const HttpResponse& redirectResponse);
    // Before a request goes to a resolved (announced) address.
    virtual void httpConnectionWillSendRequestToResolvedHost(HttpConnection& connection,
                                                             const HttpRequest& request,
                                                             const SocketAddress& address);
};

class HttpConnection {
  public:
    // The redirects one connection follows at most.
    static constexpr std::size_t kMaximumRedirects = 16;
    // The longest body a connection collects by default.
    static constexpr std::size_t kDefaultMaximumResponseSize = 64 * 1024 * 1024;

    using ResponseFactory = std::function<std::unique_ptr<HttpResponse>(HttpMessage message)>;

    // Starts at once.
    static std::unique_ptr<HttpConnection> connectionWithRequest(
        const HttpRequest& request, std::weak_ptr<HttpConnectionDelegate> delegate);
    // Starts only when `startImmediately`; otherwise at start().
    HttpConnection(const HttpRequest& request, std::weak_ptr<HttpConnectionDelegate> delegate,
                   bool startImmediately = true);
    // Cancels (announcing the end of any address) without a delegate call.
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Only the first call acts.
    void start();
    // Drops the resolver and the host name, clears the host address and closes the stream; the
    // delegate hears nothing.
    void cancel();

    // The connection's own copy; redirects change its URL.
    const HttpRequest& request() const { return request_; }
    const std::weak_ptr<HttpConnectionDelegate>& delegate() const { return delegate_; }
    bool useProxies() const { return useProxies_; }
    void setUseProxies(bool use) { useProxies_ = use; }
    bool preresolve() const { return preresolve_; }
    void setPreresolve(bool preresolve) { preresolve_ = preresolve; }
    std::size_t maximumResponseSize() const { return maximumResponseSize_; }
    void setMaximumResponseSize(std::size_t bytes) { maximumResponseSize_ = bytes; }
    // Makes the response handed to the delegate; HttpResponse by default.
    void setResponseFactory(ResponseFactory factory) { responseFactory_ = std::move(factory); }
    // The response class: any subclass of HttpResponse constructible from a message.
    template <class Response>
    void setResponseClass() {
        responseFactory_ = [](HttpMessage message) -> std::unique_ptr<HttpResponse> {
            return std::make_unique<Response>(std::move(message));
        };
    }
    bool started() const { return started_; }
    const std::optional<std::string>& hostname() const { return hostname_; }
    const std::optional<SocketAddress>& hostAddress() const { return hostAddress_; }
    const HostResolver* resolver() const { return resolver_.get(); }
    // The running exchange; nullptr while none runs.
    const HttpReadStream* readStream() const { return readStream_.get(); }
    const plat::http::Data& responseData() const { return responseData_; }

  private:
    friend class HttpReadStream;

    void restart();
    void resolve();
    void resolved(const std::optional<std::vector<SocketAddress>>& addresses,
                  const std::optional<plat::Error>& error);
    void setHostAddress(std::optional<SocketAddress> address);
    void send();
    void openStream();
    void streamEnded(int result, std::optional<HttpMessage> header, const std::string& detail);
    void redirect(HttpMessage message);
    void succeed(std::unique_ptr<HttpResponse> response);
    void fail(const plat::Error& error);
    void closeStream();

    plat::ThreadOwner owner_{"HttpConnection"};
    HttpRequest request_;
    std::weak_ptr<HttpConnectionDelegate> delegate_;
    bool useProxies_ = true;
    bool preresolve_ = false;
    std::size_t maximumResponseSize_ = kDefaultMaximumResponseSize;
    ResponseFactory responseFactory_;
    bool started_ = false;
    // Inside start(): a failure then waits for the loop.
    bool starting_ = false;
    // Moves at each cancel, so that a failure waiting for the loop is dropped.
    std::uint64_t generation_ = 0;
    std::unique_ptr<HostResolver> resolver_;
    std::optional<std::string> hostname_;
    std::optional<SocketAddress> hostAddress_;
    std::unique_ptr<HttpReadStream> readStream_;
    plat::http::Data responseData_;
    std::set<std::string> visitedUrls_;
    std::size_t redirects_ = 0;
    // Tells work in flight whether this object still exists.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velt
