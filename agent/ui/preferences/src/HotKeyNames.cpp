/*
 * Names for key codes and hot keys, built on the KeyTable. A key is named by a fixed name, by the
 * layout callback, or not at all. A hot key's title is its modifier glyphs followed by that name,
 * and linuxKeysForHotKey spells the same combination as Linux key names.
 */
#include "preferences/HotKeyNames.h"

#include "ui/KeyTable.h"

namespace velt::ui::hotkey {

std::optional<std::string> usLayoutString(std::uint16_t keyCode) {
    const auto key = keys::positionForKeyCode(keyCode);
    // Printable ASCII only: the key symbols above it are function and keypad keys.
    if (!key || key->usKeysym <= 0x20 || key->usKeysym >= 0x7f) {
        return std::nullopt;
    }
    // Lower-case letters are upper-cased, so a key whose US symbol is 'q' gives "Q".
    char c = static_cast<char>(key->usKeysym);
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    return std::string(1, c);
}

std::optional<std::string> stringForKeyCode(std::uint16_t keyCode, LayoutString layout) {
    if (!keys::positionForKeyCode(keyCode)) {
        return std::nullopt;
    }
    const keys::KeyName name = keys::keyNameForKeyCode(keyCode);
    switch (name.naming) {
        case keys::KeyNaming::kFixed:
            return std::string(name.fixedName);
        case keys::KeyNaming::kNone:
            return std::nullopt;
        case keys::KeyNaming::kFromLayout:
            break;
    }
    // No layout, or a layout that returns empty text, gives no name.
    auto text = layout != nullptr ? layout(keyCode) : std::nullopt;
    return text && !text->empty() ? text : std::nullopt;
}

std::optional<std::string> stringRepresentationForHotKey(std::uint32_t hotKey,
                                                         LayoutString layout) {
    auto name = stringForKeyCode(keys::keyCodeOf(hotKey), layout);
    if (!name) {
        return std::nullopt;
    }
    return keys::modifierGlyphs(keys::modifiersOf(hotKey)) + *name;
}

std::optional<std::string> linuxKeysForHotKey(std::uint32_t hotKey, LayoutString layout) {
    auto name = stringForKeyCode(keys::keyCodeOf(hotKey), layout);
    if (!name) {
        return std::nullopt;
    }
    if (*name == "⏎") {
        name = "Return";
    } else if (*name == "⎋") {
        name = "Escape";
    }
    const std::uint32_t modifiers = keys::modifiersOf(hotKey);
    std::string keysText;
    // The order is fixed as Ctrl, Alt, Shift, Super whatever the bits, so Command+Shift with "K"
    // gives "Ctrl+Shift+K".
    for (const auto& [mask, label] :
         {std::pair{keys::kCommandMask, "Ctrl+"}, std::pair{keys::kOptionMask, "Alt+"},
          std::pair{keys::kShiftMask, "Shift+"}, std::pair{keys::kControlMask, "Super+"}}) {
        if ((modifiers & mask) != 0) {
            keysText += label;
        }
    }
    return keysText + *name;
}

// Zero, meaning no hot key, may be stored.
bool isStorableHotKey(std::uint32_t hotKey) {
    return hotKey == 0 || keys::isValidHotKey(hotKey);
}

}  // namespace velt::ui::hotkey
