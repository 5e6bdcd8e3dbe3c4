#pragma once
// The popover's content until the status window controller is linked in: the status line, the
// region, the account and one button (sign in, or connect / disconnect / cancel), all read from
// the engine's typed status each time it changes. It tells the menu-bar item which icon to show
// (a cross while off, the ellipsis animating while busy, a check while connected) and answers
// "isDarkMode" (the palette) and "isMenubarMonochrome" (the "BlackAndWhiteIcon" default).
//
// Threading: the main thread.

#include <functional>
#include <memory>

#include "ui/StatusContent.h"

namespace velt {
class EngineApplication;
}  // namespace velt

namespace velt::ui {

class StatusWindowControllerDelegate;

// `signIn`: runs the sign-in dialog.
std::unique_ptr<StatusContent> makePlaceholderContent(EngineApplication& application,
                                                      StatusWindowControllerDelegate& delegate,
                                                      std::function<void()> signIn);

}  // namespace velt::ui
