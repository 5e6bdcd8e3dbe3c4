#pragma once
// The menu-bar icons drawn in code, standing in for the application's asset catalogue until its
// artwork is linked in: "menubar-<base>" and "menubar-<base>-monochrome" for the status bases
// (check, cross, exclamation, question, ellipsis, velt) and the three ellipsis frames
// (ellipsis-left, -middle, -right), each in a light and a dark variant; no selected variant (the
// cache falls back to the plain one). Exact variants only, as MenubarIconCache asks.

#include <QIcon>
#include <string>

namespace velt::ui {

QIcon drawnMenubarImage(const std::string& imageName, bool darkMode, bool selected);

}  // namespace velt::ui
