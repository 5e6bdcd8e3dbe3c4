/*
 * Finds the text a key produces under the keyboard layout the X server has active, with no
 * modifier held, upper-cased for display. Without an X connection, without an X keycode for the
 * key, or when the XKB extension cannot be set up, it falls back to the US layout's text. When the
 * keymap or states cannot be read, or the text is empty, too long or not printable, it returns no
 * text. Each call builds and releases its own XKB context, keymap and states.
 */
#include "KeyboardLayout.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <QGuiApplication>
#include <QString>
#include <memory>

#include "ui/KeyTable.h"

namespace velt::ui {

namespace {

// Deleters that let unique_ptr release each XKB object with its matching unref on every return
// path.
struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateFree {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

// The X server's connection when the application runs on X11; nullptr elsewhere.
xcb_connection_t* xConnection() {
    // Other platforms, such as offscreen or Wayland, have no X connection to read a keymap from.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        return nullptr;
    }
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace

std::optional<std::string> currentLayoutString(std::uint16_t keyCode) {
    xcb_connection_t* connection = xConnection();
    const auto xKeycode = keys::xKeycodeForKeyCode(keyCode);
    if (connection == nullptr || !xKeycode) {
        return hotkey::usLayoutString(keyCode);
    }
    // Read afresh each time: the person may have switched layouts since (titles are rare).
    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context || !xkb_x11_setup_xkb_extension(
                        connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                        XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return hotkey::usLayoutString(keyCode);
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    std::unique_ptr<xkb_keymap, KeymapFree> keymap(xkb_x11_keymap_new_from_device(
        context.get(), connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (device < 0 || !keymap) {
        return std::nullopt;
    }
    std::unique_ptr<xkb_state, StateFree> current(
        xkb_x11_state_new_from_device(keymap.get(), connection, device));
    // The live state carries whatever modifiers are held; a fresh state made from the same keymap
    // starts with none, so only its layout group is set below.
    std::unique_ptr<xkb_state, StateFree> plain(xkb_state_new(keymap.get()));
    if (!current || !plain) {
        return std::nullopt;
    }
    // The current layout (group), no modifier held.
    const xkb_layout_index_t group =
        xkb_state_serialize_layout(current.get(), XKB_STATE_LAYOUT_EFFECTIVE);
    // All modifier masks are zero and the locked layout is the live group, so the key reads as in
    // the current layout without Shift or Caps Lock.
    xkb_state_update_mask(plain.get(), 0, 0, 0, 0, 0, group);
    char text[32] = {};
    const int length = xkb_state_key_get_utf8(plain.get(), *xKeycode, text, sizeof text);
    // The text must fit in the buffer with room to spare; a returned length equal to or beyond its
    // size means the text was cut short.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
        return std::nullopt;
    }
    const QString upper = QString::fromUtf8(text, length).toUpper();
    // A key's text, not a control character, at most 5 UTF-16 units.
    if (upper.isEmpty() || upper.size() > 5 || !upper.at(0).isPrint()) {
        return std::nullopt;
    }
    return upper.toStdString();
}

}  // namespace velt::ui
