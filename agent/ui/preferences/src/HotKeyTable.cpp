/*
 * Key naming built on a table of its own. Each entry of kKeys ties a key code to an X11 keycode
 * and to the US layout's text, and lookups run both ways by linear search, where the first match
 * wins. On top of the table come key names, hot-key titles with modifier glyphs, the test of
 * whether a hot key can be used, and the conversion of a modifier mask to X11 state bits.
 */
#include "preferences/HotKeyTable.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace velt::ui::hotkey {

namespace {

// One key position: its code, its X11 keycode (8 bits, so only keycodes up to 255 can be listed)
// and its US text.
struct Key {
    std::uint16_t code;
    std::uint8_t x11;
    const char* us;  // the US layout's upper-cased text, nullptr for none
};

// Positions of the ANSI keyboard.
constexpr Key kKeys[] = {
    {0, 38, "A"},        {1, 39, "S"},        {2, 40, "D"},        {3, 41, "F"},
    {4, 43, "H"},        {5, 42, "G"},        {6, 52, "Z"},        {7, 53, "X"},
    {8, 54, "C"},        {9, 55, "V"},        {10, 94, "§"},       {11, 56, "B"},
    {12, 24, "Q"},       {13, 25, "W"},       {14, 26, "E"},       {15, 27, "R"},
    {16, 29, "Y"},       {17, 28, "T"},       {18, 10, "1"},       {19, 11, "2"},
    {20, 12, "3"},       {21, 13, "4"},       {22, 15, "6"},       {23, 14, "5"},
    {24, 21, "="},       {25, 18, "9"},       {26, 16, "7"},       {27, 20, "-"},
    {28, 17, "8"},       {29, 19, "0"},       {30, 35, "]"},       {31, 32, "O"},
    {32, 30, "U"},       {33, 34, "["},       {34, 31, "I"},       {35, 33, "P"},
    {36, 36, "\r"},      {37, 46, "L"},       {38, 44, "J"},       {39, 48, "'"},
    {40, 45, "K"},       {41, 47, ";"},       {42, 51, "\\"},      {43, 59, ","},
    {44, 61, "/"},       {45, 57, "N"},       {46, 58, "M"},       {47, 60, "."},
    {48, 23, "\t"},      {49, 65, " "},       {50, 49, "`"},       {51, 22, nullptr},
    {53, 9, nullptr},    {55, 37, nullptr},   {56, 50, nullptr},   {57, 66, nullptr},
    {58, 64, nullptr},   {59, 133, nullptr},  {60, 62, nullptr},   {61, 108, nullptr},
    {62, 134, nullptr},  {64, 195, nullptr},  {65, 91, "."},       {67, 63, "*"},
    {69, 86, "+"},       {71, 77, nullptr},   {75, 106, "/"},      {76, 104, "\x03"},
    {78, 82, "-"},       {79, 196, nullptr},  {80, 197, nullptr},  {81, 125, "="},
    {82, 90, "0"},       {83, 87, "1"},       {84, 88, "2"},       {85, 89, "3"},
    {86, 83, "4"},       {87, 84, "5"},       {88, 85, "6"},       {89, 79, "7"},
    {90, 198, nullptr},  {91, 80, "8"},       {92, 81, "9"},       {96, 71, nullptr},
    {97, 72, nullptr},   {98, 73, nullptr},   {99, 69, nullptr},   {100, 74, nullptr},
    {101, 75, nullptr},  {103, 95, nullptr},  {105, 191, nullptr}, {106, 194, nullptr},
    {107, 192, nullptr}, {109, 76, nullptr},  {111, 96, nullptr},  {113, 193, nullptr},
    {114, 118, nullptr}, {115, 110, nullptr}, {116, 112, nullptr}, {117, 119, nullptr},
    {118, 70, nullptr},  {119, 115, nullptr}, {120, 68, nullptr},  {121, 117, nullptr},
    {122, 67, nullptr},  {123, 113, nullptr}, {124, 114, nullptr}, {125, 116, nullptr},
    {126, 111, nullptr}, {72, 123, nullptr},  {73, 122, nullptr},  {74, 121, nullptr},
    {54, 105, nullptr},
};

// F1-F10 and F11-F20 in order.
constexpr std::array<std::uint16_t, 20> kFunctionKeys{
    122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};

// Returns the first entry with the code, or nullptr when the table has none. The search is linear
// because the table is not sorted by code.
const Key* find(std::uint16_t code) {
    const auto it = std::find_if(std::begin(kKeys), std::end(kKeys),
                                 [code](const Key& key) { return key.code == code; });
    return it == std::end(kKeys) ? nullptr : &*it;
}

// Codes in these ranges never get a layout name, so stringForKeyCode returns nullopt for them even
// when a layout is given.
bool hasNoName(std::uint16_t code) {
    return code == 51 || (code >= 55 && code <= 63) || (code >= 72 && code <= 74) ||
           (code >= 114 && code <= 117) || code == 119 || code == 121 ||
           (code >= 123 && code <= 126);
}

}  // namespace

std::optional<std::string> usLayoutString(std::uint16_t code) {
    const Key* key = find(code);
    if (key == nullptr || key->us == nullptr) {
        return std::nullopt;
    }
    return std::string(key->us);
}

std::optional<std::string> stringForKeyCode(std::uint16_t code, LayoutString layout) {
    // Fixed names are checked before the function keys and the layout, so these codes have the
    // same name in every layout.
    switch (code) {
        case 36:
            return "⏎";
        case 48:
            return "Tab";
        case 49:
            return "Space";
        case 53:
            return "⎋";
        default:
            break;
    }
    // A function key is named by its place in kFunctionKeys: the first entry, 122, is "F1", and
    // the fifth is "F5".
    for (std::size_t i = 0; i < kFunctionKeys.size(); ++i) {
        if (kFunctionKeys[i] == code) {
            return "F" + std::to_string(i + 1);
        }
    }
    if (hasNoName(code) || layout == nullptr) {
        return std::nullopt;
    }
    // A nullopt from the layout passes through; only an empty string is turned into nullopt.
    auto text = layout(code);
    if (text && text->empty()) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> stringRepresentationForHotKey(std::uint32_t hotKey,
                                                         LayoutString layout) {
    auto name = stringForKeyCode(keyCode(hotKey), layout);
    if (!name) {
        return std::nullopt;
    }
    const std::uint32_t mask = modifiers(hotKey);
    // Glyphs go in a fixed order, Control, Option, Shift, Command, so Command+Shift with "K" gives
    // "⇧⌘K".
    std::string text;
    if (mask & kControl) {
        text += "⌃";
    }
    if (mask & kOption) {
        text += "⌥";
    }
    if (mask & kShift) {
        text += "⇧";
    }
    if (mask & kCommand) {
        text += "⌘";
    }
    return text + *name;
}

// Zero, meaning no hot key, is usable. Any other hot key needs at least one modifier, no bits
// outside kAllModifiers, a name under the layout and an entry in the table.
bool isUsableHotKey(std::uint32_t hotKey, LayoutString layout) {
    if (hotKey == 0) {
        return true;
    }
    const std::uint32_t mask = modifiers(hotKey);
    return (mask & kAllModifiers) != 0 && (mask & ~kAllModifiers) == 0 &&
           stringForKeyCode(keyCode(hotKey), layout).has_value() &&
           x11KeycodeForKeyCode(keyCode(hotKey)).has_value();
}

std::optional<std::uint16_t> keyCodeForUSText(std::string_view upper) {
    // Keypad keys have codes above 64; their main-row twins come first in the table.
    for (const Key& key : kKeys) {
        // The text must match exactly, so the caller upper-cases it: "a" finds nothing where "A"
        // does.
        if (key.us != nullptr && key.us == upper && key.code < 64) {
            return key.code;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> functionKeyCode(int number) {
    // Only numbers 1 to 20 are accepted; 0 or 21 gives nullopt.
    if (number < 1 || number > static_cast<int>(kFunctionKeys.size())) {
        return std::nullopt;
    }
    return kFunctionKeys[static_cast<std::size_t>(number - 1)];
}

std::optional<std::uint32_t> x11KeycodeForKeyCode(std::uint16_t code) {
    const Key* key = find(code);
    return key ? std::optional<std::uint32_t>(key->x11) : std::nullopt;
}

// The reverse of x11KeycodeForKeyCode; when two entries share a keycode, the earlier one wins.
std::optional<std::uint16_t> keyCodeForX11Keycode(std::uint32_t x11Keycode) {
    const auto it = std::find_if(std::begin(kKeys), std::end(kKeys),
                                 [x11Keycode](const Key& key) { return key.x11 == x11Keycode; });
    return it == std::end(kKeys) ? std::nullopt : std::optional<std::uint16_t>(it->code);
}

// Each modifier sets one state bit, so Command and Shift together give 4 | 1 = 5.
std::uint16_t x11ModifiersForModifierMask(std::uint32_t modifierMask) {
    std::uint16_t state = 0;
    if (modifierMask & kCommand) {
        state |= 4;
    }
    if (modifierMask & kShift) {
        state |= 1;
    }
    if (modifierMask & kOption) {
        state |= 8;
    }
    if (modifierMask & kControl) {
        state |= 0x40;
    }
    return state;
}

}  // namespace velt::ui::hotkey
