#pragma once
// The global hot key's value and its key table, shared by the recorder of the General pane and
// the X11 key grab.
//
// A hot-key value is the key code in bits 0-15 and the modifier mask in bits 16-31, 0 for no hot
// key; the stored user default "HotKey" has this form. Key codes are the classic virtual key codes
// of the ANSI keyboard (a key's position, not its character: code 8 is the key that gives "c" on
// a US layout); modifier masks are Command 0x100, Shift 0x200, Option 0x800, Control 0x1000. On
// this system Command is the Ctrl key, Option Alt, and Control the Super (logo) key.
//
// No Qt and no X11 headers: plain tables and pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velt::ui::hotkey {

inline constexpr std::uint32_t kCommand = 0x100;
inline constexpr std::uint32_t kShift = 0x200;
inline constexpr std::uint32_t kOption = 0x800;
inline constexpr std::uint32_t kControl = 0x1000;
inline constexpr std::uint32_t kAllModifiers = kCommand | kShift | kOption | kControl;

// Delete (backspace) clears the hot key while recording.
inline constexpr std::uint16_t kDeleteKeyCode = 51;
// Key code 8 with Command, Shift and Option: Ctrl-Alt-Shift-C here.
inline constexpr std::uint32_t kDefaultHotKey = 0x0B000008;

constexpr std::uint16_t keyCode(std::uint32_t hotKey) {
    return static_cast<std::uint16_t>(hotKey & 0xFFFF);
}
constexpr std::uint32_t modifiers(std::uint32_t hotKey) {
    return hotKey >> 16;
}
constexpr std::uint32_t makeHotKey(std::uint32_t modifierMask, std::uint16_t code) {
    return (modifierMask << 16) | code;
}

// The key's text on a US layout, upper-cased ("C" for 8, "1" for 18); nullopt for a code no key
// has, or a key without a character (the layout translation of a code the name table leaves to
// the layout).
std::optional<std::string> usLayoutString(std::uint16_t code);

// A key's name: "⏎" (36), "Tab" (48), "Space" (49), "⎋" (53), "F1"-"F20"; nullopt for the keys that
// have none (Delete, the modifier keys, volume, Help, Home, Page Up, Forward Delete, End, Page
// Down, the arrows: 51, 55-63, 72-74, 114-117, 119, 121, 123-126); any other code is named by
// `layout` (the current keyboard layout's upper-cased text for the key), nullopt when it has none.
using LayoutString = std::optional<std::string> (*)(std::uint16_t code);
std::optional<std::string> stringForKeyCode(std::uint16_t code,
                                            LayoutString layout = usLayoutString);

// The modifier glyphs in the order Control ⌃, Option ⌥, Shift ⇧, Command ⌘ (each only when set),
// then the key's name; nullopt when the key has no name.
std::optional<std::string> stringRepresentationForHotKey(std::uint32_t hotKey,
                                                         LayoutString layout = usLayoutString);

// A value that can be registered: a named key, at least one of the four modifiers and no other
// bits. A value read from the defaults that fails this is not used (0 is valid: no hot key).
bool isUsableHotKey(std::uint32_t hotKey, LayoutString layout = usLayoutString);

// The key whose US-layout text is `upper` (one upper-cased character: "C", "1", "/"); nullopt
// for none. Keypad keys are not found (the main keys come first).
std::optional<std::uint16_t> keyCodeForUSText(std::string_view upper);
// The key codes of F1 to F20 (index 0 is F1).
std::optional<std::uint16_t> functionKeyCode(int number);

// The X11 keycode (evdev code + 8) of a key code, and back; nullopt for keys not in the table.
std::optional<std::uint32_t> x11KeycodeForKeyCode(std::uint16_t code);
std::optional<std::uint16_t> keyCodeForX11Keycode(std::uint32_t x11Keycode);

// X11 modifier state bits of a modifier mask: Command → ControlMask (4), Shift → ShiftMask (1),
// Option → Mod1Mask (8), Control → Mod4Mask (0x40).
std::uint16_t x11ModifiersForModifierMask(std::uint32_t modifierMask);

}  // namespace velt::ui::hotkey
