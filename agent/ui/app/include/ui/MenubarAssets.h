#pragma once
// The menu-bar icons from the application's artwork (ui/assets.h), in exactly the variant asked
// for, as MenubarIconCache wants them: the dark drawing only when there is one, no selected
// drawing (the artwork has none: the cache falls back to the plain image).

#include <QIcon>
#include <string>

namespace velt::ui {

QIcon menubarAssetImage(const std::string& imageName, bool darkMode, bool selected);

}  // namespace velt::ui
