#pragma once
// The software-update check: reads the update feed and says whether a newer version is offered.
// Installing is the package manager's job, so a found update is shown with its download page.
//
// The feed is a JSON object: {"version": "1.3.0", "build": "130", "download_url": "https://...",
// "notes": "..."}; "version" and "download_url" (http or https) are required. Its address is one
// of Theme's feed addresses; their origin is the service's web site, so the address is resolved
// against the site base the framework uses (the service root setting in tests and demos).
//
// A feed address that is not an http(s) URL is logged and replaced by Theme's public feed. A check
// in the background shows the window only when it finds a newer version; a check a person asked
// for always shows what it found: the newer version, "up to date", or that the feed could not be
// read.
//
// Threading: the main thread; the answer comes on the main queue.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/AppScreen.h"

class QDialog;

namespace velt::ui {

struct UpdateCheckResult {
    enum class Kind { Newer, UpToDate, Failed };
    Kind kind = Kind::Failed;
    std::string version;      // the feed's version (Newer, UpToDate)
    std::string downloadURL;  // Newer only
    std::string notes;
    std::string error;  // Failed: what went wrong, for the log and the window
};

class UpdateChecker final : public QObject, public SoftwareUpdater {
    Q_OBJECT

  public:
    struct Options {
        // The running version ("1.2.3").
        std::string currentVersion;
        // Opens the download page. May be null.
        std::function<void(const std::string&)> openURL;
    };

    explicit UpdateChecker(Options options);
    ~UpdateChecker() override;

    // SoftwareUpdater.
    void setFeedURL(const std::string& url) override;
    void setSendsSystemProfile(bool) override {}
    void checkForUpdatesInBackground() override;

    // A check a person asked for (the Updates pane's "Check Now").
    void checkForUpdates();
    const std::string& feedURL() const { return feedURL_; }
    // The address fetched for the feed.
    std::string resolvedFeedURL() const;
    // The window of the last result; nullptr when none is open.
    QDialog* resultWindow() const { return window_.get(); }

    // Reads a feed's text against the running version.
    static UpdateCheckResult parseFeed(const std::string& body, const std::string& currentVersion);

  Q_SIGNALS:
    // Every check's result, shown or not.
    void checked(const velt::ui::UpdateCheckResult& result, bool userInitiated);

  private:
    void check(bool userInitiated);
    void finished(UpdateCheckResult result, bool userInitiated);
    void show(const UpdateCheckResult& result);

    Options options_;
    std::string feedURL_;
    std::unique_ptr<QDialog> window_;
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace velt::ui
