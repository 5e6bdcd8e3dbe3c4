#pragma once
// The character the keyboard layout in use gives a key, for the hot key's title: what the
// recorder shows for a key with no fixed name (ui/KeyTable.h, KeyNaming::kFromLayout), such as
// "C" for key code 8 on a US layout and "J" for the same key on a Dvorak layout.
//
// Read from the X server's keyboard mapping (the key's first symbol, no modifier held) when there
// is an X server, else from the US layout of the key table. Upper-cased, UTF-8. nullopt for a key
// code with no key, or a key whose symbol is no character (a function key, a modifier).
//
// Threading: any; each call asks the server afresh (the layout may have changed) over a
// connection of its own.

#include <cstdint>
#include <optional>
#include <string>

namespace velt::ui {

std::optional<std::string> keyboardStringForKeyCode(std::uint16_t keyCode);

}  // namespace velt::ui
