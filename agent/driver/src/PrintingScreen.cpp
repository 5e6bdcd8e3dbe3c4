/*
 * Implements every AppScreen and SoftwareUpdater step by printing one line through print(), which
 * holds mutex_ while writing so that lines from several threads do not interleave. Dialogs are
 * answered with no user: alerts with their first button, the sign-in dialog as cancelled, the
 * captive-portal request with no window. Steps that need a user interface go through none(),
 * giving "no ... in this program". presentError() also hands the error to the listener from
 * setErrorListener(), through which the driver names the cause of a failed command.
 */
#include "driver/PrintingScreen.h"

#include "plat/url.h"

namespace velt {

void PrintingScreen::print(const std::string& text) {
    std::lock_guard lock(mutex_);
    // std::endl flushes, so each line leaves at once even when the output is a pipe or a file.
    out_ << "[engine] " << text << std::endl;
}

void PrintingScreen::presentError(const plat::Error& error) {
    print("error: " + describeError(error));
    // The listener is called after print() has released the lock, so it can print in turn without
    // blocking on mutex_.
    if (errorListener_) {
        errorListener_(error);
    }
}

CredentialsAnswer PrintingScreen::runCredentialsDialog() {
    print(
        "sign-in dialog: not shown by this program, counted as cancelled (use \"sign in <user> "
        "<password>\")");
    // Cancelled tells the engine that no credentials come from a dialog; signing in happens only
    // through the sign-in command.
    return CredentialsAnswer::kCancelled;
}

std::unique_ptr<CaptivePortalWindow> PrintingScreen::showCaptivePortalWindow(
    CaptivePortalWindowOwner&, const CaptivePortalWindowRequest&) {
    print("the local network needs a login in a web page: no login window in this program");
    return nullptr;
}

void PrintingScreen::openURL(const std::string& url) {
    print("would open " + url + " in the browser");
}

void PrintingScreen::activateApplication() {
    print("brought to the front");
}

std::size_t PrintingScreen::runModalAlert(const AlertRequest& alert) {
    std::string line = "alert: \"" + alert.messageText + "\"";
    if (!alert.informativeText.empty()) {
        line += " - \"" + alert.informativeText + "\"";
    }
    if (!alert.buttons.empty()) {
        // Only the first button is named, the one index 0 below stands for; an alert without
        // buttons still gets 0.
        line += " [answered \"" + alert.buttons.front() + "\"]";
    }
    print(line);
    return 0;
}

void PrintingScreen::bringPreferencesToFrontWithItem(const std::string& item) {
    print("would open the preferences on \"" + item + "\"");
}

void PrintingScreen::playSystemSound(const std::string& name) {
    print("sound \"" + name + "\"");
}

void PrintingScreen::none(const std::string& what) {
    print("no " + what + " in this program");
}

void PrintingScreen::startUsageReporting(const std::string&,
                                         const std::vector<std::string>& services) {
    std::string names;
    for (const auto& service : services) {
        // e.g. services "a" and "b" give "a, b"; no services leave the parentheses with nothing
        // after "services: ".
        names += (names.empty() ? "" : ", ") + service;
    }
    none("usage reporting client (services: " + names + ")");
}

void PrintingScreen::initURLSchemes() {
    none("URL scheme handler");
}

void PrintingScreen::initScripting() {
    none("scripting");
}

void PrintingScreen::initHotKey() {
    none("global hot key");
}

void PrintingScreen::initMenubarIconCache() {
    none("menu-bar icons");
}

void PrintingScreen::initMenubarImageAnimation() {
    none("menu-bar icon animation");
}

void PrintingScreen::initStatusItem() {
    none("status item; the status is printed");
}

void PrintingScreen::observeWindowsAndActivation() {
    none("windows to observe");
}

void PrintingScreen::addToLoginItems() {
    none("login items: the application is not added");
}

void PrintingScreen::openPopover() {
    none("status popover to open");
}

void PrintingScreen::closePreferencesWindow() {
    none("preferences window to close");
}

void PrintingScreen::showSupport() {
    none("support window to show");
}

void PrintingScreen::setFeedURL(const std::string& url) {
    // The feed URL is only printed; checkForUpdatesInBackground() below never checks anything.
    print("software update feed " + url);
}

void PrintingScreen::setSendsSystemProfile(bool sends) {
    print(std::string("software update sends the system profile: ") + (sends ? "yes" : "no"));
}

void PrintingScreen::checkForUpdatesInBackground() {
    none("software update component: no update check");
}

}  // namespace velt
