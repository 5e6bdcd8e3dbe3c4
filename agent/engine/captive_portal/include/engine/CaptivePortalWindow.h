#pragma once
// The captive-portal login window as the engine sees it: what the screen makes
// (CaptivePortalScreen), what the window is told (CaptivePortalWindow) and what it reports
// (CaptivePortalWindowOwner), and the texts the probe and the window share. Headers only, so that a
// user interface can build the window apart from the engine (the application loads it as a plug-in
// of its own).

#include <memory>
#include <optional>
#include <string>

namespace velt {

// What the service's test page answers when nothing is in the way: nine characters, the last a
// line feed. The service's captive-portal host serves it.
inline constexpr const char* kNetworkTestToken = "VeltFree\n";
// The user agent of the probe, and the application name the login window adds to its web view's.
inline constexpr const char* kCaptivePortalUserAgent = "Velt Portal Agent";
// veltproxyd's address, through which plain HTTP leaves while the interface is locked.
inline constexpr const char* kLocalProxyURL = "http://127.0.0.1:63074";

// The login window as the screen made it. Owned by the manager; destroying it closes the window
// without a callback.
class CaptivePortalWindow {
  public:
    virtual ~CaptivePortalWindow() = default;
    // Loads `url` in the web view's main frame.
    virtual void loadURL(const std::string& url) = 0;
    // The address label's text.
    virtual void setAddressText(const std::string& text) = 0;
    virtual void stopLoading() = 0;
    // Closes the window as its close button does: the owner's windowWillClose() follows, within
    // this call or later.
    virtual void close() = 0;
};

// What the window reports to the manager, on the main thread.
class CaptivePortalWindowOwner {
  public:
    virtual ~CaptivePortalWindowOwner() = default;
    // The main frame finished loading `url` (its main resource's absolute address).
    virtual void webViewDidFinishLoad(const std::string& url) = 0;
    // The page could not be reached (nothing of it was shown).
    virtual void webViewDidFailProvisionalLoad(const std::string& error) = 0;
    // The page failed after it began to show.
    virtual void webViewDidFailLoad(const std::string& error) = 0;
    // The window is closing (its close button, close(), or the application's end).
    virtual void windowWillClose() = 0;
    // The window's cancel button.
    virtual void cancel() = 0;
};

struct CaptivePortalWindowRequest {
    // Added to the web view's own user agent.
    std::string applicationNameForUserAgent = kCaptivePortalUserAgent;
    // The HTTP proxy of the web view's requests ("http://host:port"); nullopt: none.
    std::optional<std::string> proxy;
};

// The screen's part: makes and shows the login window (floating above normal windows, the
// application brought to the front, the window key). nullptr when this screen has no window.
class CaptivePortalScreen {
  public:
    virtual ~CaptivePortalScreen() = default;
    virtual std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) = 0;
};

}  // namespace velt
