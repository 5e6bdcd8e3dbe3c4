#include "velt/SimpleHTTPSession.h"

#include "plat/queues.h"
#include "velt/session_configuration.h"

namespace velt {

namespace {

// Runs `request` in `session`; the answer goes through handleAsynchronousResponse.
void dataTask(plat::http::Session& session, plat::http::Request request,
              ResponseClass responseClass, SimpleHTTPSession::CompletionHandler completionHandler) {
    session.dataTask(
        std::move(request), [responseClass = std::move(responseClass),
                             completionHandler = std::move(completionHandler)](
                                std::optional<plat::http::Response> response, plat::http::Data data,
                                std::optional<plat::Error> error) {
            SimpleHTTPSession::handleAsynchronousResponse(std::move(response), responseClass,
                                                          std::move(data), std::move(error),
                                                          completionHandler);
        });
}

}  // namespace

SimpleHTTPSession::SimpleHTTPSession()
    : SimpleHTTPSession(plat::http::Configuration::defaultSessionConfiguration()) {}

SimpleHTTPSession::SimpleHTTPSession(plat::http::Configuration configuration)
    : responseClass_(ResponseClass::of<SimpleHTTPResponse>()),
      session_(plat::http::Session::create(std::move(configuration))) {}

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
    static SimpleHTTPSession session(veltConfiguration());
    return session;
}

void SimpleHTTPSession::setResponseClass(std::optional<ResponseClass> responseClass) {
    responseClass_ =
        responseClass ? std::move(*responseClass) : ResponseClass::of<SimpleHTTPResponse>();
}

void SimpleHTTPSession::sendAsynchronousRequest(plat::http::Request request,
                                                ResponseClass responseClass,
                                                CompletionHandler completionHandler) {
    dataTask(*plat::http::Session::shared(), std::move(request), std::move(responseClass),
             std::move(completionHandler));
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::sendSynchronousRequest(
    plat::http::Request request, ResponseClass responseClass, std::optional<plat::Error>* error) {
    SimpleHTTPSession session;
    return session.sendSynchronousRequestInSession(std::move(request), std::move(responseClass),
                                                   error);
}

void SimpleHTTPSession::handleAsynchronousResponse(std::optional<plat::http::Response> httpResponse,
                                                   const ResponseClass& responseClass,
                                                   plat::http::Data data,
                                                   std::optional<plat::Error> error,
                                                   CompletionHandler completionHandler) {
    const std::int64_t status = httpResponse ? httpResponse->statusCode : 0;
    auto object =
        responseWithHttpResponse(std::move(httpResponse), std::move(data), responseClass, &error);
    if (completionHandler) {
        plat::MainQueue::post([completionHandler = std::move(completionHandler), object, status,
                               error]() { completionHandler(object, status, error); });
    }
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::responseWithHttpResponse(
    std::optional<plat::http::Response> httpResponse, std::optional<plat::http::Data> data,
    const ResponseClass& responseClass, std::optional<plat::Error>* error) {
    if (!SimpleHTTPResponse::isResponseSuccess(httpResponse) && error != nullptr && !*error) {
        *error = SimpleHTTPResponse::errorWithHTTPResponse(httpResponse,
                                                           data.value_or(plat::http::Data{}));
    }
    return responseClass.responseWithHTTPResponse(std::move(httpResponse),
                                                  data ? std::move(*data) : plat::http::Data{});
}

void SimpleHTTPSession::setupRequest(plat::http::Request request,
                                     std::weak_ptr<SimpleHTTPSessionDelegate> delegate,
                                     bool startImmediately,
                                     std::optional<ResponseClass> responseClass) {
    started_ = startImmediately;
    setRequest(std::move(request));
    setDelegate(std::move(delegate));
    setResponseClass(std::move(responseClass));
    if (startImmediately) {
        startRequest();
    }
}

void SimpleHTTPSession::start(std::function<void()> callback) {
    if (started_) {
        return;
    }
    startRequest(std::move(callback));
}

void SimpleHTTPSession::startRequest(std::function<void()> callback) {
    startCallback_ = std::move(callback);
    didBeginNetworkActivity();
    std::weak_ptr<char> alive = lifetime_;
    // The completion arrives on the main queue; the instance is only touched if it still exists.
    session_->dataTask(
        request_, [this, alive](std::optional<plat::http::Response> response, plat::http::Data data,
                                std::optional<plat::Error> error) {
            if (alive.expired()) {
                return;
            }
            handleDelegateResult(std::move(response), std::move(data), std::move(error));
        });
}

void SimpleHTTPSession::handleDelegateResult(std::optional<plat::http::Response> response,
                                             plat::http::Data data,
                                             std::optional<plat::Error> error) {
    // The delegate may destroy this instance from its callback.
    std::weak_ptr<char> alive = lifetime_;
    if (SimpleHTTPResponse::isResponseSuccess(response)) {
        didReceiveResponse(
            responseClass_.responseWithHTTPResponse(std::move(response), std::move(data)));
    } else if (!response && error) {
        didFailWithError(*error, 0);
    } else {
        const std::int64_t status = response ? response->statusCode : 0;
        didFailWithError(responseClass_.errorWithHTTPResponse(response, data), status);
    }
    if (!alive.expired()) {
        didFinishNetworkActivity();
    }
}

void SimpleHTTPSession::cancel() {
    didFinishNetworkActivity();
    session_->invalidateAndCancel();
}

std::shared_ptr<SimpleHTTPResponse> SimpleHTTPSession::sendSynchronousRequestInSession(
    plat::http::Request request, ResponseClass responseClass, std::optional<plat::Error>* error) {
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
