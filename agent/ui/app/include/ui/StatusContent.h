#pragma once
// What the application holds of the status popover's content: its view, and the observable
// whose keys "isDarkMode" and "isMenubarMonochrome" choose the menu-bar icon. The status window
// controller is one; until it is linked in, a plain view of the status stands in.
//
// Threading: the main thread.

#include <QWidget>

#include "plat/observable.h"

namespace velt::ui {

class StatusContent {
  public:
    virtual ~StatusContent() = default;
    // Owned by the content; the popover shows it while open.
    virtual QWidget* view() = 0;
    virtual plat::Observable& observable() = 0;
};

}  // namespace velt::ui
