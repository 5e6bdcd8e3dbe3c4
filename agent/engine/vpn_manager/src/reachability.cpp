/*
 * Checks whether the service site's root answers and stores the outcome in veltDomainError_, which
 * isVeltBlocked reads. refreshDomainError cancels any check in flight and starts a new uncached
 * request with a timeout. The session callbacks ignore any session but the current one. They then
 * record no error on a response, or the error on a failure, and hand the session to the loop to be
 * released.
 */
#include "engine/QLNVPNManager.h"

#include "plat/http.h"
#include "qlnkit/QLKVeltURL.h"
#include "velt/Logger.h"

#include "controller_keys.h"

namespace velt {

using namespace controller;

// ---- Reachability of the service site ----

void QLNVPNManager::refreshDomainError() {
    trace("refreshDomainError");
    // A cancelled session's later callbacks no longer match veltDomainSession_ and are ignored.
    if (veltDomainSession_) {
        veltDomainSession_->cancel();
        // Released after this turn: a session must not be destroyed inside its own callback.
        loop_.post([old = std::move(veltDomainSession_)] {});
    }
    const auto url = deps_.siteRootURL();
    // With no URL no check runs, and the previous error stays as it was.
    if (!url) {
        return;
    }
    plat::http::Request request;
    request.url = *url;
    request.cachePolicy = plat::http::CachePolicy::ReloadIgnoringLocalCacheData;
    request.timeoutInterval = plat::http::Seconds(kReachabilityTimeout);
    veltDomainSession_ = std::make_shared<SimpleHTTPSession>(
        std::move(request), std::weak_ptr<SimpleHTTPSessionDelegate>(shared_from_this()), false);
    veltDomainSession_->start();
}

void QLNVPNManager::simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession& session,
                                                        std::shared_ptr<SimpleHTTPResponse>) {
    // The identity check drops answers from sessions that have been replaced.
    if (&session != veltDomainSession_.get()) {
        return;
    }
    setVeltDomainError(std::nullopt);
    loop_.post([old = std::move(veltDomainSession_)] {});
}

void QLNVPNManager::simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session,
                                                      const plat::Error& error, std::int64_t) {
    if (&session != veltDomainSession_.get()) {
        return;
    }
    Logger::shared().notice("Error reaching the primary Velt domain: {}",
                            error.localizedDescription());
    setVeltDomainError(error);
    loop_.post([old = std::move(veltDomainSession_)] {});
}

void QLNVPNManager::setVeltDomainError(std::optional<plat::Error> error) {
    // The will/did bracket lets observers of isVeltBlocked, which depends on this key, see the
    // change.
    willChangeValueForKey(kVeltDomainErrorKey);
    veltDomainError_ = std::move(error);
    didChangeValueForKey(kVeltDomainErrorKey);
}

}  // namespace velt
