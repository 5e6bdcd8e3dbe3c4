/*
 * Runs the probe-and-retest cycle and the login window. sendRequest() drops any earlier probe and
 * starts a session that does not follow redirects and ignores the cache. Its callbacks ignore
 * sessions that are no longer current and pass the status and decoded body to handleResponse(),
 * which sets the captivity; updateTimer() then stops the cycle or schedules the next
 * sendRequest(). Sessions and windows are released by posting a task that owns them, so they die
 * on a later loop turn, not inside their own callbacks.
 */
#include "engine/CaptivePortalManager.h"

#include <utility>

#include "qlnkit/QLKVeltURL.h"
#include "velt/Logger.h"
#include "velt/text_encodings.h"

namespace velt {

namespace {

std::optional<std::string> urlText(const std::optional<plat::http::Url>& url) {
    return url ? std::optional<std::string>(url->string()) : std::nullopt;
}

}  // namespace

std::shared_ptr<CaptivePortalManager> CaptivePortalManager::create(
    std::weak_ptr<CaptivePortalDelegate> delegate, Dependencies dependencies) {
    // A plain new, because make_shared cannot reach the private constructor; shared ownership is
    // needed for weak_from_this().
    return std::shared_ptr<CaptivePortalManager>(
        new CaptivePortalManager(std::move(delegate), std::move(dependencies)));
}

CaptivePortalManager::CaptivePortalManager(std::weak_ptr<CaptivePortalDelegate> delegate,
                                           Dependencies dependencies)
    : delegate_(std::move(delegate)),
      deps_(std::move(dependencies)),
      loop_(deps_.loop ? *deps_.loop : plat::RunLoop::main()) {
    // The defaults are resolved once here, so later code calls testURL and redirectedURL without
    // null checks; proxy stays optional and is checked in currentProxy().
    if (!deps_.testURL) {
        deps_.testURL = [] { return urlText(QLKVeltURL::veltNetworkTestURL()); };
    }
    if (!deps_.redirectedURL) {
        deps_.redirectedURL = [] { return urlText(QLKVeltURL::veltNetworkRedirectedURL()); };
    }
}

CaptivePortalManager::~CaptivePortalManager() {
    stopChecking();
    // Without a callback: the owner is going.
    reload_.cancel();
    window_.reset();
}

std::optional<std::string> CaptivePortalManager::currentProxy() const {
    return deps_.proxy ? deps_.proxy() : std::nullopt;
}

void CaptivePortalManager::startChecking() {
    owner_.check("startChecking");
    if (!session_) {
        checkForCaptivePortal();
    }
}

void CaptivePortalManager::stopChecking() {
    timer_.cancel();
    if (session_) {
        session_->cancel();
        // A session is never destroyed inside its own callback, which may be running now.
        loop_.post([old = std::move(session_)] {});
    }
}

void CaptivePortalManager::reset() {
    owner_.check("reset");
    setCaptivity(0);
    stopChecking();
    hideLoginWindow();
}

void CaptivePortalManager::checkForCaptivePortal() {
    sendRequest();
}

void CaptivePortalManager::sendRequest() {
    const auto url = deps_.testURL();
    // The old probe and timer are dropped even when no URL is available, so a missing test URL
    // ends the cycle and leaves the captivity unchanged.
    stopChecking();
    if (!url) {
        return;
    }
    plat::http::Request request;
    request.url = *url;
    request.cachePolicy = plat::http::CachePolicy::ReloadIgnoringLocalCacheData;
    request.timeoutInterval = deps_.probeTimeout.value_or(kProbeTimeout);
    request.setValue(kCaptivePortalUserAgent, "User-Agent");
    // A portal answers with a redirect to its login page: that answer is the finding.
    request.followsRedirects = false;
    request.proxy = currentProxy();
    session_ = std::make_shared<SimpleHTTPSession>(
        std::move(request), std::weak_ptr<SimpleHTTPSessionDelegate>(weak_from_this()), false);
    ++probesSent_;
    session_->start();
}

void CaptivePortalManager::simpleHTTPSessionDidReceiveResponse(
    SimpleHTTPSession& session, std::shared_ptr<SimpleHTTPResponse> response) {
    // A callback from a session already cancelled or replaced is ignored, so stale answers never
    // change the captivity.
    if (&session != session_.get()) {
        return;
    }
    const auto& http = response->httpResponse();
    // An answer without an HTTP response gives status 0, which handleResponse() judges
    // undetermined (1).
    const std::int64_t status = http ? http->statusCode : 0;
    const auto body =
        stringWithData(response->data(), http ? http->textEncodingName() : std::nullopt);
    // Cleared before handleResponse(), so the retest scheduled there does not see a probe in
    // flight.
    loop_.post([old = std::move(session_)] {});
    handleResponse(status, body);
}

void CaptivePortalManager::simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session,
                                                             const plat::Error& error,
                                                             std::int64_t statusCode) {
    if (&session != session_.get()) {
        return;
    }
    loop_.post([old = std::move(session_)] {});
    if (statusCode != 0) {
        // An answer that is not a success (a redirect among them) is judged by its status.
        handleResponse(statusCode, std::nullopt);
        return;
    }
    // Status 0 means no answer arrived at all: undetermined, and a retest is scheduled.
    Logger::shared().error("Captive portal unknown: {}", error.localizedDescription());
    setCaptivity(1);
    updateTimer();
}

void CaptivePortalManager::handleResponse(std::int64_t statusCode,
                                          const std::optional<std::string>& body) {
    // Example: a portal's 302 gives 2; a 200 whose body equals kNetworkTestToken gives 3; a 200
    // with any other body, or none, gives 2; a 404 or 500 gives 1.
    if (statusCode >= 300 && statusCode < 400) {
        Logger::shared().notice("Found captive portal (status code {})", statusCode);
        setCaptivity(2);
    } else if (statusCode >= 200 && statusCode < 300) {
        if (body && *body == kNetworkTestToken) {
            Logger::shared().notice("No captive portal (token matches)");
            setCaptivity(3);
        } else {
            Logger::shared().notice("Found captive portal (token mismatch)");
            setCaptivity(2);
        }
    } else {
        Logger::shared().notice("Captive portal unknown (status code {})", statusCode);
        setCaptivity(1);
    }
    updateTimer();
}

void CaptivePortalManager::setCaptivity(std::int32_t captivity) {
    // A finding repeated on each retest is not reported again; the delegate gets only changes,
    // along with the previous value.
    if (captivity == captivity_) {
        return;
    }
    const std::int32_t was = captivity_;
    captivity_ = captivity;
    if (auto delegate = delegate_.lock()) {
        delegate->captivePortalManagerReportsCaptivity(*this, captivity, was);
    }
}

void CaptivePortalManager::updateTimer() {
    if (captivity_ == 3) {
        timer_.cancel();
        return;
    }
    std::weak_ptr<CaptivePortalManager> weak = weak_from_this();
    timer_ =
        loop_.performAfter(plat::Duration(deps_.retestInterval.value_or(kRetestInterval)), [weak] {
            auto self = weak.lock();
            // If a probe was started in the meantime, this tick does nothing.
            if (self && !self->session_) {
                self->sendRequest();
            }
        });
}

// ---- Login window ----

void CaptivePortalManager::showLoginWindow() {
    owner_.check("showLoginWindow");
    if (window_ || deps_.screen == nullptr) {
        return;
    }
    CaptivePortalWindowRequest request;
    request.proxy = currentProxy();
    // The screen may return null, and then nothing is loaded and isLoginWindowShown() stays false.
    window_ = deps_.screen->showCaptivePortalWindow(*this, request);
    if (window_) {
        loadRedirectPage();
    }
}

void CaptivePortalManager::loadRedirectPage() {
    if (!window_) {
        return;
    }
    if (const auto url = deps_.redirectedURL()) {
        window_->loadURL(*url);
    }
}

void CaptivePortalManager::hideLoginWindow() {
    if (window_) {
        // This only asks the window to close; window_ is released later, in windowWillClose().
        window_->close();
    }
}

void CaptivePortalManager::webViewDidFinishLoad(const std::string& url) {
    Logger::shared().info("Captive portal login window shows {}", url);
    if (window_) {
        window_->setAddressText(url);
    }
}

void CaptivePortalManager::webViewDidFailProvisionalLoad(const std::string& error) {
    Logger::shared().warning("{}", error);
    std::weak_ptr<CaptivePortalManager> weak = weak_from_this();
    // Retries the redirect page one second after each unreachable load, for as long as such
    // failures repeat, until windowWillClose() cancels reload_.
    reload_ = loop_.performAfter(plat::Duration(kReloadDelay), [weak] {
        if (auto self = weak.lock()) {
            self->loadRedirectPage();
        }
    });
}

void CaptivePortalManager::webViewDidFailLoad(const std::string& error) {
    Logger::shared().warning("{}", error);
}

void CaptivePortalManager::windowWillClose() {
    // A reload due after the window is gone would reach a web view that no longer exists.
    reload_.cancel();
    if (!window_) {
        return;
    }
    window_->stopLoading();
    // The window may be inside its own close: it goes after this turn.
    loop_.post([old = std::shared_ptr<CaptivePortalWindow>(std::move(window_))] {});
}

void CaptivePortalManager::cancel() {
    // The delegate is told of the cancel even when no window was open.
    hideLoginWindow();
    if (auto delegate = delegate_.lock()) {
        delegate->captivePortalManagerDidCancelLogin(*this);
    }
}

}  // namespace velt
