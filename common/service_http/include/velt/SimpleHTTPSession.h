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
#include "plat/queues.h"
#include "velt/SimpleHTTPResponse.h"

namespace velt {

// What every service session shares, whatever its response base class (this library's session and
// the framework's).
namespace service_session {

// Every form's last step: for an answer that is not 2xx, `error` (may be null), when still empty,
// gets SimpleHTTPResponse's HTTP error of the answer; the response object is made for every
// outcome.
template <class Base>
std::shared_ptr<Base> makeResponse(const ResponseClassOf<Base>& responseClass,
                                   std::optional<plat::http::Response> response,
                                   plat::http::Data data, std::optional<plat::Error>* error) {
    if (!SimpleHTTPResponse::isResponseSuccess(response) && error != nullptr && !*error) {
        *error = SimpleHTTPResponse::errorWithHTTPResponse(response, data);
    }
    return responseClass.responseWithHTTPResponse(std::move(response), std::move(data));
}

// Runs `work` on the one worker thread that makes the response objects of asynchronous requests,
// in the order given. Reading a service answer (up to the session's size limit) takes longer
// than a frame, so it never runs on the main loop.
void onResponseQueue(std::function<void()> work);

// Runs `request` in `session`; `deliver(object, status, error)` gets makeResponse's object, the
// status (0 without an answer) and the transport's error, else the HTTP error, else none. The
// object is made on the response queue; `deliver` runs on the main queue, answers in the order
// they came.
template <class Base, class Deliver>
void dataTask(plat::http::Session& session, plat::http::Request request,
              ResponseClassOf<Base> responseClass, Deliver deliver) {
    session.dataTask(std::move(request), [responseClass = std::move(responseClass),
                                          deliver = std::move(deliver)](
                                             std::optional<plat::http::Response> response,
                                             plat::http::Data data,
                                             std::optional<plat::Error> error) mutable {
        onResponseQueue([responseClass = std::move(responseClass), deliver = std::move(deliver),
                         response = std::move(response), data = std::move(data),
                         error = std::move(error)]() mutable {
            const std::int64_t status = response ? response->statusCode : 0;
            auto object = makeResponse(responseClass, std::move(response), std::move(data), &error);
            plat::MainQueue::post([deliver = std::move(deliver), object = std::move(object), status,
                                   error = std::move(error)]() mutable {
                deliver(std::move(object), status, std::move(error));
            });
        });
    });
}

// The delegate form's rule: a 2xx answer goes to `received` as the response object; no answer with
// a transport error goes to `failed` with status 0; anything else to `failed` with the response
// class's own error and the status.
template <class Base, class Received, class Failed>
void deliverToDelegate(const ResponseClassOf<Base>& responseClass,
                       std::optional<plat::http::Response> response, plat::http::Data data,
                       const std::optional<plat::Error>& error, Received received, Failed failed) {
    if (SimpleHTTPResponse::isResponseSuccess(response)) {
        received(responseClass.responseWithHTTPResponse(std::move(response), std::move(data)));
    } else if (!response && error) {
        failed(*error, std::int64_t{0});
    } else {
        const std::int64_t status = response ? response->statusCode : 0;
        failed(responseClass.errorWithHTTPResponse(response, data), status);
    }
}

// The state and the delegate form's run that every session class shares: its own platform
// session, the stored request and response class, and the request's run, whose answer reaches an
// instance only while it lives. Belongs to the main thread like the delegate form.
template <class Base>
class Core {
  public:
    virtual ~Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    bool started() const { return started_; }
    const plat::http::Request& request() const { return request_; }
    const std::shared_ptr<plat::http::Session>& session() const { return session_; }

  protected:
    explicit Core(plat::http::Configuration configuration)
        : responseClass_(ResponseClassOf<Base>::template of<Base>()),
          session_(plat::http::Session::create(std::move(configuration))) {}

    // Stores what the delegate form runs; no response class means Base's own.
    void store(plat::http::Request request, bool startImmediately,
               std::optional<ResponseClassOf<Base>> responseClass) {
        started_ = startImmediately;
        request_ = std::move(request);
        setStoredResponseClass(std::move(responseClass));
    }
    void setStoredResponseClass(std::optional<ResponseClassOf<Base>> responseClass) {
        responseClass_ =
            responseClass ? std::move(*responseClass) : ResponseClassOf<Base>::template of<Base>();
    }

    // Runs the stored request: didBeginNetworkActivity() now; the answer, while this instance
    // lives, goes through deliverToDelegate to `received` or `failed`, then
    // didFinishNetworkActivity() unless they destroyed the instance.
    template <class Received, class Failed>
    void runStoredRequest(Received received, Failed failed) {
        didBeginNetworkActivity();
        std::weak_ptr<char> alive = lifetime_;
        session_->dataTask(request_, [this, alive, received, failed](
                                         std::optional<plat::http::Response> response,
                                         plat::http::Data data, std::optional<plat::Error> error) {
            if (alive.expired()) {
                return;
            }
            deliverToDelegate(responseClass_, std::move(response), std::move(data), error, received,
                              failed);
            if (!alive.expired()) {
                didFinishNetworkActivity();
            }
        });
    }

    // Hooks for subclasses; nothing here.
    virtual void didBeginNetworkActivity() {}
    virtual void didFinishNetworkActivity() {}

    bool started_ = false;
    plat::http::Request request_;
    ResponseClassOf<Base> responseClass_;
    std::shared_ptr<plat::http::Session> session_;

  private:
    // Completions hold this weakly: they die with the instance.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace service_session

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

class SimpleHTTPSession : public service_session::Core<SimpleHTTPResponse> {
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
    ~SimpleHTTPSession() override;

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

    void setRequest(plat::http::Request request) { request_ = std::move(request); }
    const ResponseClass& responseClass() const { return responseClass_; }
    void setResponseClass(std::optional<ResponseClass> responseClass);
    const std::weak_ptr<SimpleHTTPSessionDelegate>& delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<SimpleHTTPSessionDelegate> delegate) {
        delegate_ = std::move(delegate);
    }

  protected:
    // Forward to the delegate.
    virtual void didReceiveResponse(std::shared_ptr<SimpleHTTPResponse> response);
    virtual void didFailWithError(const plat::Error& error, std::int64_t statusCode);

  private:
    std::weak_ptr<SimpleHTTPSessionDelegate> delegate_;
    std::function<void()> startCallback_;
};

}  // namespace velt
