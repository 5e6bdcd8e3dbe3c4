#pragma once
// Runs one HTTP request and turns the answer into a response object.
//
// Three forms, with different error rules:
//  - Delegate form (start / startRequest): on the main thread, the delegate gets
//    simpleHTTPSessionDidReceiveResponse for a 2xx answer; simpleHTTPSessionDidFailWithError with
//    the transport error and status 0 when there was no answer; otherwise an error of
//    responseClass's errorWithHTTPResponse and the status. Results of an instance that was
//    destroyed meanwhile are dropped.
//  - Asynchronous form (sendAsynchronousRequest): the completion runs on the main queue with the
//    response object (always made), the status (0 without an answer) and an error: the transport
//    error, else an HTTP status error for an unsuccessful answer, else none.
//  - Synchronous form (sendSynchronousRequest): blocks the calling thread until the transfer ends;
//    the out error gets an HTTP status error for anything but a 2xx answer (code 0 when there was
//    no answer: the transport error is not passed on).
//
// Threading: an instance belongs to the main thread for the delegate form and must be destroyed
// there; the class-level forms may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "plat/error.h"
#include "plat/http.h"
#include "velt/SimpleHTTPResponse.h"

namespace velt {

class SimpleHTTPSession;

// Both operations are optional: the defaults do nothing.
class SimpleHTTPSessionDelegate {
  public:
    virtual ~SimpleHTTPSessionDelegate() = default;
    virtual void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession& session,
                                                     std::shared_ptr<SimpleHTTPResponse> response) {
        (void)session;
        (void)response;
    }
    virtual void simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session,
                                                   const plat::Error& error,
                                                   std::int64_t statusCode) {
        (void)session;
        (void)error;
        (void)statusCode;
    }
};

class SimpleHTTPSession {
  public:
    using CompletionHandler =
        std::function<void(std::shared_ptr<SimpleHTTPResponse> response, std::int64_t statusCode,
                           std::optional<plat::Error> error)>;

    // A session with the default configuration.
    SimpleHTTPSession();
    explicit SimpleHTTPSession(plat::http::Configuration configuration);
    // Stores the four and, when `startImmediately`, starts the request at once. No response class
    // means SimpleHTTPResponse. A start from a constructor cannot reach a subclass's
    // didBeginNetworkActivity (the object is not a subclass yet); such subclasses start through
    // setupRequest() or start().
    SimpleHTTPSession(plat::http::Request request,
                      std::weak_ptr<SimpleHTTPSessionDelegate> delegate, bool startImmediately,
                      std::optional<ResponseClass> responseClass = std::nullopt);
    SimpleHTTPSession(plat::http::Request request,
                      std::weak_ptr<SimpleHTTPSessionDelegate> delegate,
                      std::optional<ResponseClass> responseClass = std::nullopt);
    virtual ~SimpleHTTPSession();
    SimpleHTTPSession(const SimpleHTTPSession&) = delete;
    SimpleHTTPSession& operator=(const SimpleHTTPSession&) = delete;

    // One instance for the process, with veltConfiguration().
    static SimpleHTTPSession& veltSession();

    // In the process-wide shared session (without the API version header).
    static void sendAsynchronousRequest(plat::http::Request request, ResponseClass responseClass,
                                        CompletionHandler completionHandler);
    // In a new instance with the default configuration.
    static std::shared_ptr<SimpleHTTPResponse> sendSynchronousRequest(
        plat::http::Request request, ResponseClass responseClass,
        std::optional<plat::Error>* error);

    // Makes the response object (responseWithHttpResponse, the transport error as the initial
    // error) and, when a handler is given, calls it on the main queue.
    static void handleAsynchronousResponse(std::optional<plat::http::Response> httpResponse,
                                           const ResponseClass& responseClass,
                                           plat::http::Data data, std::optional<plat::Error> error,
                                           CompletionHandler completionHandler);
    // When the answer is not successful and `error` is given and still empty, fills it with
    // SimpleHTTPResponse's errorWithHTTPResponse. Always answers responseClass's object.
    static std::shared_ptr<SimpleHTTPResponse> responseWithHttpResponse(
        std::optional<plat::http::Response> httpResponse, std::optional<plat::http::Data> data,
        const ResponseClass& responseClass, std::optional<plat::Error>* error);

    void setupRequest(plat::http::Request request,
                      std::weak_ptr<SimpleHTTPSessionDelegate> delegate, bool startImmediately,
                      std::optional<ResponseClass> responseClass = std::nullopt);
    // Starts the request unless `started` is set. The callback is stored and never called.
    void start(std::function<void()> callback = {});
    // Starts the request whatever `started` says.
    void startRequest(std::function<void()> callback = {});
    // Ends every transfer of the instance's session and invalidates it; a later start fails with
    // the cancelled error.
    void cancel();

    // The class-level forms, run in this instance's session.
    std::shared_ptr<SimpleHTTPResponse> sendSynchronousRequestInSession(
        plat::http::Request request, ResponseClass responseClass,
        std::optional<plat::Error>* error);
    void sendAsynchronousRequestInSession(plat::http::Request request, ResponseClass responseClass,
                                          CompletionHandler completionHandler);

    bool started() const { return started_; }
    const plat::http::Request& request() const { return request_; }
    void setRequest(plat::http::Request request) { request_ = std::move(request); }
    const ResponseClass& responseClass() const { return responseClass_; }
    void setResponseClass(std::optional<ResponseClass> responseClass);
    const std::weak_ptr<SimpleHTTPSessionDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SimpleHTTPSessionDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    const std::shared_ptr<plat::http::Session>& session() const { return session_; }

  protected:
    // Forward to the delegate.
    virtual void didReceiveResponse(std::shared_ptr<SimpleHTTPResponse> response);
    virtual void didFailWithError(const plat::Error& error, std::int64_t statusCode);
    // Hooks for subclasses; nothing here.
    virtual void didBeginNetworkActivity() {}
    virtual void didFinishNetworkActivity() {}

  private:
    void handleDelegateResult(std::optional<plat::http::Response> response, plat::http::Data data,
                              std::optional<plat::Error> error);

    bool started_ = false;
    plat::http::Request request_;
    ResponseClass responseClass_;
    std::weak_ptr<SimpleHTTPSessionDelegate> delegate_;
    std::shared_ptr<plat::http::Session> session_;
    std::function<void()> startCallback_;
    // Completions hold this weakly: it dies with the instance.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace velt
