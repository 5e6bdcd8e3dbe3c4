/*
 * Test doubles for the engine's screen, its software updater and the notification centre, with no
 * user interface behind them. Each override in RecordingAppScreen builds a text line from its name
 * and arguments and passes it to record(). record() appends the line to calls and then runs the
 * optional onCall hook. softwareUpdater() returns the same object, so updater calls land in the
 * same ordered list as screen calls. RecordingNotificationCenter keeps delivered notices under a
 * mutex and stores the activation handler so a test can read it back.
 */
#pragma once
// A screen for the application delegate that records, in one list, every call the engine makes
// of it (and of its software updater), and a notification centre that records the notices it is
// given. Alerts answer their default button; the sign-in dialog answers "cancelled".

#include <mutex>
#include <string>
#include <vector>

#include "engine/AppScreen.h"
#include "plat/user_notifications.h"

namespace apptest {

class RecordingAppScreen final : public velt::AppScreen, public velt::SoftwareUpdater {
  public:
    // One line per recorded call, in call order: the call's name, then any argument after a space.
    std::vector<std::string> calls;
    // Each error passed to presentError, kept whole; calls holds only its localized description.
    std::vector<plat::Error> presented;
    // Called at each recorded call (e.g. to look at the system at that moment).
    std::function<void(const std::string&)> onCall;

    // EnginePrompts.
    void presentError(const plat::Error& error) override {
        // Stored before record() so that an onCall hook fired for this call already finds the
        // error here.
        presented.push_back(error);
        record("presentError " + error.localizedDescription());
    }
    velt::CredentialsAnswer runCredentialsDialog() override {
        record("runCredentialsDialog");
        return velt::CredentialsAnswer::kCancelled;
    }
    void openURL(const std::string& url) override { record("openURL " + url); }
    void activateApplication() override { record("activateApplication"); }
    std::size_t runModalAlert(const velt::AlertRequest& alert) override {
        record("alert " + alert.messageText);
        return 0;
    }
    void bringPreferencesToFrontWithItem(const std::string& item) override {
        record("preferences " + item);
    }
    void playSystemSound(const std::string& name) override { record("sound " + name); }
    std::unique_ptr<velt::CaptivePortalWindow> showCaptivePortalWindow(
        velt::CaptivePortalWindowOwner&, const velt::CaptivePortalWindowRequest&) override {
        record("showCaptivePortalWindow");
        // No window is created, so the caller always gets nullptr.
        return nullptr;
    }
    // AppScreen.
    void startUsageReporting(const std::string& secret,
                             const std::vector<std::string>& services) override {
        // The line is the secret followed by each service, space-separated; with no services it
        // ends at the secret.
        std::string line = "startUsageReporting " + secret;
        for (const auto& service : services) {
            line += " " + service;
        }
        record(line);
    }
    // Returns this object itself, so updater calls such as setFeedURL appear in calls interleaved
    // in true order with the screen's own calls.
    velt::SoftwareUpdater& softwareUpdater() override { return *this; }
    void initURLSchemes() override { record("initURLSchemes"); }
    void initScripting() override { record("initScripting"); }
    void initHotKey() override { record("initHotKey"); }
    void initMenubarIconCache() override { record("initMenubarIconCache"); }
    void initMenubarImageAnimation() override { record("initMenubarImageAnimation"); }
    void initStatusItem() override { record("initStatusItem"); }
    void observeWindowsAndActivation() override { record("observeWindowsAndActivation"); }
    void addToLoginItems() override { record("addToLoginItems"); }
    void openPopover() override { record("openPopover"); }
    void closePreferencesWindow() override { record("closePreferencesWindow"); }
    void showSupport() override { record("showSupport"); }
    // SoftwareUpdater.
    void setFeedURL(const std::string& url) override { record("setFeedURL " + url); }
    void setSendsSystemProfile(bool sends) override {
        // The flag is written as YES or NO, e.g. "setSendsSystemProfile NO".
        record(std::string("setSendsSystemProfile ") + (sends ? "YES" : "NO"));
    }
    void checkForUpdatesInBackground() override { record("checkForUpdatesInBackground"); }

    void record(const std::string& call) {
        calls.push_back(call);
        // The hook is optional and runs after the append, so calls already ends with this line
        // when it is called.
        if (onCall) {
            onCall(call);
        }
    }
};

class RecordingNotificationCenter final : public plat::UserNotificationCenter {
  public:
    void deliverNotification(plat::UserNotification notification) override {
        // Guarded by mutex_ so that delivered() can copy the list while notices are being added.
        std::lock_guard lock(mutex_);
        delivered_.push_back(std::move(notification));
    }
    void setActivationHandler(ActivationHandler handler) override { handler_ = std::move(handler); }
    std::vector<plat::UserNotification> delivered() const {
        std::lock_guard lock(mutex_);
        // Returns a copy taken under the lock, so the caller's vector does not change under later
        // deliveries.
        return delivered_;
    }
    // Returns the handler from the last setActivationHandler call; it stays empty until then.
    const ActivationHandler& handler() const { return handler_; }

  private:
    // Mutable so that the const delivered() can still lock it.
    mutable std::mutex mutex_;
    std::vector<plat::UserNotification> delivered_;
    ActivationHandler handler_;
};

}  // namespace apptest
