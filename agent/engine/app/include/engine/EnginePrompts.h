#pragma once
// What the engine asks of a person through the user interface: alerts, the sign-in dialog, errors,
// addresses to open, preferences panes to show, sounds. Every user interface implements this one
// interface (the Qt application, quillon-engine's printing screen, the tests' recording screens).
//
// Modal prompts (runModalAlert, runCredentialsDialog) return the person's answer. While one is
// open the engine is still served (the host's loop for the prompt keeps calling
// EngineApplication::processEvents), but only in the modal mode: the link to veltd, the
// management server and the desktop notices go on, timers of the default mode (the delayed start
// of OpenVPN, the device refresh) wait until the prompt closes.
//
// Threading: the main thread.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/CaptivePortalManager.h"
#include "engine/ConnectionCodes.h"
#include "plat/error.h"

namespace velt {

struct AlertRequest;

// The captive-portal login window (CaptivePortalScreen::showCaptivePortalWindow) is one of them: a
// user interface without windows answers nullptr.
class EnginePrompts : public CaptivePortalScreen {
  public:
    virtual ~EnginePrompts() = default;
    // Brings the application to the front.
    virtual void activateApplication() = 0;
    // Runs `alert` until dismissed; the index in alert.buttons of the button chosen (0 for the
    // single default button).
    virtual std::size_t runModalAlert(const AlertRequest& alert) = 0;
    // Runs the sign-in dialog.
    virtual CredentialsAnswer runCredentialsDialog() = 0;
    // The application's standard error presentation.
    virtual void presentError(const plat::Error& error) = 0;
    // Opens the address in the default browser.
    virtual void openURL(const std::string& url) = 0;
    // Opens the preferences window on the pane `item` and brings it to the front.
    virtual void bringPreferencesToFrontWithItem(const std::string& item) = 0;
    // Plays the system sound of that name.
    virtual void playSystemSound(const std::string& name) = 0;
};

}  // namespace velt
