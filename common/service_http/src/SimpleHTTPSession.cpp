/*
 * Runs HTTP requests and delivers their results as SimpleHTTPResponse objects, with completion
 * handlers posted to the main queue. Class-level calls use either the shared platform session
 * (asynchronous) or a fresh default instance (synchronous). Instance calls go through the
 * instance's own session_. A request stored by setupRequest is started by startRequest or start
 * and reports to a weakly held delegate. veltSession is one process-wide instance whose
 * configuration adds the API version header. Response objects are built by
 * service_session::makeResponse from the chosen ResponseClass.
 */
#include "velt/SimpleHTTPSession.h"

#include "plat/queues.h"
#include "velt/session_configuration.h"

namespace velt {

namespace {

// Completions run on the main queue.
void postCompletion(SimpleHTTPSession::CompletionHandler completionHandler,
                    std::shared_ptr<SimpleHTTPResponse> object, std::int64_t status,
                    std::optional<plat::Error> error) {
    // A null handler posts nothing. The object, status and error are moved into the posted
    // closure, so they outlive the caller's frame.
    if (completionHandler) {
        plat::MainQueue::post(
            [completionHandler = std::move(completionHandler), object = std::move(object), status,
             error = std::move(error)]() { completionHandler(object, status, error); });
    }
}

void dataTask(plat::http::Session& session, plat::http::Request request,
              ResponseClass responseClass, SimpleHTTPSession::CompletionHandler completionHandler) {
    // Wraps the caller's handler, so that whatever thread service_session::dataTask calls back on,
    // the handler runs on the main queue.
    service_session::dataTask(session, std::move(request), std::move(responseClass),
                              [completionHandler = std::move(completionHandler)](
                                  std::shared_ptr<SimpleHTTPResponse> object, std::int64_t status,
                                  std::optional<plat::Error> error) {
                                  postCompletion(completionHandler, std::move(object), status,
                                                 std::move(error));
                              });
}

}  // namespace

void service_session::onResponseQueue(std::function<void()> work) {
    // The queue is a function-local static: it is built once on the first call, and all work
    // posted to it runs serially in posting order.
    static plat::SerialQueue queue("com.orvale.velt.responses");
    queue.post(std::move(work));
}

// Uses the default configuration, which, unlike veltSession's, does not add the API version
// header.
SimpleHTTPSession::SimpleHTTPSession()
    : SimpleHTTPSession(plat::http::Configuration::defaultSessionConfiguration()) {}

SimpleHTTPSession::SimpleHTTPSession(plat::http::Configuration configuration)
    : Core(std::move(configuration)) {}

SimpleHTTPSession::SimpleHTTPSession(plat::http::Request request,
                                     std::weak_ptr<SimpleHTTPSessionDelegate> delegate,
                                     bool startImmediately,
                                     std::optional<ResponseClass> responseClass)
    : SimpleHTTPSession() {
    setupRequest(std::move(request), std::move(delegate), startImmediately,
                 std::move(responseClass));
}

SimpleHTTPSession::SimpleHTTPSession(plat::http::Request request,
                                     std::weak_ptr<SimpleHTTPSessionDelegate> delegate,
                                     std::optional<ResponseClass> responseClass)
    : SimpleHTTPSession(std::move(request), std::move(delegate), true, std::move(responseClass)) {}

SimpleHTTPSession::~SimpleHTTPSession() = default;

SimpleHTTPSession& SimpleHTTPSession::veltSession() {
    // A function-local static: there is one instance per process, built on first use and returned
    // by reference.
    static SimpleHTTPSession session(veltConfiguration());
    return session;
}

void SimpleHTTPSession::setResponseClass(std::optional<ResponseClass> responseClass) {
    setStoredResponseClass(std::move(responseClass));
}

void SimpleHTTPSession::sendAsynchronousRequest(plat::http::Request request,
                                                ResponseClass responseClass,
                                                CompletionHandler completionHandler) {
    // Uses the shared platform session, not any instance's session_.
    dataTask(*plat::http::Session::shared(), std::move(request), std::move(responseClass),
             std::move(completionHandler));
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::sendSynchronousRequest(
    plat::http::Request request, ResponseClass responseClass, std::optional<plat::Error>* error) {
    // A temporary instance with the default configuration is used; the call blocks until the
    // request finishes.
    SimpleHTTPSession session;
    return session.sendSynchronousRequestInSession(std::move(request), std::move(responseClass),
                                                   error);
}

void SimpleHTTPSession::handleAsynchronousResponse(std::optional<plat::http::Response> httpResponse,
                                                   const ResponseClass& responseClass,
                                                   plat::http::Data data,
                                                   std::optional<plat::Error> error,
                                                   CompletionHandler completionHandler) {
    // The status is read before the response is moved into the builder; it is 0 when there is no
    // response.
    const std::int64_t status = httpResponse ? httpResponse->statusCode : 0;
    auto object =
        responseWithHttpResponse(std::move(httpResponse), std::move(data), responseClass, &error);
    postCompletion(std::move(completionHandler), std::move(object), status, std::move(error));
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::responseWithHttpResponse(
    std::optional<plat::http::Response> httpResponse, std::optional<plat::http::Data> data,
    const ResponseClass& responseClass, std::optional<plat::Error>* error) {
    return service_session::makeResponse(responseClass, std::move(httpResponse),
                                         data ? std::move(*data) : plat::http::Data{}, error);
}

void SimpleHTTPSession::setupRequest(plat::http::Request request,
                                     std::weak_ptr<SimpleHTTPSessionDelegate> delegate,
                                     bool startImmediately,
                                     std::optional<ResponseClass> responseClass) {
    // The request is stored and the delegate set before the start, so the started request can
    // already reach the delegate.
    store(std::move(request), startImmediately, std::move(responseClass));
    setDelegate(std::move(delegate));
    if (startImmediately) {
        startRequest();
    }
}

void SimpleHTTPSession::start(std::function<void()> callback) {
    // When started_ is set, start returns without running the request or keeping the callback.
    if (started_) {
        return;
    }
    startRequest(std::move(callback));
}

void SimpleHTTPSession::startRequest(std::function<void()> callback) {
    // Each start replaces any earlier callback.
    startCallback_ = std::move(callback);
    // Success goes to didReceiveResponse; failure goes to didFailWithError together with the
    // status code.
    runStoredRequest(
        [this](std::shared_ptr<SimpleHTTPResponse> object) { didReceiveResponse(object); },
        [this](const plat::Error& failure, std::int64_t status) {
            didFailWithError(failure, status);
        });
}

void SimpleHTTPSession::cancel() {
    // Network activity is marked finished before the session is invalidated.
    didFinishNetworkActivity();
    session_->invalidateAndCancel();
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::sendSynchronousRequestInSession(
    plat::http::Request request, ResponseClass responseClass, std::optional<plat::Error>* error) {
    // Blocks the calling thread on this instance's session_.
    auto result = session_->sendSynchronousRequest(std::move(request));
    return responseWithHttpResponse(std::move(result.response), std::move(result.data),
                                    responseClass, error);
}

void SimpleHTTPSession::sendAsynchronousRequestInSession(plat::http::Request request,
                                                         ResponseClass responseClass,
                                                         CompletionHandler completionHandler) {
    dataTask(*session_, std::move(request), std::move(responseClass), std::move(completionHandler));
}

void SimpleHTTPSession::didReceiveResponse(std::shared_ptr<SimpleHTTPResponse> response) {
    // The delegate is held weakly; if it is gone, the result is dropped without notice.
    if (auto delegate = delegate_.lock()) {
        delegate->simpleHTTPSessionDidReceiveResponse(*this, std::move(response));
    }
}

void SimpleHTTPSession::didFailWithError(const plat::Error& error, std::int64_t statusCode) {
    if (auto delegate = delegate_.lock()) {
        delegate->simpleHTTPSessionDidFailWithError(*this, error, statusCode);
    }
}

}  // namespace velt
