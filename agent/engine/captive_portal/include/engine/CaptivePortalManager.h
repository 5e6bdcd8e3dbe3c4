#pragma once
// CaptivePortalManager: finds out whether a captive portal holds the network's traffic, by fetching
// the service's test page over plain HTTP and comparing the answer with a fixed token, re-testing
// every 3.0 s until the network is free, and reports each change of its finding (captivity) to its
// delegate. It also shows the login window (a web view on the service's redirect page, which a
// portal replaces with its login form) through the screen's CaptivePortalScreen.
//
// Captivity: 0 not yet known, 1 undetermined, 2 captive portal present, 3 no captive portal. 1 and
// 2 re-test every 3.0 s without limit; 3 ends the testing until startChecking(); reset() returns to
// 0. Only changes reach the delegate.
//
// The probe's answer is judged as it comes: a redirect is not followed (the portal's 3xx is the
// finding), a 2xx is free only when its body, decoded in the answer's text encoding, is exactly
// kNetworkTestToken; any other status, a transport error and the 30.0 s time-out are undetermined.
// The probe and the web view carry "Velt Portal Agent" in their user agent, so that the local proxy
// forwards them while the interface is locked; they go through Dependencies::proxy when it names
// one.
//
// Threading: the main thread only (the run loop given in Dependencies): the probe's answer, the
// timers and the window's callbacks run there. The delegate is held weakly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/CaptivePortalWindow.h"
#include "plat/http.h"
#include "plat/run_loop.h"
#include "plat/thread_owner.h"
#include "velt/SimpleHTTPSession.h"

namespace velt {

class CaptivePortalManager;

class CaptivePortalDelegate {
  public:
    virtual ~CaptivePortalDelegate() = default;
    virtual void captivePortalManagerReportsCaptivity(CaptivePortalManager& manager,
                                                      std::int32_t captivity, std::int32_t was) = 0;
    virtual void captivePortalManagerDidCancelLogin(CaptivePortalManager& manager) = 0;
};

class CaptivePortalManager final : public SimpleHTTPSessionDelegate,
                                   public CaptivePortalWindowOwner,
                                   public std::enable_shared_from_this<CaptivePortalManager> {
  public:
    static constexpr std::chrono::duration<double> kProbeTimeout{30.0};
    static constexpr std::chrono::milliseconds kRetestInterval{3000};
    static constexpr std::chrono::milliseconds kReloadDelay{1000};

    struct Dependencies {
        // The main loop; null: RunLoop::main().
        plat::RunLoop* loop = nullptr;
        // The test and redirect pages; null: QLKVeltURL's veltNetworkTestURL and
        // veltNetworkRedirectedURL.
        std::function<std::optional<std::string>()> testURL;
        std::function<std::optional<std::string>()> redirectedURL;
        // The proxy the probe and the web view go through, asked at each use; null or nullopt:
        // none.
        std::function<std::optional<std::string>()> proxy;
        // Where the login window is shown; null: showLoginWindow() does nothing.
        std::shared_ptr<CaptivePortalScreen> screen;
        // nullopt: kProbeTimeout and kRetestInterval.
        std::optional<std::chrono::duration<double>> probeTimeout;
        std::optional<std::chrono::milliseconds> retestInterval;
    };

    // The equivalent of initWithDelegate: the assistant allowed, captivity 0, nothing probed yet.
    static std::shared_ptr<CaptivePortalManager> create(
        std::weak_ptr<CaptivePortalDelegate> delegate, Dependencies dependencies);
    ~CaptivePortalManager() override;
    CaptivePortalManager(const CaptivePortalManager&) = delete;
    CaptivePortalManager& operator=(const CaptivePortalManager&) = delete;

    // Probes now unless a probe is in flight.
    void startChecking();
    // Drops the re-test and the probe in flight.
    void stopChecking();
    // Captivity 0 (reported when it changes), stopChecking(), hideLoginWindow().
    void reset();
    void checkForCaptivePortal();

    std::int32_t captivity() const { return captivity_; }
    bool isChecking() const { return session_ != nullptr; }
    // A re-test is scheduled.
    bool hasPendingRetest() const { return timer_.isPending(); }
    // Probes sent since creation.
    std::uint64_t probesSent() const { return probesSent_; }

    // Kept for the delegate; the manager does not use it.
    const std::string& networkName() const { return networkName_; }
    void setNetworkName(std::string name) { networkName_ = std::move(name); }

    // Stored only: this platform has no captive-network assistant of its own to hold back.
    bool isCaptivePortalAssistantAllowed() const { return assistantAllowed_; }
    void setIsCaptivePortalAssistantAllowed(bool allowed) { assistantAllowed_ = allowed; }

    // The login window: shown once (a second call while it is open does nothing).
    void showLoginWindow();
    void hideLoginWindow();
    bool isLoginWindowShown() const { return window_ != nullptr; }
    // A reload of the redirect page is scheduled after a failed load.
    bool hasPendingReload() const { return reload_.isPending(); }

    // CaptivePortalWindowOwner.
    void webViewDidFinishLoad(const std::string& url) override;
    void webViewDidFailProvisionalLoad(const std::string& error) override;
    void webViewDidFailLoad(const std::string& error) override;
    void windowWillClose() override;
    void cancel() override;

    // SimpleHTTPSessionDelegate (the probe).
    void simpleHTTPSessionDidReceiveResponse(SimpleHTTPSession& session,
                                             std::shared_ptr<SimpleHTTPResponse> response) override;
    void simpleHTTPSessionDidFailWithError(SimpleHTTPSession& session, const plat::Error& error,
                                           std::int64_t statusCode) override;

  private:
    CaptivePortalManager(std::weak_ptr<CaptivePortalDelegate> delegate, Dependencies dependencies);

    void sendRequest();
    void handleResponse(std::int64_t statusCode, const std::optional<std::string>& body);
    void setCaptivity(std::int32_t captivity);
    void updateTimer();
    void loadRedirectPage();
    std::optional<std::string> currentProxy() const;

    plat::ThreadOwner owner_{"CaptivePortalManager"};
    std::weak_ptr<CaptivePortalDelegate> delegate_;
    Dependencies deps_;
    plat::RunLoop& loop_;

    bool assistantAllowed_ = true;
    std::int32_t captivity_ = 0;
    std::string networkName_;
    std::unique_ptr<CaptivePortalWindow> window_;
    plat::RunLoop::PerformHandle timer_;
    std::shared_ptr<SimpleHTTPSession> session_;
    // The failed login page's delayed reload; cancelled when the window closes.
    plat::RunLoop::PerformHandle reload_;
    std::uint64_t probesSent_ = 0;
};

}  // namespace velt
