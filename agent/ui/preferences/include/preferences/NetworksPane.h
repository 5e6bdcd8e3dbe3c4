#pragma once
// The Networks pane: the network-trust policy kept in the synced preferences (trust networks that
// are not Wi-Fi, trust password-protected Wi-Fi, connect automatically and block unsafe traffic on
// untrusted networks) and the list of trusted Wi-Fi names, with a sheet to add a name and a
// button to remove the selected one.
//
// Every change goes to the synced-preferences manager for the signed-in device and enables Apply.
// Apply, and leaving the pane, force a sync (the completion shows what the manager then holds) and
// post kVeltNetworkSettingsChanged with the pane as object, even when nothing changed. Signed out,
// the controls are disabled: nothing they did would be stored.
//
// The add sheet is window-modal and ends with kAddSheetStop (-1000) when confirmed or
// kAddSheetAbort (-1001); its Add button is enabled while the name is not empty and not already in
// the list (an exact, case-sensitive match). The list is sorted case-insensitively. Names read from
// the defaults that are not usable Wi-Fi names (empty, longer than 32 bytes, control characters)
// are logged and left out.
//
// Threading: the main thread only. The manager, credentials and centre must outlive the pane.

#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "preferences/PreferencesWindowController.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace plat {
class NotificationCenter;
class UserDefaults;
}  // namespace plat

namespace velt {
class DeviceCredentials;
class QLKSyncedPrefsManager;
}  // namespace velt

namespace velt::ui {

inline constexpr int kAddSheetStop = -1000;
inline constexpr int kAddSheetAbort = -1001;

// The sheet that adds a trusted name. Its confirm button is enabled while the name is not empty,
// not already trusted and a usable Wi-Fi name (at most 32 bytes, no control characters); a message
// under the field says why a name is refused.
class AddNetworkSheet final : public QDialog {
    Q_OBJECT

  public:
    AddNetworkSheet(std::vector<std::string> trusted, QWidget* parent);

    QString addNetworkName() const;
    void setAddNetworkName(const QString& name);
    bool isDuplicateName() const;
    bool isValidName() const;
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* confirmButton() const { return confirmButton_; }
    QPushButton* cancelButton() const { return cancelButton_; }
    QLabel* invalidNameLabel() const { return invalidLabel_; }

  private:
    void update();

    std::vector<std::string> trusted_;
    QLineEdit* nameField_;
    QLabel* duplicateLabel_;
    QLabel* invalidLabel_;  // why the name cannot be trusted (too long, control characters)
    QPushButton* confirmButton_;
    QPushButton* cancelButton_;
};

class NetworksPane final : public PreferencesPane {
    Q_OBJECT

  public:
    struct Options {
        QLKSyncedPrefsManager* prefs = nullptr;      // required
        DeviceCredentials* credentials = nullptr;    // required
        plat::UserDefaults* defaults = nullptr;      // required: the blocking setting's state
        plat::NotificationCenter* center = nullptr;  // nullptr: the default centre
        QString brandName = QStringLiteral("Quillon");
        // The Wi-Fi name of the current network (the add sheet's first text); nullopt when the
        // network is not Wi-Fi. May be null.
        std::function<std::optional<std::string>()> currentSSID;
        // The blocking help page; empty hides the help button.
        QString overVeltHelpURL;
        // Opens an address in the browser. May be null.
        std::function<void(const QString&)> openURL;
    };

    explicit NetworksPane(Options options, QWidget* parent = nullptr);
    ~NetworksPane() override;

    QString paneTitle() const override { return QStringLiteral("Networks"); }
    void viewWillAppear() override;
    void viewDidDisappear() override;

    // The actions.
    void add();
    void remove();
    void applyChanges();

    const std::vector<std::string>& trustedNetworks() const { return trusted_; }
    // The open add sheet; nullptr when none.
    AddNetworkSheet* addNetworkPanel() const { return sheet_; }
    QListWidget* trustedNetworksTable() const { return table_; }
    QPushButton* applyButton() const { return applyButton_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    QCheckBox* trustEthernetButton() const { return trustEthernet_; }
    QCheckBox* trustWifiButton() const { return trustWifi_; }
    QCheckBox* autoConnectButton() const { return autoConnect_; }
    QCheckBox* overVeltButton() const { return overVelt_; }
    // The last text announced to assistive technology (a removal).
    const QString& lastAnnouncement() const { return lastAnnouncement_; }

  private:
    bool hasCredentials() const;
    void updateUI();
    void requestTrustedNetworks();
    void showTrusted(std::vector<std::string> names);
    void reloadTable();
    void preferencesChanged();
    void sheetEnded(int result);
    void toggled(QCheckBox* box, const std::function<void(bool)>& set);
    void announce(const QString& text);

    Options options_;
    std::vector<std::string> trusted_;
    QCheckBox* trustEthernet_;
    QCheckBox* trustWifi_;
    QCheckBox* autoConnect_;
    QCheckBox* overVelt_;
    QPushButton* overVeltHelp_;
    QListWidget* table_;
    QPushButton* addButton_;
    QPushButton* removeButton_;
    QPushButton* applyButton_;
    AddNetworkSheet* sheet_ = nullptr;
    bool updating_ = false;
    QString lastAnnouncement_;
    // Completions of syncs hold this weakly: they die with the pane.
    std::shared_ptr<char> lifetime_ = std::make_shared<char>();
};

}  // namespace velt::ui
