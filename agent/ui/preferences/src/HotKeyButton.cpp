/*
 * A push button that records a global hot key. A click checks it and gives it focus, and the next
 * non-modifier key press becomes a key code and modifier mask stored through setHotKey.
 * endRecording then unchecks it, as it also does when focus is lost. setHotKey emits hotKeyChanged
 * only when the stored value changes, and an accessibility factory reports the button's title as
 * its value.
 */
#include "preferences/HotKeyButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QGuiApplication>
#include <QKeyEvent>

#include "KeyboardLayout.h"
#include "preferences/HotKeyNames.h"
#include "ui/KeyTable.h"

namespace velt::ui {

namespace {

// A value indicator to assistive technology: its value is the hot key's title.
class HotKeyButtonAccessible final : public QAccessibleWidget {
  public:
    explicit HotKeyButtonAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Indicator) {}
    QString text(QAccessible::Text t) const override {
        switch (t) {
            case QAccessible::Description:
                return QStringLiteral("Hot key editor");
            case QAccessible::Help:
                return QStringLiteral("Press this button to set a new global hot key.");
            case QAccessible::Value:
            case QAccessible::Name:
                return static_cast<const QPushButton*>(widget())->text();
            default:
                return QAccessibleWidget::text(t);
        }
    }
};

// Qt asks each installed factory by the object's class name, here the namespaced meta-object name;
// any other object gets nullptr and is left to other factories.
QAccessibleInterface* hotKeyButtonFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("velt::ui::HotKeyButton") && object->isWidgetType()) {
        return new HotKeyButtonAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

HotKeyButton::HotKeyButton(QWidget* parent) : QPushButton(parent) {
    // The static initializer installs the factory once per process, however many buttons are made.
    static const bool installed = [] {
        QAccessible::installFactory(hotKeyButtonFactory);
        return true;
    }();
    (void)installed;
    setObjectName("hotKeyButton");
    setCheckable(true);
    // Click focus only: Tab never moves the focus onto the button.
    setFocusPolicy(Qt::ClickFocus);
    setMinimumWidth(120);
}

void HotKeyButton::setHotKey(std::uint32_t hotKey) {
    // Zero clears the title and the tooltip; the signal fires only when a key was set before.
    if (hotKey == 0) {
        const bool changed = hotKey_ != 0;
        hotKey_ = 0;
        setText({});
        setToolTip({});
        if (changed) {
            Q_EMIT hotKeyChanged(0);
        }
        return;
    }
    if (hotKey == hotKey_) {
        return;
    }
    const auto title = hotkey::stringRepresentationForHotKey(hotKey, currentLayoutString);
    // A key with no title is refused: the previous hot key and its text stay, and no signal is
    // sent.
    if (!title) {
        return;
    }
    hotKey_ = hotKey;
    setText(QString::fromStdString(*title));
    // The glyphs are the title; the keys a Linux keyboard presses for them are beside it.
    setToolTip(QString::fromStdString(
        hotkey::linuxKeysForHotKey(hotKey, currentLayoutString).value_or(std::string())));
    Q_EMIT hotKeyChanged(hotKey_);
}

std::optional<std::uint16_t> HotKeyButton::keyCodeForEvent(const QKeyEvent& event) {
    // Under X11 the keycode is the key's position, whatever the layout.
    if (event.nativeScanCode() != 0 && QGuiApplication::platformName() == "xcb") {
        return keys::keyCodeForXKeycode(event.nativeScanCode());
    }
    // Elsewhere (offscreen, or no scan code) the key as the US layout places it.
    const int key = event.key();
    switch (key) {
        case Qt::Key_Backspace:
            return keys::kKeyCodeDelete;
        case Qt::Key_Return:
            return keys::kKeyCodeReturn;
        case Qt::Key_Enter:
            return 76;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
            return keys::kKeyCodeTab;
        case Qt::Key_Escape:
            return keys::kKeyCodeEscape;
        case Qt::Key_Delete:
            return 117;
        case Qt::Key_Home:
            return 115;
        case Qt::Key_End:
            return 119;
        case Qt::Key_PageUp:
            return 116;
        case Qt::Key_PageDown:
            return 121;
        case Qt::Key_Left:
            return 123;
        case Qt::Key_Right:
            return 124;
        case Qt::Key_Down:
            return 125;
        case Qt::Key_Up:
            return 126;
        default:
            break;
    }
    // For example, Qt::Key_F3 gives 0xffbe + 2 = 0xffc0.
    if (key >= Qt::Key_F1 && key <= Qt::Key_F20) {
        // X key symbols F1-F20 are consecutive from 0xffbe.
        return keys::keyCodeForKeysym(0xffbe + static_cast<std::uint32_t>(key - Qt::Key_F1));
    }
    // Qt's codes for printable ASCII equal the characters' codes (Qt::Key_A is 0x41, the
    // upper-case letter), and they are passed on as key symbols.
    if (key >= 0x20 && key < 0x7f) {
        return keys::keyCodeForKeysym(static_cast<std::uint32_t>(key));
    }
    return std::nullopt;
}

// Qt's Control becomes the Command bit and Meta the Control bit, so Ctrl+Shift+K records as
// Command+Shift. linuxKeysForHotKey spells those bits back as "Ctrl+" and "Super+".
std::uint32_t HotKeyButton::modifierMaskForEvent(const QKeyEvent& event) {
    const Qt::KeyboardModifiers flags = event.modifiers();
    std::uint32_t mask = 0;
    if (flags & Qt::ControlModifier) {
        mask |= keys::kCommandMask;
    }
    if (flags & Qt::ShiftModifier) {
        mask |= keys::kShiftMask;
    }
    if (flags & Qt::AltModifier) {
        mask |= keys::kOptionMask;
    }
    if (flags & Qt::MetaModifier) {
        mask |= keys::kControlMask;
    }
    return mask;
}

bool HotKeyButton::event(QEvent* event) {
    // Tab and Shift+Tab (Super+Tab too) would move the focus before reaching keyPressEvent; while
    // recording they are keys like any other.
    if (event->type() == QEvent::KeyPress && isRecording()) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QPushButton::event(event);
}

void HotKeyButton::keyPressEvent(QKeyEvent* event) {
    if (!isRecording()) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // A modifier on its own is part of the combination still being pressed.
    switch (event->key()) {
        case Qt::Key_Control:
        case Qt::Key_Shift:
        case Qt::Key_Alt:
        case Qt::Key_Meta:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_AltGr:
            return;
        default:
            break;
    }
    // Accepting keeps the press from reaching the parent widgets.
    event->accept();
    const auto code = keyCodeForEvent(*event);
    const std::uint32_t mask = modifierMaskForEvent(*event);
    // The key mapped to kKeyCodeDelete clears the hot key. A key with no code, or one pressed
    // without a modifier such as plain Escape, changes nothing, but every non-modifier key still
    // ends recording.
    if (code == keys::kKeyCodeDelete) {
        setHotKey(0);
    } else if (code && mask != 0) {
        setHotKey(keys::makeHotKey(*code, static_cast<std::uint16_t>(mask)));
    }
    endRecording();
}

void HotKeyButton::focusOutEvent(QFocusEvent* event) {
    endRecording();
    QPushButton::focusOutEvent(event);
}

// A click that checks the button also gives it focus, so the key presses that follow come here.
void HotKeyButton::nextCheckState() {
    QPushButton::nextCheckState();
    if (isChecked()) {
        setFocus(Qt::OtherFocusReason);
    }
}

// Only unchecks; the pane's viewDidDisappear unchecks the button the same way.
void HotKeyButton::endRecording() {
    if (isChecked()) {
        setChecked(false);
    }
}

}  // namespace velt::ui
