#pragma once
// What the application delegate asks of the user interface: the prompts (EnginePrompts), and the
// steps of start-up and quit that belong to the screen (status item, hot key, URL scheme,
// scripting key, windows, login item) or to components outside the engine (software update,
// usage reports). The Qt interface implements it.
//
// Threading: the main thread.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/ConnectionNotices.h"
#include "engine/EnginePrompts.h"

namespace velt {

// The software-update component's shared updater.
class SoftwareUpdater {
  public:
    virtual ~SoftwareUpdater() = default;
    virtual void setFeedURL(const std::string& url) = 0;
    virtual void setSendsSystemProfile(bool sends) = 0;
    virtual void checkForUpdatesInBackground() = 0;
};

// The two services of the usage and crash reporting client.
inline constexpr const char* kUsageReportingAnalytics = "Analytics";
inline constexpr const char* kUsageReportingCrashes = "Crashes";

class AppScreen : public EnginePrompts {
  public:
    // Starts the usage and crash reporting client with the application secret and its services.
    virtual void startUsageReporting(const std::string& appSecret,
                                     const std::vector<std::string>& services) = 0;
    virtual SoftwareUpdater& softwareUpdater() = 0;

    virtual void initURLSchemes() = 0;
    virtual void initScripting() = 0;
    virtual void initHotKey() = 0;
    virtual void initMenubarIconCache() = 0;
    virtual void initMenubarImageAnimation() = 0;
    virtual void initStatusItem() = 0;
    // Observes every window's closing (the support window is dropped when it closes) and the
    // application's resigning active (the popover is closed).
    virtual void observeWindowsAndActivation() = 0;

    // First run: adds the application to the user's login items, after the last one, when it is
    // not there yet; opens the status popover.
    virtual void addToLoginItems() = 0;
    virtual void openPopover() = 0;

    virtual void closePreferencesWindow() = 0;

    // The support window: a new one is made, the application brought to the front and the window
    // shown when none is visible; otherwise the visible one stays as it is.
    virtual void showSupport() = 0;
};

}  // namespace velt
