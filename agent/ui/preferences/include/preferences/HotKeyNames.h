#pragma once
// The titles the hot-key recorder shows, over the key table shared with the global hot key
// (ui/KeyTable.h): the modifier glyphs in their fixed order, then the key's name, fixed or the
// keyboard layout's upper-cased character for the key.
//
// No Qt: pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace velt::ui::hotkey {

// The layout's upper-cased text for a key code; nullopt when it has none.
using LayoutString = std::optional<std::string> (*)(std::uint16_t keyCode);

// The US layout's text for the key, upper-cased ("C" for 8, "1" for 18, "/" for 44); nullopt for a
// key without a printable character.
std::optional<std::string> usLayoutString(std::uint16_t keyCode);

// The key's name: the fixed names ("⏎", "Tab", "Space", "⎋", "F1"-"F20"), nullopt for the keys
// that have none or no position, else `layout`'s text.
std::optional<std::string> stringForKeyCode(std::uint16_t keyCode,
                                            LayoutString layout = usLayoutString);

// Glyphs ⌃ ⌥ ⇧ ⌘ (each only when set) followed by the key's name; nullopt without a name.
std::optional<std::string> stringRepresentationForHotKey(std::uint32_t hotKey,
                                                         LayoutString layout = usLayoutString);

// The same combination as a Linux keyboard presses it: "Ctrl+Alt+Shift+C" for ⌥⇧⌘C (Command is
// Ctrl, Option Alt, Control Super), Return and Escape by name; nullopt without a name.
std::optional<std::string> linuxKeysForHotKey(std::uint32_t hotKey,
                                              LayoutString layout = usLayoutString);

// A value that may stand in the settings: 0 (no hot key) or one the key table accepts.
bool isStorableHotKey(std::uint32_t hotKey);

}  // namespace velt::ui::hotkey
