#pragma once
// What the application tells Qt about itself before its first window: its name, its version (also
// under the bundle keys "CFBundleShortVersionString" and "CFBundleVersion", which DozaKit's About
// window reads from the host application), its desktop entry and its icon, which every window and
// the task bar then carry. The versions are the main bundle's (plat::Bundle::main()).
//
// Threading: the main thread, with the QApplication made.

namespace velt::ui {

void applyApplicationIdentity();

}  // namespace velt::ui
