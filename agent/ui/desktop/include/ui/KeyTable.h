#pragma once
// The hot-key value and the one table that gives its key codes and modifier masks a meaning on
// this desktop. The global hot key (registration through the X server) and the preferences'
// recorder both translate through it, so what the recorder stores is what gets grabbed.
//
// The stored value ("HotKey", an unsigned 32-bit number) keeps the encoding the settings have
// always had: bits 0-15 a virtual key code, bits 16-31 a modifier mask. The key codes name
// physical key positions (8 is the key that reads C on a US layout, whatever the layout prints
// on it); the modifier masks are Command 0x100, Shift 0x200, Option 0x800, Control 0x1000.
//
// Linux meaning of the modifiers: Command is Ctrl, Option is Alt, Shift is Shift, Control is the
// Super (logo) key. The glyphs shown for them stay the stored modifiers' own (⌃ ⌥ ⇧ ⌘), in that
// order, so the default 0x0B000008 reads "⌥⇧⌘C" and is pressed as Ctrl+Alt+Shift+C.
//
// Key positions map to evdev key codes (the X server's key code less 8, which Xorg, Xvfb and
// Wayland compositors all use) and, for callers that only have a key symbol (no scan code), to
// the unshifted key symbol of the US layout.
//
// Qt-free and header-only: anything may include it. Everything here is constexpr and has no
// state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::ui::keys {

// The registered default: key code 8 (C) with Command, Shift and Option.
inline constexpr std::uint32_t kDefaultHotKey = 184549384;  // 0x0B000008

// Modifier masks of the stored value's high 16 bits.
inline constexpr std::uint16_t kCommandMask = 0x0100;
inline constexpr std::uint16_t kShiftMask = 0x0200;
inline constexpr std::uint16_t kOptionMask = 0x0800;
inline constexpr std::uint16_t kControlMask = 0x1000;
inline constexpr std::uint16_t kAllModifierMasks =
    kCommandMask | kShiftMask | kOptionMask | kControlMask;

// Virtual key codes the settings name.
inline constexpr std::uint16_t kKeyCodeC = 8;
inline constexpr std::uint16_t kKeyCodeReturn = 36;
inline constexpr std::uint16_t kKeyCodeTab = 48;
inline constexpr std::uint16_t kKeyCodeSpace = 49;
inline constexpr std::uint16_t kKeyCodeDelete = 51;
inline constexpr std::uint16_t kKeyCodeEscape = 53;

constexpr std::uint16_t keyCodeOf(std::uint32_t hotKey) {
    return static_cast<std::uint16_t>(hotKey & 0xFFFFu);
}
constexpr std::uint16_t modifiersOf(std::uint32_t hotKey) {
    return static_cast<std::uint16_t>(hotKey >> 16);
}
constexpr std::uint32_t makeHotKey(std::uint16_t keyCode, std::uint16_t modifiers) {
    return (static_cast<std::uint32_t>(modifiers) << 16) | keyCode;
}

// The modifier keys held, by their Linux names.
struct HeldModifiers {
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
};

// Held keys → stored mask (Ctrl → Command, Alt → Option, Super → Control); nothing else counts.
constexpr std::uint16_t modifierMaskFor(HeldModifiers held) {
    return static_cast<std::uint16_t>((held.ctrl ? kCommandMask : 0) |
                                      (held.shift ? kShiftMask : 0) | (held.alt ? kOptionMask : 0) |
                                      (held.super ? kControlMask : 0));
}

constexpr HeldModifiers heldModifiersFor(std::uint16_t mask) {
    return {(mask & kCommandMask) != 0, (mask & kShiftMask) != 0, (mask & kOptionMask) != 0,
            (mask & kControlMask) != 0};
}

// X core-protocol modifier state bits for the held keys (Shift, Control, Mod1 = Alt,
// Mod4 = Super, as every common keymap binds them). Lock and NumLock are left to the caller.
inline constexpr std::uint16_t kXShift = 0x01;
inline constexpr std::uint16_t kXLock = 0x02;
inline constexpr std::uint16_t kXControl = 0x04;
inline constexpr std::uint16_t kXMod1 = 0x08;
inline constexpr std::uint16_t kXMod4 = 0x40;

constexpr std::uint16_t xModifiersFor(std::uint16_t mask) {
    const HeldModifiers held = heldModifiersFor(mask);
    return static_cast<std::uint16_t>((held.ctrl ? kXControl : 0) | (held.shift ? kXShift : 0) |
                                      (held.alt ? kXMod1 : 0) | (held.super ? kXMod4 : 0));
}

constexpr std::uint16_t modifierMaskForX(std::uint16_t state) {
    return modifierMaskFor({(state & kXControl) != 0, (state & kXShift) != 0, (state & kXMod1) != 0,
                            (state & kXMod4) != 0});
}

// One physical key: its virtual key code, its evdev code and its US key symbol (0: none).
struct KeyPosition {
    std::uint16_t keyCode;
    std::uint16_t evdev;
    std::uint32_t usKeysym;
};

// Every key position the settings can name. The modifier keys map by meaning (Ctrl → Command),
// Insert to Help (the key in its place), Num Lock to the keypad's Clear.
inline constexpr auto kKeyPositions = std::to_array<KeyPosition>({
    {0, 30, 'a'},          {1, 31, 's'},          {2, 32, 'd'},       {3, 33, 'f'},
    {4, 35, 'h'},          {5, 34, 'g'},          {6, 44, 'z'},       {7, 45, 'x'},
    {8, 46, 'c'},          {9, 47, 'v'},          {10, 86, '<'},      {11, 48, 'b'},
    {12, 16, 'q'},         {13, 17, 'w'},         {14, 18, 'e'},      {15, 19, 'r'},
    {16, 21, 'y'},         {17, 20, 't'},         {18, 2, '1'},       {19, 3, '2'},
    {20, 4, '3'},          {21, 5, '4'},          {22, 7, '6'},       {23, 6, '5'},
    {24, 13, '='},         {25, 10, '9'},         {26, 8, '7'},       {27, 12, '-'},
    {28, 9, '8'},          {29, 11, '0'},         {30, 27, ']'},      {31, 24, 'o'},
    {32, 22, 'u'},         {33, 26, '['},         {34, 23, 'i'},      {35, 25, 'p'},
    {36, 28, 0xff0d},      {37, 38, 'l'},         {38, 36, 'j'},      {39, 40, '\''},
    {40, 37, 'k'},         {41, 39, ';'},         {42, 43, '\\'},     {43, 51, ','},
    {44, 53, '/'},         {45, 49, 'n'},         {46, 50, 'm'},      {47, 52, '.'},
    {48, 15, 0xff09},      {49, 57, ' '},         {50, 41, '`'},      {51, 14, 0xff08},
    {53, 1, 0xff1b},       {54, 97, 0xffe4},      {55, 29, 0xffe3},   {56, 42, 0xffe1},
    {57, 58, 0xffe5},      {58, 56, 0xffe9},      {59, 125, 0xffeb},  {60, 54, 0xffe2},
    {61, 100, 0xffea},     {62, 126, 0xffec},     {64, 187, 0xffce},  {65, 83, 0xffae},
    {67, 55, 0xffaa},      {69, 78, 0xffab},      {71, 69, 0xff7f},   {72, 115, 0x1008ff13},
    {73, 114, 0x1008ff11}, {74, 113, 0x1008ff12}, {75, 98, 0xffaf},   {76, 96, 0xff8d},
    {78, 74, 0xffad},      {79, 188, 0xffcf},     {80, 189, 0xffd0},  {81, 117, 0xffbd},
    {82, 82, 0xffb0},      {83, 79, 0xffb1},      {84, 80, 0xffb2},   {85, 81, 0xffb3},
    {86, 75, 0xffb4},      {87, 76, 0xffb5},      {88, 77, 0xffb6},   {89, 71, 0xffb7},
    {90, 190, 0xffd1},     {91, 72, 0xffb8},      {92, 73, 0xffb9},   {96, 63, 0xffc2},
    {97, 64, 0xffc3},      {98, 65, 0xffc4},      {99, 61, 0xffc0},   {100, 66, 0xffc5},
    {101, 67, 0xffc6},     {103, 87, 0xffc8},     {105, 183, 0xffca}, {106, 186, 0xffcd},
    {107, 184, 0xffcb},    {109, 68, 0xffc7},     {111, 88, 0xffc9},  {113, 185, 0xffcc},
    {114, 110, 0xff63},    {115, 102, 0xff50},    {116, 104, 0xff55}, {117, 111, 0xffff},
    {118, 62, 0xffc1},     {119, 107, 0xff57},    {120, 60, 0xffbf},  {121, 109, 0xff56},
    {122, 59, 0xffbe},     {123, 105, 0xff51},    {124, 106, 0xff53}, {125, 108, 0xff54},
    {126, 103, 0xff52},
});

constexpr std::optional<KeyPosition> positionForKeyCode(std::uint16_t keyCode) {
    for (const KeyPosition& key : kKeyPositions) {
        if (key.keyCode == keyCode) {
            return key;
        }
    }
    return std::nullopt;
}

// The X server's key code of a virtual key code (evdev + 8), or nullopt for a code with no key.
constexpr std::optional<std::uint8_t> xKeycodeForKeyCode(std::uint16_t keyCode) {
    if (const auto key = positionForKeyCode(keyCode); key && key->evdev + 8 <= 255) {
        return static_cast<std::uint8_t>(key->evdev + 8);
    }
    return std::nullopt;
}

// The virtual key code of an X key code (a QKeyEvent's nativeScanCode() under X11 and Wayland).
constexpr std::optional<std::uint16_t> keyCodeForXKeycode(std::uint32_t xKeycode) {
    for (const KeyPosition& key : kKeyPositions) {
        if (key.evdev + 8u == xKeycode) {
            return key.keyCode;
        }
    }
    return std::nullopt;
}

// The virtual key code of a key symbol as the US layout places it; letters in either case.
constexpr std::optional<std::uint16_t> keyCodeForKeysym(std::uint32_t keysym) {
    if (keysym >= 'A' && keysym <= 'Z') {
        keysym += 'a' - 'A';
    }
    for (const KeyPosition& key : kKeyPositions) {
        if (key.usKeysym != 0 && key.usKeysym == keysym) {
            return key.keyCode;
        }
    }
    return std::nullopt;
}

// What a key code is called in a hot key's title.
enum class KeyNaming {
    kFixed,      // the name in `fixedName`
    kNone,       // no name: such a key cannot be a hot key
    kFromLayout  // the current keyboard layout's character for the key, upper-cased
};

struct KeyName {
    KeyNaming naming;
    std::string_view fixedName;
};

constexpr KeyName keyNameForKeyCode(std::uint16_t keyCode) {
    constexpr std::array<std::uint16_t, 20> kFunctionKeys{
        122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90};
    constexpr std::array<std::string_view, 20> kFunctionNames{
        "F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10",
        "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20"};
    switch (keyCode) {
        case kKeyCodeReturn:
            return {KeyNaming::kFixed, "\u23CE"};
        case kKeyCodeTab:
            return {KeyNaming::kFixed, "Tab"};
        case kKeyCodeSpace:
            return {KeyNaming::kFixed, "Space"};
        case kKeyCodeEscape:
            return {KeyNaming::kFixed, "\u238B"};
        default:
            break;
    }
    for (std::size_t i = 0; i < kFunctionKeys.size(); ++i) {
        if (kFunctionKeys[i] == keyCode) {
            return {KeyNaming::kFixed, kFunctionNames[i]};
        }
    }
    const bool unnamed = keyCode == kKeyCodeDelete || (keyCode >= 55 && keyCode <= 63) ||
                         (keyCode >= 72 && keyCode <= 74) || (keyCode >= 114 && keyCode <= 117) ||
                         keyCode == 119 || keyCode == 121 || (keyCode >= 123 && keyCode <= 126);
    return {unnamed ? KeyNaming::kNone : KeyNaming::kFromLayout, {}};
}

// The held-modifier glyphs of a mask in their fixed order: Control, Option, Shift, Command.
inline std::string modifierGlyphs(std::uint16_t mask) {
    std::string glyphs;
    if ((mask & kControlMask) != 0) {
        glyphs += "\u2303";
    }
    if ((mask & kOptionMask) != 0) {
        glyphs += "\u2325";
    }
    if ((mask & kShiftMask) != 0) {
        glyphs += "\u21E7";
    }
    if ((mask & kCommandMask) != 0) {
        glyphs += "\u2318";
    }
    return glyphs;
}

// A stored value that can be a hot key: a key code with a position in the table and a name, and
// at least one of the four modifiers with no other bit set. 0 (no hot key) is not one.
constexpr bool isValidHotKey(std::uint32_t hotKey) {
    const std::uint16_t mask = modifiersOf(hotKey);
    return (mask & kAllModifierMasks) != 0 && (mask & ~kAllModifierMasks) == 0 &&
           positionForKeyCode(keyCodeOf(hotKey)).has_value() &&
           keyNameForKeyCode(keyCodeOf(hotKey)).naming != KeyNaming::kNone;
}

}  // namespace velt::ui::keys
