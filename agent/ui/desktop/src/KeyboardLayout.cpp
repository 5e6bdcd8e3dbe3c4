#include "ui/KeyboardLayout.h"

#include <xcb/xcb.h>

#include <QString>
#include <cstdlib>
#include <memory>

#include "ui/KeyTable.h"

namespace velt::ui {

namespace {

// The character of a key symbol: Latin-1 symbols are their code point, Unicode symbols carry it
// above 0x01000000, the keypad's digits and operators are theirs.
std::optional<char32_t> characterOf(std::uint32_t keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
        return static_cast<char32_t>(keysym);
    }
    if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
        return static_cast<char32_t>(keysym - 0x01000000);
    }
    if (keysym >= 0xffaa && keysym <= 0xffb9) {
        return static_cast<char32_t>('*' + (keysym - 0xffaa));  // * + , - . / 0-9, as in ASCII
    }
    if (keysym == 0xffbd) {
        return U'=';
    }
    return std::nullopt;
}

// The key's symbol in the X server's mapping: the first, or on the keypad, whose first symbols
// move the cursor (Num Lock off), the second; nullopt without a server or an answer.
std::optional<std::uint32_t> serverKeysym(std::uint8_t xKeycode) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return std::nullopt;
    }
    const std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection(
        xcb_connect(nullptr, nullptr), xcb_disconnect);
    if (xcb_connection_has_error(connection.get()) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<xcb_get_keyboard_mapping_reply_t, void (*)(void*)> reply(
        xcb_get_keyboard_mapping_reply(
            connection.get(), xcb_get_keyboard_mapping(connection.get(), xKeycode, 1), nullptr),
        std::free);
    if (!reply || reply->keysyms_per_keycode == 0) {
        return std::nullopt;
    }
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(reply.get());
    const bool keypadMotion = symbols[0] >= 0xff95 && symbols[0] <= 0xff9f;
    return keypadMotion && reply->keysyms_per_keycode > 1 ? symbols[1] : symbols[0];
}

}  // namespace

std::optional<std::string> keyboardStringForKeyCode(std::uint16_t keyCode) {
    const auto key = keys::positionForKeyCode(keyCode);
    const auto xKeycode = keys::xKeycodeForKeyCode(keyCode);
    if (!key || !xKeycode) {
        return std::nullopt;
    }
    const std::uint32_t keysym = serverKeysym(*xKeycode).value_or(key->usKeysym);
    const auto character = characterOf(keysym);
    if (!character) {
        return std::nullopt;
    }
    return QString::fromUcs4(&*character, 1).toUpper().toStdString();
}

}  // namespace velt::ui
