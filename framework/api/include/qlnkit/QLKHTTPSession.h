#pragma once
// Runs API requests and turns each answer into a response object.
//
// qlkSession() is the process's API session: the default configuration plus the header
// "X-Velt-API-Version: 7554-45-80" (and a 4 MiB limit on answers). Every account, device and
// synced-preferences operation goes through it.
//
// Asynchronous form (instance, or class-level on the platform's shared session, which carries no
// version header): the completion runs on the main queue with the response object (made for every
// outcome), the status (0 without an HTTP answer) and an error: the transport's error unchanged,
// else for a status outside 200-299 an "HTTP" error of QLKAPIResponse (code = status, the response
// under HTTPErrorResponseKey), else none.
//
// Synchronous form: blocks the calling thread (never the main thread) until the answer arrives.
//
// Delegate form: on the main thread, a 2xx answer goes to qlkHTTPSessionDidReceiveResponse; no
// answer with a transport error to qlkHTTPSessionDidFailWithError with status 0; anything else to
// it with the response class's own errorWithHTTPResponse and the status. Results of a destroyed
// instance are dropped. An instance of the delegate form belongs to the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "plat/error.h"
#include "plat/http.h"
#include "qlnkit/QLKAPIResponse.h"
#include "velt/SimpleHTTPSession.h"

namespace velt {

class QLKHTTPSession;

// Both operations optional.
class QLKHTTPSessionDelegate {
  public:
    virtual ~QLKHTTPSessionDelegate() = default;
    virtual void qlkHTTPSessionDidReceiveResponse(QLKHTTPSession& session,
                                                  std::shared_ptr<QLKAPIResponse> response) {
        (void)session;
        (void)response;
    }
    virtual void qlkHTTPSessionDidFailWithError(QLKHTTPSession& session, const plat::Error& error,
                                                std::int64_t statusCode) {
        (void)session;
        (void)error;
        (void)statusCode;
    }
};

class QLKHTTPSession : public service_session::Core<QLKAPIResponse> {
  public:
    using CompletionHandler =
        std::function<void(std::shared_ptr<QLKAPIResponse> response, std::int64_t statusCode,
                           std::optional<plat::Error> error)>;

    // The default configuration with the API version header.
    static plat::http::Configuration qlkConfiguration();
    // The shared API session (made once, thread-safely).
    static QLKHTTPSession& qlkSession();

    // A session with the default configuration (no version header).
    QLKHTTPSession();
    explicit QLKHTTPSession(plat::http::Configuration configuration);
    // Delegate form: stores the four and starts at once when asked.
    QLKHTTPSession(plat::http::Request request, std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                   bool startImmediately,
                   std::optional<QLKResponseClass> responseClass = std::nullopt);
    ~QLKHTTPSession() override;

    // Completion form: sets up as the delegate form, then calls `completion` once with true and
    // the session, or false and null when the set-up failed (no request).
    static std::unique_ptr<QLKHTTPSession> initWithRequest(
        std::optional<plat::http::Request> request, std::weak_ptr<QLKHTTPSessionDelegate> delegate,
        bool startImmediately, std::optional<QLKResponseClass> responseClass,
        const std::function<void(bool, QLKHTTPSession*)>& completion);

    void sendAsynchronousRequest(plat::http::Request request, QLKResponseClass responseClass,
                                 CompletionHandler completionHandler);
    // In the platform's shared session (no version header).
    static void sendAsynchronousRequestInSharedSession(plat::http::Request request,
                                                       QLKResponseClass responseClass,
                                                       CompletionHandler completionHandler);
    // `error` (may be null) receives the error when it is still empty.
    std::shared_ptr<QLKAPIResponse> sendSynchronousRequest(plat::http::Request request,
                                                           QLKResponseClass responseClass,
                                                           std::optional<plat::Error>* error);
    // In a new session with the default configuration.
    static std::shared_ptr<QLKAPIResponse> sendSynchronousRequestInNewSession(
        plat::http::Request request, QLKResponseClass responseClass,
        std::optional<plat::Error>* error);

    void setupRequest(plat::http::Request request, std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                      bool startImmediately, std::optional<QLKResponseClass> responseClass);
    // Starts the request unless `started` is set.
    void start();
    // Invalidates the session and cancels its transfers.
    void cancel();

  private:
    void startRequest();

    std::weak_ptr<QLKHTTPSessionDelegate> delegate_;
};

}  // namespace velt
