/*
 * The General preferences pane keeps the hot key, the notification sound, the monochrome tray icon
 * and start-at-login in step with user defaults. The refresh methods read the defaults through
 * checkedDefault, so malformed values are removed, and they set the controls while refreshing_ is
 * on. Every change handler returns early, or skips storing, while that flag is set, so loading the
 * controls never writes back or fires the callbacks. A person's change stores the new value and
 * then calls the optional callback in Options.
 */
#include "preferences/GeneralPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "plat/notification_center.h"
#include "plat/user_defaults.h"
#include "preferences/CheckedDefaults.h"
#include "preferences/HotKeyButton.h"
#include "preferences/HotKeyNames.h"
#include "preferences/SoundLibrary.h"
#include "statuswindow/StatusWindowController.h"
#include "ui/KeyTable.h"
#include "velt/settings_table.h"

namespace velt::ui {

namespace {

constexpr const char* kStartAtLoginKey = "StartAtLogin";

// The stored hot key must be an integer in the unsigned 32-bit range that isStorableHotKey
// accepts. Otherwise the registered default is used, and keys::kDefaultHotKey when that is not an
// integer either.
std::uint32_t checkedHotKey(plat::UserDefaults& defaults) {
    const plat::Value value = checkedDefault(defaults, kDefaultHotKey, [](const plat::Value& v) {
        const auto* i = v.asInt();
        return i != nullptr && *i >= 0 && *i <= 0xFFFFFFFF &&
               hotkey::isStorableHotKey(static_cast<std::uint32_t>(*i));
    });
    const auto* i = value.asInt();
    return i != nullptr ? static_cast<std::uint32_t>(*i) : keys::kDefaultHotKey;
}

}  // namespace

GeneralPane::GeneralPane(Options options, QWidget* parent)
    : PreferencesPane(parent), options_(std::move(options)) {
    setObjectName("GeneralPrefsController");
    auto* form = new QFormLayout(this);
    form->setContentsMargins(40, 24, 40, 24);
    form->setVerticalSpacing(10);
    form->setHorizontalSpacing(16);
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);

    hotKeyCheckbox_ = new QCheckBox(QStringLiteral("Toggle the connection with a hot key"), this);
    hotKeyCheckbox_->setObjectName("hotKeyCheckbox");
    hotKeyButton_ = new HotKeyButton(this);
    auto* hotKeyRow = new QVBoxLayout;
    hotKeyRow->setSpacing(6);
    hotKeyRow->addWidget(hotKeyCheckbox_);
    hotKeyRow->addWidget(hotKeyButton_, 0, Qt::AlignLeft);
    form->addRow(QStringLiteral("Hot key:"), hotKeyRow);

    playSoundCheckbox_ = new QCheckBox(QStringLiteral("Play a sound with notifications"), this);
    playSoundCheckbox_->setObjectName("playSoundCheckbox");
    selectSoundPopUp_ = new QComboBox(this);
    selectSoundPopUp_->setObjectName("selectSoundPopUp");
    selectSoundPopUp_->setMinimumContentsLength(18);
    selectSoundPopUp_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    auto* soundRow = new QVBoxLayout;
    soundRow->setSpacing(6);
    soundRow->addWidget(playSoundCheckbox_);
    soundRow->addWidget(selectSoundPopUp_, 0, Qt::AlignLeft);
    form->addRow(QStringLiteral("Notifications:"), soundRow);

    blackAndWhiteCheckbox_ = new QCheckBox(QStringLiteral("Use a monochrome tray icon"), this);
    blackAndWhiteCheckbox_->setObjectName("blackAndWhiteCheckbox");
    form->addRow(QStringLiteral("Appearance:"), blackAndWhiteCheckbox_);

    startAtLoginCheckbox_ = new QCheckBox(QStringLiteral("Start Quillon at login"), this);
    startAtLoginCheckbox_->setObjectName("startAtLoginCheckbox");
    form->addRow(QStringLiteral("Startup:"), startAtLoginCheckbox_);

    plat::UserDefaults& defaults = *options_.defaults;
    // The button follows the box even while refreshing; only storing and the callback wait for a
    // person's change.
    connect(hotKeyCheckbox_, &QCheckBox::toggled, this, [this](bool on) {
        hotKeyButton_->setEnabled(on);
        if (refreshing_) {
            return;
        }
        options_.defaults->setObject(on, kDefaultEnableHotKey);
        if (options_.hotKeyEnabledChanged) {
            options_.hotKeyEnabledChanged(on);
        }
    });
    // setHotKey, called from refreshHotKey, emits this signal too, which is why the refreshing_
    // test is needed here.
    connect(hotKeyButton_, &HotKeyButton::hotKeyChanged, this, [this](std::uint32_t hotKey) {
        if (refreshing_) {
            return;
        }
        options_.defaults->setObject(hotKey, kDefaultHotKey);
        if (options_.hotKeyChanged) {
            options_.hotKeyChanged(hotKey);
        }
    });
    connect(hotKeyButton_, &HotKeyButton::toggled, this, [this](bool recording) {
        if (options_.hotKeyRecording) {
            options_.hotKeyRecording(recording);
        }
    });
    connect(playSoundCheckbox_, &QCheckBox::toggled, this, [this](bool on) {
        selectSoundPopUp_->setEnabled(on);
        if (!refreshing_) {
            options_.defaults->setObject(on, kDefaultNotifyWithSound);
        }
    });
    // activated comes only from a person's choice, not from setCurrentIndex in refreshSounds, so
    // this handler needs no refreshing_ test.
    connect(selectSoundPopUp_, &QComboBox::activated, this, &GeneralPane::soundSelected);
    connect(blackAndWhiteCheckbox_, &QCheckBox::toggled, this, [this, &defaults](bool on) {
        if (refreshing_) {
            return;
        }
        defaults.setObject(on, kDefaultBlackAndWhiteIcon);
        // Posted on the center given in Options, or on the default center when none was given.
        auto& center = options_.center != nullptr ? *options_.center
                                                  : plat::NotificationCenter::defaultCenter();
        center.post(kVeltInterfaceSettingsChanged, this);
    });
    connect(startAtLoginCheckbox_, &QCheckBox::toggled, this, [this](bool on) {
        if (!refreshing_) {
            setStartAtLogin(on);
        }
    });
    // When the login item changes elsewhere, the box is updated under refreshing_, so the change
    // is not written back through setStartAtLogin.
    if (options_.loginItem != nullptr) {
        loginItemToken_ = options_.loginItem->addObserver(
            "startAtLogin", {}, [this](const plat::KeyValueChange&) {
                refreshing_ = true;
                startAtLoginCheckbox_->setChecked(startAtLogin());
                refreshing_ = false;
            });
    }
    refreshHotKey();
    refreshSounds();
}

GeneralPane::~GeneralPane() = default;

// The manager is not used; a new one only rereads the hot-key, icon and login settings.
void GeneralPane::setCoreDataManager(QLKCoreDataManager*) {
    refreshHotKey();
}

void GeneralPane::viewWillAppear() {
    // The recorder records only after a click on it.
    if (QWidget* focus = focusWidget()) {
        focus->clearFocus();
    }
    refreshSounds();
}

// Unchecking the recorder ends any recording left open when the pane goes away.
void GeneralPane::viewDidDisappear() {
    hotKeyButton_->setChecked(false);
}

// Reads the hot-key, monochrome-icon and login settings; refreshSounds reads the sound settings.
void GeneralPane::refreshHotKey() {
    refreshing_ = true;
    plat::UserDefaults& defaults = *options_.defaults;
    const bool enabled = checkedBool(defaults, kDefaultEnableHotKey);
    hotKeyCheckbox_->setChecked(enabled);
    hotKeyButton_->setEnabled(enabled);
    hotKeyButton_->setHotKey(checkedHotKey(defaults));
    blackAndWhiteCheckbox_->setChecked(checkedBool(defaults, kDefaultBlackAndWhiteIcon));
    startAtLoginCheckbox_->setChecked(startAtLogin());
    refreshing_ = false;
}

// Rebuilt on each appearance, so sound files added since then show up.
void GeneralPane::refreshSounds() {
    refreshing_ = true;
    plat::UserDefaults& defaults = *options_.defaults;
    const bool withSound = checkedBool(defaults, kDefaultNotifyWithSound);
    playSoundCheckbox_->setChecked(withSound);
    selectSoundPopUp_->setEnabled(withSound);
    const plat::Value name =
        checkedDefault(defaults, kDefaultNotifySoundName, [](const plat::Value& v) {
            return v.asString() != nullptr && SoundLibrary::isUsableName(*v.asString());
        });
    const QString chosen =
        name.asString() != nullptr ? QString::fromStdString(*name.asString()) : QString();
    selectSoundPopUp_->clear();
    for (const std::string& sound : options_.sounds->availableSounds()) {
        selectSoundPopUp_->addItem(QString::fromStdString(sound));
    }
    // The chosen sound shows even when no folder has it (the registered "Pop" without a file).
    int index = selectSoundPopUp_->findText(chosen);
    // An empty choice is not inserted: index stays -1, and setCurrentIndex(-1) leaves the list
    // with nothing selected.
    if (index < 0 && !chosen.isEmpty()) {
        selectSoundPopUp_->insertItem(0, chosen);
        index = 0;
    }
    selectSoundPopUp_->setCurrentIndex(index);
    refreshing_ = false;
}

// Stores the chosen name and plays it at once as a preview; an empty item text changes nothing.
void GeneralPane::soundSelected(int index) {
    const QString name = selectSoundPopUp_->itemText(index);
    if (name.isEmpty()) {
        return;
    }
    options_.defaults->setObject(name.toStdString(), kDefaultNotifySoundName);
    options_.sounds->play(name.toStdString());
}

// The callback in Options, when given, decides; without it the StartAtLogin default is read as a
// checked bool.
bool GeneralPane::startAtLogin() const {
    if (options_.startAtLogin) {
        return options_.startAtLogin();
    }
    return checkedBool(*options_.defaults, kStartAtLoginKey);
}

// Mirrors startAtLogin: the callback when given, otherwise the StartAtLogin default.
void GeneralPane::setStartAtLogin(bool on) {
    if (options_.setStartAtLogin) {
        options_.setStartAtLogin(on);
    } else {
        options_.defaults->setObject(on, kStartAtLoginKey);
    }
}

}  // namespace velt::ui
