/*
 * Wraps a platform HTTP session so that a service request yields a response object, built by a
 * chosen response class, together with an error. Results arrive through a completion handler, a
 * synchronous return value, or delegate callbacks. The handler and synchronous forms all end in
 * makeResponse, which sets the error from the HTTP response only when no transport error is
 * already stored. The delegate form first stores the request, delegate and response class through
 * setupRequest, then startRequest runs one data task and reports to the delegate. A weak copy of
 * lifetime_ lets that callback notice that the instance is gone.
 */
#include "qlnkit/QLKHTTPSession.h"

#include "plat/queues.h"
#include "velt/session_configuration.h"

namespace velt {

namespace {

// Service answers are small; a larger one is refused rather than held in memory.
constexpr std::size_t kMaximumAnswerSize = 4 * 1024 * 1024;

// Step 2 of every form: the error (transport's, else the base class's HTTP error) and the
// response object, made for every outcome.
std::shared_ptr<QLKAPIResponse> makeResponse(const QLKResponseClass& responseClass,
                                             std::optional<plat::http::Response> response,
                                             plat::http::Data data,
                                             std::optional<plat::Error>* error) {
    // The error is written only when the response is not a success, the caller passed a slot, and
    // that slot is still empty, so a transport error stored earlier wins over the HTTP error.
    if (!QLKAPIResponse::isSuccessForResponse(response) && error != nullptr && !*error) {
        *error = QLKAPIResponse::errorWithHTTPResponse(response, data);
    }
    return responseClass.responseWithHTTPResponse(std::move(response), std::move(data));
}

void dataTask(plat::http::Session& session, plat::http::Request request,
              QLKResponseClass responseClass, QLKHTTPSession::CompletionHandler completionHandler) {
    // The platform delivers on the main queue; the response object is made there too.
    session.dataTask(
        std::move(request), [responseClass = std::move(responseClass),
                             completionHandler = std::move(completionHandler)](
                                std::optional<plat::http::Response> response, plat::http::Data data,
                                std::optional<plat::Error> error) {
            // Read before the response is moved into makeResponse; it is 0 when no response
            // arrived at all.
            const std::int64_t status = response ? response->statusCode : 0;
            auto object = makeResponse(responseClass, std::move(response), std::move(data), &error);
            // With an empty handler the response object is still built and then dropped.
            if (completionHandler) {
                completionHandler(std::move(object), status, std::move(error));
            }
        });
}

}  // namespace

// Starts from veltConfiguration and caps answers at 4 * 1024 * 1024 = 4194304 bytes.
plat::http::Configuration QLKHTTPSession::qlkConfiguration() {
    plat::http::Configuration configuration = veltConfiguration();
    configuration.maximumResponseSize = kMaximumAnswerSize;
    return configuration;
}

QLKHTTPSession& QLKHTTPSession::qlkSession() {
    // The local static is initialised once, and the C++ standard makes that initialisation
    // thread-safe; it is never deleted, so the reference stays valid through exit.
    static QLKHTTPSession* const session = new QLKHTTPSession(qlkConfiguration());
    return *session;
}

QLKHTTPSession::QLKHTTPSession()
    : QLKHTTPSession(plat::http::Configuration::defaultSessionConfiguration()) {}

// Each instance owns its own platform session, and the default response class is QLKAPIResponse.
QLKHTTPSession::QLKHTTPSession(plat::http::Configuration configuration)
    : responseClass_(QLKResponseClass::of<QLKAPIResponse>()),
      session_(plat::http::Session::create(std::move(configuration))) {}

// Goes through the default constructor, so this session uses defaultSessionConfiguration, not
// qlkConfiguration.
QLKHTTPSession::QLKHTTPSession(plat::http::Request request,
                               std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                               bool startImmediately, std::optional<QLKResponseClass> responseClass)
    : QLKHTTPSession() {
    setupRequest(std::move(request), std::move(delegate), startImmediately,
                 std::move(responseClass));
}

QLKHTTPSession::~QLKHTTPSession() = default;

std::unique_ptr<QLKHTTPSession> QLKHTTPSession::initWithRequest(
    std::optional<plat::http::Request> request, std::weak_ptr<QLKHTTPSessionDelegate> delegate,
    bool startImmediately, std::optional<QLKResponseClass> responseClass,
    const std::function<void(bool, QLKHTTPSession*)>& completion) {
    // For an absent request, completion gets false and nullptr and the result is null; in both
    // branches completion runs before this returns.
    if (!request) {
        if (completion) {
            completion(false, nullptr);
        }
        return nullptr;
    }
    auto session = std::make_unique<QLKHTTPSession>(std::move(*request), std::move(delegate),
                                                    startImmediately, std::move(responseClass));
    if (completion) {
        // The pointer is borrowed while the unique_ptr still owns it, and the request may already
        // be running if startImmediately was true.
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
    // Uses the platform's shared session, so this instance's configuration and size cap do not
    // apply.
    dataTask(*plat::http::Session::shared(), std::move(request), std::move(responseClass),
             std::move(completionHandler));
}

std::shared_ptr<QLKAPIResponse> QLKHTTPSession::sendSynchronousRequest(
    plat::http::Request request, QLKResponseClass responseClass,
    std::optional<plat::Error>* error) {
    auto result = session_->sendSynchronousRequest(std::move(request));
    // Storing the transport error first keeps makeResponse from replacing it with an HTTP error.
    if (result.error && error != nullptr && !*error) {
        *error = std::move(result.error);
    }
    return makeResponse(responseClass, std::move(result.response), std::move(result.data), error);
}

std::shared_ptr<QLKAPIResponse> QLKHTTPSession::sendSynchronousRequestInNewSession(
    plat::http::Request request, QLKResponseClass responseClass,
    std::optional<plat::Error>* error) {
    // This temporary session uses the default configuration; the call is synchronous, so it
    // finishes before the session is destroyed.
    QLKHTTPSession session;
    return session.sendSynchronousRequest(std::move(request), std::move(responseClass), error);
}

void QLKHTTPSession::setupRequest(plat::http::Request request,
                                  std::weak_ptr<QLKHTTPSessionDelegate> delegate,
                                  bool startImmediately,
                                  std::optional<QLKResponseClass> responseClass) {
    // start() checks this flag to decide whether a request still needs starting.
    started_ = startImmediately;
    request_ = std::move(request);
    delegate_ = std::move(delegate);
    // An absent response class falls back to QLKAPIResponse.
    responseClass_ =
        responseClass ? std::move(*responseClass) : QLKResponseClass::of<QLKAPIResponse>();
    if (startImmediately) {
        startRequest();
    }
}

void QLKHTTPSession::start() {
    if (!started_) {
        startRequest();
    }
}

void QLKHTTPSession::startRequest() {
    // Paired with didFinishNetworkActivity at the end of the callback, which is skipped if the
    // instance was destroyed meanwhile.
    didBeginNetworkActivity();
    std::weak_ptr<char> alive = lifetime_;
    session_->dataTask(
        request_, [this, alive](std::optional<plat::http::Response> response, plat::http::Data data,
                                std::optional<plat::Error> error) {
            // The callback can outlive this object; an expired weak copy means members must not be
            // touched.
            if (alive.expired()) {
                return;
            }
            auto delegate = delegate_.lock();
            // There are three outcomes. Success builds a response object. No response plus a
            // transport error reports that error with status 0. Anything else reports an HTTP
            // error built by responseClass_, with the status code, or 0 when there is no response.
            if (QLKAPIResponse::isSuccessForResponse(response)) {
                auto object =
                    responseClass_.responseWithHTTPResponse(std::move(response), std::move(data));
                if (delegate) {
                    delegate->qlkHTTPSessionDidReceiveResponse(*this, std::move(object));
                }
            } else if (!response && error) {
                if (delegate) {
                    delegate->qlkHTTPSessionDidFailWithError(*this, *error, 0);
                }
            } else if (delegate) {
                const std::int64_t status = response ? response->statusCode : 0;
                delegate->qlkHTTPSessionDidFailWithError(
                    *this, responseClass_.errorWithHTTPResponse(response, data), status);
            }
            // The delegate may have destroyed this instance.
            if (!alive.expired()) {
                didFinishNetworkActivity();
            }
        });
}

void QLKHTTPSession::cancel() {
    // Cancels only this instance's session; after invalidation, session_ is not used for new tasks
    // here.
    session_->invalidateAndCancel();
}

}  // namespace velt
