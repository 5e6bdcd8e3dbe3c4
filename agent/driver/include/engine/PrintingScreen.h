#pragma once
// The screen of quillon-engine: every alert, notice, error and request of the engine becomes one
// readable line on its output, so nothing the engine shows passes unseen. There is nobody to
// answer a dialog: an alert is answered with its default button and the sign-in dialog counts as
// cancelled (the driver signs in by command), and the line says so.
//
// Threading: any thread; lines are written whole.

#include <mutex>
#include <ostream>
#include <string>

#include "engine/ConnectionNotices.h"
#include "engine/ConnectionPorts.h"
#include "engine/DaemonManager.h"
#include "engine/DriverCommand.h"

namespace velt {

class PrintingScreen : public ConnectionScreen, public NoticeScreen, public DaemonManagerPresenter {
  public:
    explicit PrintingScreen(std::ostream& out) : out_(out) {}

    // One line, "[engine] <text>".
    void print(const std::string& text);

    // ConnectionScreen.
    void presentError(const plat::Error& error) override;
    int runCredentialsDialog() override;
    void openURL(const std::string& url) override;

    // NoticeScreen.
    void activateApplication() override;
    std::size_t runModalAlert(const AlertRequest& alert) override;
    void bringPreferencesToFrontWithItem(const std::string& item) override;
    void openURL(const plat::http::Url& url) override;
    void playSystemSound(const std::string& name) override;

    // DaemonManagerPresenter.
    void runModalAlert(const std::string& message, const std::string& informativeText) override;

  private:
    std::mutex mutex_;
    std::ostream& out_;
};

}  // namespace velt
