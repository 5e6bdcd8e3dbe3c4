#pragma once
// What the menu-bar item needs of the status popover's content: its view, the observable whose
// keys "isDarkMode" and "isMenubarMonochrome" choose the icon, and the popover's showing and
// closing. The application's is the status window controller (StatusWindowContent).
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
    // The popover is about to show the view / has its first frame on screen / closed (by any
    // path).
    virtual void viewWillAppear() = 0;
    virtual void viewDidAppear() = 0;
    virtual void viewDidDisappear() = 0;
};

}  // namespace velt::ui
