/*
 * Sends service requests and turns the answers into QLKAPIResponse objects of a given response
 * class. The result comes back through a completion handler, synchronously, or through a delegate.
 * The process-wide session uses the service configuration with a 4 MiB answer cap, while
 * default-constructed sessions use the platform default configuration. For the delegate style,
 * setupRequest stores one request and starts it at once or later through start. The outcome then
 * goes to the weakly held delegate.
 */
#include "qlnkit/QLKHTTPSession.h"

#include "plat/queues.h"
#include "velt/SimpleHTTPSession.h"
#include "velt/session_configuration.h"

namespace velt {

namespace {

// Service answers are small; a larger one is refused rather than held in memory.
constexpr std::size_t kMaximumAnswerSize = 4 * 1024 * 1024;

void dataTask(plat::http::Session& session, plat::http::Request request,
              QLKResponseClass responseClass, QLKHTTPSession::CompletionHandler completionHandler) {
    // The response object is made on the response queue (a large answer is read off the main
    // loop); the completion runs on the main queue.
    service_session::dataTask(
        session, std::move(request), std::move(responseClass),
        [completionHandler = std::move(completionHandler)](std::shared_ptr<QLKAPIResponse> object,
                                                           std::int64_t status,
                                                           std::optional<plat::Error> error) {
            // A caller may pass an empty handler; the answer is then dropped without a call.
            if (completionHandler) {
                completionHandler(std::move(object), status, std::move(error));
            }
        });
}

}  // namespace

plat::http::Configuration QLKHTTPSession::qlkConfiguration() {
    plat::http::Configuration configuration = veltConfiguration();
    configuration.maximumResponseSize = kMaximumAnswerSize;
    return configuration;
}

QLKHTTPSession& QLKHTTPSession::qlkSession() {
    // Created on first call with qlkConfiguration and never deleted.
    static QLKHTTPSession* const session = new QLKHTTPSession(qlkConfiguration());
    return *session;
}

QLKHTTPSession::QLKHTTPSession()
    : QLKHTTPSession(plat::http::Configuration::defaultSessionConfiguration()) {}

QLKHTTPSession::QLKHTTPSession(plat::http::Configuration configuration)
    : Core(std::move(configuration)) {}

QLKHTTPSession::QLKHTTPSession(plat::http::Request request,
                               std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                               bool startImmediately, std::optional<QLKResponseClass> responseClass)
    : QLKHTTPSession() {
    // This delegates to the default constructor, so these sessions get the default configuration,
    // not qlkConfiguration.
    setupRequest(std::move(request), std::move(delegate), startImmediately,
                 std::move(responseClass));
}

QLKHTTPSession::~QLKHTTPSession() = default;

std::unique_ptr<QLKHTTPSession> QLKHTTPSession::initWithRequest(
    std::optional<plat::http::Request> request, std::weak_ptr<QLKHTTPSessionDelegate> delegate,
    bool startImmediately, std::optional<QLKResponseClass> responseClass,
    const std::function<void(bool, QLKHTTPSession*)>& completion) {
    // With no request the completion still runs, at once, with false and null, and no session is
    // made.
    if (!request) {
        if (completion) {
            completion(false, nullptr);
        }
        return nullptr;
    }
    auto session = std::make_unique<QLKHTTPSession>(std::move(*request), std::move(delegate),
                                                    startImmediately, std::move(responseClass));
    // The completion gets the raw pointer before ownership passes to the caller, so it must not
    // keep the pointer beyond the returned unique_ptr's lifetime.
    if (completion) {
        completion(true, session.get());
    }
    return session;
}

void QLKHTTPSession::sendAsynchronousRequest(plat::http::Request request,
                                             QLKResponseClass responseClass,
                                             CompletionHandler completionHandler) {
    dataTask(*session_, std::move(request), std::move(responseClass), std::move(completionHandler));
}

void QLKHTTPSession::sendAsynchronousRequestInSharedSession(plat::http::Request request,
                                                            QLKResponseClass responseClass,
                                                            CompletionHandler completionHandler) {
    dataTask(*plat::http::Session::shared(), std::move(request), std::move(responseClass),
             std::move(completionHandler));
}

std::shared_ptr<QLKAPIResponse> QLKHTTPSession::sendSynchronousRequest(
    plat::http::Request request, QLKResponseClass responseClass,
    std::optional<plat::Error>* error) {
    auto result = session_->sendSynchronousRequest(std::move(request));
    // The transport error is written only into an empty slot the caller provided, so an earlier
    // error is kept. The response object is still built from whatever came back, and makeResponse
    // receives the same error pointer.
    if (result.error && error != nullptr && !*error) {
        *error = std::move(result.error);
    }
    return service_session::makeResponse(responseClass, std::move(result.response),
                                         std::move(result.data), error);
}

std::shared_ptr<QLKAPIResponse> QLKHTTPSession::sendSynchronousRequestInNewSession(
    plat::http::Request request, QLKResponseClass responseClass,
    std::optional<plat::Error>* error) {
    // A temporary default-configured session, destroyed on return after the synchronous call has
    // finished.
    QLKHTTPSession session;
    return session.sendSynchronousRequest(std::move(request), std::move(responseClass), error);
}

void QLKHTTPSession::setupRequest(plat::http::Request request,
                                  std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                                  bool startImmediately,
                                  std::optional<QLKResponseClass> responseClass) {
    // The delegate is stored before startRequest, so callbacks from a request started at once can
    // reach it.
    store(std::move(request), startImmediately, std::move(responseClass));
    delegate_ = std::move(delegate);
    if (startImmediately) {
        startRequest();
    }
}

void QLKHTTPSession::start() {
    // start does nothing once started_ is set.
    if (!started_) {
        startRequest();
    }
}

void QLKHTTPSession::startRequest() {
    // Both callbacks capture this, so the session must stay alive while the request runs. If the
    // delegate is gone by the time a callback runs, the outcome is dropped.
    runStoredRequest(
        [this](std::shared_ptr<QLKAPIResponse> object) {
            if (auto delegate = delegate_.lock()) {
                delegate->qlkHTTPSessionDidReceiveResponse(*this, std::move(object));
            }
        },
        [this](const plat::Error& failure, std::int64_t status) {
            if (auto delegate = delegate_.lock()) {
                delegate->qlkHTTPSessionDidFailWithError(*this, failure, status);
            }
        });
}

void QLKHTTPSession::cancel() {
    // Acts on the whole session_ rather than only the stored request.
    session_->invalidateAndCancel();
}

}  // namespace velt
