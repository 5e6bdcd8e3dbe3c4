#pragma once
// The text the current keyboard layout gives a key (no modifier held), upper-cased, for the
// hot-key recorder's titles: read from the X server's keymap (XKB) on X11; elsewhere (offscreen,
// Wayland without X) the US layout's text.
//
// Threading: the main thread (it uses the application's X connection).

#include <cstdint>
#include <optional>
#include <string>

#include "preferences/HotKeyNames.h"

namespace velt::ui {

std::optional<std::string> currentLayoutString(std::uint16_t keyCode);

}  // namespace velt::ui
