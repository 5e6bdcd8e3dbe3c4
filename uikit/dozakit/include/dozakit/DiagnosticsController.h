#pragma once
// The diagnostics pane of the VPN preferences: the application's log and the privileged helper's
// newest diagnostics file in two tabs, refreshed every 3.0 s while the pane is in sight, the log
// level, clearing the logs and saving both into one ZIP archive for the support desk.
//
// The application's log is the manager's logFile(); the helper's is the entry of
// marrowkit::helperDiagnosticsDirectory(helperBundleID) whose name sorts last (hidden entries
// included; none when the folder is missing, unreadable or empty). A log that is missing,
// unreadable or empty shows its placeholder. A refresh keeps a log scrolled to its end when it was
// at its end, and where the user left it otherwise.
//
// Log levels and the pop-up: manager level 0 shows "Off", 10 "Normal", anything else "Advanced";
// choosing an item writes its tag mapped the same way (tag 10 writes 10, tag 20 writes 30, any
// other tag 0).
//
// The refresh timer runs on the current platform run loop from viewWillAppear to
// viewWillDisappear (a second viewWillAppear replaces the timer, never adds one).
//
// Archiving asks for the place through a save dialog (a sheet on the pane's window: the user's
// desktop folder, "<brand>_Diagnostics.zip") and writes the logs there (dozakit/ZipArchive.h); a
// write that fails is told in an alert on the pane's window and leaves no partial archive.
//
// Texts are localized through the host application (its "Localizable" translations, keyed by the
// English text). Ownership: the pane owns its view (made at the first view()) and shares the
// manager with the other panes of the host. Main thread only.

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

#include "marrowkit/PaneHost.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace Ui {
class DiagnosticsController;
}

namespace marrowkit {
class VPNAPIManager;
}

namespace plat {
class Timer;
}

namespace dozakit {

class DiagnosticsController final : public QObject, public marrowkit::PreferencePane {
    Q_OBJECT

  public:
    // The refresh interval while the pane is in sight.
    static constexpr double kReloadInterval = 3.0;

    DiagnosticsController(const QString& brandName, const QString& helperBundleID,
                          std::shared_ptr<marrowkit::VPNAPIManager> apiManager);
    ~DiagnosticsController() override;

    const QString& brandName() const { return brandName_; }
    const QString& helperBundleID() const { return helperBundleID_; }
    const std::shared_ptr<marrowkit::VPNAPIManager>& apiManager() const { return apiManager_; }
    void setApiManager(std::shared_ptr<marrowkit::VPNAPIManager> apiManager);

    // marrowkit::PreferencePane: "Diagnostics", "Diagnostics", the image "Preferences_Diagnostics".
    QString viewIdentifier() const override;
    QString toolbarItemLabel() const override;
    QIcon toolbarItemImage() const override;
    QWidget* view() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;
    void viewDidDisappear() override {}

    // The helper's newest diagnostics file, when there is one.
    std::optional<QString> helperLogPath() const;
    // The proposed archive name, "<brand>_Diagnostics.zip".
    QString archiveFileName() const;
    // True while the refresh timer is scheduled.
    bool isReloadScheduled() const { return reloadTimer_ != nullptr; }

    // The outlets (valid once view() was called).
    QComboBox* diagnosticsLevelPopup() const;
    QPushButton* clearLogsButton() const;
    QLabel* versionLabel() const;
    QPushButton* archiveForSupportButton() const;
    QLabel* diagnosticLevelLabel() const;
    QPlainTextEdit* applicationTextView() const;
    QPlainTextEdit* helperTextView() const;
    QTabWidget* tabView() const;

    // Actions.
    void reloadDiagnostics();
    void changeDiagnosticsLevel(QComboBox* sender);
    void clearDiagnostics();
    void archiveForSupport();

    // Writes the archive of the logs at `path` (what archiveForSupport does once the user chose
    // the place); nullopt when written, else why not.
    std::optional<QString> writeArchive(const QString& path) const;

  private:
    void viewDidLoad();
    static void fill(QPlainTextEdit& textView, const std::optional<QString>& path,
                     const QString& placeholder);

    QString brandName_;
    QString helperBundleID_;
    std::shared_ptr<marrowkit::VPNAPIManager> apiManager_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<Ui::DiagnosticsController> ui_;
    std::unique_ptr<plat::Timer> reloadTimer_;
};

}  // namespace dozakit
