#pragma once
// The screen of quillon-engine: every alert, notice, error and request of the engine becomes one
// readable line on its output, so nothing the engine shows passes unseen. There is nobody to
// answer a dialog: an alert is answered with its default button and the sign-in dialog counts as
// cancelled (the driver signs in by command), and the line says so. The steps that belong to a
// user interface or to components outside the engine (status item, hot key, software update,
// usage reports, ...) say that this program has none.
//
// Threading: any thread; lines are written whole.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "driver/DriverCommand.h"
#include "engine/AppScreen.h"

namespace velt {

class PrintingScreen final : public AppScreen, private SoftwareUpdater {
  public:
    explicit PrintingScreen(std::ostream& out) : out_(out) {}

    // One line, "[engine] <text>".
    void print(const std::string& text);
    // Called with every error presentError() shows, after its line, on the caller's thread. Set
    // before the engine runs.
    void setErrorListener(std::function<void(const plat::Error&)> listener) {
        errorListener_ = std::move(listener);
    }

    // EnginePrompts.
    void activateApplication() override;
    std::size_t runModalAlert(const AlertRequest& alert) override;
    CredentialsAnswer runCredentialsDialog() override;
    void presentError(const plat::Error& error) override;
    void openURL(const std::string& url) override;
    void bringPreferencesToFrontWithItem(const std::string& item) override;
    void playSystemSound(const std::string& name) override;
    // Says that a portal's login page waits; no window (nullptr).
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) override;

    // The rest of AppScreen. The usage-report secret is never printed.
    void startUsageReporting(const std::string& appSecret,
                             const std::vector<std::string>& services) override;
    SoftwareUpdater& softwareUpdater() override { return *this; }
    void initURLSchemes() override;
    void initScripting() override;
    void initHotKey() override;
    void initMenubarIconCache() override;
    void initMenubarImageAnimation() override;
    void initStatusItem() override;
    void observeWindowsAndActivation() override;
    void addToLoginItems() override;
    void openPopover() override;
    void closePreferencesWindow() override;
    void showSupport() override;

  private:
    // SoftwareUpdater.
    void setFeedURL(const std::string& url) override;
    void setSendsSystemProfile(bool sends) override;
    void checkForUpdatesInBackground() override;
    void none(const std::string& what);

    std::mutex mutex_;
    std::ostream& out_;
    std::function<void(const plat::Error&)> errorListener_;
};

}  // namespace velt
