#pragma once
// The hot-key recorder: a button that shows the hot key ("⌥⇧⌘C") and, once clicked, records the
// next key press as the new one.
//
// A click checks the button and gives it the focus (recording); losing the focus, or any key press
// while recording, unchecks it. While recording: Delete (Backspace) clears the hot key; a key
// without Ctrl, Shift, Alt or Super changes nothing; a key without a name (the arrows, Home, ...)
// is refused; any other key with its modifiers becomes the hot key (Ctrl counts as Command, Alt as
// Option, Super as Control; see ui/KeyTable.h).
//
// Its tool tip gives the same combination as a Linux keyboard presses it ("Ctrl+Alt+Shift+C");
// Tab, Shift+Tab and Super+Tab are recorded like other keys, not used to move the focus.
//
// Key names that come from the keyboard layout are the current layout's (X11), else the US one's.
//
// Threading: the main thread only.

#include <QPushButton>
#include <cstdint>
#include <optional>

class QKeyEvent;

namespace velt::ui {

class HotKeyButton final : public QPushButton {
    Q_OBJECT

  public:
    explicit HotKeyButton(QWidget* parent = nullptr);

    std::uint32_t hotKey() const { return hotKey_; }
    // 0 clears it (empty title); the value it has already changes nothing; a value whose key has
    // no name is refused. hotKeyChanged follows a change.
    void setHotKey(std::uint32_t hotKey);
    bool isRecording() const { return isChecked(); }

    // The key code of a key event: from the X11 keycode when the platform gives one, else from the
    // key; nullopt for keys outside the table.
    static std::optional<std::uint16_t> keyCodeForEvent(const QKeyEvent& event);
    // Ctrl → Command, Shift → Shift, Alt → Option, Meta (Super) → Control.
    static std::uint32_t modifierMaskForEvent(const QKeyEvent& event);

  Q_SIGNALS:
    void hotKeyChanged(std::uint32_t hotKey);

  protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void nextCheckState() override;

  private:
    void endRecording();

    std::uint32_t hotKey_ = 0;
};

}  // namespace velt::ui
