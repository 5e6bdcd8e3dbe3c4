#pragma once
// The Updates pane: the running version ("1.2.3 (456)"), a box for beta builds and "Check Now".
//
// The box is on when the user default "UpdateScope" exists and is not 100 (so the private scope
// 10 shows it on too). Turning it on stores 50 and points the updater at Theme's beta feed;
// turning it off removes the key and points it at the public feed. A stored scope that is not a
// number is logged and removed. "Check Now" is a check the person asked for: its window always
// says what it found.
//
// Threading: the main thread only. The defaults and the updater must outlive the pane.

#include <string>

#include "preferences/PreferencesWindowController.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace plat {
class UserDefaults;
}  // namespace plat

namespace velt::ui {

class UpdateChecker;

class UpdatesPane final : public PreferencesPane {
    Q_OBJECT

  public:
    struct Options {
        plat::UserDefaults* defaults = nullptr;  // required
        UpdateChecker* updater = nullptr;        // required
        std::string version;                     // the short version, "1.2.3"
        std::string build;                       // the build number
    };

    explicit UpdatesPane(Options options, QWidget* parent = nullptr);
    ~UpdatesPane() override;

    QString paneTitle() const override { return QStringLiteral("Updates"); }
    void viewWillAppear() override;

    QCheckBox* includeBetaButton() const { return includeBeta_; }
    QLabel* versionLabel() const { return versionLabel_; }
    QPushButton* checkNowButton() const { return checkNow_; }

  private:
    void didSelectIncludeBetas(bool on);

    Options options_;
    QLabel* versionLabel_;
    QCheckBox* includeBeta_;
    QPushButton* checkNow_;
};

}  // namespace velt::ui
