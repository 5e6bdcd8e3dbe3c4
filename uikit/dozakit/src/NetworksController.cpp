/*
 * Builds and drives a preferences pane for the VPN's on-demand switches and its trusted and
 * untrusted Wi-Fi name lists. The widgets come from a uic form created lazily by view(). Switch
 * clicks change only the pending values in onDemandPreferences_.updates, and refresh() redraws
 * every control from those. Apply and Load Defaults go through a confirmation alert to commit(),
 * which writes the switches and, for a supported protocol, asks the API manager to install its
 * helper and connect. The name lists are instead written to the VPN configuration as soon as a
 * name is added or removed. viewWillAppear resets the pending values to the stored ones and starts
 * disconnect notifications.
 */
#include "dozakit/NetworksController.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "FrameworkStrings.h"
#include "dozakit/WiFiNetworkName.h"
#include "plat/system_info.h"
#include "ui_NetworksController.h"

namespace dozakit {

namespace {

using detail::frameworkLocalized;

// The selectedProtocol() values this pane can configure; with any other protocol the not-supported
// notice shows and Apply stays disabled.
constexpr unsigned kProtocolIKEv2 = 3;
constexpr unsigned kProtocolIPSec = 4;

QString localized(const char* key) {
    return frameworkLocalized(QString::fromLatin1(key));
}

// The explanations under the switches read as secondary text.
void makeSecondary(QLabel& label) {
    // Example: a 13 pt label becomes 11.7 pt.
    QFont font = label.font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label.setFont(font);
    QPalette palette = label.palette();
    // Uses the palette's own placeholder colour so the dimmed text follows the current theme.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label.setPalette(palette);
}

}  // namespace

// Without injected dependencies it uses the default status center and the system Wi-Fi lookup. The
// form object is created here, but its widgets exist only after view() runs setupUi.
NetworksController::NetworksController(const QString& brandName,
                                       std::shared_ptr<marrowkit::VPNAPIManager> apiManager,
                                       Dependencies dependencies)
    : brandName_(brandName),
      apiManager_(std::move(apiManager)),
      statusCenter_(dependencies.statusCenter != nullptr
                        ? *dependencies.statusCenter
                        : marrowkit::VPNStatusCenter::defaultCenter()),
      currentWiFiName_(dependencies.currentWiFiName ? std::move(dependencies.currentWiFiName)
                                                    : [] { return dozakit::currentWiFiName(); }),
      ui_(std::make_unique<Ui::NetworksController>()) {}

NetworksController::~NetworksController() {
    // Also done here in case the last viewWillAppear was never matched by viewDidDisappear.
    statusCenter_.removeObserverForVPNStatusReporting(this);
}

void NetworksController::setApiManager(std::shared_ptr<marrowkit::VPNAPIManager> apiManager) {
    // Only swaps the pointer; nothing already read from the old manager is reread here.
    apiManager_ = std::move(apiManager);
}

QString NetworksController::viewIdentifier() const {
    return QStringLiteral("Networks");
}

QString NetworksController::toolbarItemLabel() const {
    return QStringLiteral("IKEv2/IPSec");
}

QIcon NetworksController::toolbarItemImage() const {
    return QIcon::fromTheme(QStringLiteral("network-workgroup"),
                            QIcon(QStringLiteral(":/dozakit/NSNetwork.svg")));
}

bool NetworksController::isProtocolSupported() const {
    // Dereferences apiManager_, so a manager must have been set.
    const unsigned protocol = apiManager_->vpnConfiguration().selectedProtocol();
    return protocol == kProtocolIKEv2 || protocol == kProtocolIPSec;
}

// Builds the widget tree once; later calls return the same widget, so viewDidLoad runs only once
// per controller.
QWidget* NetworksController::view() {
    if (view_) {
        return view_.get();
    }
    view_ = std::make_unique<QWidget>();
    // setupUi must come first: makeAddNetworkPanel parents its dialog to view_ and the connects
    // below need the form's widgets.
    ui_->setupUi(view_.get());
    makeAddNetworkPanel();
    connect(ui_->connectOnDemandButton, &QCheckBox::clicked, this,
            &NetworksController::connectOnDemandAction);
    connect(ui_->stayConnectedOnQuitButton, &QCheckBox::clicked, this,
            &NetworksController::stayConnectedOnQuitAction);
    connect(ui_->trustEthernetButton, &QCheckBox::clicked, this,
            &NetworksController::toggleTrustEthernet);
    connect(ui_->trustWifiButton, &QCheckBox::clicked, this, &NetworksController::toggleTrustWifi);
    connect(ui_->addNetworkButton, &QPushButton::clicked, this, &NetworksController::addNetwork);
    connect(ui_->removeNetworksButton, &QPushButton::clicked, this,
            &NetworksController::removeNetwork);
    connect(ui_->applyConfigButton, &QPushButton::clicked, this,
            &NetworksController::applyChangesAction);
    connect(ui_->loadDefaultsButton, &QPushButton::clicked, this,
            &NetworksController::loadDefaultsAction);
    // Remove is enabled exactly while at least one row is selected.
    connect(ui_->networksTable, &QTableWidget::itemSelectionChanged, this, [this] {
        ui_->removeNetworksButton->setEnabled(
            !ui_->networksTable->selectionModel()->selectedRows().isEmpty());
    });
    viewDidLoad();
    return view_.get();
}

void NetworksController::makeAddNetworkPanel() {
    // Parented to view_, so Qt deletes the panel and its line edit along with the view.
    addNetworkPanel_ = new QDialog(view_.get());
    addNetworkPanel_->setObjectName(QStringLiteral("addNetworkPanel"));
    addNetworkPanel_->setWindowTitle(localized("AddNetworkTitle"));
    // Window-modal: it blocks only the pane's window, not the whole application.
    addNetworkPanel_->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(addNetworkPanel_);
    auto* form = new QFormLayout;
    addNetworkName_ = new QLineEdit(addNetworkPanel_);
    addNetworkName_->setObjectName(QStringLiteral("addNetworkName"));
    addNetworkName_->setMinimumWidth(260);
    form->addRow(localized("AddNetworkName"), addNetworkName_);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(addNetworkPanel_);
    QPushButton* add = buttons->addButton(localized("AddNetworkAdd"), QDialogButtonBox::AcceptRole);
    add->setObjectName(QStringLiteral("finishAddingButton"));
    add->setDefault(true);
    QPushButton* cancel = buttons->addButton(localized("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelAddingButton"));
    layout->addWidget(buttons);
    // The buttons end the dialog with the controller's own response codes rather than the box's
    // accepted/rejected signals; addingEnded tells them apart.
    connect(add, &QPushButton::clicked, this, &NetworksController::finishAdding);
    connect(cancel, &QPushButton::clicked, this, &NetworksController::cancellAdding);
    // A name is needed to add one.
    connect(addNetworkName_, &QLineEdit::textChanged, add,
            [add](const QString& text) { add->setEnabled(!text.trimmed().isEmpty()); });
    // Every way the panel ends arrives here with its result code.
    connect(addNetworkPanel_, &QDialog::finished, this, &NetworksController::addingEnded);
}

void NetworksController::viewDidLoad() {
    ui_->removeNetworksButton->setEnabled(false);
    // Reads the stored name lists before any text is set. Several texts set below are replaced by
    // refresh() with on/off variants.
    readLists();

    ui_->ipsecOptionsLabel->setText(localized("ConnectionOptions") + QLatin1Char(':'));
    ui_->trustedNetworksLabel->setText(localized("TrustedNetworks") + QLatin1Char(':'));
    ui_->connectOnDemandButton->setText(localized("ConnectOnDemandButton"));
    ui_->stayConnectedOnQuitButton->setText(localized("StayConnectedOnQuitButton"));
    ui_->trustEthernetButton->setText(localized("TrustEthernetNetworksButton"));
    ui_->trustWifiButton->setText(localized("TrustWiFiNetworksButton"));
    ui_->loadDefaultsButton->setText(localized("DefaultsButton"));
    ui_->applyConfigButton->setText(localized("ApplyChangesButton"));
    ui_->notSupportedNoticeLabel->setText(localized("UnsopportedProtocolsNotice"));
    ui_->connectOnDemandExplanationLabel->setText(localized("OnDemandRulesMessage"));
    ui_->stayConnectedOnQuitExplanationLabel->setText(localized("StayConnectedOnQuitOnMessage"));
    ui_->trustEthernetExplanationLabel->setText(localized("TrustEthernetNetworksOnMessage"));
    ui_->trustWifiExplanationLabel->setText(localized("TrustWiFiNetworksMessage"));
    ui_->networksTableLabel->setText(localized("TrustedNetworksTableTitle"));
    ui_->networksTableSubLabel->setText(localized("TrustedNetworksMessage"));

    // Only the font and palette changed here persist; refresh later replaces these labels' texts
    // but keeps their styling.
    for (QLabel* label :
         {ui_->connectOnDemandExplanationLabel, ui_->stayConnectedOnQuitExplanationLabel,
          ui_->trustEthernetExplanationLabel, ui_->trustWifiExplanationLabel,
          ui_->networksTableSubLabel, ui_->notSupportedNoticeLabel}) {
        makeSecondary(*label);
    }
}

void NetworksController::viewWillAppear() {
    // Makes sure the widgets exist before refresh touches them.
    view();
    // Overwrites pending edits with the stored values, so changes not applied are dropped each
    // time the pane reappears.
    onDemandPreferences_.load(*apiManager_);
    refresh();
    statusCenter_.addObserverForVPNStatusReporting(this);
}

void NetworksController::viewDidDisappear() {
    statusCenter_.removeObserverForVPNStatusReporting(this);
}

QStringList& NetworksController::list(RuleType type) {
    // ssidWhite selects the untrusted list and ssidBlack the trusted one; refresh shows ssidWhite
    // when Wi-Fi is trusted, under the untrusted-networks title.
    return type == RuleType::ssidWhite ? untrustedWifiArray_ : trustedWifiArray_;
}

void NetworksController::readLists() {
    for (RuleType type : {RuleType::ssidWhite, RuleType::ssidBlack}) {
        const QVariant value = apiManager_->vpnConfiguration().getOptionForKey(optionKey(type));
        // Any non-list value, including a missing option, leaves the in-memory list as it was.
        if (value.typeId() == QMetaType::QStringList) {
            list(type) = value.toStringList();
        }
    }
    reloadTable();
}

void NetworksController::writeLists(std::initializer_list<RuleType> types) {
    for (RuleType type : types) {
        // Works on a copy: empty names are dropped only from what is written, not from the list
        // shown.
        QStringList names = list(type);
        names.removeAll(QString());
        apiManager_->vpnConfiguration().setOption(names, optionKey(type));
    }
}

void NetworksController::reloadTable() {
    // Before the form exists there is no table to fill; the next refresh fills it.
    if (!view_) {
        return;
    }
    const QStringList& names = list(currentRuleType_);
    QTableWidget& table = *ui_->networksTable;
    table.clearContents();
    table.setRowCount(static_cast<int>(names.size()));
    // Rows follow list order, so a row number is also the list index that removeNetwork relies on.
    for (int row = 0; row < names.size(); ++row) {
        auto* item = new QTableWidgetItem(names[row]);
        // Not editable, so a name can only be changed by removing it and adding it again.
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table.setItem(row, 0, item);
    }
    ui_->removeNetworksButton->setEnabled(!table.selectionModel()->selectedRows().isEmpty());
}

void NetworksController::refresh() {
    view();
    const OnDemandConfig& updates = onDemandPreferences_.updates;
    const bool supported = isProtocolSupported();
    // Apply is enabled only when a pending switch differs from the stored one and the protocol is
    // supported.
    ui_->applyConfigButton->setEnabled(updates != onDemandPreferences_.stored && supported);

    ui_->connectOnDemandButton->setChecked(updates.connectOnDemand);
    ui_->connectOnDemandExplanationLabel->setText(frameworkLocalized(
        ui_->connectOnDemandButton->isChecked() ? QStringLiteral("OnDemandRulesOnMessage")
                                                : QStringLiteral("OnDemandRulesOffMessage"),
        brandName_));

    ui_->trustWifiButton->setChecked(updates.trustWifi);
    // The table follows the pending Wi-Fi switch, not the stored one, so toggling it swaps the
    // shown list before anything is applied.
    currentRuleType_ = updates.trustWifi ? RuleType::ssidWhite : RuleType::ssidBlack;
    ui_->networksTableLabel->setText(updates.trustWifi ? localized("UntrustedNetworksTableTitle")
                                                       : localized("TrustedNetworksTableTitle"));
    ui_->networksTableSubLabel->setText(
        frameworkLocalized(updates.trustWifi ? QStringLiteral("TrustedNetworksConnectMessage")
                                             : QStringLiteral("TrustedNetworksDisconnectMessage"),
                           brandName_));
    ui_->trustWifiExplanationLabel->setText(
        frameworkLocalized(updates.trustWifi ? QStringLiteral("TrustWiFiNetworksOnMessage")
                                             : QStringLiteral("TrustWiFiNetworksOffMessage"),
                           brandName_));

    ui_->trustEthernetButton->setChecked(updates.trustEthernet);
    ui_->trustEthernetExplanationLabel->setText(frameworkLocalized(
        updates.trustEthernet ? QStringLiteral("TrustEthernetNetworksOnMessage")
                              : QStringLiteral("TrustEthernetNetworksOffMessage"),
        brandName_));
    ui_->stayConnectedOnQuitButton->setChecked(updates.stayConnected);
    ui_->stayConnectedOnQuitExplanationLabel->setText(
        frameworkLocalized(updates.stayConnected ? QStringLiteral("StayConnectedOnQuitOnMessage")
                                                 : QStringLiteral("StayConnectedOnQuitOffMessage"),
                           brandName_));

    // Core Foundation 1199 and lower are the systems before 10.11 (10.10 has 1151, 10.11 1253):
    // connect on demand and staying connected are not offered there.
    if (plat::SystemInfo::operatingSystemVersion() < plat::OSVersion{10, 11, 0}) {
        for (QWidget* control :
             std::initializer_list<QWidget*>{ui_->ipsecOptionsLabel, ui_->connectOnDemandButton,
                                             ui_->stayConnectedOnQuitButton}) {
            control->setEnabled(false);
        }
    }

    // The reloadTable call below also redraws the list for a currentRuleType_ that may have just
    // changed.
    ui_->notSupportedNoticeLabel->setVisible(!supported);
    reloadTable();
}

void NetworksController::connectOnDemandAction(bool on) {
    // This and the three actions below only edit the pending values; nothing reaches the
    // configuration until commit.
    onDemandPreferences_.updates.connectOnDemand = on;
    refresh();
}

void NetworksController::stayConnectedOnQuitAction(bool on) {
    onDemandPreferences_.updates.stayConnected = on;
    refresh();
}

void NetworksController::toggleTrustEthernet(bool on) {
    onDemandPreferences_.updates.trustEthernet = on;
    refresh();
}

void NetworksController::toggleTrustWifi(bool on) {
    onDemandPreferences_.updates.trustWifi = on;
    refresh();
}

QWidget* NetworksController::sheetParent() const {
    // nullptr makes the alerts top-level windows with no parent.
    return view_ ? view_->window() : nullptr;
}

void NetworksController::addNetwork() {
    // Builds the panel if needed, since addNetworkName_ is created with it.
    view();
    const std::optional<QString> ssid = currentWiFiName_();
    // Example: nullopt or "" from the lookup both prefill kUnknownNetwork.
    addNetworkName_->setText(ssid && !ssid->isEmpty() ? *ssid : kUnknownNetwork);
    // With the window hidden, the name is prefilled but the panel is not opened.
    if (!view_->window()->isVisible()) {
        return;
    }
    addNetworkName_->selectAll();
    addNetworkName_->setFocus();
    addNetworkPanel_->open();
}

void NetworksController::finishAdding() {
    addNetworkPanel_->done(kResponseStop);
}

void NetworksController::cancellAdding() {
    addNetworkPanel_->done(kResponseAbort);
}

void NetworksController::addingEnded(int response) {
    // Read before hiding; any response other than kResponseStop adds nothing.
    const QString name = addNetworkName_->text();
    addNetworkPanel_->hide();
    if (response != kResponseStop) {
        return;
    }
    QStringList& current = list(currentRuleType_);
    // Exact, case-sensitive match: a name already in the shown list is not added twice.
    if (current.contains(name)) {
        return;
    }
    const RuleType other =
        currentRuleType_ == RuleType::ssidWhite ? RuleType::ssidBlack : RuleType::ssidWhite;
    current.append(name);
    // Example: with Wi-Fi trusted, adding "Cafe" while it sits in the trusted list appends it to
    // the untrusted list, removes it from the trusted one, and writes both.
    const bool moved = list(other).removeAll(name) > 0;
    // A name taken out of the other list is written there too, or it would count as both trusted
    // and untrusted.
    if (moved) {
        writeLists({currentRuleType_, other});
    } else {
        writeLists({currentRuleType_});
    }
    refresh();
}

void NetworksController::removeNetwork() {
    const QModelIndexList selected = ui_->networksTable->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        return;
    }
    // Only the first selected row is removed per click.
    const int row = selected.first().row();
    QStringList& current = list(currentRuleType_);
    // Guards against a table that no longer matches the list.
    if (row < 0 || row >= current.size()) {
        return;
    }
    current.removeAt(row);
    writeLists({currentRuleType_});
    // Removes just that row instead of rebuilding the table.
    ui_->networksTable->removeRow(row);
    // The table would move the selection to a neighbour; a second click must not remove it.
    ui_->networksTable->clearSelection();
    ui_->removeNetworksButton->setEnabled(false);
}

void NetworksController::runAlert(const QString& informativeKey, const QString& firstKey,
                                  const QString& secondKey, std::function<void()> first) {
    // The keys are localized here. The alert deletes itself when closed, and its callback runs
    // only for the first button, so closing it any other way does nothing.
    auto* alert = new QMessageBox(sheetParent());
    alert->setObjectName(informativeKey);
    alert->setIcon(QMessageBox::Question);
    alert->setText(frameworkLocalized(informativeKey));
    QPushButton* firstButton =
        alert->addButton(frameworkLocalized(firstKey), QMessageBox::AcceptRole);
    alert->addButton(frameworkLocalized(secondKey), QMessageBox::RejectRole);
    alert->setDefaultButton(firstButton);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::WindowModal);
    connect(alert, &QMessageBox::finished, this, [alert, firstButton, first = std::move(first)] {
        if (alert->clickedButton() == firstButton) {
            first();
        }
    });
    alert->open();
}

void NetworksController::applyChangesAction() {
    runAlert(QStringLiteral("ApplyChangesAlert"), QStringLiteral("Apply"),
             QStringLiteral("ApplyChangesCancelAction"), [this] {
                 commit();
                 refresh();
             });
}

void NetworksController::loadDefaultsAction() {
    runAlert(QStringLiteral("LoadDefaultsAlert"), QStringLiteral("LoadDefaultsOkAction"),
             QStringLiteral("Cancel"), [this] {
                 // Resets the pending switches to a default-constructed OnDemandConfig and commits
                 // at once; commit does nothing if they already match what is stored.
                 onDemandPreferences_.updates = OnDemandConfig{};
                 commit();
                 refresh();
             });
}

void NetworksController::commit() {
    OnDemandPreferences& preferences = onDemandPreferences_;
    // Nothing pending means nothing is written and the helper is left alone.
    if (preferences.updates == preferences.stored) {
        return;
    }
    // Writes each changed switch and marks it stored, so updates equals stored from here on.
    preferences.apply(*apiManager_);
    ui_->connectOnDemandButton->setChecked(preferences.updates.connectOnDemand);
    // With an unsupported protocol the switches are saved, but the helper is not installed.
    if (!isProtocolSupported()) {
        return;
    }
    const bool connectOnDemand = preferences.updates.connectOnDemand;
    marrowkit::VPNConfiguration& configuration = apiManager_->vpnConfiguration();
    // Both keys are written again as integers, which readSwitch reads back as on or off.
    configuration.setOption(qint64{connectOnDemand ? 1 : 0}, kOnDemandEnabledKey);
    configuration.setOption(qint64{connectOnDemand ? 1 : 0}, kOnDemandAlwaysOnKey);
    // When connected, the user chooses whether to reconnect. Cancelling keeps the saved settings
    // but leaves the current connection as it is.
    if (apiManager_->isConnectedToVPN()) {
        runAlert(QStringLiteral("UpdateOnDemandAlert"), QStringLiteral("UpdateOnDemandOkAction"),
                 QStringLiteral("UpdateOnDemandCancelAction"), [this, connectOnDemand] {
                     // The flag only silences a disconnect notification delivered while
                     // disconnect() itself runs.
                     reconnecting_ = true;
                     apiManager_->disconnect();
                     reconnecting_ = false;
                     apiManager_->installHelperAndConnectOnInstall(connectOnDemand);
                 });
    } else {
        apiManager_->installHelperAndConnectOnInstall(connectOnDemand);
    }
}

void NetworksController::statusConnectionDidDisconnect(
    const marrowkit::VPNStatusNotification& /*notification*/) {
    // Any other disconnect turns connect on demand off in both the pending and the stored state.
    if (reconnecting_) {
        return;
    }
    // Only connect on demand is written: the other switches stay pending until the user applies
    // them.
    OnDemandPreferences& preferences = onDemandPreferences_;
    preferences.updates.connectOnDemand = false;
    // The configuration is written only when connect on demand was stored as on.
    if (preferences.stored.connectOnDemand) {
        preferences.stored.connectOnDemand = false;
        apiManager_->vpnConfiguration().setOption(false, kOnDemandEnabledKey);
        apiManager_->vpnConfiguration().setOption(false, kOnDemandAlwaysOnKey);
    }
    refresh();
}

// Accessors for the form's widgets; their results are meaningful only once view() has run setupUi.
#define DOZAKIT_OUTLET(Type, name)           \
    Type* NetworksController::name() const { \
        return ui_->name;                    \
    }
DOZAKIT_OUTLET(QLabel, ipsecOptionsLabel)
DOZAKIT_OUTLET(QLabel, trustedNetworksLabel)
DOZAKIT_OUTLET(QCheckBox, connectOnDemandButton)
DOZAKIT_OUTLET(QLabel, connectOnDemandExplanationLabel)
DOZAKIT_OUTLET(QCheckBox, stayConnectedOnQuitButton)
DOZAKIT_OUTLET(QLabel, stayConnectedOnQuitExplanationLabel)
DOZAKIT_OUTLET(QCheckBox, trustEthernetButton)
DOZAKIT_OUTLET(QLabel, trustEthernetExplanationLabel)
DOZAKIT_OUTLET(QCheckBox, trustWifiButton)
DOZAKIT_OUTLET(QLabel, trustWifiExplanationLabel)
DOZAKIT_OUTLET(QLabel, networksTableLabel)
DOZAKIT_OUTLET(QLabel, networksTableSubLabel)
DOZAKIT_OUTLET(QTableWidget, networksTable)
DOZAKIT_OUTLET(QPushButton, addNetworkButton)
DOZAKIT_OUTLET(QPushButton, removeNetworksButton)
DOZAKIT_OUTLET(QLabel, notSupportedNoticeLabel)
DOZAKIT_OUTLET(QPushButton, applyConfigButton)
DOZAKIT_OUTLET(QPushButton, loadDefaultsButton)
#undef DOZAKIT_OUTLET

}  // namespace dozakit
