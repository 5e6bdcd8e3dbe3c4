#pragma once
// The Advanced pane of the preferences window: three expert switches kept in the user defaults,
// and the export of the diagnostics report to the desktop.
//
// Observable keys, bound to the pane's check boxes:
//   "locationServicesEnabled"  the default "UseLocationServices"; a change also starts or drops
//                              location updates through the application.
//   "ignoreApple"              "17.0.0.0/8" is one of the default "RoutingExceptions" (the block
//                              then bypasses the tunnel from the next start). Turning it on adds
//                              the entry once; turning it off removes every copy of it; the other
//                              entries stay as they are.
//   "ignoreAppleTooltip"       the check box's tool tip for the current "ignoreApple".
//   "generateLogs"             the default "OpenVPNLoggingLevel" is above 0; on stores 2, off 0.
// Outside changes of the three defaults show at once. A value of the wrong type is logged and
// reads as off (no exception list, level 0); the next change replaces it.
//
// The export asks the application for the support report, writes it (UTF-8, atomically, off the
// main thread) to the desktop folder (XDG's, created if missing) as
// "quillon_diagnostic_<local time yyyy-MM-ddTHH:mm:ss±hhmm>.txt", then says how it went in an
// alert; the button is off and the progress indicator shows meanwhile.
//
// Threading: the main thread (the file is written on a background queue). The services outlive
// the controller; an export that finishes after the controller is gone shows nothing.

#include <QString>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "plat/observable.h"
#include "plat/observer_list.h"
#include "preferences/PreferencesWindowController.h"

class QAbstractButton;
class QCheckBox;
class QProgressBar;
class QPushButton;
class QWidget;

namespace velt {

class AccountServices;

// The entry "ignoreApple" adds to the routing exceptions.
inline constexpr const char* kAppleRoutingException = "17.0.0.0/8";

class AdvancedPrefsController final : public ui::PreferencesPane, public plat::Observable {
    Q_OBJECT

  public:
    explicit AdvancedPrefsController(AccountServices& services);
    ~AdvancedPrefsController() override;

    // The window title's second half, "Advanced".
    QString paneTitle() const override;

    bool locationServicesEnabled() const;
    void setLocationServicesEnabled(bool enabled);
    bool ignoreApple() const;
    void setIgnoreApple(bool ignore);
    std::string ignoreAppleTooltip() const;
    bool generateLogs() const;
    void setGenerateLogs(bool generate);

    // The export button's action.
    void didSelectExportDiagnostics();
    bool isExporting() const { return exporting_; }

    // The file name of an export made at `when`, in the local time zone.
    static std::string exportFileName(std::chrono::system_clock::time_point when);
    // The desktop folder the export writes to (XDG's user directory, $HOME/Desktop without one).
    static std::string desktopFolder();

    // Outlets, for tests.
    QCheckBox* locationServicesCheckBox() const;
    QCheckBox* ignoreAppleCheckBox() const;
    QCheckBox* generateLogsCheckBox() const;
    QPushButton* exportDiagnosticsButton() const;
    QProgressBar* progressIndicator() const;

    plat::Value valueForKey(std::string_view key) const override;
    std::vector<std::string> keysForValuesAffectingValueForKey(std::string_view key) const override;

  private:
    struct Ui;
    void viewDidLoad();
    void finishExport(bool written);

    AccountServices& services_;
    std::unique_ptr<Ui> ui_;
    std::vector<plat::ObserverToken> defaultsObservers_;
    bool exporting_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace velt
