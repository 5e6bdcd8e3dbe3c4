#pragma once
// The application's StatusWindowServices over the engine's seam: the connection toggle and the
// long-lived objects of the AppDelegate, sign-in and sign-out through EngineCommands, windows and
// addresses through the AppScreen, and DozaKit's About window.
//
// Main thread only. The delegate, the screen and the loop must outlive the services.

#include <functional>
#include <memory>

#include "statuswindow/StatusWindowController.h"

namespace plat {
class RunLoop;
}  // namespace plat

namespace velt {

class AppDelegate;
class AppScreen;
class EngineCommands;

class StatusWindowEngineServices final : public StatusWindowServices {
  public:
    struct Options {
        AppDelegate* delegate = nullptr;  // required
        AppScreen* screen = nullptr;      // required
        // Asks the application to quit (EngineApplication::requestQuit). Required.
        std::function<void()> quit;
        // nullptr: the main loop.
        plat::RunLoop* loop = nullptr;
    };

    explicit StatusWindowEngineServices(Options options);
    ~StatusWindowEngineServices() override;

    void toggleConnection() override;
    void bringPreferencesToFront() override;
    void bringPreferencesToFrontWithItem(const std::string& item) override;
    void reportProblem() override;
    void openURL(const std::string& url) override;
    void signIn(const std::string& email, const std::string& password, Done done) override;
    void signOut() override;
    void activateApplication() override;
    void showAbout() override;
    void quit() override;

  private:
    Options options_;
    std::unique_ptr<EngineCommands> commands_;
};

}  // namespace velt
