/*
 * Edits which networks count as trusted: check boxes for non-Wi-Fi networks, password-protected
 * Wi-Fi, auto-connect and overVelt, plus a sorted list of trusted Wi-Fi names. Each box writes
 * straight to the synced preferences manager and enables Apply. The names live sorted in trusted_
 * and are mirrored into a list widget; adding goes through a modal AddNetworkSheet that refuses
 * empty, malformed or duplicate names, and removing drops the selected row. Apply, and the pane
 * disappearing, ask for a forced sync for this device and post a network-settings notification;
 * the sync's answer refreshes the list and boxes. Without credentials and a device ID, every
 * control is disabled.
 */
#include "preferences/NetworksPane.h"

#include <QAccessible>
#include <QCheckBox>
#include <QCollator>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/QLNVPNManager.h"
#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "preferences/CheckedDefaults.h"
#include "qlnkit/QLKSyncedPrefsManager.h"
#include "velt/DeviceCredentials.h"
#include "velt/Logger.h"
#include "velt/settings_table.h"

namespace velt::ui {

namespace {

// Replaces every "[product]" placeholder with the brand name; the copy taken by value is the one
// changed and returned.
QString branded(QString text, const QString& brand) {
    return text.replace(QStringLiteral("[product]"), brand);
}

// The limit is in bytes, not characters, so a UTF-8 name of accented or non-Latin letters reaches
// it sooner.
constexpr std::size_t kMaxSSIDBytes = 32;

// Why a name that is not empty cannot be a trusted Wi-Fi name, or an empty text when it can. A
// Wi-Fi name is 1 to 32 bytes; control characters would garble the list.
QString ssidFault(const std::string& name) {
    // Length is checked first, so a long name that also holds control characters reports only its
    // length.
    if (name.size() > kMaxSSIDBytes) {
        return QStringLiteral(
            "This name is too long: a Wi-Fi network name has at most 32 bytes "
            "(fewer letters when they are accented or not Latin).");
    }
    // Bytes below 0x20 and 0x7f count as control characters; every byte of a multi-byte UTF-8
    // letter is 0x80 or more and passes.
    if (std::any_of(name.begin(), name.end(),
                    [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return QStringLiteral("A Wi-Fi network name cannot contain control characters.");
    }
    // An empty name also gets an empty text here; isUsableSSID refuses it separately, so an empty
    // field shows no warning while Add stays disabled.
    return {};
}

bool isUsableSSID(const std::string& name) {
    return !name.empty() && ssidFault(name).isEmpty();
}

// Orders names by the locale's collation, ignoring case; stable_sort keeps names that compare
// equal, such as "Home" and "home", in their earlier order.
void sortNames(std::vector<std::string>& names) {
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        return collator.compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
    });
}

}  // namespace

// Keeps its own copy of the trusted names, so duplicates are checked against the list as it stood
// when the sheet opened.
AddNetworkSheet::AddNetworkSheet(std::vector<std::string> trusted, QWidget* parent)
    : QDialog(parent), trusted_(std::move(trusted)) {
    setObjectName("addNetworkPanel");
    setWindowTitle(QStringLiteral("Add Trusted Network"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    auto* prompt = new QLabel(QStringLiteral("Name of the Wi-Fi network to trust:"), this);
    layout->addWidget(prompt);
    nameField_ = new QLineEdit(this);
    nameField_->setObjectName("addNetworkName");
    // No length limit on the field: a longer name is refused with its reason, never cut short.
    nameField_->setMinimumWidth(280);
    layout->addWidget(nameField_);
    duplicateLabel_ = new QLabel(QStringLiteral("This network is already trusted."), this);
    duplicateLabel_->setObjectName("duplicateWarning");
    duplicateLabel_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    layout->addWidget(duplicateLabel_);
    invalidLabel_ = new QLabel(this);
    invalidLabel_->setObjectName("invalidNameWarning");
    invalidLabel_->setStyleSheet(duplicateLabel_->styleSheet());
    invalidLabel_->setWordWrap(true);
    layout->addWidget(invalidLabel_);
    auto* buttons = new QDialogButtonBox(this);
    confirmButton_ = buttons->addButton(QStringLiteral("Add"), QDialogButtonBox::AcceptRole);
    confirmButton_->setObjectName("finishAdding");
    cancelButton_ = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancelButton_->setObjectName("cancelAdding");
    layout->addWidget(buttons);
    // Add ends the dialog only for a valid name, in addition to the button being disabled
    // otherwise.
    connect(confirmButton_, &QPushButton::clicked, this, [this] {
        if (isValidName()) {
            // kAddSheetStop is the one result on which sheetEnded adds the name; any other result
            // adds nothing.
            done(kAddSheetStop);
        }
    });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { done(kAddSheetAbort); });
    connect(nameField_, &QLineEdit::textChanged, this, [this] { update(); });
    // Run once so the warnings and the Add button match the empty field from the start: both
    // warnings hidden, Add disabled.
    update();
}

QString AddNetworkSheet::addNetworkName() const {
    return nameField_->text();
}

void AddNetworkSheet::setAddNetworkName(const QString& name) {
    nameField_->setText(name);
    update();
}

// An exact byte comparison: "Home" and "home" are different names here.
bool AddNetworkSheet::isDuplicateName() const {
    const std::string name = addNetworkName().toStdString();
    return std::find(trusted_.begin(), trusted_.end(), name) != trusted_.end();
}

bool AddNetworkSheet::isValidName() const {
    return isUsableSSID(addNetworkName().toStdString()) && !isDuplicateName();
}

// Re-evaluated on every edit. For example, a 33-byte name shows the too-long text and disables
// Add, and adjustSize fits the dialog to the wrapped warning.
void AddNetworkSheet::update() {
    duplicateLabel_->setVisible(isDuplicateName());
    invalidLabel_->setText(ssidFault(addNetworkName().toStdString()));
    invalidLabel_->setVisible(!invalidLabel_->text().isEmpty());
    confirmButton_->setEnabled(isValidName());
    adjustSize();
}

// Builds the controls only; their checked states are filled in by updateUI when the pane is about
// to appear.
NetworksPane::NetworksPane(Options options, QWidget* parent)
    : PreferencesPane(parent), options_(std::move(options)) {
    setObjectName("NetworksPrefsController");
    const QString& brand = options_.brandName;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 20, 32, 16);
    layout->setSpacing(8);

    trustEthernet_ = new QCheckBox(QStringLiteral("Trust networks that are not Wi-Fi"), this);
    trustEthernet_->setObjectName("trustEthernetButton");
    trustWifi_ =
        new QCheckBox(QStringLiteral("Trust Wi-Fi networks protected by a password"), this);
    trustWifi_->setObjectName("trustWifiButton");
    trustWifi_->setToolTip(
        QStringLiteral("This includes networks protected by WEP or WPA, which "
                       "require a password for the initial connection."));
    autoConnect_ = new QCheckBox(
        branded(QStringLiteral("Automatically enable [product] on untrusted networks"), brand),
        this);
    autoConnect_->setObjectName("autoConnectButton");
    overVelt_ = new QCheckBox(
        branded(QStringLiteral("Activate [product] on untrusted networks"), brand), this);
    overVelt_->setObjectName("overVeltButton");
    overVelt_->setToolTip(branded(QStringLiteral("[product] blocks all unsafe network traffic on "
                                                 "untrusted networks (e.g. while [product] is "
                                                 "connecting)."),
                                  brand));
    overVeltHelp_ = new QPushButton(QStringLiteral("?"), this);
    overVeltHelp_->setObjectName("overVeltHelpButton");
    overVeltHelp_->setFixedSize(22, 22);
    overVeltHelp_->setToolTip(QStringLiteral("Help"));
    layout->addWidget(trustEthernet_);
    layout->addWidget(trustWifi_);
    layout->addWidget(autoConnect_);
    auto* overVeltRow = new QHBoxLayout;
    overVeltRow->addWidget(overVelt_);
    overVeltRow->addWidget(overVeltHelp_);
    overVeltRow->addStretch();
    layout->addLayout(overVeltRow);

    layout->addSpacing(8);
    layout->addWidget(new QLabel(QStringLiteral("Trusted Wi-Fi networks:"), this));
    table_ = new QListWidget(this);
    table_->setObjectName("trustedNetworksTable");
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setMinimumHeight(140);
    layout->addWidget(table_);
    auto* buttons = new QHBoxLayout;
    addButton_ = new QPushButton(QStringLiteral("+"), this);
    addButton_->setObjectName("addTrustedNetworkButton");
    addButton_->setToolTip(QStringLiteral("Add a trusted Wi-Fi network"));
    addButton_->setFixedWidth(32);
    removeButton_ = new QPushButton(QStringLiteral("−"), this);
    removeButton_->setObjectName("removeTrustedNetworkButton");
    removeButton_->setFixedWidth(32);
    applyButton_ = new QPushButton(QStringLiteral("Apply"), this);
    applyButton_->setObjectName("applyButton");
    applyButton_->setEnabled(false);
    buttons->addWidget(addButton_);
    buttons->addWidget(removeButton_);
    buttons->addStretch();
    buttons->addWidget(applyButton_);
    layout->addLayout(buttons);

    // The lambdas below capture this reference, so the manager must outlive the pane's
    // connections.
    QLKSyncedPrefsManager& prefs = *options_.prefs;
    // Each box goes through toggled, which ignores clicks while updating_ is set or while signed
    // out, stores the new value, and enables Apply.
    connect(trustEthernet_, &QCheckBox::clicked, this, [this, &prefs] {
        toggled(trustEthernet_, [&prefs](bool on) { prefs.setTrustEthernet(on); });
    });
    connect(trustWifi_, &QCheckBox::clicked, this,
            [this, &prefs] { toggled(trustWifi_, [&prefs](bool on) { prefs.setTrustWifi(on); }); });
    connect(autoConnect_, &QCheckBox::clicked, this, [this, &prefs] {
        toggled(autoConnect_, [&prefs](bool on) { prefs.setAutoConnect(on); });
    });
    connect(overVelt_, &QCheckBox::clicked, this, [this, &prefs] {
        toggled(overVelt_, [&prefs](bool on) { prefs.setOverveltEnabled(on); });
    });
    // Does nothing without an openURL callback; viewWillAppear hides the button when no help URL
    // is set.
    connect(overVeltHelp_, &QPushButton::clicked, this, [this] {
        if (options_.openURL) {
            options_.openURL(options_.overVeltHelpURL);
        }
    });
    connect(addButton_, &QPushButton::clicked, this, [this] { add(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { remove(); });
    connect(applyButton_, &QPushButton::clicked, this, [this] { applyChanges(); });
    connect(table_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto selected = table_->selectedItems();
        removeButton_->setWhatsThis(
            selected.isEmpty()
                ? QStringLiteral("Remove selected item from your list of trusted Wi-Fi networks.")
                : QStringLiteral("Remove %1 from your list of trusted Wi-Fi networks.")
                      .arg(selected.front()->text()));
    });
    // Fires the handler once so the remove button's What's This text is set before anything is
    // selected.
    Q_EMIT table_->itemSelectionChanged();
}

NetworksPane::~NetworksPane() = default;

// Both are needed: the forced sync in requestTrustedNetworks is keyed by the device ID.
bool NetworksPane::hasCredentials() const {
    return options_.credentials->hasCredentials() && options_.credentials->deviceID().has_value();
}

// The controls first show what is stored now; the sync asked for afterwards refreshes them again
// when it answers.
void NetworksPane::viewWillAppear() {
    overVeltHelp_->setVisible(!options_.overVeltHelpURL.isEmpty());
    updateUI();
    requestTrustedNetworks();
}

// Leaving the pane applies just as Apply does, so a sync and a notification follow even if Apply
// was never pressed.
void NetworksPane::viewDidDisappear() {
    applyChanges();
}

void NetworksPane::updateUI() {
    // While updating_ is set, toggled stores nothing, so filling in the boxes is never taken for a
    // user's change.
    updating_ = true;
    const QLKSyncedPrefsManager& prefs = *options_.prefs;
    trustEthernet_->setChecked(prefs.trustEthernet());
    trustWifi_->setChecked(prefs.trustWifi());
    autoConnect_->setChecked(prefs.autoConnect());
    overVelt_->setChecked(checkedBool(*options_.defaults, kDefaultOvervelt));
    // Signed out, nothing these controls did would be stored.
    const bool signedIn = hasCredentials();
    for (QWidget* control :
         std::initializer_list<QWidget*>{trustEthernet_, trustWifi_, autoConnect_, overVelt_,
                                         table_, addButton_, removeButton_}) {
        control->setEnabled(signedIn);
    }
    // The list is loaded from the manager only while empty; once names are held, only a sync
    // answer or the pane's own edits replace them.
    if (trusted_.empty()) {
        showTrusted(prefs.trustedNetworks());
    }
    updating_ = false;
}

// Keeps only usable names, sorted, and rebuilds the table only when that result differs from what
// is shown, so an unchanged answer leaves the selection alone.
void NetworksPane::showTrusted(std::vector<std::string> names) {
    std::vector<std::string> usable;
    for (std::string& name : names) {
        if (isUsableSSID(name)) {
            usable.push_back(std::move(name));
        } else {
            // Only the name's length is logged, not the name itself.
            Logger::shared().error("A trusted Wi-Fi name of {} bytes is malformed and left out",
                                   name.size());
        }
    }
    sortNames(usable);
    if (usable != trusted_) {
        trusted_ = std::move(usable);
        reloadTable();
    }
}

void NetworksPane::reloadTable() {
    table_->clear();
    for (const std::string& name : trusted_) {
        table_->addItem(QString::fromStdString(name));
    }
}

// Without credentials no sync is asked for, and the list keeps what it holds.
void NetworksPane::requestTrustedNetworks() {
    if (!hasCredentials()) {
        return;
    }
    const std::string deviceID = *options_.credentials->deviceID();
    options_.prefs->forceSyncForDevice(
        deviceID, [this, alive = std::weak_ptr<char>(lifetime_)](std::optional<plat::Error>) {
            if (alive.expired()) {
                return;
            }
            // A failed sync shows what the manager holds all the same.
            showTrusted(options_.prefs->trustedNetworks());
            // The boxes are set under updating_, as in updateUI, so a sync answer never counts as
            // a user change.
            updating_ = true;
            trustEthernet_->setChecked(options_.prefs->trustEthernet());
            trustWifi_->setChecked(options_.prefs->trustWifi());
            autoConnect_->setChecked(options_.prefs->autoConnect());
            overVelt_->setChecked(checkedBool(*options_.defaults, kDefaultOvervelt));
            updating_ = false;
        });
}

// Stores one box's new state through set and enables Apply; clicks while updating or signed out
// store nothing.
void NetworksPane::toggled(QCheckBox* box, const std::function<void(bool)>& set) {
    if (updating_ || !hasCredentials()) {
        return;
    }
    set(box->isChecked());
    preferencesChanged();
}

void NetworksPane::preferencesChanged() {
    applyButton_->setEnabled(true);
}

void NetworksPane::add() {
    // One sheet at a time: clicking + while a sheet is open does nothing.
    if (sheet_ != nullptr) {
        return;
    }
    sheet_ = new AddNetworkSheet(trusted_, this);
    // The sheet deletes itself once closed; sheetEnded clears sheet_ so the next add opens a new
    // one.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    if (options_.currentSSID) {
        // Prefills the name of the network currently joined, when there is one and it passes the
        // same checks the sheet applies.
        if (const auto ssid = options_.currentSSID(); ssid && isUsableSSID(*ssid)) {
            sheet_->setAddNetworkName(QString::fromStdString(*ssid));
        }
    }
    connect(sheet_, &QDialog::finished, this, [this](int result) { sheetEnded(result); });
    sheet_->open();
}

void NetworksPane::sheetEnded(int result) {
    AddNetworkSheet* sheet = sheet_;
    sheet_ = nullptr;
    // sheet_ is cleared first so add works again whatever the result; only the Add result goes on.
    if (result != kAddSheetStop || sheet == nullptr) {
        return;
    }
    const std::string name = sheet->addNetworkName().toStdString();
    // Checked again against the pane's current list, which a sync answer may have changed since
    // the sheet took its copy.
    if (!isUsableSSID(name) ||
        std::find(trusted_.begin(), trusted_.end(), name) != trusted_.end()) {
        return;
    }
    // The manager is told first; then the local list gains the name and is re-sorted so the table
    // stays in collation order.
    options_.prefs->trustNetworkWithSSID(name);
    trusted_.push_back(name);
    sortNames(trusted_);
    reloadTable();
    preferencesChanged();
}

void NetworksPane::remove() {
    const int row = table_->currentRow();
    // Needs a current row within trusted_ and a selection; the row indexes trusted_ directly
    // because the table is always rebuilt from it in the same order.
    if (row < 0 || static_cast<std::size_t>(row) >= trusted_.size() ||
        table_->selectedItems().isEmpty()) {
        return;
    }
    const std::string name = trusted_[static_cast<std::size_t>(row)];
    // Announced before the list changes, while the name is still read from that row.
    announce(QStringLiteral("%1 is no longer a trusted Wi-Fi network")
                 .arg(QString::fromStdString(name)));
    options_.prefs->revokeTrustOfNetworkWithSSID(name);
    trusted_.erase(trusted_.begin() + row);
    sortNames(trusted_);
    reloadTable();
    preferencesChanged();
}

// Qt 6.4 has no announcement event: an alert on the list carries the text to assistive
// technology (the list's description holds it while it is read).
void NetworksPane::announce(const QString& text) {
    // The text is kept and also placed in the list's accessible description.
    lastAnnouncement_ = text;
    table_->setAccessibleDescription(text);
    // The event is built and sent only while assistive technology is active.
    if (QAccessible::isActive()) {
        QAccessibleEvent event(table_, QAccessible::Alert);
        QAccessible::updateAccessibility(&event);
    }
}

// Asks for a fresh sync, tells observers that network settings changed, and disables Apply until
// the next edit; the pane's own center is used when one was given, else the default center.
void NetworksPane::applyChanges() {
    requestTrustedNetworks();
    auto& center =
        options_.center != nullptr ? *options_.center : plat::NotificationCenter::defaultCenter();
    center.post(kVeltNetworkSettingsChanged, this);
    applyButton_->setEnabled(false);
}

}  // namespace velt::ui
