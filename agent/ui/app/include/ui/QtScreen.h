#pragma once
// The application's screen: what the engine asks of a person (EnginePrompts) and the start-up
// and quit steps that belong to the interface (AppScreen), done with Qt.
//
// Alerts and errors are modal message boxes; their texts are plain text whatever they contain
// (they carry names from the service). The sign-in dialog is a small form that signs in through
// the engine's commands and answers once the service has answered. Addresses open in the
// desktop's browser (xdg-open), web and mail addresses only; sounds are the desktop's beep until
// the sound theme is used; the first run adds the desktop's autostart entry. The preferences
// window, URL schemes, scripting, the hot key and the software-update component come with later
// parts of the interface: their requests and start-up steps are logged.
//
// Modal prompts run a nested Qt event loop; the engine goes on being served from it in its modal
// mode (EngineLoop's notifier fires there as well).
//
// Threading: the main thread. Lifetime: made before the engine and destroyed after it.

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/AppScreen.h"

class QMenu;

namespace velt {
class EngineApplication;
}  // namespace velt

namespace velt::ui {

class MenubarController;
class StatusContent;

class QtScreen final : public QObject, public AppScreen, private SoftwareUpdater {
    Q_OBJECT

  public:
    // `quit` asks the application to quit (the item's menu, the popover's settings menu).
    explicit QtScreen(std::function<void()> quit);
    ~QtScreen() override;

    // Set before the engine starts; outlives the screen's use.
    void setApplication(EngineApplication* application) { application_ = application; }
    MenubarController* menubar() const { return menubar_.get(); }
    // The popover's content (the status window controller), from the status-item step on.
    StatusContent* content() const { return content_.get(); }
    // Called with every error presentError() shows, before its message box (tests, the demo).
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
    // The login window of a captive portal, floating, the application brought to the front.
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) override;

    // AppScreen.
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

  private:
    // SoftwareUpdater.
    void setFeedURL(const std::string& url) override;
    void setSendsSystemProfile(bool sends) override;
    void checkForUpdatesInBackground() override;
    void makeMenubar();

    std::function<void()> quit_;
    EngineApplication* application_ = nullptr;
    std::function<void(const plat::Error&)> errorListener_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<MenubarController> menubar_;
    std::unique_ptr<StatusContent> content_;
};

}  // namespace velt::ui
