#include "engine/PrintingScreen.h"

#include "plat/url.h"

namespace velt {

void PrintingScreen::print(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << "[engine] " << text << std::endl;
}

void PrintingScreen::presentError(const plat::Error& error) {
    print("error: " + describeError(error));
}

int PrintingScreen::runCredentialsDialog() {
    print(
        "sign-in dialog: not shown by this program, counted as cancelled (use \"sign in <user> "
        "<password>\")");
    return 1;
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
        line += " [answered \"" + alert.buttons.front() + "\"]";
    }
    print(line);
    return 0;
}

void PrintingScreen::bringPreferencesToFrontWithItem(const std::string& item) {
    print("would open the preferences on \"" + item + "\"");
}

void PrintingScreen::openURL(const plat::http::Url& url) {
    openURL(url.string());
}

void PrintingScreen::playSystemSound(const std::string& name) {
    print("sound \"" + name + "\"");
}

void PrintingScreen::runModalAlert(const std::string& message, const std::string& informativeText) {
    runModalAlert(AlertRequest{message, informativeText, {}});
}

}  // namespace velt
