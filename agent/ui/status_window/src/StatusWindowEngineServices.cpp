/*
 * Forwards status-window actions to the rest of the app. Connection toggling and problem reports
 * go to the app delegate, while preferences, URLs and app activation go to the app screen. Sign-in
 * and sign-out go through an EngineCommands object owned here, built from that delegate and a run
 * loop. The about window and quit are handled by neither.
 */
#include "statuswindow/StatusWindowEngineServices.h"

#include "StatusWindowArt.h"
#include "engine/AppDelegate.h"
#include "engine/AppScreen.h"
#include "engine/EngineCommands.h"
#include "plat/run_loop.h"

namespace velt {

// Uses the run loop given in the options, or the main run loop when none was given.
StatusWindowEngineServices::StatusWindowEngineServices(Options options)
    : options_(std::move(options)),
      commands_(std::make_unique<EngineCommands>(
          *options_.delegate, options_.loop ? *options_.loop : plat::RunLoop::main())) {}

StatusWindowEngineServices::~StatusWindowEngineServices() = default;

void StatusWindowEngineServices::toggleConnection() {
    options_.delegate->toggleConnection();
}

void StatusWindowEngineServices::bringPreferencesToFront() {
    // No pane named: the window shows the pane it showed last.
    options_.screen->bringPreferencesToFrontWithItem({});
}

void StatusWindowEngineServices::bringPreferencesToFrontWithItem(const std::string& item) {
    options_.screen->bringPreferencesToFrontWithItem(item);
}

void StatusWindowEngineServices::reportProblem() {
    options_.delegate->reportProblemAction();
}

void StatusWindowEngineServices::openURL(const std::string& url) {
    options_.screen->openURL(url);
}

void StatusWindowEngineServices::signIn(const std::string& email, const std::string& password,
                                        Done done) {
    commands_->signIn(email, password, std::move(done));
}

void StatusWindowEngineServices::signOut() {
    commands_->signOut();
}

void StatusWindowEngineServices::activateApplication() {
    options_.screen->activateApplication();
}

void StatusWindowEngineServices::showAbout() {
    statuswindow::showAboutWindow();
}

// The quit callback is optional; with none set, this does nothing.
void StatusWindowEngineServices::quit() {
    if (options_.quit) {
        options_.quit();
    }
}

}  // namespace velt
