#pragma once
// The General pane: the global hot key that toggles the connection (enable box and recorder), the
// notification sound (box, list of the sound folders' names, a preview when one is chosen), the
// monochrome tray icon and start at login.
//
// Settings are the user defaults "EnableHotKey", "HotKey", "NotifyWithSound", "NotifySoundName"
// and "BlackAndWhiteIcon", each read checked (preferences/CheckedDefaults.h): a hot key that
// could not be recorded, or a sound name that is not a plain name, is replaced by its registered
// default. Changing the icon's look posts kVeltInterfaceSettingsChanged with the pane as object.
// The hot key and start at login go through the application's hooks when it gives them.
//
// Threading: the main thread only. The defaults, the centre and the sound library must outlive it.

#include <cstdint>
#include <functional>

#include "plat/observable.h"
#include "preferences/PreferencesWindowController.h"

class QCheckBox;
class QComboBox;

namespace plat {
class NotificationCenter;
class UserDefaults;
}  // namespace plat

namespace velt::ui {

class HotKeyButton;
class SoundLibrary;

class GeneralPane final : public PreferencesPane {
    Q_OBJECT

  public:
    struct Options {
        plat::UserDefaults* defaults = nullptr;      // required
        plat::NotificationCenter* center = nullptr;  // nullptr: the default centre
        SoundLibrary* sounds = nullptr;              // required
        // Told after "EnableHotKey" / "HotKey" were stored (the application registers the key).
        std::function<void(bool)> hotKeyEnabledChanged;
        std::function<void(std::uint32_t)> hotKeyChanged;
        // Told when the recorder starts (true) and stops recording: the global grab of the
        // current combination must give way, or pressing it again could never be recorded.
        std::function<void(bool)> hotKeyRecording;
        // The login item; without them the pane keeps the choice in the defaults key
        // "StartAtLogin".
        std::function<bool()> startAtLogin;
        std::function<void(bool)> setStartAtLogin;
        // Announces "startAtLogin" when the login item changes, from anywhere (the desktop's
        // settings, an editor); the box follows it. May be null; it must outlive the pane.
        plat::Observable* loginItem = nullptr;
    };

    explicit GeneralPane(Options options, QWidget* parent = nullptr);
    ~GeneralPane() override;

    QString paneTitle() const override { return QStringLiteral("General"); }
    void viewWillAppear() override;
    void viewDidDisappear() override;
    // Refreshes the hot-key state from the defaults (the window hands it at every selection).
    void setCoreDataManager(QLKCoreDataManager* manager) override;

    HotKeyButton* hotKeyButton() const { return hotKeyButton_; }
    QCheckBox* hotKeyCheckbox() const { return hotKeyCheckbox_; }
    QCheckBox* playSoundCheckbox() const { return playSoundCheckbox_; }
    QComboBox* selectSoundPopUp() const { return selectSoundPopUp_; }
    QCheckBox* blackAndWhiteCheckbox() const { return blackAndWhiteCheckbox_; }
    QCheckBox* startAtLoginCheckbox() const { return startAtLoginCheckbox_; }

  private:
    void refreshHotKey();
    void refreshSounds();
    void soundSelected(int index);
    bool startAtLogin() const;
    void setStartAtLogin(bool on);

    Options options_;
    QCheckBox* hotKeyCheckbox_;
    HotKeyButton* hotKeyButton_;
    QCheckBox* playSoundCheckbox_;
    QComboBox* selectSoundPopUp_;
    QCheckBox* blackAndWhiteCheckbox_;
    QCheckBox* startAtLoginCheckbox_;
    bool refreshing_ = false;
    plat::ObserverToken loginItemToken_;
};

}  // namespace velt::ui
