#pragma once
// The engine's modules each name what they need of the screen (ConnectionScreen, NoticeScreen,
// DaemonManagerPresenter, CaptivePortalScreen); this one object answers all four from the user
// interface's prompts, and tells the host when a modal prompt opens and closes (so it serves the
// modal mode only).
//
// Threading: the main thread.

#include <functional>

#include "engine/ConnectionNotices.h"
#include "engine/ConnectionPorts.h"
#include "engine/DaemonManager.h"
#include "engine/EnginePrompts.h"

namespace velt {

class ScreenPorts final : public ConnectionScreen,
                          public NoticeScreen,
                          public DaemonManagerPresenter,
                          public CaptivePortalScreen {
  public:
    // `modal(true)` before a modal prompt runs, `modal(false)` after; may be null.
    ScreenPorts(EnginePrompts& prompts, std::function<void(bool)> modal)
        : prompts_(prompts), modal_(std::move(modal)) {}

    // ConnectionScreen.
    void presentError(const plat::Error& error) override {
        Modal scope(modal_);
        prompts_.presentError(error);
    }
    CredentialsAnswer runCredentialsDialog() override {
        Modal scope(modal_);
        return prompts_.runCredentialsDialog();
    }
    void openURL(const std::string& url) override { prompts_.openURL(url); }

    // NoticeScreen.
    void activateApplication() override { prompts_.activateApplication(); }
    std::size_t runModalAlert(const AlertRequest& alert) override {
        Modal scope(modal_);
        return prompts_.runModalAlert(alert);
    }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        prompts_.bringPreferencesToFrontWithItem(item);
    }
    void openURL(const plat::http::Url& url) override { prompts_.openURL(url.string()); }
    void playSystemSound(const std::string& name) override { prompts_.playSystemSound(name); }

    // CaptivePortalScreen.
    std::unique_ptr<CaptivePortalWindow> showCaptivePortalWindow(
        CaptivePortalWindowOwner& owner, const CaptivePortalWindowRequest& request) override {
        return prompts_.showCaptivePortalWindow(owner, request);
    }

    // DaemonManagerPresenter.
    void runModalAlert(const std::string& message, const std::string& informativeText) override {
        prompts_.activateApplication();
        runModalAlert(AlertRequest{message, informativeText, {}});
    }

  private:
    class Modal {
      public:
        explicit Modal(const std::function<void(bool)>& modal) : modal_(modal) {
            if (modal_) {
                modal_(true);
            }
        }
        ~Modal() {
            if (modal_) {
                modal_(false);
            }
        }
        Modal(const Modal&) = delete;
        Modal& operator=(const Modal&) = delete;

      private:
        const std::function<void(bool)>& modal_;
    };

    EnginePrompts& prompts_;
    std::function<void(bool)> modal_;
};

}  // namespace velt
