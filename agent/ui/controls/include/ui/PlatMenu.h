#pragma once
// Shows a framework menu (plat::Menu) as a QMenu: titles as plain text (an ampersand is not a
// mnemonic), elided past `titleWidth` pixels; states as check marks; submenus (16 levels at most);
// separators. Choosing an item runs the item's action. The QMenu keeps the items it shows alive.
//
// Threading: the main thread only.

class QMenu;

namespace plat {
class Menu;
}  // namespace plat

namespace velt::ui {

void fillQMenu(QMenu& target, const plat::Menu& source, int titleWidth = 420);

}  // namespace velt::ui
