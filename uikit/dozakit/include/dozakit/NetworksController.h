#pragma once
// The trusted-networks and connect-on-demand pane of the VPN preferences ("IKEv2/IPSec").
//
// Four switches (connect on demand, stay connected when quitting, trust networks that are not
// Wi-Fi, trust Wi-Fi networks) are pending changes (OnDemandPreferences) until the user applies
// them or loads the defaults, each after a confirming alert; Apply is enabled only while a switch
// differs from its stored value and the selected protocol is 3 or 4 (IKEv2/IPSec). With another
// protocol a notice shows and applying writes the switches but neither reconnects nor installs.
// Applying changed switches (or loading the defaults over changed ones) with IKEv2/IPSec selected
// also writes the on-demand flags and installs the helper (connecting when connect on demand is
// on), after a reconnect alert while connected; applying what is already stored does nothing.
//
// Two lists of Wi-Fi names are written as soon as they change (without empty names): the
// untrusted names, shown while Wi-Fi networks are trusted, and the trusted names, shown while they
// are not (the pending trust-Wi-Fi switch decides). Adding a name to one list takes it out of the
// other; the list it joined is written, and the other one too when the name was in it. A name
// already in the list adds nothing. The add sheet proposes the current Wi-Fi name
// (dozakit/WiFiNetworkName.h), or "UNKNOWN NETWORK", and takes any name typed there.
//
// While in sight (viewWillAppear to viewDidDisappear) the pane observes the VPN status: when the
// connection goes down, connect on demand is turned off and written at once (the other pending
// switches stay pending). The disconnection the pane asks for itself, to reconnect with new
// options, does not count.
//
// Alerts and the add sheet are window-modal on the pane's window (QMessageBox and QDialog opened,
// never run in a nested loop). Texts come from DozaKit's string table; several name the brand.
//
// Ownership: the pane owns its view and the add sheet; it shares the manager. Main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "dozakit/OnDemandPreferences.h"
#include "marrowkit/PaneHost.h"
#include "marrowkit/VPNAPIManager.h"

class QAbstractButton;
class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;
class QTableWidget;

namespace Ui {
class NetworksController;
}

namespace dozakit {

struct NetworksControllerDependencies {
    // Where the VPN status comes from; nullptr: marrowkit::VPNStatusCenter::defaultCenter().
    marrowkit::VPNStatusCenter* statusCenter = nullptr;
    // The current Wi-Fi name; empty: currentWiFiName() (NetworkManager, else the stand-in).
    std::function<std::optional<QString>()> currentWiFiName;
};

class NetworksController final : public QObject,
                                 public marrowkit::PreferencePane,
                                 public marrowkit::VPNConnectionStatusReporting {
    Q_OBJECT

  public:
    // The add sheet's answers.
    static constexpr int kResponseStop = -1000;
    static constexpr int kResponseAbort = -1001;
    inline static const QString kUnknownNetwork = QStringLiteral("UNKNOWN NETWORK");

    using Dependencies = NetworksControllerDependencies;

    NetworksController(const QString& brandName,
                       std::shared_ptr<marrowkit::VPNAPIManager> apiManager,
                       Dependencies dependencies = {});
    ~NetworksController() override;

    const QString& brandName() const { return brandName_; }
    const std::shared_ptr<marrowkit::VPNAPIManager>& apiManager() const { return apiManager_; }
    void setApiManager(std::shared_ptr<marrowkit::VPNAPIManager> apiManager);

    // marrowkit::PreferencePane: "Networks", "IKEv2/IPSec", the desktop's network icon.
    QString viewIdentifier() const override;
    QString toolbarItemLabel() const override;
    QIcon toolbarItemImage() const override;
    QWidget* view() override;
    void viewWillAppear() override;
    void viewWillDisappear() override {}
    void viewDidDisappear() override;

    // marrowkit::VPNConnectionStatusReporting.
    void statusConnectionDidDisconnect(
        const marrowkit::VPNStatusNotification& notification) override;

    const OnDemandPreferences& onDemandPreferences() const { return onDemandPreferences_; }
    const QStringList& untrustedWifiArray() const { return untrustedWifiArray_; }
    const QStringList& trustedWifiArray() const { return trustedWifiArray_; }
    RuleType currentRuleType() const { return currentRuleType_; }
    bool isProtocolSupported() const;

    // Actions (the controls call them; tests may too).
    void connectOnDemandAction(bool on);
    void stayConnectedOnQuitAction(bool on);
    void toggleTrustEthernet(bool on);
    void toggleTrustWifi(bool on);
    void addNetwork();
    void removeNetwork();
    void finishAdding();
    void cancellAdding();
    void applyChangesAction();
    void loadDefaultsAction();

    // The outlets (valid once view() was called).
    QLabel* ipsecOptionsLabel() const;
    QLabel* trustedNetworksLabel() const;
    QCheckBox* connectOnDemandButton() const;
    QLabel* connectOnDemandExplanationLabel() const;
    QCheckBox* stayConnectedOnQuitButton() const;
    QLabel* stayConnectedOnQuitExplanationLabel() const;
    QCheckBox* trustEthernetButton() const;
    QLabel* trustEthernetExplanationLabel() const;
    QCheckBox* trustWifiButton() const;
    QLabel* trustWifiExplanationLabel() const;
    QLabel* networksTableLabel() const;
    QLabel* networksTableSubLabel() const;
    QTableWidget* networksTable() const;
    QPushButton* addNetworkButton() const;
    QPushButton* removeNetworksButton() const;
    QLabel* notSupportedNoticeLabel() const;
    QPushButton* applyConfigButton() const;
    QPushButton* loadDefaultsButton() const;
    // The add sheet and its name field (made with the view).
    QDialog* addNetworkPanel() const { return addNetworkPanel_; }
    QLineEdit* addNetworkName() const { return addNetworkName_; }

  private:
    void viewDidLoad();
    void makeAddNetworkPanel();
    void refresh();
    void reloadTable();
    void readLists();
    void writeLists(std::initializer_list<RuleType> types);
    QStringList& list(RuleType type);
    void addingEnded(int response);
    void commit();
    void reconnect();
    // A two-button alert on the pane's window; `first` runs when its first button is chosen.
    void runAlert(const QString& informativeKey, const QString& firstKey, const QString& secondKey,
                  std::function<void()> first);
    QWidget* sheetParent() const;

    QString brandName_;
    std::shared_ptr<marrowkit::VPNAPIManager> apiManager_;
    marrowkit::VPNStatusCenter& statusCenter_;
    std::function<std::optional<QString>()> currentWiFiName_;
    std::unique_ptr<QWidget> view_;
    std::unique_ptr<Ui::NetworksController> ui_;
    QDialog* addNetworkPanel_ = nullptr;
    QLineEdit* addNetworkName_ = nullptr;
    QStringList untrustedWifiArray_;
    QStringList trustedWifiArray_;
    RuleType currentRuleType_ = RuleType::ssidBlack;
    OnDemandPreferences onDemandPreferences_;
    // True while the pane takes the connection down itself to reconnect.
    bool reconnecting_ = false;
};

}  // namespace dozakit
